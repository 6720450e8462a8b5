/*
 * Samples a trajectory at a fixed rate and turns each pose into a pressure or a field reading.
 * Each simulator seeds its own generator, so calls do not disturb each other's noise.
 */
#include "support/aux_sensors.hpp"

#include <cmath>
#include <random>

namespace kelvaro {
namespace test {

// At 100 m with the default reference the base is about 0.99774, giving roughly 1001.3 hPa. Above
// about 44,330 m the base turns negative and the result is NaN.
double standardPressure(double altitude, double referencePressure) {
    // Inverse of h = (1 - (p / p0)^0.190267) T0 / 0.0065.
    return referencePressure * std::pow(1.0 - altitude * 0.0065 / 288.15, 1.0 / 0.19026666907849246);
}

std::vector<PressureSample> simulateBarometer(const SmoothTrajectory &trajectory, double rate, double duration,
    double altitudeNoise, unsigned seed, double referenceAltitude) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<PressureSample> out;
    const int count = static_cast<int>(std::floor(duration * rate));
    // The inclusive bound adds the sample at time 0: 10 Hz over 1 s gives 11 samples, over 0.25 s
    // three.
    for (int k = 0; k <= count; ++k) {
        const double t = k / rate;
        const double altitude = referenceAltitude + trajectory.at(t).position.z() + altitudeNoise * normal(engine);
        out.push_back({t, standardPressure(altitude)});
    }
    return out;
}

std::vector<MagnetometerReading, Eigen::aligned_allocator<MagnetometerReading>> simulateMagnetometer(
    const SmoothTrajectory &trajectory, double rate, double duration, const Eigen::Vector3d &worldField,
    const Eigen::Matrix3d &imuToMagnetometer, double noise, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<MagnetometerReading, Eigen::aligned_allocator<MagnetometerReading>> out;
    const int count = static_cast<int>(std::floor(duration * rate));
    for (int k = 0; k <= count; ++k) {
        MagnetometerReading r;
        r.time = k / rate;
        // The transpose inverts the rotation, taking the field from world to IMU axes; position
        // plays no part.
        const Eigen::Vector3d inImu = trajectory.at(r.time).imuToWorld.transpose() * worldField;
        // Noise is added after the mounting rotation, so it lies along the magnetometer's own
        // axes.
        r.field = imuToMagnetometer * inImu + noise * Eigen::Vector3d(normal(engine), normal(engine), normal(engine));
        out.push_back(r);
    }
    return out;
}

} // namespace test
} // namespace kelvaro
