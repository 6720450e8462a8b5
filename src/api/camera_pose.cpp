/*
 * Places a camera in the world and maps pixels and points through that pose. buildCameraPose
 * composes the device pose with the camera mounting and stores the camera-to-world result; the
 * CameraPose methods read it back and invert it where they need world-to-camera. The two pixel
 * mappings also need the camera pointer and return false without it.
 */
#include "api/camera_pose.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "api/matrix_conversion.hpp"

namespace kelvaro {

using api::fromEigen;
using api::toEigen;

Matrix4x4 CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4x4 CameraPose::getWorldToCameraMatrix() const { return fromEigen(toEigen(pose.asMatrix()).inverse()); }

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const {
    origin = pose.position;
    // A camera pose made without a camera (a global output that outlived its
    // VIO output) has nothing to project with.
    if (!camera) return false;
    const bool ok = camera->pixelToRay(pixel, direction);
    // Only the 3x3 rotation part is applied, since a direction does not shift with the camera; the
    // translation is already in `origin`.
    const Matrix4x4 m = pose.asMatrix();
    const Vector3d d = direction;
    direction = {
        m[0][0] * d.x + m[0][1] * d.y + m[0][2] * d.z,
        m[1][0] * d.x + m[1][1] * d.y + m[1][2] * d.z,
        m[2][0] * d.x + m[2][1] * d.y + m[2][2] * d.z,
    };
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    if (!camera) return false;
    const Eigen::Vector4d p = toEigen(getWorldToCameraMatrix()) * Eigen::Vector4d(point.x, point.y, point.z, 1.0);
    return camera->rayToPixel({p.x(), p.y(), p.z()}, pixel);
}

namespace api {

CameraPose buildCameraPose(const Pose &devicePose, const Vector3d &velocity, const Vector3d &angularVelocity,
    std::shared_ptr<const Camera> camera, const Matrix4x4 &cameraToOutput) {
    const Eigen::Matrix4d cameraToWorld = toEigen(devicePose.asMatrix()) * toEigen(cameraToOutput);
    CameraPose result;
    result.pose = Pose::fromMatrix(devicePose.time, fromEigen(cameraToWorld));
    result.camera = std::move(camera);
    const Eigen::Vector3d w(angularVelocity.x, angularVelocity.y, angularVelocity.z);
    // The lever is a difference of world positions, so the angular velocity must be in world axes
    // too. Example: a camera 0.1 along x from the device, turning at 2 rad/s about z, gains (0,
    // 0.2, 0).
    const Eigen::Vector3d lever(result.pose.position.x - devicePose.position.x,
        result.pose.position.y - devicePose.position.y, result.pose.position.z - devicePose.position.z);
    const Eigen::Vector3d v = Eigen::Vector3d(velocity.x, velocity.y, velocity.z) + w.cross(lever);
    result.velocity = {v.x(), v.y(), v.z()};
    return result;
}

} // namespace api
} // namespace kelvaro
