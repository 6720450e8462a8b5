/*
 * Checks how odometry settings turn into the fifteen noise values, and how four of those values
 * fill the 9 by 9 prior stiffness matrices. Two tests compare values built from the defaults and
 * from a preset with hand-computed figures that share one scale a. A third doubles one setting at
 * a time in fresh parameters and compares the flattened values with the unchanged set by their
 * ratios. Its table addresses values by their 1-based place in valuesOf, so the list and the table
 * have to change together.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "aft/noise_parameters.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace noise_parameters_test {

using slam::NoiseParameters;

// The fifteen values in their order.
std::array<float, 15> valuesOf(const NoiseParameters &n) {
    // Places in this list are the numbers used by InputCase, counted from 1: place 2 is
    // visualNoise, places 7 and 8 are the bias walks. Inserting or moving an entry shifts the
    // meaning of the whole table in EachSettingReachesItsValues.
    return {n.huberThreshold, n.visualNoise, n.gravityMagnitude, n.imuPositionWeight, n.imuVelocityWeight,
        n.imuRotationWeight, n.accelerometerBiasWalk, n.gyroscopeBiasWalk, n.velocityPriorWeight,
        n.accelerometerBiasPriorWeight, n.gyroscopeBiasPriorWeight, n.gaugeFixWeight, n.gravityPriorWeight,
        n.intrinsicsPriorWeight, n.velocityOnlyPriorWeight};
}

TEST(NoiseParameters, DefaultsBeforeAndAfterTheConfigurationIsRead) {
    // A default-constructed object has member defaults of its own, apart from the parameter
    // defaults: visualNoise is 0.01 here but 0.012 once it comes from odometry::Parameters.
    const NoiseParameters unread;
    EXPECT_EQ(1.5f, unread.huberThreshold);
    EXPECT_EQ(0.01f, unread.visualNoise);

    const NoiseParameters noise{odometry::Parameters()};
    EXPECT_FLOAT_EQ(1.5f, noise.huberThreshold);
    EXPECT_FLOAT_EQ(0.012f, noise.visualNoise);
    EXPECT_FLOAT_EQ(9.819f, noise.gravityMagnitude);
    EXPECT_FLOAT_EQ(1000.0f, noise.intrinsicsPriorWeight);
    // The scale a = 0.012 / (0.05 * 0.0021835300140082836), rounded to float.
    const double a = static_cast<float>(0.012f / (0.05 * 0.0021835300140082836));
    // The inertial weights were tuned on per-sample noise at 200 Hz (0.003,
    // 0.00017, walks 1e-6 and 5e-7); the density defaults give them back.
    const double ROUNDING = 0.005; // relative: the density defaults carry three digits
    // The tolerance is relative because the weights differ by many orders of magnitude. With a
    // about 109.9 the expected velocity weight is 1 / (109.9 * 0.003), about 3.03, and may be off
    // by 0.015.
    const auto expectNear = [&](double expected, float actual, const char *what) {
        EXPECT_NEAR(expected, actual, ROUNDING * expected) << what;
    };
    expectNear(1e4 / (a * 0.00017), noise.imuPositionWeight, "position");
    expectNear(1 / (a * 0.003), noise.imuVelocityWeight, "velocity");
    expectNear(1 / (a * 0.00017), noise.imuRotationWeight, "rotation");
    expectNear(a * 1e-6, noise.accelerometerBiasWalk, "accelerometer walk");
    expectNear(a * 5e-7, noise.gyroscopeBiasWalk, "gyroscope walk");
    EXPECT_FLOAT_EQ(static_cast<float>(1 / (a * 0.1)), noise.velocityPriorWeight);
    // The inner quotient is rounded to float before it is divided by 0.001f; the result is about
    // 143.9.
    EXPECT_FLOAT_EQ(static_cast<float>(0.5 / (a * 0.0316227766)) / 0.001f, noise.gaugeFixWeight);
}

// The factor-graph preset's walks were tuned per sample at 200 Hz too.
TEST(NoiseParameters, FactorGraphPresetKeepsItsWalks) {
    odometry::Parameters parameters;
    std::istringstream yaml("parameterSets: [factor-graph]\n");
    parameters.setFromYaml(yaml);
    const NoiseParameters noise(parameters);
    // The scale is rebuilt from the visual noise and measurement deviation that the preset left in
    // the parameters, so the check of the walks does not depend on those two settings keeping
    // their defaults.
    const double a = static_cast<float>(
        static_cast<double>(parameters.slam.slamVisualNoise)
        / (parameters.odometry.visualMeasurementStd * 0.0021835300140082836));
    EXPECT_NEAR(a * 1e-6, noise.accelerometerBiasWalk, 0.005 * a * 1e-6);
    EXPECT_NEAR(a * 1e-7, noise.gyroscopeBiasWalk, 0.005 * a * 1e-7);
}

struct InputCase {
    std::string key;
    std::function<void(odometry::Parameters &)> doubleIt;
    // Values (1-based) that halve and that double; every other stays.
    std::vector<int> halved;
    std::vector<int> doubled;
};

// Doubling one input changes exactly the values that derive from it: the
// mapping of settings to values, one key at a time.
TEST(NoiseParameters, EachSettingReachesItsValues) {
    // Doubling a halves these values. slamVisualNoise is the numerator of a and
    // visualMeasurementStd is in its denominator, so this list is the halved one in the first case
    // and the doubled one in the second. Values 7 and 8 are multiplied by a and move the opposite
    // way.
    const std::vector<int> scaled = {4, 5, 6, 9, 10, 11, 12, 13, 15}; // divided by the scale a
    const std::vector<InputCase> cases = {
        {"slamVisualNoise", [](odometry::Parameters &p) { p.slam.slamVisualNoise *= 2; }, scaled, {2, 7, 8}},
        {"visualMeasurementStd", [](odometry::Parameters &p) { p.odometry.visualMeasurementStd *= 2; }, {7, 8},
            scaled},
        {"huberLossThreshold", [](odometry::Parameters &p) { p.slam.huberLossThreshold *= 2; }, {}, {1}},
        {"gravityMagnitude", [](odometry::Parameters &p) { p.odometry.gravityMagnitude *= 2; }, {}, {3}},
        {"accelerometerNoise", [](odometry::Parameters &p) { p.odometry.accelerometerNoise *= 2; }, {5}, {}},
        {"gyroscopeNoise", [](odometry::Parameters &p) { p.odometry.gyroscopeNoise *= 2; }, {4, 6}, {}},
        {"accelerometerBiasRandomWalk", [](odometry::Parameters &p) { p.odometry.accelerometerBiasRandomWalk *= 2; },
            {}, {7}},
        {"gyroscopeBiasRandomWalk", [](odometry::Parameters &p) { p.odometry.gyroscopeBiasRandomWalk *= 2; }, {},
            {8}},
        {"initialVelocityStd", [](odometry::Parameters &p) { p.odometry.initialVelocityStd *= 2; }, {9}, {}},
        {"initialAccelerometerBiasStd", [](odometry::Parameters &p) { p.odometry.initialAccelerometerBiasStd *= 2; },
            {10}, {}},
        {"initialGyroscopeBiasStd", [](odometry::Parameters &p) { p.odometry.initialGyroscopeBiasStd *= 2; }, {11},
            {}},
        {"headingAnchorStdFactor", [](odometry::Parameters &p) { p.slam.headingAnchorStdFactor *= 2; }, {12}, {}},
        {"optimizationNoiseStd", [](odometry::Parameters &p) { p.odometry.optimizationNoiseStd *= 2; }, {12, 13},
            {}},
        {"cameraIntrinsicsPriorStd", [](odometry::Parameters &p) { p.slam.cameraIntrinsicsPriorStd *= 2; }, {14},
            {}},
        {"stationaryZeroVelocityVariance",
            [](odometry::Parameters &p) { p.odometry.stationaryZeroVelocityVariance *= 2; }, {15}, {}},
    };
    const std::array<float, 15> base = valuesOf(NoiseParameters(odometry::Parameters()));
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.key);
        odometry::Parameters parameters;
        c.doubleIt(parameters);
        const std::array<float, 15> changed = valuesOf(NoiseParameters(parameters));
        for (int i = 1; i <= 15; ++i) {
            // A value in neither list must keep the ratio 1, so a setting that leaks into an
            // unrelated value fails as well.
            double ratio = 1;
            if (std::find(c.halved.begin(), c.halved.end(), i) != c.halved.end()) ratio = 0.5;
            if (std::find(c.doubled.begin(), c.doubled.end(), i) != c.doubled.end()) ratio = 2;
            EXPECT_NEAR(ratio, changed[i - 1] / base[i - 1], 2e-6 * ratio) << "value " << i;
        }
    }
}

TEST(NoiseParameters, PriorStiffnessBlocks) {
    // Four different weights make a swapped block visible: two equal ones could trade places
    // unnoticed.
    NoiseParameters noise;
    noise.velocityPriorWeight = 2;
    noise.accelerometerBiasPriorWeight = 3;
    noise.gyroscopeBiasPriorWeight = 5;
    noise.velocityOnlyPriorWeight = 7;
    const std::array<float, 81> full = noise.velocityBiasPriorStiffness();
    const std::array<float, 81> velocityOnly = noise.velocityPriorStiffness();
    for (int row = 0; row < 9; ++row) {
        for (int column = 0; column < 9; ++column) {
            // The diagonal runs velocity, gyroscope bias, accelerometer bias, three rows each, so
            // it reads 2 2 2 5 5 5 3 3 3. The gyroscope comes before the accelerometer, unlike the
            // order of the assignments above.
            const float expectedFull = row != column ? 0 : row < 3 ? 2 : row < 6 ? 5 : 3;
            const float expectedVelocity = row == column && row < 3 ? 7 : 0;
            EXPECT_EQ(expectedFull, full[column * 9 + row]) << row << " " << column;
            EXPECT_EQ(expectedVelocity, velocityOnly[column * 9 + row]) << row << " " << column;
        }
    }
    for (float v : noise.velocityBiasPriorMean()) EXPECT_EQ(0, v);
}

} // namespace noise_parameters_test
} // namespace kelvaro
