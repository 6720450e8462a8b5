/*
 * Lays out the filter's state vector by giving each enabled optional block the next free offset
 * after the fixed inertial blocks. The offsets are worked out at construction, and the pose trail
 * and feature points follow from `cam` on. Code that uses an optional offset must first rule out
 * -1.
 */
#include "odometry/ekf/ekf_state_index.hpp"

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

EKFStateIndex::EKFStateIndex(const Parameters &parameters)
    : EKFStateIndex(
          // Written as "> 0" so that NaN also disables the block.
          parameters.odometry.initialMagnetometerBiasStd > 0.0,
          parameters.odometry.initialAccelerometerTransformStd > 0.0,
          parameters.odometry.estimateTimeShift,
          parameters.odometry.cameraTrailLength,
          parameters.odometry.stateFeaturePointCount) {}

EKFStateIndex::EKFStateIndex(
    bool magnetometerBias,
    bool accelerometerTransform,
    bool timeShift,
    std::int64_t camPoseCount,
    std::int64_t featurePointCount)
    : camPoseCount(camPoseCount), featurePointCount(featurePointCount) {
    // The fixed blocks end at 16, since baa starts at 13 and holds 3. With BAT and SFT but no BMA,
    // bat = 16, sft = 19 and cam = 20.
    std::int32_t next = 16;
    if (magnetometerBias) {
        bma = next;
        next += 3;
    }
    if (accelerometerTransform) {
        bat = next;
        next += 3;
    }
    if (timeShift) {
        sft = next;
        next += 1;
    }
    cam = next;
}

std::int32_t EKFStateIndex::index(EkfVariable variable) const {
    switch (variable) {
    case EkfVariable::POS: return pos;
    case EkfVariable::VEL: return vel;
    case EkfVariable::ORI: return ori;
    case EkfVariable::BGA: return bga;
    case EkfVariable::BAA: return baa;
    case EkfVariable::BMA: return bma;
    case EkfVariable::BAT: return bat;
    case EkfVariable::SFT: return sft;
    case EkfVariable::CAM: return cam;
    }
    util::logError("Invalid EkfVariable for index()");
    return -1;
}

std::int64_t EKFStateIndex::dimension() const {
    // With cam = 20, 10 poses and 2 points this gives 20 + 70 + 6 = 96.
    return cam + 7 * camPoseCount + 3 * featurePointCount;
}

} // namespace odometry
} // namespace kelvaro
