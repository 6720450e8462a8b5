#ifndef KELVARO_API_CAMERA_POSE_HPP
#define KELVARO_API_CAMERA_POSE_HPP

#include <memory>

#include "kelvaro/camera_pose.hpp"

namespace kelvaro {
namespace api {

// The pose of a camera rigidly mounted on a moving device: camera-to-world
// = device pose · cameraToOutput; the camera centre's velocity adds the
// rotation's lever-arm term ω × (p_camera - p_device).
CameraPose buildCameraPose(const Pose &devicePose, const Vector3d &velocity, const Vector3d &angularVelocity,
    std::shared_ptr<const Camera> camera, const Matrix4x4 &cameraToOutput);

} // namespace api
} // namespace kelvaro

#endif
