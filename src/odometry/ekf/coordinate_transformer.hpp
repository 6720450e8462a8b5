#ifndef KELVARO_ODOMETRY_EKF_COORDINATE_TRANSFORMER_HPP
#define KELVARO_ODOMETRY_EKF_COORDINATE_TRANSFORMER_HPP

// Re-expresses the session filter's pose in the frame of a SLAM map: holds
// the odometry-to-map correction, the primary camera's IMU-to-camera
// transform and a one-pose filter into which the session's inertial state is
// copied before an output is filled.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/output.hpp"
#include "util/allocator.hpp"

namespace kelvaro {
namespace odometry {

class EKF;
struct Parameters;

class CoordinateTransformer {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    explicit CoordinateTransformer(const Parameters &parameters);
    ~CoordinateTransformer();
    CoordinateTransformer(const CoordinateTransformer &) = delete;
    CoordinateTransformer &operator=(const CoordinateTransformer &) = delete;

    // Loads `ekf` with the session filter's inertial state, its pose moved
    // into the map frame. The session filter is not changed.
    void sync(const EKF &sessionEkf);
    // worldToCamera * mapToOdometry: an odometry world-to-camera matrix as the
    // map's world-to-camera matrix.
    Eigen::Matrix4d applyFrameTransform(const Eigen::Matrix4d &worldToCamera) const;

    // The IMU-to-camera transform for pose conversions; fails until a frame
    // has set it.
    const Eigen::Matrix4d &cameraTransform() const;
    void setImuToCamera(const Eigen::Matrix4d &transform);
    // Writes the pair: mapToOdometry and its inverse.
    void setCorrection(const Eigen::Matrix4d &mapToOdometryTransform);

    const Parameters *parameters;
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    std::unique_ptr<EKF> ekf;
    Eigen::VectorXd inertialMean;
    Eigen::MatrixXd inertialCovariance;
    util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;
    bool ready = false;

private:
    // The one-pose filter refers to this copy for its whole life.
    std::unique_ptr<Parameters> ownParameters;
};

} // namespace odometry
} // namespace kelvaro

#endif
