#ifndef KELVARO_CALIBRATION_RESULT_FILE_HPP
#define KELVARO_CALIBRATION_RESULT_FILE_HPP

// The calibration result in the form of the engine's calibration.json: per
// camera its model, intrinsics, image size and IMU-to-camera matrix, an
// optional time shift, and after a camera-IMU run the additive IMU biases.
// Keys come sorted, printed with an indent of four.

#include <nlohmann/json.hpp>

#include "camcalib/calibration/calibration.hpp"
#include "kelvaro/calibration/calibration.hpp"

namespace camcalib {

// Builds the JSON of `calibration` and writes it to `output`, or to
// <cache_path>/output/calibration.json (creating that folder), or prints it
// after "\nCalibration result:\n". The file is written under a temporary
// name and renamed; a file that cannot be written fails under the
// calibration convention and prints no "Calibration written to" line.
// `reference` (may be null) gives the camera-to-camera geometry of the
// written transforms; `imuCalibration` (null unless the camera-IMU phase
// ran) the IMU biases.
nlohmann::json writeCalibrationResult(const kelvaro::calibration::Args &args, const Calibration<double> &calibration,
    const Calibration<double> *reference, const Calibration<double> *imuCalibration);

// The JSON only; `shiftSeconds` is written per camera when not zero. A
// camera model without a calibration.json name gets neither "model" nor
// "distortionCoefficients" after "Camera model conversion not supported:
// <name>" on standard error.
nlohmann::json calibrationToJson(const Calibration<double> &calibration, const Calibration<double> *reference,
    const Calibration<double> *imuCalibration, double shiftSeconds);

// 4x4 homogeneous matrix, as four rows.
nlohmann::json transformToJson(const SE3d &transform);

// Writes `text` to `path` through a temporary file in the same folder;
// false when any step fails (nothing is left behind then), with the reason
// in words in `reason` when one is known. A FIFO is written directly, and
// only when a process reads it: opening one without reader would wait for
// ever.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string *reason = nullptr);

} // namespace camcalib

#endif
