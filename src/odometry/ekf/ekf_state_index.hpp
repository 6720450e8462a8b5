#ifndef KELVARO_ODOMETRY_EKF_EKF_STATE_INDEX_HPP
#define KELVARO_ODOMETRY_EKF_EKF_STATE_INDEX_HPP

#include <cstdint>

namespace kelvaro {
namespace odometry {

struct Parameters;

// Blocks of the filter state, in storage order.
enum class EkfVariable {
    POS = 0, // position, 3
    VEL = 1, // velocity, 3
    ORI = 2, // orientation quaternion (w, x, y, z), 4
    BGA = 3, // gyroscope additive bias, 3
    BAA = 4, // accelerometer additive bias, 3
    BMA = 5, // magnetometer bias, 3 (optional)
    BAT = 6, // accelerometer per-axis scale, 3 (optional)
    SFT = 7, // IMU-to-camera time shift, 1 (optional)
    CAM = 8, // start of the camera pose trail, 7 per pose
};

// Where each block of the filter state starts. The inertial part (everything
// before `cam`) has 16, 17, 19, 20, 22 or 23 entries; then come
// `camPoseCount` trail poses (position 3, quaternion 4; slot 0 the newest) and
// `featurePointCount` points of 3 entries. An absent block has offset -1.
struct EKFStateIndex {
    std::int32_t pos = 0;
    std::int32_t vel = 3;
    std::int32_t ori = 6;
    std::int32_t bga = 10;
    std::int32_t baa = 13;
    std::int32_t bma = -1;
    std::int32_t bat = -1;
    std::int32_t sft = -1;
    std::int32_t cam = 16;
    std::int64_t camPoseCount = 0;
    std::int64_t featurePointCount = 0;

    // BMA exists when the initial magnetometer-bias deviation is > 0, BAT
    // when the initial accelerometer-transform deviation is > 0, SFT when time
    // shift estimation is on (in that order after BAA).
    explicit EKFStateIndex(const Parameters &parameters);
    EKFStateIndex(
        bool magnetometerBias,
        bool accelerometerTransform,
        bool timeShift,
        std::int64_t camPoseCount,
        std::int64_t featurePointCount);

    // Offset of a block, -1 when absent. A value outside the enumeration logs
    // an error line and gives -1.
    std::int32_t index(EkfVariable variable) const;
    std::int64_t dimension() const;
};

} // namespace odometry
} // namespace kelvaro

#endif
