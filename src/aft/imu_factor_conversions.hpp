#ifndef KELVARO_AFT_IMU_FACTOR_CONVERSIONS_HPP
#define KELVARO_AFT_IMU_FACTOR_CONVERSIONS_HPP

// Re-expressing an IMU factor in the coordinates of another form at given
// states of its two keyframes. The new form has the same value at those
// states and, to first order, the same dependence on them, except for what
// its coordinates cannot express (the recovered form does not see a common
// rotation about the vertical). Pure functions; nothing is checked or
// allocated.

#include <array>

#include "aft/imu_factor.hpp"

namespace kelvaro {
namespace aft {

// Where a conversion linearises: the source factor, the two states, the time
// between them and the source's value there. Everything is the caller's and
// only read.
template <typename Factor>
struct ImuFactorLinearization {
    const Factor &factor;
    const ImuPose &pose1;
    const ImuPose &pose2;
    const VelocityBias &velocityBias1;
    const VelocityBias &velocityBias2;
    float dt;
    const std::array<double, kImuFactorRows> &residual;
};

// Position and velocity columns become columns over dp = p2 - p1 - dt v1 and
// dv = v2 - v1 (the least-squares fit when the source depends on positions and
// velocities otherwise).
void toRelativeLinearImuFactor(
    const ImuFactorLinearization<LinearImuFactor> &input,
    RelativeLinearImuFactor &out);

// Expects the poses' orientations to equal the source's linearisation
// orientations and `residual` to be the source's value at the input states.
void recoverNonLinearImuFactor(
    const ImuFactorLinearization<RelativeLinearImuFactor> &input,
    NonLinearRecoveredImuFactor &out);

// The two conversions above in sequence.
void linearToRecoveredImuFactor(
    const ImuFactorLinearization<LinearImuFactor> &input,
    NonLinearRecoveredImuFactor &out);

} // namespace aft
} // namespace kelvaro

#endif
