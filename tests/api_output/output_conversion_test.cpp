/*
 * Feeds hand-built odometry outputs through the converter and checks the public objects that come
 * out of a polling queue. A test builds a ConverterRig, then calls convert, which processes one
 * output and pops the queue right away, or processOutput where a throw or no delivery is expected.
 * Output objects come from pools, exhausted here once 100 are held, so the lifetime of returned
 * pointers decides whether later conversions succeed. Copied or widened values are compared
 * exactly, results of matrix arithmetic with a tolerance.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "../error_text.hpp"
#include "kelvaro/gnss_vio_output.hpp"
#include "output_fixture.hpp"

namespace kelvaro {
namespace output_conversion_test {

using namespace output_fixture;

constexpr double POSE_TOLERANCE = 1e-12;

// Copies by index, because the nested arrays are row-first while Eigen's Matrix4d is column-major
// by default: a raw memory copy would come out transposed.
Eigen::Matrix4d poseMatrix(const Pose &pose) {
    const Matrix4x4 m = pose.asMatrix();
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    return out;
}

TEST(OutputConversion, IdentityOutputFrameCopiesEveryField) {
    ConverterRig rig;
    rig.converter->setCalibrationCameras({pinholeCamera(), pinholeCamera()}, stereoTransforms());
    odometry::Output o = odometryOutput(5.0, Eigen::Vector3d(1, 2, 3));
    // In (w, x, y, z) order. The squares sum to 0.81 + 0.01 + 0.09 + 0.04 = 0.95, so it takes the
    // normalization to make this a rotation.
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    o.setOrientation(q);
    o.tag = 17;
    o.status = 3;
    o.setVelocity(Eigen::Vector3d(0.5, -0.5, 1));
    o.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    o.acceleration = Eigen::Vector3f(1, 2, 9.5f);
    Eigen::Matrix3d cov;
    // A real covariance is symmetric. Here the two sides of the diagonal differ, 2 at [0][1]
    // against 4 at [1][0], so a transposed copy would fail below.
    cov << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    o.setPositionCovariance(cov);
    o.setVelocityCovariance(2 * cov);
    o.setGyroscopeAdditiveBias(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(2, 2, 2));
    o.magnetometerBias = Eigen::Vector3d(7, 8, 9);
    o.focalLength = 480.5f;
    o.stationaryImu = true;
    o.trackingQuality = 0.75f;
    o.globalStatus = 3;
    addTrail(o, 2);
    addFeatures(o, 3);

    const auto out = rig.convert(o);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(TrackingStatus::LOST_TRACKING, out->status);
    EXPECT_EQ(17, out->tag);
    EXPECT_EQ(5.0, out->pose.time);
    EXPECT_EQ(1.0, out->pose.position.x);
    EXPECT_EQ(3.0, out->pose.position.z);
    // The odometry's world-to-IMU quaternion, conjugated into public order.
    EXPECT_EQ(-q(1), out->pose.orientation.x);
    EXPECT_EQ(-q(2), out->pose.orientation.y);
    EXPECT_EQ(-q(3), out->pose.orientation.z);
    EXPECT_EQ(q(0), out->pose.orientation.w);
    EXPECT_EQ(0.5, out->velocity.x);
    EXPECT_EQ(-0.5, out->velocity.y);
    // Floats are widened to double without rounding, so the expected value is 0.2f cast to double;
    // the double 0.2 differs from it.
    EXPECT_EQ(static_cast<double>(0.2f), out->angularVelocity.y);
    EXPECT_EQ(static_cast<double>(9.5f), out->acceleration.z);
    // Row-major: the first inner array is the first row.
    EXPECT_EQ(2.0, out->positionCovariance[0][1]);
    EXPECT_EQ(4.0, out->positionCovariance[1][0]);
    EXPECT_EQ(12.0, out->velocityCovariance[1][2]);
    EXPECT_EQ(1.0, out->gyroscopeAdditiveBias.x);
    EXPECT_EQ(2.0, out->gyroscopeAdditiveBiasVariance.z);
    EXPECT_EQ(8.0, out->magnetometerAdditiveBias.y);
    EXPECT_EQ(480.5f, out->focalLength);
    EXPECT_TRUE(out->stationaryImu);
    EXPECT_FALSE(out->stationaryVisual);
    EXPECT_EQ(0.75f, out->trackingQuality);
    // The raw code is passed on even though this output sets neither GNSS flag and so gets no
    // global pose.
    EXPECT_EQ(3, out->gnssVioStatusCode);
    EXPECT_EQ(nullptr, out->globalPose);

    ASSERT_EQ(2u, out->poseTrail.size());
    // Trail entry i lies 0.1 * (i + 1) s before the output, so entry 1 is at 5.0 - 0.2 = 4.8, with
    // y = 2 * i = 2.
    EXPECT_DOUBLE_EQ(4.8, out->poseTrail[1].time);
    EXPECT_EQ(2.0, out->poseTrail[1].position.y);
    EXPECT_EQ(1.0, out->poseTrail[1].orientation.w);

    ASSERT_EQ(3u, out->featurePoints.size());
    EXPECT_EQ(1002, out->featurePoints[2].id);
    EXPECT_EQ(2, out->featurePoints[2].status);
    EXPECT_EQ(12.5f, out->featurePoints[2].pixelCoordinates.x);
    EXPECT_EQ(20.25f, out->featurePoints[2].pixelCoordinates.y);
    EXPECT_EQ(2.0, out->featurePoints[2].position.y);

    // Camera poses: index checks and the second camera's baseline.
    EXPECT_THROW(out->getCameraPose(-1), std::out_of_range);
    EXPECT_THROW(out->getCameraPose(2), std::out_of_range);
    const CameraPose first = out->getCameraPose(0);
    const CameraPose second = out->getCameraPose(1);
    EXPECT_EQ(out->cameras[0], first.camera);
    // The pose is rotated by q, so the 0.1 m shift along x points elsewhere in the world. Its
    // length survives the rotation, which is why only the norm is checked.
    const Eigen::Vector3d baseline(second.pose.position.x - first.pose.position.x,
        second.pose.position.y - first.pose.position.y, second.pose.position.z - first.pose.position.z);
    EXPECT_NEAR(0.1, baseline.norm(), POSE_TOLERANCE);

    // Without a trail or features the lists come out empty, also on a reused object.
    const auto bare = rig.convert(odometryOutput(6.0));
    ASSERT_NE(nullptr, bare);
    EXPECT_TRUE(bare->poseTrail.empty());
    EXPECT_TRUE(bare->featurePoints.empty());
    EXPECT_THROW(VioOutput().getCameraPose(0), std::out_of_range);
}

// Processed-frame cameras replace the calibration's from the next conversion on; transforms fall
// back to the calibration's unless they are passed along. Both cameras are built from the same
// values, so only pointer identity tells them apart.
TEST(OutputConversion, ProcessedFrameCamerasReplaceCalibrationCameras) {
    ConverterRig rig;
    const auto calibration = pinholeCamera();
    const auto processed = pinholeCamera();
    rig.converter->setCalibrationCameras({calibration}, {stereoTransforms()[0]});
    EXPECT_EQ(calibration, rig.convert(odometryOutput(1))->cameras.at(0));
    rig.converter->setProcessedFrameCameras({processed});
    const auto out = rig.convert(odometryOutput(2));
    EXPECT_EQ(processed, out->cameras.at(0));
    EXPECT_EQ(stereoTransforms()[0], out->cameraToOutput.at(0)); // the calibration's transform
    // Rectified cameras come with their own transforms.
    rig.converter->setProcessedFrameCameras({processed}, {stereoTransforms()[1]});
    EXPECT_EQ(stereoTransforms()[1], rig.convert(odometryOutput(3))->cameraToOutput.at(0));
}

TEST(OutputConversion, OutputFrameMovedFromTheImu) {
    // A rotated and shifted output frame: its pose is the IMU pose composed
    // with the inverse of imuToOutput.
    odometry::Parameters parameters;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // With a tilted axis and three different offsets, a transposed rotation, a missing inverse or
    // a swapped product would change the result.
    imuToOutput.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.2, -0.1, 0.05);
    parameters.imuToOutput = imuToOutput;
    ConverterRig rig(parameters);
    const Eigen::Vector4d q = Eigen::Vector4d(0.8, -0.2, 0.5, 0.1).normalized();
    odometry::Output o = odometryOutput(1.0, Eigen::Vector3d(4, 5, 6));
    o.setOrientation(q);
    const auto out = rig.convert(o);
    ASSERT_NE(nullptr, out);
    // IMU-to-world of the odometry pose: R(q)ᵀ and p.
    const Eigen::Quaterniond worldToImu(q(0), q(1), q(2), q(3));
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.block<3, 3>(0, 0) = worldToImu.toRotationMatrix().transpose();
    imuToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(4, 5, 6);
    // Read from the right: the inverse takes output coordinates to the IMU, then imuToWorld takes
    // them to the world.
    const Eigen::Matrix4d expected = imuToWorld * imuToOutput.inverse();
    EXPECT_TRUE(poseMatrix(out->pose).isApprox(expected, 1e-12)) << poseMatrix(out->pose) << "\n" << expected;

    // A NaN pose cannot be moved: an internal-check error, not a NaN output.
    o.setPosition(Eigen::Vector3d(NAN, 0, 0));
    EXPECT_THROW(rig.converter->processOutput(o), std::runtime_error);
}

// With r = -t, the expected values are v + w x r and a + w x (w x r). For t = (1, 0, 0) and w =
// (0, 0, 2), w x r is (0, -2, 0), which turns the velocity into (1, -2, 0); a second cross product
// gives (4, 0, 0), added to gravity. For t = (0, -0.5, 0), w x r is (-1, 0, 0) and cancels the
// velocity.
TEST(OutputConversion, LeverArmVelocityAndCentripetalAcceleration) {
    struct Case {
        Eigen::Vector3d translation;
        Eigen::Vector3d velocity;     // expected
        Eigen::Vector3d acceleration; // expected
    };
    // Device at identity orientation turning at 2 rad/s about the vertical,
    // moving at (1, 0, 0) with acceleration (0, 0, 9.81). Output origin at -t.
    const Case cases[] = {
        {{1, 0, 0}, {1, -2, 0}, {4, 0, 9.81}},
        {{0, -0.5, 0}, {0, 0, 0}, {0, -2, 9.81}},
        // |t|² below 1e-12: passed through.
        {{1e-7, 0, 0}, {1, 0, 0}, {0, 0, 9.81}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.translation.transpose());
        odometry::Parameters parameters;
        parameters.imuToOutput.block<3, 1>(0, 3) = c.translation;
        ConverterRig rig(parameters);
        odometry::Output o = odometryOutput(1.0);
        o.setVelocity(Eigen::Vector3d(1, 0, 0));
        o.angularVelocity = Eigen::Vector3f(0, 0, 2);
        o.acceleration = Eigen::Vector3f(0, 0, 9.81f);
        const auto out = rig.convert(o);
        ASSERT_NE(nullptr, out);
        // The input acceleration is a float, so z is compared with the widened 9.81f, which
        // differs from the double 9.81 by about 4e-7, far more than the tolerance.
        const double g = static_cast<double>(9.81f);
        EXPECT_NEAR(c.velocity.x(), out->velocity.x, POSE_TOLERANCE);
        // In the third case the formula would give y = -2e-7, well outside the tolerance, so the
        // check passes only if the velocity is left untouched.
        EXPECT_NEAR(c.velocity.y(), out->velocity.y, POSE_TOLERANCE);
        EXPECT_NEAR(c.velocity.z(), out->velocity.z, POSE_TOLERANCE);
        EXPECT_NEAR(c.acceleration.x(), out->acceleration.x, POSE_TOLERANCE);
        EXPECT_NEAR(c.acceleration.y(), out->acceleration.y, POSE_TOLERANCE);
        EXPECT_NEAR(g, out->acceleration.z, POSE_TOLERANCE);
        EXPECT_EQ(2.0, out->angularVelocity.z);
    }
}

TEST(OutputConversion, InvalidStatusCodeFails) {
    ConverterRig rig;
    odometry::Output o = odometryOutput(1.0);
    o.status = 7;
    EXPECT_EQ("Kelvaro error: invalid label",
        test::errorText<std::runtime_error>([&] { rig.converter->processOutput(o); }));
    // The failed conversion does not hold the pool object.
    o.status = 1;
    const auto out = rig.convert(o);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(TrackingStatus::INIT, out->status);
}

TEST(OutputConversion, ExhaustedPoolDropsTheOutputUntilOneIsReleased) {
    ConverterRig rig;
    int recorded = 0;
    rig.converter->setRecorderSink([&](const std::shared_ptr<const VioOutput> &) { ++recorded; });
    std::vector<std::shared_ptr<const api::InternalOutput>> held;
    for (int i = 0; i < 100; ++i) held.push_back(rig.convert(odometryOutput(i)));
    ASSERT_NE(nullptr, held.back());
    EXPECT_EQ(100, recorded);
    testing::internal::CaptureStderr();
    // Times start at 0, so this is the 101st output and finds no free object. It is reported on
    // stderr and dropped before the recorder sink or the queue sees it.
    rig.converter->processOutput(odometryOutput(100));
    EXPECT_EQ("Kelvaro ERROR: Out of output objects. Do not store VioOutput!\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(100, recorded);
    EXPECT_FALSE(rig.processor->hasOutput());
    // Releasing one output from the middle is enough: its object can serve the next conversion.
    held.erase(held.begin() + 40);
    const auto next = rig.convert(odometryOutput(101));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(101.0, next->pose.time);
    EXPECT_EQ(101, recorded);
}

// The point (2, 2, 1) is sqrt(4 + 4 + 1) = 3 from the origin and sqrt(8) in the horizontal plane.
// The converter keeps the last counted time and position between calls, so their order matters.
// The fourth output only makes the third one's contribution visible.
TEST(OutputConversion, TravelledDistanceCountsSamplesHalfASecondApart) {
    ConverterRig rig;
    rig.convert(odometryOutput(1.0));                              // counted: from the origin, 0
    rig.convert(odometryOutput(1.4, Eigen::Vector3d(5, 5, 5)));    // 0.4 s later: ignored, not remembered
    const auto third = rig.convert(odometryOutput(1.6, Eigen::Vector3d(2, 2, 1))); // 0.6 s after 1.0
    const auto fourth = rig.convert(odometryOutput(1.7, Eigen::Vector3d(2, 2, 1)));
    // Each output carries the totals from before its own update.
    EXPECT_EQ(0.0, third->travelledDistance);
    EXPECT_DOUBLE_EQ(3.0, fourth->travelledDistance);
    EXPECT_DOUBLE_EQ(std::sqrt(8.0), fourth->travelledDistanceXY);
}

TEST(OutputConversion, WithheldOutputsAreStillRecordedAndPassedToTheDebugSink) {
    odometry::Parameters parameters;
    parameters.odometry.suppressVioOutputs = true;
    ConverterRig rig(parameters);
    std::vector<std::string> order;
    rig.converter->setRecorderSink([&](const std::shared_ptr<const VioOutput> &) { order.push_back("recorder"); });
    rig.converter->setDebugSink([&](const std::shared_ptr<const VioOutput> &) { order.push_back("debug"); });
    // The order is read without any wait, so both sinks have to run before processOutput returns.
    rig.converter->processOutput(odometryOutput(1));
    EXPECT_FALSE(rig.processor->hasOutput());
    EXPECT_EQ((std::vector<std::string>{"recorder", "debug"}), order);
}

// An odometry output that qualifies for a global pose: both flags are set, and the position is 10
// m east, 20 m north and 5 m up from the converter's origin. Status code 1 comes out as GNSS, and
// the velocity points east.
odometry::Output gnssOutput(double time) {
    odometry::Output o = odometryOutput(time, Eigen::Vector3d(10, 20, 5));
    o.hasGnssConverter = true;
    o.globalOutputEnabled = true;
    o.gnssConverter = util::GnssConverter(WgsCoordinates{60.0, 25.0, 10.0});
    o.globalStatus = 1;
    o.setVelocity(Eigen::Vector3d(1, 0, 0));
    return o;
}

TEST(OutputConversion, GlobalPoseOnlyWithGnssData) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    ConverterRig rig(parameters);
    rig.converter->setCalibrationCameras({pinholeCamera(), pinholeCamera()}, stereoTransforms());
    const auto withGnss = rig.convert(gnssOutput(1.0));
    ASSERT_NE(nullptr, withGnss);
    ASSERT_NE(nullptr, withGnss->globalPose);
    const GnssVioOutput &g = *withGnss->globalPose;
    EXPECT_EQ(GnssVioOutputStatus::GNSS, g.status);
    // Round trip: an equal converter must turn the global coordinates back into the local position
    // (10, 20, 5).
    const Eigen::Vector3d back = util::GnssConverter(WgsCoordinates{60.0, 25.0, 10.0}).wgsToEnu(g.coordinates);
    EXPECT_NEAR(10, back.x(), 1e-6);
    EXPECT_NEAR(20, back.y(), 1e-6);
    EXPECT_NEAR(5, back.z(), 1e-6);
    // Headings are in degrees clockwise from north, so moving along x, which is east, gives 90.
    EXPECT_NEAR(90.0, g.getVelocityHeading(), 1e-9);
    EXPECT_NEAR(90.0, g.getHeading(), 1e-9); // forward = IMU x = east
    EXPECT_EQ(1.0, g.velocity.x);

    // Only one flag: no global pose.
    odometry::Output half = gnssOutput(2.0);
    half.globalOutputEnabled = false;
    EXPECT_EQ(nullptr, rig.convert(half)->globalPose);
    EXPECT_EQ(nullptr, rig.convert(odometryOutput(3.0))->globalPose);

    // The global output keeps its cameras when its VIO output is gone.
    std::shared_ptr<const GnssVioOutput> kept = rig.convert(gnssOutput(4.0))->globalPose;
    ASSERT_NE(nullptr, kept);
    for (int i = 0; i < 150; ++i) rig.convert(odometryOutput(5.0 + i)); // reuses every pooled output
    // Asked for relative to the output's own coordinates, the device sits at the origin, so camera
    // 1 is just its 0.1 m offset away.
    const CameraPose cp = kept->getEnuCameraPose(1, kept->coordinates);
    ASSERT_NE(nullptr, cp.camera);
    EXPECT_NEAR(0.1, std::hypot(cp.pose.position.x, cp.pose.position.y), 1e-6);
    EXPECT_NEAR(1.0, cp.velocity.x, 1e-9);
    EXPECT_THROW(kept->getEnuCameraPose(2, kept->coordinates), std::out_of_range);
}

// Keeping only globalPose lets each VIO output go, so it is the global pool that runs out. The
// whole output is then dropped; it is not delivered without its global pose.
TEST(OutputConversion, ExhaustedGlobalPoolDropsTheOutput) {
    ConverterRig rig;
    std::vector<std::shared_ptr<const GnssVioOutput>> held;
    for (int i = 0; i < 100; ++i) held.push_back(rig.convert(gnssOutput(i))->globalPose);
    testing::internal::CaptureStderr();
    rig.converter->processOutput(gnssOutput(100));
    EXPECT_EQ("Kelvaro ERROR: Out of output objects. Do not store GnssVioOutput!\n",
        testing::internal::GetCapturedStderr());
    EXPECT_FALSE(rig.processor->hasOutput());
    // Idle pooled VIO outputs still refer to the global outputs they last
    // carried until they are reused, so release more than one.
    held.resize(80);
    const auto next = rig.convert(gnssOutput(101));
    ASSERT_NE(nullptr, next);
    EXPECT_NE(nullptr, next->globalPose);
}

} // namespace output_conversion_test
} // namespace kelvaro
