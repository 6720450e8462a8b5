#include "aft/noise_parameters.hpp"

#include <algorithm>

#include "parameters/imu_noise_units.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace slam {

namespace {
// Scale and time constant of the single-step inertial model: the weights are
// those of noise densities integrated over a typical keyframe interval.
constexpr double kImuNoiseScale = 0.01;
constexpr double kImuTimeConstant = 0.05;
constexpr double kImuScaleNormaliser = 0.0021835300140082836;
} // namespace

NoiseParameters::NoiseParameters(const odometry::Parameters &parameters) {
    const auto &main = parameters.odometry;
    const auto &slamParameters = parameters.slam;
    huberThreshold = slamParameters.huberLossThreshold;
    imuScale = static_cast<float>(kImuNoiseScale);
    const double k = kImuNoiseScale / (kImuTimeConstant * kImuScaleNormaliser);
    gravityMagnitude = static_cast<float>(main.gravityMagnitude);
    // These weights were tuned on the per-sample reading of the noise keys;
    // the keys are densities now, converted back at the tuning's rate.
    const double accelerometerNoise = odometry::perSampleWhiteNoise(main.accelerometerNoise);
    const double gyroscopeNoise = odometry::perSampleWhiteNoise(main.gyroscopeNoise);
    const double accelerometerWalk = odometry::perSampleRandomWalk(main.accelerometerBiasRandomWalk);
    const double gyroscopeWalk = odometry::perSampleRandomWalk(main.gyroscopeBiasRandomWalk);
    imuPositionWeight = static_cast<float>(1e4 / (k * std::min(accelerometerNoise, gyroscopeNoise)));
    imuVelocityWeight = static_cast<float>(1.0 / (k * accelerometerNoise));
    imuRotationWeight = static_cast<float>(1.0 / (k * gyroscopeNoise));
    accelerometerBiasWalk = static_cast<float>(k * accelerometerWalk);
    gyroscopeBiasWalk = static_cast<float>(k * gyroscopeWalk);
    gaugeFixWeight = 1.0f;
}

std::array<float, 81> NoiseParameters::velocityBiasPriorStiffness() const {
    std::array<float, 81> m{};
    for (int i = 0; i < 3; ++i) {
        m[i * 9 + i] = velocityPriorWeight;
        m[(i + 3) * 9 + i + 3] = gyroscopeBiasPriorWeight;
        m[(i + 6) * 9 + i + 6] = accelerometerBiasPriorWeight;
    }
    return m;
}

std::array<float, 81> NoiseParameters::velocityPriorStiffness() const {
    std::array<float, 81> m{};
    for (int i = 0; i < 3; ++i) m[i * 9 + i] = velocityPriorWeight;
    return m;
}

std::array<float, 9> NoiseParameters::velocityBiasPriorMean() const { return {}; }

} // namespace slam
} // namespace kelvaro
