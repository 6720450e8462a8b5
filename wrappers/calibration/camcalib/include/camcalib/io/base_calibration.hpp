#ifndef CAMCALIB_IO_BASE_CALIBRATION_HPP
#define CAMCALIB_IO_BASE_CALIBRATION_HPP

// Reads an existing calibration.json into a calibration record, so that a
// run can start from it: each camera's model and intrinsics, its
// camera-to-IMU transform (the inverse of "imuToCamera"), the output-to-IMU
// transform, vignetting curves and the IMU noise and bias settings. Fields
// the file lacks keep their values in `calibration`.

#include <string>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"

namespace camcalib {

// Fails under the calibration convention with "Could not read base
// calibration: %s", "Calibration is missing field `%s`", "Array `%s` length
// is %zu, expected %zu.", "Unknown camera model: %s" or "Calibration field
// `%s` is not an array"; with std::out_of_range when there is neither
// "imuToOutput" nor a camera with "imuToCamera"; with the JSON library's
// errors for values of the wrong type. A failure leaves `calibration`
// partly filled.
void readBaseCalibration(const std::string &path, Calibration<double> &calibration);

// [Rᵀ, −Rᵀ p; 0 0 0 1] of the rotation block R and translation p of `m`
// (its last row is not used).
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &m);

} // namespace camcalib

#endif
