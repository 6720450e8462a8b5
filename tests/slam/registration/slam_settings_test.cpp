// The ICP and multiway settings of the SLAM step are refused when the SLAM
// service is built, before any input, and only when they would be used.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/step/async_slam.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace slam_settings_test {

// No input is ever sent, so an error can only come from building the service. Bad values appear in
// pairs: once with the feature that reads them switched on, and once alone, where they must be
// ignored.
TEST(SlamPointCloudSettings, RefusedWhenTheSlamServiceIsBuilt) {
    struct Case {
        const char *name;
        std::function<void(odometry::ParametersSlam &)> set;
        // The full error text, or "<no exception>", which errorText returns when nothing was
        // thrown. One comparison thus covers both outcomes.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ICP on", [](odometry::ParametersSlam &s) { s.icpEnabled = true; }, "<no exception>"},
        {"multiway at the end", [](odometry::ParametersSlam &s) { s.multiwayRegistrationAtEnd = true; }, "<no exception>"},
        {"unusable trim ratio with ICP",
            [](odometry::ParametersSlam &s) {
                s.icpEnabled = true;
                s.icpTrimRatio = 0;
            },
            "Kelvaro error: icpTrimRatio must be in (0, 1], got 0"},
        {"unused trim ratio", [](odometry::ParametersSlam &s) { s.icpTrimRatio = 0; }, "<no exception>"},
        {"group size 0 with multiway after loops",
            [](odometry::ParametersSlam &s) {
                // Multiway has two switches, at the end and after loop closures. This row uses the
                // second, so the group size must be checked for that one too.
                s.multiwayRegistrationAfterLoopClosure = true;
                s.multiwayRegistrationSegmentKeyframes = 0;
            },
            "Kelvaro error: multiwayRegistrationSegmentKeyframes must be at least 1, got 0"},
        {"unused group size 0", [](odometry::ParametersSlam &s) { s.multiwayRegistrationSegmentKeyframes = 0; }, "<no exception>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults for every row, so a setting changed by one case can't leak into the next.
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        // Steps run inline, so no worker thread is involved in the outcome.
        parameters.slam.slamOwnThread = false;
        c.set(parameters.slam);
        const std::string error =
            test::errorText<std::runtime_error>([&] { slam::makeAsyncSlam(parameters, nullptr); });
        EXPECT_EQ(error, c.expected);
    }
}

} // namespace slam_settings_test
} // namespace kelvaro
