#ifndef KELVARO_TESTS_SUPPORT_AUX_SENSORS_HPP
#define KELVARO_TESTS_SUPPORT_AUX_SENSORS_HPP

// Auxiliary sensor streams derived from a synthetic trajectory: barometric
// pressure of the true altitude and the magnetometer reading of a fixed world
// field, with optional white noise. The trajectory's world frame is taken as
// east-north-up. Deterministic for a given seed.

#include <vector>

#include <Eigen/Core>

#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

struct PressureSample {
    double time = 0;
    double pressure = 0; // hPa
};

struct MagnetometerReading {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero(); // magnetometer frame
};

// Standard-atmosphere pressure (hPa) at `altitude` metres above a point where
// it is `referencePressure` at 288.15 K.
double standardPressure(double altitude, double referencePressure = 1013.25);

// Samples at k / rate over [0, duration]; the altitude noise (metres, white)
// is added before the conversion to pressure.
std::vector<PressureSample> simulateBarometer(const SmoothTrajectory &trajectory, double rate, double duration,
    double altitudeNoise, unsigned seed, double referenceAltitude = 100.0);

// imuToMagnetometer maps IMU coordinates to magnetometer coordinates;
// `noise` is the white noise of each component, in the field's units.
std::vector<MagnetometerReading, Eigen::aligned_allocator<MagnetometerReading>> simulateMagnetometer(
    const SmoothTrajectory &trajectory, double rate, double duration, const Eigen::Vector3d &worldField,
    const Eigen::Matrix3d &imuToMagnetometer, double noise, unsigned seed);

} // namespace test
} // namespace kelvaro

#endif
