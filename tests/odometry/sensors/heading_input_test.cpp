// Heading samples that are not numbers never become filter updates, and do
// not disturb the run of disagreements that leads to an orientation reset.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "odometry/sensors/heading_state.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace heading_input_test {

TEST(HeadingInput, NonFiniteSamplesAreInvalidAndLeaveTheMismatchRunAlone) {
    Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    auto state = createHeadingState(parameters);
    const Eigen::Vector4d level(1, 0, 0, 0); // forward axis east: heading 90
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Nine disagreeing samples (heading 0 is 90 degrees off) ...
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(state->process(HeadingSample{0.1 * k, 0.0f}, level).valid);
    struct Bad {
        HeadingSample sample;
        Eigen::Vector4d orientation;
    };
    for (const Bad &bad : {Bad{{1.0, static_cast<float>(nan)}, level}, Bad{{nan, 0.0f}, level},
             Bad{{1.0, 0.0f}, Eigen::Vector4d(nan, 0, 0, 0)}}) {
        const HeadingState::Result r = state->process(bad.sample, bad.orientation);
        EXPECT_FALSE(r.valid);
        EXPECT_FALSE(r.resetOrientation);
    }
    // ... and the tenth still resets: the bad ones neither counted nor broke the run.
    const HeadingState::Result r = state->process(HeadingSample{1.0, 0.0f}, level);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.resetOrientation);
    EXPECT_TRUE(r.orientation.allFinite());
}

} // namespace heading_input_test
} // namespace odometry
} // namespace kelvaro
