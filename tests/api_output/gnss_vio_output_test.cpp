#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "api/gnss_vio_output.hpp"
#include "kelvaro/helpers.hpp"
#include "output_fixture.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace gnss_vio_output_test {

using namespace output_fixture;

constexpr double ANGLE_TOLERANCE_DEG = 1e-9;

// A global output filled from an output whose odometry orientation is the
// world-to-IMU rotation `worldToImu` (w, x, y, z).
std::shared_ptr<api::GnssVioOutputImpl> filled(
    const Eigen::Vector4d &worldToImu, const Eigen::Vector3d &imuForward, const Vector3d &velocity = {}) {
    api::InternalOutput output;
    output.velocity = velocity;
    output.pose.orientation = {-worldToImu(1), -worldToImu(2), -worldToImu(3), worldToImu(0)};
    auto global = std::make_shared<api::GnssVioOutputImpl>();
    global->fill(output, util::GnssConverter(WgsCoordinates{60, 25, 0}), GnssVioOutputStatus::GNSS, worldToImu,
        imuForward);
    return global;
}

// World-to-IMU quaternion of a device whose IMU-to-world rotation is the
// given yaw, pitch, roll.
Eigen::Vector4d worldToImuOf(double yaw, double pitch, double roll) {
    const Quaternion q = eulerToQuaternion(yaw, pitch, roll);
    return Eigen::Vector4d(q.w, -q.x, -q.y, -q.z);
}

TEST(GnssVioOutput, VelocityHeadingIsACompassBearing) {
    struct Case {
        Vector3d velocity;
        double heading;
    };
    const Case cases[] = {
        {{0, 1, 0}, 0}, {{1, 0, 0}, 90}, {{0, -1, 0}, 180}, {{-1, 0, 0}, 270}, {{0, 0, 5}, 0}, {{1, 1, 0}, 45},
    };
    for (const Case &c : cases) {
        const auto g = filled(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero(), c.velocity);
        EXPECT_NEAR(c.heading, g->getVelocityHeading(), ANGLE_TOLERANCE_DEG)
            << c.velocity.x << " " << c.velocity.y << " " << c.velocity.z;
    }
}

TEST(GnssVioOutput, HeadingAndPitchOfTheForwardDirection) {
    // Without a forward direction both are -1.
    const auto none = filled(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero());
    EXPECT_EQ(-1.0, none->getHeading());
    EXPECT_EQ(-1.0, none->getPitch());
    // IMU x forward, device level and turned 90 degrees left of east: north.
    const auto north = filled(worldToImuOf(90, 0, 0), Eigen::Vector3d(1, 0, 0));
    EXPECT_NEAR(0, north->getHeading(), ANGLE_TOLERANCE_DEG);
    EXPECT_NEAR(0, north->getPitch(), ANGLE_TOLERANCE_DEG);
    // Nose 30 degrees up: the bearing is unchanged, the pitch 30.
    const auto up30 = filled(worldToImuOf(0, -30, 0), Eigen::Vector3d(1, 0, 0));
    EXPECT_NEAR(90, up30->getHeading(), ANGLE_TOLERANCE_DEG);
    EXPECT_NEAR(30, up30->getPitch(), ANGLE_TOLERANCE_DEG);
    // Forward straight up: no bearing, pitch 90.
    const auto straightUp = filled(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(0.0, straightUp->getHeading());
    EXPECT_NEAR(90, straightUp->getPitch(), ANGLE_TOLERANCE_DEG);
}

TEST(GnssVioOutput, RollOfTheOutputFrame) {
    // Front-right-down output frame (x forward, y right, z down) level: roll 0.
    Eigen::Matrix3d frd;
    frd << 0, 1, 0, 1, 0, 0, 0, 0, -1; // columns: x north, y east, z down
    const Eigen::Quaterniond level(frd);
    api::GnssVioOutputImpl g;
    g.orientation = {level.x(), level.y(), level.z(), level.w()};
    EXPECT_NEAR(0, g.getRoll(), ANGLE_TOLERANCE_DEG);
    // Rolled 20 degrees about its own x axis.
    const Eigen::Quaterniond rolled = level * Eigen::Quaterniond(Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitX()));
    g.orientation = {rolled.x(), rolled.y(), rolled.z(), rolled.w()};
    EXPECT_NEAR(20, std::abs(g.getRoll()), 1e-9);
    // x axis pointing straight up: 0.
    const Eigen::Quaterniond xUp(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY()));
    g.orientation = {xUp.x(), xUp.y(), xUp.z(), xUp.w()};
    EXPECT_EQ(0.0, g.getRoll());
}

TEST(GnssVioOutput, EnuCameraPoseAtTheOrigin) {
    api::InternalOutput output;
    output.pose.time = 4;
    output.pose.position = {30, -40, 2};
    output.velocity = {1, 2, 3};
    output.cameras = {pinholeCamera()};
    output.cameraToOutput = {stereoTransforms()[1]};
    const util::GnssConverter converter(WgsCoordinates{60, 25, 0});
    api::GnssVioOutputImpl g;
    g.fill(output, converter, GnssVioOutputStatus::VIO, Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero());
    // Origin at the output's own coordinates: the device stands at (0, 0, 0).
    const CameraPose atOrigin = g.getEnuCameraPose(0, g.coordinates);
    EXPECT_NEAR(0.1, atOrigin.pose.position.x, 1e-6);
    EXPECT_NEAR(0, atOrigin.pose.position.y, 1e-6);
    EXPECT_EQ(4.0, atOrigin.pose.time);
    EXPECT_EQ(2.0, atOrigin.velocity.y);
    // Origin at the converter's origin: the ENU position comes back.
    const CameraPose fromStart = g.getEnuCameraPose(0, WgsCoordinates{60, 25, 0});
    EXPECT_NEAR(30.1, fromStart.pose.position.x, 1e-6);
    EXPECT_NEAR(-40, fromStart.pose.position.y, 1e-6);
    EXPECT_THROW(g.getEnuCameraPose(-1, g.coordinates), std::out_of_range);
}

} // namespace gnss_vio_output_test
} // namespace kelvaro
