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

// Every refusal names the file and the field, under the calibration
// convention: "<path>: Calibration is missing field `cameras[0].model`",
// "<path>: Array `<field>` length is %zu, expected %zu.", "<path>: Unknown
// camera model: <name> (field `<field>`)", "<path>: field `<field>` is a
// string, not a number" (and the like for other kinds, rotations that are
// not rotations and focal lengths that are not positive), "<path>: not valid
// JSON (at character <n>)", or "Could not read base calibration: <path>"
// (also when the path is a FIFO or a folder, which are never opened). With
// neither "imuToOutput" nor a camera with "imuToCamera" it throws
// std::out_of_range. A failure leaves `calibration` partly filled.
void readBaseCalibration(const std::string &path, Calibration<double> &calibration);

// [Rᵀ, −Rᵀ p; 0 0 0 1] of the rotation block R and translation p of `m`
// (its last row is not used).
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &m);

} // namespace camcalib

#endif
