/*
 * Feeds short series of timestamps through a jump filter and compares the full list of verdicts
 * with an expected one. A helper runs each series through a fresh filter and maintains the
 * reference time passed to every check, so no case inherits pending jumps from another. A table
 * supplies the series.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "odometry/sync/time_jump_filter.hpp"

namespace kelvaro {
namespace odometry {
namespace time_jump_filter_test {

using Verdict = TimeJumpFilter::Verdict;

// One stream fed through a filter (5 s jumps, 3 confirmations); the
// reference follows every accepted time, as the odometry entry keeps it.
std::vector<Verdict> verdicts(const std::vector<double> &times, double reference) {
    TimeJumpFilter filter(5.0, 3);
    std::vector<Verdict> out;
    for (double t : times) {
        const Verdict v = filter.check(t, reference);
        // With a NaN reference every comparison is false, so the negated form lets the first input
        // become the reference. A backward time leaves it alone: from 10.0, inputs 1.0 and 2.0
        // keep 10.0.
        if (v != Verdict::GLITCH && (!(t <= reference))) reference = t;
        out.push_back(v);
    }
    return out;
}

TEST(TimeJumpFilter, IsolatedJumpsAreGlitchesAndAgreeingOnesMoveTheStream) {
    const Verdict A = Verdict::ACCEPT, G = Verdict::GLITCH, R = Verdict::REANCHOR;
    const double none = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        double reference;
        std::vector<double> times;
        std::vector<Verdict> expected;
    };
    // In the moved stream, 100.0 and 100.1 are glitches against 1.1; 100.2 is the third agreeing
    // jump and becomes the reference, so 100.3 is only 0.1 ahead.
    const std::vector<Case> cases = {
        {"steady stream", 1.0, {1.1, 1.2, 1.3}, {A, A, A}},
        {"first input without a reference", none, {1e6, 1e6 + 0.1}, {A, A}},
        {"gap within the limit", 1.0, {5.9, 6.0}, {A, A}},
        {"one glitch", 1.0, {1.1, 1e6, 1.2, 1.3}, {A, G, A, A}},
        {"two glitches apart", 1.0, {1e6, 1.1, 2e6, 1.2}, {G, A, G, A}},
        {"stream moved on", 1.0, {1.1, 100.0, 100.1, 100.2, 100.3}, {A, G, G, R, A}},
        {"jumps that do not agree", 1.0, {100.0, 200.0, 300.0, 400.0}, {G, G, G, G}},
        {"jumped times going back", 1.0, {100.0, 99.0, 98.0}, {G, G, G}},
        {"interrupted confirmation", 1.0, {100.0, 100.1, 1.1, 100.2, 100.3}, {G, G, A, G, G}},
        {"backward times are not this filter's", 10.0, {1.0, 2.0}, {A, A}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(verdicts(c.times, c.reference), c.expected) << c.name;
    }
}

} // namespace time_jump_filter_test
} // namespace odometry
} // namespace kelvaro
