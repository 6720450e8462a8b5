#ifndef CAMCALIB_CALIBRATION_IMU_SAMPLES_HPP
#define CAMCALIB_CALIBRATION_IMU_SAMPLES_HPP

// Inertial samples as the datasets deliver them and the camera-IMU
// calibration fits them.

#include <cstdint>

#include <Eigen/Core>

namespace camcalib {

struct AccelData {
    int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero(); // m/s²
};

struct GyroData {
    int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero(); // rad/s
};

} // namespace camcalib

#endif
