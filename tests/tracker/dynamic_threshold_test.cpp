/*
 * Checks the adaptive thresholds made by the DynamicThreshold builders, for FAST detection,
 * optical flow, mask radius and the outlier gate. Each starts at a scale taken from the
 * parameters, and every update() shifts an exponent up or down depending on how the measurement
 * compares with a target. The expected result is the scale times a base raised to that exponent,
 * held within limits. State builds up between updates, so the tests build a new threshold for each
 * scenario.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::tracker::DynamicThreshold;

TEST(DynamicThreshold, StartsAtItsScale) {
    Parameters p;
    p.tracker.fastThreshold = 17;
    p.tracker.opticalFlowMinEigenvalue = 0.004;
    p.tracker.minFeatureDistance = 0.1;
    EXPECT_EQ(17.0f, DynamicThreshold::buildForFast(p.tracker)->value());
    EXPECT_EQ(0.004f, DynamicThreshold::buildForOpticalFlow(p.tracker)->value());
    // The radius scales with the shorter image side: 480 * 0.1 = 48 here, and 400 * 0.1 = 40 for
    // the portrait image below.
    EXPECT_EQ(48.0f, DynamicThreshold::buildForMaskRadius(640, 480, p)->value());
    EXPECT_EQ(40.0f, DynamicThreshold::buildForMaskRadius(400, 640, p)->value());
    p.odometry.outlierThreshold = 3.5;
    EXPECT_EQ(3.5f, DynamicThreshold::build(p.odometry)->value());
}

// Feeds `steps` identical measurements and compares with scale * base^exponent.
TEST(DynamicThreshold, StepsAndClamping) {
    Parameters p; // defaults: FAST 10, target 200; eigenvalue 0.001, target 0.95
    struct Case {
        const char *name;
        std::unique_ptr<DynamicThreshold> threshold;
        float measurement;
        int steps;
        double expected;
    };
    const double fastBase = 1.02f, flowBase = 1.1f, radiusBase = 1.3f;
    const double radiusScale = static_cast<float>(480 * 0.0667);
    const double gate = p.odometry.outlierThreshold; // the gate starts at the configured one
    // Clamp rows run more updates than the limit needs, so an unclamped exponent would show. The
    // radius climbs by 0.5 per update, so 20 updates would reach 10 but must stop at 5. A
    // measurement equal to the target counts as upward.
    Case cases[] = {
        {"fast below target", DynamicThreshold::buildForFast(p.tracker), 0, 1, 10 * std::pow(fastBase, -1)},
        {"fast clamps at -30", DynamicThreshold::buildForFast(p.tracker), 0, 31, 10 * std::pow(fastBase, -30)},
        {"fast at target rises", DynamicThreshold::buildForFast(p.tracker), 200, 2, 10 * std::pow(fastBase, 2)},
        {"fast clamps at +30", DynamicThreshold::buildForFast(p.tracker), 1e6f, 45, 10 * std::pow(fastBase, 30)},
        {"flow at target fraction rises", DynamicThreshold::buildForOpticalFlow(p.tracker), 0.95f, 1,
            0.001 * flowBase},
        {"flow below target", DynamicThreshold::buildForOpticalFlow(p.tracker), 0.5f, 3,
            0.001 * std::pow(flowBase, -3)},
        {"flow clamps at -20", DynamicThreshold::buildForOpticalFlow(p.tracker), 0.0f, 25,
            0.001 * std::pow(flowBase, -20)},
        {"radius at target rises by half", DynamicThreshold::buildForMaskRadius(640, 480, p), 200, 1,
            radiusScale * std::pow(radiusBase, 0.5)},
        {"radius below target falls by one", DynamicThreshold::buildForMaskRadius(640, 480, p), 199, 1,
            radiusScale / radiusBase},
        {"radius clamps at +5", DynamicThreshold::buildForMaskRadius(640, 480, p), 300, 20,
            radiusScale * std::pow(radiusBase, 5)},
        {"gate below target", DynamicThreshold::build(p.odometry), 0.5f, 2, gate * std::pow(fastBase, -2)},
        {"gate clamps at -50", DynamicThreshold::build(p.odometry), 0.0f, 60, gate * std::pow(fastBase, -50)},
        {"gate clamps at +20", DynamicThreshold::build(p.odometry), 1.0f, 30, gate * std::pow(fastBase, 20)},
        {"NaN takes the upward step", DynamicThreshold::buildForFast(p.tracker),
            std::numeric_limits<float>::quiet_NaN(), 1, 10 * fastBase},
    };
    // Iterates by reference because Case owns a unique_ptr and cannot be copied.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        float last = 0;
        for (int i = 0; i < c.steps; ++i) last = c.threshold->update(c.measurement);
        // The tolerance is relative, since expected values range from about 0.00015 for flow to
        // tens of pixels for the radius.
        EXPECT_NEAR(c.expected, last, 1e-5 * c.expected);
        EXPECT_EQ(last, c.threshold->value());
    }
}

TEST(DynamicThreshold, FastThresholdRoundsToSixAfterThirtyEmptyFrames) {
    Parameters p;
    auto threshold = DynamicThreshold::buildForFast(p.tracker);
    float t = 0;
    for (int i = 0; i < 30; ++i) t = threshold->update(0);
    // 10 * 1.02^-30 is about 5.52, which rounds to 6, while truncation would give 5.
    EXPECT_EQ(6, static_cast<int>(std::round(t)));
}

} // namespace
