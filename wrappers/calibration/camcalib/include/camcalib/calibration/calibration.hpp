#ifndef CAMCALIB_CALIBRATION_CALIBRATION_HPP
#define CAMCALIB_CALIBRATION_CALIBRATION_HPP

// The calibration record shared by the camera phase, the camera-IMU phase
// and the result writer, and the motion-capture alignment.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "camcalib/camera/generic_camera.hpp"
#include "camcalib/spline/rd_spline.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

// Accelerometer correction: additive bias (x, y, z), then the lower triangle
// of the 3x3 scale matrix column by column: (0,0), (1,0), (2,0), (1,1),
// (2,1), (2,2).
template <typename Scalar>
struct CalibAccelBias {
    Eigen::Matrix<Scalar, 9, 1> param = Eigen::Matrix<Scalar, 9, 1>::Zero();

    // m + L m - b: the measurement with scale errors and bias removed.
    Eigen::Matrix<Scalar, 3, 1> calibratedMeasurement(const Eigen::Matrix<Scalar, 3, 1> &m) const {
        Eigen::Matrix<Scalar, 3, 1> c;
        c[0] = m[0] + param[3] * m[0] - param[0];
        c[1] = m[1] + param[4] * m[0] + param[6] * m[1] - param[1];
        c[2] = m[2] + param[5] * m[0] + param[7] * m[1] + param[8] * m[2] - param[2];
        return c;
    }
};

// Gyroscope correction: additive bias (x, y, z), then a full 3x3 matrix
// column by column.
template <typename Scalar>
struct CalibGyroscopeBias {
    Eigen::Matrix<Scalar, 12, 1> param = Eigen::Matrix<Scalar, 12, 1>::Zero();

    // m + S m - b with the full scale matrix S.
    Eigen::Matrix<Scalar, 3, 1> calibratedMeasurement(const Eigen::Matrix<Scalar, 3, 1> &m) const {
        const Eigen::Map<const Eigen::Matrix<Scalar, 3, 3>> scale(param.data() + 3);
        return m + scale * m - param.template head<3>();
    }
};

template <typename Scalar>
struct Calibration {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    std::vector<SE3d> T_i_c;            // camera -> IMU, per camera
    SE3d T_i_o;                         // output frame -> IMU
    std::vector<GenericCamera> intrinsics;
    std::vector<std::pair<int32_t, int32_t>> resolution; // (width, height)
    std::vector<RdSpline<1, 4, Scalar>> vignette;
    int64_t cam_time_offset_ns = 0;
    CalibAccelBias<Scalar> calib_accel_bias;
    CalibGyroscopeBias<Scalar> calib_gyro_bias;
    Scalar imu_update_rate = Scalar(200);
    Vec3 gyro_noise_std = Vec3::Zero();
    Vec3 accel_noise_std = Vec3::Zero();
    Vec3 gyro_bias_std = Vec3::Zero();
    Vec3 accel_bias_std = Vec3::Zero();
};

template <typename Scalar>
struct MocapCalibration {
    SE3d world_to_mocap;    // pattern frame -> motion-capture frame
    SE3d marker_to_imu;     // marker frame -> IMU
    int64_t time_offset_ns = 0; // added to motion-capture timestamps
    int64_t reserved_ns = 0;    // kept for the record layout; not read
};

} // namespace camcalib

#endif
