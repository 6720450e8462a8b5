#ifndef KELVARO_ODOMETRY_VISUAL_TRAIL_TRIANGULATION_HPP
#define KELVARO_ODOMETRY_VISUAL_TRAIL_TRIANGULATION_HPP

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

struct TrailCameraPose;

// Two trail cameras that saw one feature, with the feature's normalised image
// points and their velocities (per second).
struct TrailViewPair {
    const TrailCameraPose &anchorPose;
    const TrailCameraPose &secondPose;
    Eigen::Vector2d anchorPoint = Eigen::Vector2d::Zero();
    Eigen::Vector2d secondPoint = Eigen::Vector2d::Zero();
    Eigen::Vector2d anchorVelocity = Eigen::Vector2d::Zero();
    Eigen::Vector2d secondVelocity = Eigen::Vector2d::Zero();
    bool withJacobian = false;
    bool withTimeShift = false;
};

// d point / d(anchor centre 0-2, anchor quaternion 3-6, second centre 7-9,
// second quaternion 10-13, time shift 14).
using TrailJacobian = Eigen::Matrix<double, 3, 15>;

// Least-squares intersection of the two rays; pointOut is the point on the
// anchor ray, in anchor camera coordinates (its depth sign is not checked).
// Fails, writing nothing, only when the baseline's largest component is below
// 0.001. jacobianOut is written only with withJacobian and may be null otherwise.
bool triangulateTrackFromTrail(const TrailViewPair &pair, Eigen::Vector3d &pointOut, TrailJacobian *jacobianOut);

} // namespace odometry
} // namespace kelvaro

#endif
