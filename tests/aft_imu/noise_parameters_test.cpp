// The factor-graph noise record reads the inertial noise keys, which are
// densities; its weights were tuned on their per-sample reading at 200 Hz and
// must come out as before for the same filter behaviour.

#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "aft/noise_parameters.hpp"
#include "parameters/parameters.hpp"

namespace noise_record_test {

using kelvaro::odometry::Parameters;

// The record's weights from per-sample values, as it computed them.
struct Weights {
    double velocity, rotation, position, accelerometerWalk, gyroscopeWalk;
};

Weights perSampleWeights(double accelerometer, double gyroscope, double accelerometerWalk, double gyroscopeWalk) {
    const double k = 0.01 / (0.05 * 0.0021835300140082836);
    return {1 / (k * accelerometer), 1 / (k * gyroscope), 1e4 / (k * std::min(accelerometer, gyroscope)),
        k * accelerometerWalk, k * gyroscopeWalk};
}

void expectWeights(const Weights &expected, const kelvaro::slam::NoiseParameters &record) {
    const double ROUNDING = 0.005; // relative: the density defaults carry three digits
    EXPECT_NEAR(expected.velocity, record.imuVelocityWeight, ROUNDING * expected.velocity);
    EXPECT_NEAR(expected.rotation, record.imuRotationWeight, ROUNDING * expected.rotation);
    EXPECT_NEAR(expected.position, record.imuPositionWeight, ROUNDING * expected.position);
    EXPECT_NEAR(expected.accelerometerWalk, record.accelerometerBiasWalk, ROUNDING * expected.accelerometerWalk);
    EXPECT_NEAR(expected.gyroscopeWalk, record.gyroscopeBiasWalk, ROUNDING * expected.gyroscopeWalk);
}

TEST(NoiseRecord, DefaultDensitiesGiveThePerSampleTuning) {
    const Parameters parameters;
    expectWeights(perSampleWeights(0.003, 0.00017, 1e-6, 5e-7), kelvaro::slam::NoiseParameters(parameters));
}

TEST(NoiseRecord, FactorGraphPresetKeepsItsWalks) {
    Parameters parameters;
    std::istringstream yaml("parameterSets: [factor-graph]\n");
    parameters.setFromYaml(yaml);
    const kelvaro::slam::NoiseParameters record(parameters);
    const double k = 0.01 / (0.05 * 0.0021835300140082836);
    EXPECT_NEAR(k * 1e-6, record.accelerometerBiasWalk, 0.005 * k * 1e-6);
    EXPECT_NEAR(k * 1e-7, record.gyroscopeBiasWalk, 0.005 * k * 1e-7);
}

} // namespace noise_record_test
