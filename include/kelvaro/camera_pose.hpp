#ifndef KELVARO_CAMERA_POSE_HPP
#define KELVARO_CAMERA_POSE_HPP

#include <memory>

#include "kelvaro/camera.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {

// A camera at a pose in the world.
struct CameraPose {
    Pose pose;          // of the camera: camera-to-world
    Vector3d velocity;  // of the camera centre, world coordinates, m/s
    std::shared_ptr<const Camera> camera; // may be empty

    Matrix4x4 getCameraToWorldMatrix() const;
    Matrix4x4 getWorldToCameraMatrix() const;
    Vector3d getPosition() const;
    // World-frame ray of a pixel: origin the camera centre. False when the
    // camera has no ray for the pixel or the pose has no camera.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
    // Pixel of a world point; false when the camera cannot project it or the
    // pose has no camera.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

} // namespace kelvaro

#endif
