#ifndef CAMCALIB_CAMERA_CAMERA_TYPES_HPP
#define CAMCALIB_CAMERA_CAMERA_TYPES_HPP

// Camera-type names of the calibration options ("kb2", "opencv-fisheye",
// "pinhole-radtan6", ...) and the cameras they select.

#include <cstddef>
#include <string>
#include <vector>

#include "camcalib/camera/generic_camera.hpp"

namespace camcalib {

// A camera with zero parameters and the type's `opt_param_count`; an unknown
// name is a calibration error "invalid camera type <name>".
GenericCamera parseCameraType(const std::string &name);

// Comma-separated type names, one per camera; a single name is repeated for
// every camera. Every name is checked; a count that differs from a non-zero
// camera count is a calibration error.
std::vector<std::string> parseCameraTypes(const std::string &text, std::size_t cameraCount);

} // namespace camcalib

#endif
