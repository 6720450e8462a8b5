#include "odometry/math/pose.hpp"

#include "odometry/math/quaternion.hpp"

namespace kelvaro {
namespace odometry {

Eigen::Matrix4d invertPoseMatrix(const Eigen::Matrix4d &transform) {
    const Eigen::Matrix3d rt = transform.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = rt;
    inverse.topRightCorner<3, 1>() = -rt * transform.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d poseToWorldToCamera(
    const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera) {
    if (orientation.isZero(0)) return Eigen::Matrix4d::Identity();
    // Trail quaternions of the filter drift off unit norm between
    // normalisations; the homogeneous R(q) would then scale -R p, an error
    // growing with the distance from the origin. The pose is the rotation.
    const Eigen::Matrix3d r = quaternionToRotationMatrix(orientation.normalized());
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    worldToImu.topLeftCorner<3, 3>() = r;
    worldToImu.topRightCorner<3, 1>() = -r * position;
    return imuToCamera * worldToImu;
}

void worldToCameraToPose(
    const Eigen::Matrix4d &worldToCamera,
    const Eigen::Matrix4d &imuToCamera,
    Eigen::Vector3d &position,
    Eigen::Vector4d &orientation) {
    const Eigen::Matrix4d imuToWorld = invertPoseMatrix(worldToCamera) * imuToCamera;
    position = imuToWorld.topRightCorner<3, 1>();
    orientation = rotationMatrixToQuaternion(imuToWorld.topLeftCorner<3, 3>().transpose());
}

} // namespace odometry
} // namespace kelvaro
