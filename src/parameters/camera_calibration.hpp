#ifndef KELVARO_PARAMETERS_CAMERA_CALIBRATION_HPP
#define KELVARO_PARAMETERS_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>

#include "parameters/camera_model_parameters.hpp"

namespace kelvaro {
namespace api {

// Calibration of one camera as read from calibration.json. The defaults are
// the reader's starting values: -1 marks what the file does not give.
struct CameraCalibration {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    tracker::CameraModelParameters cameraModel;
    int imageWidth = -1;  // pixels
    int imageHeight = -1; // pixels
    double shutterRollTimeSeconds = 0;
    bool rollingShutterLeftToRight = false;
    double imuToCameraShiftSeconds = 0;
};

} // namespace api
} // namespace kelvaro

#endif
