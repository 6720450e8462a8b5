#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "util/reading_jump.hpp"

namespace kelvaro {
namespace reading_jump_test {

using util::ReadingJump;

// A 200 Hz stream.
constexpr double DT = 0.005;
// The added variances are sums of a few products of exact-ish decimals.
constexpr double VARIANCE_TOLERANCE = 1e-9;

// One reading of the x axis per sample; `settleAt` marks the sample taken
// as that of a device at rest instead.
struct Case {
    const char *name;
    double maxStep;
    std::vector<double> readings;
    int settleAt;
    // Samples in a jump, at least and at most (the end of a lasting jump
    // falls on either side of the limit with the rounding of the time sum).
    int jumpedAtLeast, jumpedAtMost;
    // The sum of the returned variances: the square of what the jumped
    // readings integrated to relative to the sound one.
    double totalVariance;
    double soundAtEnd;
};

std::vector<double> stream(std::vector<std::pair<double, int>> runs) {
    std::vector<double> out;
    for (const auto &run : runs) out.insert(out.end(), static_cast<std::size_t>(run.second), run.first);
    return out;
}

TEST(ReadingJump, GlitchesAndKnocksAreJumpsAndALastingChangeIsMotion) {
    const double g = util::MAX_GYROSCOPE_STEP, a = util::MAX_ACCELEROMETER_STEP;
    const std::vector<Case> cases = {
        {"one glitched rate", g, stream({{1, 5}, {51, 1}, {1, 5}}), -1, 1, 1, std::pow(50 * DT, 2), 1},
        {"knock of 0.05 s", g, stream({{1, 5}, {41, 10}, {1, 5}}), -1, 10, 10, std::pow(40 * 10 * DT, 2), 1},
        {"back within the step of the sound reading ends it", g, stream({{1, 5}, {41, 2}, {9, 5}}), -1, 2, 2,
            std::pow(40 * 2 * DT, 2), 9},
        // Trusted after the limit, and not taken for a new jump from the
        // reading before it.
        {"change that lasts 0.3 s", g, stream({{1, 5}, {21, 60}}), -1, 19, 20, -1, 21},
        {"step within the limit", g, stream({{1, 5}, {10.5, 5}}), -1, 0, 0, 0, 10.5},
        // The readings coming back after a knock that lasted the limit, or
        // longer, are sound: not a jump from the knocked reading.
        {"knock of 0.1 s, then back", g, stream({{1, 5}, {41, 20}, {1, 30}}), -1, 19, 20, -1, 1},
        {"knock of 0.15 s, then back", g, stream({{1, 5}, {41, 30}, {1, 30}}), -1, 19, 20, -1, 1},
        {"rest ends a jump", g, stream({{1, 5}, {41, 3}}), 6, 1, 1, std::pow(40 * DT, 2), 41},
        {"accelerometer shock", a, stream({{9.8, 5}, {209.8, 1}, {9.8, 5}}), -1, 1, 1, std::pow(200 * DT, 2), 9.8},
        {"accelerometer within the step", a, stream({{9.8, 5}, {35, 5}}), -1, 0, 0, 0, 35},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReadingJump jump(c.maxStep);
        int jumped = 0;
        double total = 0;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const Eigen::Vector3d reading(c.readings[i], 0.5, -0.5);
            if (static_cast<int>(i) == c.settleAt) {
                jump.settle(reading);
            } else {
                total += jump.step(DT, reading);
            }
            jumped += jump.active();
        }
        EXPECT_GE(jumped, c.jumpedAtLeast);
        EXPECT_LE(jumped, c.jumpedAtMost);
        if (c.totalVariance >= 0) EXPECT_NEAR(total, c.totalVariance, VARIANCE_TOLERANCE);
        EXPECT_FALSE(jump.active());
        EXPECT_EQ(jump.soundReading().x(), c.soundAtEnd);
    }
}

} // namespace reading_jump_test
} // namespace kelvaro
