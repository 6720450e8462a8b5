#ifndef KELVARO_ODOMETRY_VISUAL_TRAIL_CAMERA_POSE_HPP
#define KELVARO_ODOMETRY_VISUAL_TRAIL_CAMERA_POSE_HPP

// Camera poses of the filter's pose trail and the reprojection measurement of
// one track over them.

#include <array>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual/track_store.hpp"

namespace kelvaro {
namespace tracker {
class FrameImpl;
}
namespace odometry {

class EKF;
struct EKFStateIndex;
struct TrackTriangulationResult;

// Pose of one camera at one trail frame. A world point P has camera
// coordinates worldToCamera (P - centre).
struct TrailCameraPose {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
    // d worldToCamera / d(w, x, y, z) of the trail orientation quaternion.
    std::array<Eigen::Matrix3d, 4> worldToCameraDerivatives{
        {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()}};
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // The frame's stereo point of the track, when collected from the store:
    // inverse-depth form in this camera, d / d(x0, y0, x1, y1) and covariance.
    bool hasStereoPoint = false;
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
};

using TrailFrames = std::vector<const tracker::FrameImpl *>;

// Camera pose of a filter pose (position p, orientation q (w, x, y, z) with
// R(q) world to IMU) seen through imuToCamera [A | t]: M = A R(q),
// c = p - Mᵀ t, dM/dq_k = A dR/dq_k.
TrailCameraPose cameraPoseOf(
    const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera);

// One record per selected frame, in order. A camera index outside the frame
// list throws std::out_of_range; a missing frame is an internal error.
void computeTrailCameraPoses(
    const EKF &ekf,
    const TrailFrames &frames,
    const std::vector<SelectedFrame> &selection,
    std::vector<TrailCameraPose> &out);

// Centre and rotation of one selected frame, without derivatives.
void trailCameraPose(
    const EKF &ekf,
    const TrailFrames &frames,
    const SelectedFrame &selected,
    Eigen::Vector3d &centre,
    Eigen::Matrix3d &worldToCamera);

struct TrackMeasurementInput {
    const TrackTriangulationResult &point;
    const std::vector<Eigen::Vector2d> &velocities;
    const std::vector<TrailCameraPose> &poses;
    const std::vector<SelectedFrame> &selection;
    int stateDimension = 0;
    int observationLayout = 2;
    // Only the columns up to the last state entry the track touches.
    bool trimColumns = false;
    // State offset of the point's feature slot; < 1 when the point is not in the state.
    int featurePointIndex = -1;
    bool timeShiftColumn = false;
};

enum TrackMeasurementResult : int {
    MEASUREMENT_OK = 0,
    MEASUREMENT_ZERO_DEPTH = 1,
    MEASUREMENT_BEHIND_CAMERA = 2,
};

// Stacked predicted normalised points (two rows per selected frame) and
// their Jacobian with respect to the filter state.
int buildTrackMeasurement(
    const TrackMeasurementInput &input,
    Eigen::MatrixXd &jacobian,
    Eigen::VectorXd &predicted,
    const EKFStateIndex &layout);

} // namespace odometry
} // namespace kelvaro

#endif
