#ifndef KELVARO_PARAMETERS_IMU_NOISE_UNITS_HPP
#define KELVARO_PARAMETERS_IMU_NOISE_UNITS_HPP

// The inertial noise keys are continuous-time densities (white noise per √Hz,
// bias random walk per √s), as IMU datasheets give them. Readers that were
// tuned on their per-sample reading convert through these, so that their
// weights stay what they were at the rate of that tuning.

#include <cmath>

namespace kelvaro {
namespace odometry {

// IMU rate (Hz) of the per-sample tuning.
constexpr double TUNED_IMU_RATE = 200.0;

// Per-sample standard deviation at the tuned rate of a white-noise density.
inline double perSampleWhiteNoise(double density) { return density * std::sqrt(TUNED_IMU_RATE); }

// Per-sample step at the tuned rate of a random-walk density.
inline double perSampleRandomWalk(double density) { return density / std::sqrt(TUNED_IMU_RATE); }

} // namespace odometry
} // namespace kelvaro

#endif
