/*
 * Checks Parameters as a plain value: what a default-built record holds, that copying and
 * assigning take over its vectors and strings in full, and which settings the global pose
 * accessors read for a given kind. recordWithOwnedData supplies the filled record for the copy
 * test; the other tests set what they need themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameters/parameters.hpp"

namespace {

using kelvaro::odometry::LidarCalibration;
using kelvaro::odometry::Parameters;

TEST(ParameterRecord, DefaultHead) {
    const Parameters p;
    EXPECT_EQ(1, p.verbosityLevel);
    // The 0.0 tolerance asks for exact values here and below, not for values within Eigen's
    // default precision.
    EXPECT_TRUE(p.imuToOutput.isIdentity(0.0));
    EXPECT_TRUE(p.imuToMagnetometer.isIdentity(0.0));
    for (const Eigen::Vector3d &v : {p.imuToGnss, p.imuForward, p.accelerometerAdditiveBias,
             p.gyroscopeAdditiveBias, p.magnetometerAdditiveBias}) {
        EXPECT_TRUE(v.isZero(0.0));
    }
    EXPECT_TRUE(p.lidars.empty());
    EXPECT_TRUE(p.calibrationJson.empty());
}

Parameters recordWithOwnedData() {
    Parameters p;
    LidarCalibration lidar;
    lidar.model = 2;
    lidar.imuToLidar(0, 3) = 1.5;
    p.lidars.push_back(lidar);
    // push_back stored a copy, so the reused object gives a second entry with model 4 and the same
    // 1.5 offset.
    lidar.model = 4;
    p.lidars.push_back(lidar);
    p.calibrationJson = "{\"cameras\": []}";
    p.odometry.vpsMapPath = "out.mp4";
    p.odometry.aeAllowedExposureValues = {100, 200};
    return p;
}

// Copies own everything: emptying the source leaves the copy whole.
TEST(ParameterRecord, CopiesAreDeep) {
    Parameters source = recordWithOwnedData();
    const Parameters constructed(source);
    Parameters assigned;
    // Assignment must replace old contents that are longer than the new: three lidars become two,
    // and four exposure values become two.
    assigned.lidars.resize(3);
    assigned.odometry.aeAllowedExposureValues = {1, 2, 3, 4};
    assigned = source;

    source.lidars.clear();
    source.calibrationJson.clear();
    source.odometry.vpsMapPath.clear();
    source.odometry.aeAllowedExposureValues.clear();

    // The cast gives both list items one type, without which the list's type could not be deduced.
    for (const Parameters *copy : {&constructed, static_cast<const Parameters *>(&assigned)}) {
        ASSERT_EQ(2u, copy->lidars.size());
        EXPECT_EQ(2, copy->lidars[0].model);
        EXPECT_EQ(4, copy->lidars[1].model);
        EXPECT_EQ(1.5, copy->lidars[1].imuToLidar(0, 3));
        EXPECT_EQ("{\"cameras\": []}", copy->calibrationJson);
        EXPECT_EQ("out.mp4", copy->odometry.vpsMapPath);
        EXPECT_EQ((std::vector<int>{100, 200}), copy->odometry.aeAllowedExposureValues);
    }
}

// Six different values expose a mixed-up setting, which the defaults could not: both uncertainties
// default to 6.0.
TEST(ParameterRecord, GlobalPoseAccessorsChooseGnssOnlyForKindZero) {
    Parameters p;
    p.odometry.maxGnssUncertainty = 1.0;
    p.odometry.maxExternalPoseUncertainty = 2.0;
    p.odometry.gnssPositionUncertaintyScale = 3.0;
    p.odometry.externalPosePositionUncertaintyScale = 4.0;
    p.odometry.gnssOrientationUncertaintyScale = 5.0;
    p.odometry.externalPoseOrientationUncertaintyScale = 6.0;
    struct Case {
        int kind;
        double uncertainty, position, orientation;
    };
    const Case cases[] = {{0, 1.0, 3.0, 5.0}, {1, 2.0, 4.0, 6.0}, {7, 2.0, 4.0, 6.0}, {-1, 2.0, 4.0, 6.0}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.uncertainty, p.maxGlobalPoseUncertainty(c.kind)) << c.kind;
        EXPECT_EQ(c.position, p.globalPositionUncertaintyScale(c.kind)) << c.kind;
        EXPECT_EQ(c.orientation, p.globalOrientationUncertaintyScale(c.kind)) << c.kind;
    }
    const Parameters defaults;
    EXPECT_EQ(6.0, defaults.maxGlobalPoseUncertainty(0));
    EXPECT_EQ(6.0, defaults.maxGlobalPoseUncertainty(1));
    EXPECT_EQ(0.01, defaults.globalPositionUncertaintyScale(0));
    EXPECT_EQ(0.01, defaults.globalOrientationUncertaintyScale(3));
}

} // namespace
