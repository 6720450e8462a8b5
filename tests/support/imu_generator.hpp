#ifndef KELVARO_TESTS_SUPPORT_IMU_GENERATOR_HPP
#define KELVARO_TESTS_SUPPORT_IMU_GENERATOR_HPP

// Gyroscope and accelerometer samples derived analytically from a trajectory,
// with optional white noise and bias random walk.

#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

// Noise figures as continuous-time densities, as IMU datasheets and the
// configuration keys give them: white noise in units/√Hz (a sample at rate f
// has standard deviation density·√f) and bias random walk in units/√s (a
// step of dt adds density·√dt). They describe the simulated sensor only; a
// test tells the filter about them through the configuration, as a user would.
struct ImuNoise {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double gyroscopeNoise = 0;              // rad/s/√Hz
    double accelerometerNoise = 0;          // m/s²/√Hz
    double gyroscopeBiasRandomWalk = 0;     // rad/s/√s
    double accelerometerBiasRandomWalk = 0; // m/s²/√s
    Eigen::Vector3d initialGyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d initialAccelerometerBias = Eigen::Vector3d::Zero();

    // A typical MEMS IMU's datasheet densities, without initial biases.
    static ImuNoise datasheet();
    // Initial biases drawn from `seed`: every axis uniform in [-size, size].
    void drawInitialBiases(double gyroscopeSize, double accelerometerSize, unsigned seed);
    // Multiplies the four densities.
    void scaleDensities(double factor);
};

// What a user of this IMU puts into the configuration: the four densities,
// and the bias sizes as the standard deviations of the bias priors (figures
// of zero leave their keys alone).
void configureImu(odometry::Parameters &parameters, const ImuNoise &noise, double gyroscopeBiasSize,
    double accelerometerBiasSize);

struct ImuSample {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();     // rad/s, IMU frame
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s², IMU frame (specific force)
    // The biases in this sample, for tests that compare with the true state.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// What a perfect accelerometer reads: Rᵀ (a + g e_z), gravity along -z world.
Eigen::Vector3d specificForce(const TrajectoryState &state, double gravity);

// Samples at times k / rate for k = 0 .. floor(duration · rate). The same
// seed gives the same noise.
std::vector<ImuSample, Eigen::aligned_allocator<ImuSample>> generateImu(const SmoothTrajectory &trajectory,
    double rate, double duration, const ImuNoise &noise, unsigned seed, double gravity);

} // namespace test
} // namespace kelvaro

#endif
