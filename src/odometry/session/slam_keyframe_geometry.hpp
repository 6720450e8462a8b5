#ifndef KELVARO_ODOMETRY_SESSION_SLAM_KEYFRAME_GEOMETRY_HPP
#define KELVARO_ODOMETRY_SESSION_SLAM_KEYFRAME_GEOMETRY_HPP

// What the SLAM handler computes from the filter for a SLAM keyframe: the
// uncertainty of a trail pose relative to the next older one, the camera's
// motion at the frame time and the score that ranks keyframe candidates by
// how little their image moves. Read-only on the filter; odometry thread.

#include <array>
#include <vector>

#include <Eigen/Core>

#include "slam/map/slam.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {
class Camera;
}
namespace odometry {

// One trail-pose record of a SLAM input (world-to-camera pose, 18 motion
// statistics, time, frame number).
using SlamTrailPose = slam::Slam::PoseTrailEntry;

// Uncertainty of trail pose a given trail pose b (b older), from the filter
// covariance whose camera trail starts at `camOffset` with 7 entries a pose
// (position, quaternion): C = Saa - Sab Sbb^-1 Sba; the rotation block is
// |Cqq|_F I3, the position block G Cpp G^T with G = imuToCameraRotation R(qb)
// (the position uncertainty in pose b's camera axes). Laid out rotation block
// then position block, column by column. All zero when Sbb cannot be
// inverted or the result is not finite: the SLAM then weighs the link as it
// does the oldest pair's.
std::array<double, 18> relativePoseUncertainty(const Eigen::MatrixXd &covariance, int camOffset, int a, int b,
    const Eigen::Matrix3d &imuToCameraRotation, const Eigen::Vector4d &orientationB);

// Camera velocity (3, camera frame, m/s) then angular velocity (3, camera
// frame, rad/s) of the camera at the filter's current state, from the
// gyroscope g, the gyroscope bias bg, the orientation q (world to IMU), the
// velocity v and the IMU-to-camera matrix [A | t].
std::array<double, 6> cameraMotion(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &gyroscopeBias,
    const Eigen::Vector4d &orientation, const Eigen::Vector3d &velocity, const Eigen::Matrix4d &imuToCamera);

// Higher is better: -50 times the mean predicted image speed (normalised
// units per second) of the features with a 3-D point (depth >= 2e-6, the
// distance from the camera centre); -1000000 when no feature has one.
float keyframeScore(
    const std::vector<tracker::Feature> &features, const tracker::Camera &camera, const std::array<double, 6> &motion);

// Index of the first candidate with the highest score (0 for an empty list).
std::size_t bestKeyFrameCandidate(const std::vector<float> &scores);

} // namespace odometry
} // namespace kelvaro

#endif
