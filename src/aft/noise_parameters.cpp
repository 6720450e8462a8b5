#include "aft/noise_parameters.hpp"

#include <algorithm>

#include "parameters/imu_noise_units.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace slam {

namespace {
// Converts the odometry's visual noise (pixels before visual scaling) to
// normalised image units; the inertial noise values are scaled by the same
// ratio so that visual and inertial terms keep the odometry's balance.
constexpr double kPixelToNormalized = 0.0021835300140082836;
} // namespace

NoiseParameters::NoiseParameters(const odometry::Parameters &parameters) {
    const auto &main = parameters.odometry;
    const auto &slamParameters = parameters.slam;
    huberThreshold = slamParameters.huberLossThreshold;
    visualNoise = slamParameters.slamVisualNoise;
    // The scale is rounded to single precision once and then used as a double.
    const double a = static_cast<float>(
        static_cast<double>(slamParameters.slamVisualNoise) / (main.visualMeasurementStd * kPixelToNormalized));
    gravityMagnitude = static_cast<float>(main.gravityMagnitude);
    // These weights were tuned on the per-sample reading of the noise keys;
    // the keys are densities now, converted back at the tuning's rate.
    const double accelerometerNoise = odometry::perSampleWhiteNoise(main.accelerometerNoise);
    const double gyroscopeNoise = odometry::perSampleWhiteNoise(main.gyroscopeNoise);
    const double accelerometerWalk = odometry::perSampleRandomWalk(main.accelerometerBiasRandomWalk);
    const double gyroscopeWalk = odometry::perSampleRandomWalk(main.gyroscopeBiasRandomWalk);
    const float positionScale = static_cast<float>(a * std::min(accelerometerNoise, gyroscopeNoise));
    imuPositionWeight = static_cast<float>(1e4 / positionScale);
    imuVelocityWeight = static_cast<float>(1.0 / (a * accelerometerNoise));
    imuRotationWeight = static_cast<float>(1.0 / (a * gyroscopeNoise));
    accelerometerBiasWalk = static_cast<float>(a * accelerometerWalk);
    gyroscopeBiasWalk = static_cast<float>(a * gyroscopeWalk);
    velocityPriorWeight = static_cast<float>(1.0 / (a * main.initialVelocityStd));
    accelerometerBiasPriorWeight = static_cast<float>(1.0 / (a * main.initialAccelerometerBiasStd * 1000.0));
    gyroscopeBiasPriorWeight = static_cast<float>(1.0 / (a * main.initialGyroscopeBiasStd));
    gravityPriorWeight = static_cast<float>(0.5 / (a * main.optimizationNoiseStd));
    gaugeFixWeight = gravityPriorWeight / slamParameters.headingAnchorStdFactor;
    intrinsicsPriorWeight = static_cast<float>(1.0 / static_cast<double>(slamParameters.cameraIntrinsicsPriorStd));
    velocityOnlyPriorWeight = static_cast<float>(1.0 / (a * main.stationaryZeroVelocityVariance));
    inertialScale = static_cast<float>(a);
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
    for (int i = 0; i < 3; ++i) m[i * 9 + i] = velocityOnlyPriorWeight;
    return m;
}

std::array<float, 9> NoiseParameters::velocityBiasPriorMean() const { return {}; }

} // namespace slam
} // namespace kelvaro
