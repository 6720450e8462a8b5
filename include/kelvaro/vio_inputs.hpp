#ifndef KELVARO_KELVARO_VIO_INPUTS_HPP
#define KELVARO_KELVARO_VIO_INPUTS_HPP

// Records of the global-pose and visual-positioning inputs of `Vio`.

#include <cstdint>

#include "kelvaro/types.hpp"

namespace kelvaro {

// A pose in WGS-84 coordinates from GNSS or another global source.
struct InputGlobalPose {
    double time = 0; // seconds
    WgsCoordinates coordinates;
    // ENU position covariance, row-major, m^2.
    Matrix3x3 covariance = {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
    // All four components 0 when the pose has no orientation.
    Quaternion orientation = {0, 0, 0, 0};
    double orientationVariance = -1; // rad^2; 0 or less when not known
    std::int32_t kind = 0;           // 0 GNSS, 1 external pose, 2 ground truth
};

// A camera ray matched to a known 3D point.
struct CameraRayTo3DMatch {
    Vector3d cameraRay;
    Vector3d point;
    double variance = 0;
};

// A camera ray matched to a known WGS-84 point.
struct CameraRayToWgsMatch {
    Vector3d cameraRay;
    WgsCoordinates coordinates;
    double variance = 0;
};

} // namespace kelvaro

#endif
