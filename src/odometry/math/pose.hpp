#ifndef KELVARO_ODOMETRY_MATH_POSE_HPP
#define KELVARO_ODOMETRY_MATH_POSE_HPP

// Rigid transforms and projections of the odometry. Poses of the filter are a
// position p and an orientation q (w, x, y, z) whose R(q) maps world vectors
// into the IMU frame.

#include <array>

#include <Eigen/Core>

#include "tracker/inverse_depth.hpp"

namespace kelvaro {
namespace odometry {

// [R t; 0 0 0 1] -> [R^T, -R^T t; 0 0 0 1]. The bottom row is not read.
Eigen::Matrix4d invertPoseMatrix(const Eigen::Matrix4d &transform);

// imuToCamera * [R(q) | -R(q) p]: the world-to-camera matrix of a filter pose.
// The identity for an all-zero quaternion (an unfilled trail slot). q is
// normalised first, so the result is rigid whatever its norm.
Eigen::Matrix4d poseToWorldToCamera(
    const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera);

// Inverse of `poseToWorldToCamera`.
void worldToCameraToPose(
    const Eigen::Matrix4d &worldToCamera,
    const Eigen::Matrix4d &imuToCamera,
    Eigen::Vector3d &position,
    Eigen::Vector4d &orientation);

} // namespace odometry
} // namespace kelvaro

#endif
