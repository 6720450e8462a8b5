#ifndef KELVARO_API_INPUT_VALIDATION_HPP
#define KELVARO_API_INPUT_VALIDATION_HPP

// Checks every number a caller hands to the input operations before it is
// recorded or reaches the odometry. Failures throw std::runtime_error naming
// the value and the operation (`label`).

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include <Eigen/Core>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {

// Input and usage errors of the interface, bounded like every fixed-buffer
// message of the system.
template <typename... Args>
[[noreturn]] void throwBounded(const char *format, Args... args) {
    char message[256];
    std::snprintf(message, sizeof(message), format, args...);
    util::throwError(message);
}

// Bound on the magnitude of any numeric input.
constexpr double maxInputMagnitude = 1e20;

// Non-finite values fail first, then magnitudes above `bound` (bound <= 0
// switches that test off). The float form compares in single precision.
void checkFinite(const char *label, double value, double bound);
void checkFinite(const char *label, float value, double bound);
void checkFinite(const char *label, const Vector3d &value, double bound);
void checkFinite(const char *label, const WgsCoordinates &value, double bound);
// Row-major 3x3 array, checked row by row.
void checkFinite(const char *label, const std::array<std::array<double, 3>, 3> &value, double bound);

// Accepts only a symmetric, positive-definite matrix: the determinant must be
// positive, the off-diagonal pairs equal within 1e-6 x max(1, larger of the
// pair), and a Cholesky factorisation must succeed.
void checkCovariance(const char *label, const Eigen::Matrix3d &matrix);

// Everything addGlobalPose refuses: non-finite or huge values, coordinates
// off the globe, an unknown kind, a covariance that is none. A reader of
// recorded poses checks the same, so that one bad line is skipped instead of
// stopping the replay.
void checkGlobalPose(const char *label, const InputGlobalPose &pose);

// "[[a, b, c], [d, e, f], [g, h, i]]" with one decimal.
std::string matrix3dToString(const Eigen::Matrix3d &matrix);

// True when the norm of (x, y, z, w) is finite and within 0.001 of 1.
bool isUnitQuaternion(double x, double y, double z, double w, double &norm);

Eigen::Matrix3d matrix3dFromRows(const std::array<std::array<double, 3>, 3> &rows);

// "GRAY16" and the like; the number for a value without a name.
std::string colorFormatName(ColorFormat colorFormat);

// A camera image with a known pixel layout, a positive size and pixels to
// read; one to be tracked (`tracked`) also needs 8-bit pixels. `frame` is
// the image's index within the input; the message names the input
// (`label`), the frame and what is wrong.
void checkCameraImage(const char *label, std::size_t frame, int width, int height, ColorFormat colorFormat,
    const void *pixels, bool tracked);

} // namespace api
} // namespace kelvaro

#endif
