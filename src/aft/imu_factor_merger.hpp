#ifndef KELVARO_AFT_IMU_FACTOR_MERGER_HPP
#define KELVARO_AFT_IMU_FACTOR_MERGER_HPP

// Replaces two consecutive IMU factors (first -> middle, middle -> last) by
// one factor from the first to the last state that keeps what both said
// about the outer states: both are linearised at the three states, the middle
// state is eliminated exactly by Householder QR, and the remaining rows are
// read back as one linear factor and converted to the requested form.

#include <memory>

#include "aft/imu_factor.hpp"

namespace kelvaro {
namespace aft {

// Everything is the caller's and only read. dt (first to last state,
// seconds) is read by the recovered and relative-linear merges.
template <typename Factor> struct ImuFactorMergeInput {
    const Factor &firstFactor;
    const Factor &secondFactor;
    const ImuPose &firstPose;
    const ImuPose &middlePose;
    const ImuPose &lastPose;
    const VelocityBias &firstVelocityBias;
    const VelocityBias &middleVelocityBias;
    const VelocityBias &lastVelocityBias;
    float dt;
};

class ImuFactorMerger {
public:
    virtual ~ImuFactorMerger() = default;
    // True when `out` was written; false (out untouched) when the stacked
    // factors leave a direction of the middle state unconstrained.
    virtual bool mergeNonLinearRecovered(
        const ImuFactorMergeInput<NonLinearRecoveredImuFactor> &input, NonLinearRecoveredImuFactor &out) = 0;
    virtual bool mergeRelativeLinear(
        const ImuFactorMergeInput<RelativeLinearImuFactor> &input, RelativeLinearImuFactor &out) = 0;
    virtual bool mergeLinear(const ImuFactorMergeInput<LinearImuFactor> &input, LinearImuFactor &out) = 0;

    static std::unique_ptr<ImuFactorMerger> create();
};

} // namespace aft
} // namespace kelvaro

#endif
