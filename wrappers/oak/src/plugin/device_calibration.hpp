#ifndef KELVARO_OAK_PLUGIN_DEVICE_CALIBRATION_HPP
#define KELVARO_OAK_PLUGIN_DEVICE_CALIBRATION_HPP

// Reads the calibration stored on an OAK device into the estimator's
// calibration JSON: the stereo pair (or the colour camera and one mono
// camera), the colour camera as an auxiliary camera, the IMU-to-camera
// transforms of the board, and the colour camera's data the session keeps.
//
// Runs on the thread that starts a session, with the interpreter lock held.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "plugin/configuration.hpp"
#include "plugin/resolution.hpp"

namespace kelvaro {
namespace daiPlugin {

using Matrix4 = std::array<std::array<double, 4>, 4>; // rows
using Matrix3 = std::array<std::array<double, 3>, 3>; // rows

struct DeviceCalibration {
    std::string calibrationJson;
    Matrix4 rgbToPrimary{};   // colour camera to primary camera, metres; identity with useColor
    Matrix3 rgbIntrinsics{};  // at rgbSize; identity without a colour camera
    std::vector<float> rgbDistortion; // empty without a colour camera
    ImageSize monoSize;       // the stereo pair's images
    ColorResolutionChoice colorChoice;
    ImageSize rgbSize;        // preview size with useColor, sensor size otherwise
    double depthScale = 0.001; // depth images are in millimetres
};

// The IMU-to-left-camera transform of a board: `userImuToCameraLeft` when its
// element [3][3] is non-zero, else the board table's row for `boardName`
// (an unknown name warns and gets the fallback). A user matrix with a
// non-finite element, without a rotation, or with a translation over 1 m (the
// device's IMU sits beside its cameras), fails with the wrapper error report.
Matrix4 boardImuToCameraLeft(const std::string &boardName, const Matrix4 &userImuToCameraLeft);

// `device` is a depthai.Device (only readCalibration and getConnectedCameras
// are called). A DepthAI call that raises passes its Python exception on;
// malformed or non-finite calibration values, a focal length outside 0.001 to
// 1e7 pixels, a principal point outside the image, a transform or
// rectification without a rotation, two cameras more than 1 m apart and
// stereo cameras under 1 mm apart (in stereo mode) fail with the wrapper
// error report naming the call (and the camera), so no "nan" and no
// calibration of a device that was never calibrated reaches the JSON.
DeviceCalibration buildCalibrationJson(
    const Configuration &configuration, const Matrix4 &imuToCameraLeft, const pybind11::object &device);

} // namespace daiPlugin
} // namespace kelvaro

#endif
