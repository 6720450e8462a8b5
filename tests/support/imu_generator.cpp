/*
 * Simulates an IMU moving along a smooth trajectory. For each sample time the exact angular
 * velocity and specific force are taken from the trajectory, then the current bias and white noise
 * are added. The biases are the one state carried from sample to sample, starting from the values
 * in the noise description, so initial biases must be drawn before generation. The same
 * description can fill the estimator's configuration, which leaves the samples untouched.
 */
#include "support/imu_generator.hpp"

#include <cmath>
#include <random>

#include "util/error.hpp"

namespace kelvaro {
namespace test {

ImuNoise ImuNoise::datasheet() {
    ImuNoise noise;
    noise.gyroscopeNoise = 1.7e-4;
    noise.accelerometerNoise = 2.0e-3;
    noise.gyroscopeBiasRandomWalk = 2.0e-5;
    noise.accelerometerBiasRandomWalk = 3.0e-4;
    return noise;
}

// The unsigned product wraps, which is well defined, so any seed works. The unit draws do not
// depend on the sizes: doubling a size doubles that sensor's biases and leaves the other's alone.
void ImuNoise::drawInitialBiases(double gyroscopeSize, double accelerometerSize, unsigned seed) {
    // A generator of its own, so that the biases do not shift the noise draws.
    std::mt19937 rng(seed * 2654435761u + 97u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 3; ++i) initialGyroscopeBias(i) = gyroscopeSize * unit(rng);
    for (int i = 0; i < 3; ++i) initialAccelerometerBias(i) = accelerometerSize * unit(rng);
}

// Initial biases are not scaled; a factor of 0 therefore leaves a sensor with constant biases and
// no noise.
void ImuNoise::scaleDensities(double factor) {
    gyroscopeNoise *= factor;
    accelerometerNoise *= factor;
    gyroscopeBiasRandomWalk *= factor;
    accelerometerBiasRandomWalk *= factor;
}

void configureImu(odometry::Parameters &parameters, const ImuNoise &noise, double gyroscopeBiasSize,
    double accelerometerBiasSize) {
    // A figure of zero (an exact simulated sensor) says nothing a user could
    // enter; the defaults stay.
    const auto set = [](double &key, double value) {
        // Negative values and NaN fail this test too and leave the default in place.
        if (value > 0) key = value;
    };
    auto &p = parameters.odometry;
    set(p.gyroscopeNoise, noise.gyroscopeNoise);
    set(p.accelerometerNoise, noise.accelerometerNoise);
    set(p.gyroscopeBiasRandomWalk, noise.gyroscopeBiasRandomWalk);
    set(p.accelerometerBiasRandomWalk, noise.accelerometerBiasRandomWalk);
    set(p.initialGyroscopeBiasStd, gyroscopeBiasSize);
    set(p.initialAccelerometerBiasStd, accelerometerBiasSize);
}

// The transpose inverts the rotation and takes world vectors to the IMU frame. A level IMU at rest
// reads (0, 0, gravity), not zero.
Eigen::Vector3d specificForce(const TrajectoryState &state, double gravity) {
    return state.imuToWorld.transpose() * (state.acceleration + Eigen::Vector3d(0, 0, gravity));
}

std::vector<ImuSample, Eigen::aligned_allocator<ImuSample>> generateImu(const SmoothTrajectory &trajectory,
    double rate, double duration, const ImuNoise &noise, unsigned seed, double gravity) {
    KELVARO_ASSERT(rate > 0 && duration >= 0 && std::isfinite(rate) && std::isfinite(duration), 95031);
    // The small term absorbs rounding: 0.29 s at 100 Hz multiplies to just under 29 and would lose
    // its last sample. The added 1 counts the sample at time zero.
    const long long count = static_cast<long long>(std::floor(duration * rate + 1e-9)) + 1;
    KELVARO_ASSERT(count < 100000000, 95032);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const auto draw = [&]() { return Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)); };
    const double dt = 1.0 / rate;
    // White noise grows with the rate: 1.7e-4 at 400 Hz gives a deviation of 3.4e-3 per sample.
    const double gyroscopeSigma = noise.gyroscopeNoise * std::sqrt(rate);
    const double accelerometerSigma = noise.accelerometerNoise * std::sqrt(rate);
    // Bias steps shrink with the interval: 2.0e-5 at 400 Hz gives 1e-6 per step, so the spread
    // after a given time does not depend on the rate.
    const double gyroscopeStep = noise.gyroscopeBiasRandomWalk * std::sqrt(dt);
    const double accelerometerStep = noise.accelerometerBiasRandomWalk * std::sqrt(dt);
    Eigen::Vector3d gyroscopeBias = noise.initialGyroscopeBias;
    Eigen::Vector3d accelerometerBias = noise.initialAccelerometerBias;

    std::vector<ImuSample, Eigen::aligned_allocator<ImuSample>> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) {
        // Multiplying the index by dt avoids the rounding error that repeated addition would build
        // up.
        const TrajectoryState state = trajectory.at(static_cast<double>(k) * dt);
        ImuSample sample;
        sample.time = state.time;
        // Draw in a fixed order so that a noise level of zero leaves the
        // other streams' noise unchanged.
        const Eigen::Vector3d gyroscopeWhite = draw();
        const Eigen::Vector3d accelerometerWhite = draw();
        const Eigen::Vector3d gyroscopeWalk = draw();
        const Eigen::Vector3d accelerometerWalk = draw();
        sample.gyroscope = state.angularVelocity + gyroscopeBias + gyroscopeSigma * gyroscopeWhite;
        sample.accelerometer = specificForce(state, gravity) + accelerometerBias + accelerometerSigma * accelerometerWhite;
        // Stored before the walk advances, so the recorded biases are exactly those contained in
        // this reading; the first sample carries the initial ones.
        sample.gyroscopeBias = gyroscopeBias;
        sample.accelerometerBias = accelerometerBias;
        gyroscopeBias += gyroscopeStep * gyroscopeWalk;
        accelerometerBias += accelerometerStep * accelerometerWalk;
        samples.push_back(sample);
    }
    return samples;
}

} // namespace test
} // namespace kelvaro
