/*
 * Checks a frame rate estimate drawn from the median spacing of timestamps. Each table row builds
 * a new estimator with a nominal rate and a window length, feeds its times in order and compares
 * the result with the expected rate. With fewer than two usable intervals the nominal rate comes
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "util/fps_estimator.hpp"

namespace {

using kelvaro::util::FpsEstimator;

TEST(FpsEstimator, EstimatesFromMedianInterval) {
    struct Case {
        const char *name;
        double nominal;
        std::size_t n;
        std::vector<double> times;
        double expected;
    };
    // For the backwards row the intervals are 0.5, 0.05 and 0.05, as the step from 1.5 to 0.2 is
    // not counted; their median 0.05 gives 20.
    const std::vector<Case> cases = {
        {"nothing yet", 30.0, 10, {}, 30.0},
        {"one interval", 30.0, 10, {0.0, 0.1}, 30.0},
        {"two intervals", 30.0, 10, {0.0, 0.1, 0.2}, 10.0},
        {"duplicate adds nothing", 30.0, 10, {0.0, 0.1, 0.1}, 30.0},
        {"backwards restarts differencing", 30.0, 10, {1.0, 1.5, 0.2, 0.25, 0.3}, 20.0},
        // Intervals 0.1 x5 then 0.05 x5: sorted index 5 is 0.1 (upper median).
        {"upper median", 30.0, 10, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75}, 10.0},
        {"outlier ignored", 100.0, 100, {0.0, 0.01, 0.02, 0.5, 0.51, 0.52}, 100.0},
        // Window 3: the early slow intervals (1 s) have been overwritten.
        {"only last n count", 5.0, 3, {0.0, 1.0, 2.0, 3.0, 3.5, 4.0, 4.5}, 2.0},
    };
    for (const Case &c : cases) {
        auto estimator = FpsEstimator::create(c.nominal, c.n);
        for (double t : c.times) estimator->addTime(t);
        EXPECT_NEAR(c.expected, estimator->estimate(), 1e-9) << c.name;
    }
}

TEST(FpsEstimator, EstimateFollowsNewTimestamps) {
    auto estimator = FpsEstimator::create(30.0, 4);
    for (double t : {0.0, 0.1, 0.2, 0.3}) estimator->addTime(t);
    EXPECT_NEAR(10.0, estimator->estimate(), 1e-9);
    EXPECT_NEAR(10.0, estimator->estimate(), 1e-9);
    // Four new intervals of 0.05 fill the window of 4, pushing out the 0.1 ones.
    for (double t : {0.35, 0.4, 0.45, 0.5}) estimator->addTime(t);
    EXPECT_NEAR(20.0, estimator->estimate(), 1e-9);
}

TEST(FpsEstimator, EmptyWindowIsAnInternalError) {
    try {
        FpsEstimator::create(30.0, 0);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: x:14", e.what());
    }
}

} // namespace
