// Rate-aware update variances and the compass-heading input.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace heading_test {

constexpr double VARIANCE_TOLERANCE = 1e-15;
constexpr double ANGLE_TOLERANCE_DEGREES = 1e-6;

TEST(EkfUpdateUncertainty, ScalesWithTheUpdateRate) {
    struct Step {
        double time;
        double variance;
    };
    // Interval 1 s, base 1e-8: faster updates get proportionally more noise;
    // a repeated time is bounded by the 1e-5 s floor.
    const Step steps[] = {{0.0, 1e-8}, {0.5, 2e-8}, {2.0, 1e-8}, {2.0, 1e-3}, {2.25, 4e-8}};
    auto uncertainty = odometry::createEkfUpdateUncertainty(1.0, 1e-8);
    for (const Step &step : steps) {
        EXPECT_NEAR(uncertainty->variance(step.time), step.variance, VARIANCE_TOLERANCE) << "t = " << step.time;
    }
}

// Forward axis x; a yaw of `yawDegrees` (about world z, counter-clockwise
// from east) puts the forward axis at that math angle.
Eigen::Vector4d headingOrientation(double yawDegrees) {
    // R(q) maps world to IMU, so q is the inverse of the IMU-to-world yaw.
    const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    const Eigen::Quaterniond q = imuToWorld.conjugate();
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Compass heading of the forward axis for an orientation.
double compassOf(const Eigen::Vector4d &q, const Eigen::Vector3d &forward) {
    const Eigen::Vector3d f = odometry::quaternionToRotationMatrix(q).transpose() * forward;
    double heading = 90.0 - std::atan2(f.y(), f.x()) * 180.0 / M_PI;
    while (heading < 0) heading += 360.0;
    while (heading >= 360.0) heading -= 360.0;
    return heading;
}

struct HeadingFixture : ::testing::Test {
    odometry::Parameters parameters;
    void SetUp() override { parameters.imuForward = Eigen::Vector3d::UnitX(); }
};

TEST_F(HeadingFixture, AgreeingHeadingIsValidAtOnce) {
    auto state = odometry::createHeadingState(parameters);
    const Eigen::Vector4d q = headingOrientation(30.0); // compass 60
    const auto result = state->process({1.0, 100.0f}, q); // 40 degrees off
    EXPECT_TRUE(result.valid);
    EXPECT_FALSE(result.resetOrientation);
    EXPECT_FLOAT_EQ(result.heading, 100.0f);
    EXPECT_DOUBLE_EQ(result.variance, parameters.odometry.headingVariance);
}

TEST_F(HeadingFixture, PersistentDisagreementResetsTheOrientation) {
    auto state = odometry::createHeadingState(parameters);
    const Eigen::Vector4d q = headingOrientation(30.0); // compass 60
    const odometry::HeadingSample far{0.0, 140.0f};      // 80 degrees off
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(state->process(far, q).valid) << k;
    const auto reset = state->process(far, q);
    ASSERT_TRUE(reset.valid);
    ASSERT_TRUE(reset.resetOrientation);
    EXPECT_NEAR(compassOf(reset.orientation, parameters.imuForward), 140.0, ANGLE_TOLERANCE_DEGREES);

    // One agreeing sample in between starts the count again.
    for (int k = 0; k < 9; ++k) state->process(far, q);
    EXPECT_TRUE(state->process({0.0, 70.0f}, q).valid);
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(state->process(far, q).valid);
}

TEST_F(HeadingFixture, VerticalForwardAxisGivesNoResult) {
    parameters.imuForward = Eigen::Vector3d::UnitZ();
    auto state = odometry::createHeadingState(parameters);
    const Eigen::Vector4d q(1, 0, 0, 0);
    for (int k = 0; k < 12; ++k) EXPECT_FALSE(state->process({0.0, 123.0f}, q).valid);
}

} // namespace heading_test
} // namespace kelvaro
