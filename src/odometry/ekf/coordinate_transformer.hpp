#ifndef KELVARO_ODOMETRY_EKF_COORDINATE_TRANSFORMER_HPP
#define KELVARO_ODOMETRY_EKF_COORDINATE_TRANSFORMER_HPP

// Re-expresses the session filter's pose in the frame of a SLAM map: holds
// the odometry-to-map correction, the primary camera's IMU-to-camera
// transform and a one-pose filter into which the session's inertial state is
// copied before an output is filled.
//
// Two corrections are kept: the newest alignment with the map (what SLAM
// results are converted with) and the one the outputs use, which follows the
// newest at a bounded pace, so that a loop closure or a re-alignment moves
// the output over a fraction of a second instead of in one jump.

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

    // Moves the output correction towards the newest alignment for an output
    // at `time`, then loads `ekf` with the session filter's inertial state,
    // its pose moved into the map frame by the output correction. The
    // session filter is not changed.
    void sync(const EKF &sessionEkf, double time);
    // worldToCamera * outputMapToOdometry: an odometry world-to-camera matrix
    // as the map's world-to-camera matrix of an output.
    Eigen::Matrix4d applyFrameTransform(const Eigen::Matrix4d &worldToCamera) const;
    // The output correction jumps to the newest alignment (a map entered
    // anew, where no earlier output was in its frame).
    void snapOutput();
    // The odometry world moved rigidly, x_new = move * x_old: a global pose
    // placed the filter in its own frame. A map started in the old world is
    // carried along, so that the outputs move with the filter into the
    // global frame rather than staying where the map began.
    void moveOdometryWorld(const Eigen::Matrix4d &move);

    // The IMU-to-camera transform for pose conversions; fails until a frame
    // has set it.
    const Eigen::Matrix4d &cameraTransform() const;
    void setImuToCamera(const Eigen::Matrix4d &transform);
    // Writes the pair mapToOdometry and its inverse, and the output
    // correction with them.
    void setCorrection(const Eigen::Matrix4d &mapToOdometryTransform);

    const Parameters *parameters;
    // The newest alignment with the map.
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    // The correction of the outputs, on its way to the newest alignment.
    Eigen::Matrix4d outputMapToOdometry = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d outputOdometryToMap = Eigen::Matrix4d::Identity();
    // The frame the outputs are delivered in, from the map's: the map's own
    // frame unless the odometry world was moved after the map began in it.
    Eigen::Matrix4d deliveredFromMap = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    std::unique_ptr<EKF> ekf;
    Eigen::VectorXd inertialMean;
    Eigen::MatrixXd inertialCovariance;
    util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;
    bool ready = false;

private:
    // One step of the output correction towards the newest alignment, for
    // an output `seconds` after the previous one whose position in the
    // odometry world is `position`.
    void advanceOutput(const Eigen::Vector3d &position, double seconds);
    // Where the outputs are headed: deliveredFromMap * odometryToMap.
    Eigen::Matrix4d outputTarget() const;
    // A move made before any alignment: once the first alignment shows that
    // the map began in the world before the move, the outputs are delivered
    // moved with it. `position` is the filter's, in the moved world.
    void settleMoveBeforeAlignment(const Eigen::Vector3d &position);

    Eigen::Matrix4d moveBeforeAlignment = Eigen::Matrix4d::Identity();
    bool moveBeforeAlignmentPending = false;
    bool snapRequested = false;

    double lastOutputTime = 0;
    bool outputStarted = false;
    // The one-pose filter refers to this copy for its whole life.
    std::unique_ptr<Parameters> ownParameters;
};

} // namespace odometry
} // namespace kelvaro

#endif
