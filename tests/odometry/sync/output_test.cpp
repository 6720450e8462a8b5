/*
 * Checks the odometry output record and the functions around it: the mapping of internal status
 * codes to public values, the optional pose trail, what a reset clears and keeps, and the pose
 * matrices, statistics and string formatting. The trail is held by a shared pointer that may be
 * null, so the record must work with and without one. The pose matrices are checked against the
 * pose functions of the math part, which ties both to one convention.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <Eigen/LU>

#include "error_text.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace odometry {
namespace output_test {

TEST(OutputStatus, MapsToThePublicValues) {
    EXPECT_EQ(toApiTrackingStatus(0), ApiTrackingStatus::INIT);
    // Codes 0 and 1 share one public value, and so do codes 0 and 3 of the GNSS status below; the
    // mapping cannot be inverted.
    EXPECT_EQ(toApiTrackingStatus(1), ApiTrackingStatus::INIT);
    EXPECT_EQ(toApiTrackingStatus(2), ApiTrackingStatus::TRACKING);
    EXPECT_EQ(toApiTrackingStatus(3), ApiTrackingStatus::LOST_TRACKING);
    EXPECT_EQ(toApiGnssVioStatus(0), ApiGnssVioStatus::VIO);
    EXPECT_EQ(toApiGnssVioStatus(1), ApiGnssVioStatus::GNSS);
    EXPECT_EQ(toApiGnssVioStatus(2), ApiGnssVioStatus::VPS);
    EXPECT_EQ(toApiGnssVioStatus(3), ApiGnssVioStatus::VIO);
    // One past the last code and a negative one: both must throw instead of falling back to some
    // status.
    for (int bad : {4, -1}) {
        EXPECT_EQ(test::errorText<std::runtime_error>([&] { toApiTrackingStatus(bad); }), "Kelvaro error: invalid label");
        EXPECT_EQ(test::errorText<std::runtime_error>([&] { toApiGnssVioStatus(bad); }), "Kelvaro error: invalid label");
    }
}

TEST(OutputPoseTrail, GrowsAndWritesTheGivenIndex) {
    Output out;
    EXPECT_EQ(out.poseTrailSize(), 0u);
    EXPECT_EQ(out.poseTrailData(), nullptr);
    out.setPoseTrailPose(2, 1.0, 3, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(out.poseTrailSize(), 0u) << "no trail attached: nothing happens";

    out.poseTrail = std::make_shared<std::vector<Output::PoseTrailPose>>();
    // An attached but empty trail throws on access, whereas a write grows it.
    EXPECT_THROW(out.poseTrailTime(0), std::out_of_range);
    // Writing index 5 of an empty trail makes six entries. Entries 0 to 4 are filled with zero
    // time and position, so a reader can meet entries that were never set.
    out.setPoseTrailPose(5, 2.5, 7, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 1, 0, 0));
    ASSERT_EQ(out.poseTrailSize(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.poseTrailTime(i), 0.0);
        EXPECT_EQ(out.poseTrailPosition(i), Eigen::Vector3d::Zero());
    }
    EXPECT_EQ(out.poseTrailTime(5), 2.5);
    EXPECT_EQ(out.poseTrailFrameNumber(5), 7);
    EXPECT_EQ(out.poseTrailOrientation(5), Eigen::Vector4d(0, 1, 0, 0));

    // A smaller index writes that entry, not the last one.
    out.setPoseTrailPose(1, 0.5, 4, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(out.poseTrailSize(), 6u);
    EXPECT_EQ(out.poseTrailTime(1), 0.5);
    EXPECT_EQ(out.poseTrailPosition(1), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(out.poseTrailTime(5), 2.5);
    EXPECT_THROW(out.poseTrailPosition(6), std::out_of_range);

    // Replacing takes no frame number, so the entry loses its old one and reads -1.
    out.replacePoseTrailPose(1, 0.7, Eigen::Vector3d(7, 8, 9), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(out.poseTrailFrameNumber(1), -1);
    EXPECT_EQ(out.poseTrailTime(1), 0.7);
    // Index 6 is one past the end. Unlike setPoseTrailPose, replacing never grows the trail and
    // ignores such an index.
    out.replacePoseTrailPose(6, 0.9, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    EXPECT_EQ(out.poseTrailSize(), 6u);
}

TEST(OutputRecord, ResetKeepsTagConverterAndSharedData) {
    Output out;
    // A fresh record marks unset values with -1. The reset must restore this mark in pose.time,
    // while the record's own time goes back to 0.
    EXPECT_EQ(out.pose.time, -1.0);
    EXPECT_EQ(out.pose.frameNumber, -1);
    EXPECT_EQ(out.focalLength, -1.0f);
    out.tag = 9;
    out.status = 2;
    out.time = 3.0;
    out.hasAboveGroundLevel = true;
    out.aboveGroundLevelMeters = 12.0;
    out.hasGnssConverter = true;
    out.globalOutputEnabled = true;
    out.poseTrail = std::make_shared<std::vector<Output::PoseTrailPose>>(2);
    out.setPosition(Eigen::Vector3d(1, 2, 3));
    out.reset();
    EXPECT_EQ(out.tag, 9u);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.time, 0.0);
    EXPECT_FALSE(out.hasAboveGroundLevel);
    EXPECT_TRUE(out.hasGnssConverter);
    EXPECT_TRUE(out.globalOutputEnabled);
    // The reset leaves the shared trail attached and does not shorten it.
    EXPECT_EQ(out.poseTrailSize(), 2u);
    EXPECT_EQ(out.getPosition(), Eigen::Vector3d::Zero());
    EXPECT_EQ(out.pose.time, -1.0);
}

TEST(OutputPoseFunctions, MatricesFollowTheOdometryConvention) {
    const Eigen::Vector3d p(1, -2, 0.5);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    const Eigen::Matrix4d pose = poseToMatrix(p, q);
    const Eigen::Matrix3d rotation = pose.topLeftCorner(3, 3);
    // The quaternion turns world into device coordinates and the pose matrix goes the other way,
    // hence the transpose. The position fills the last column unchanged.
    EXPECT_TRUE(rotation.isApprox(quaternionToRotationMatrix(q).transpose()));
    EXPECT_EQ(Eigen::Vector3d(pose.col(3).head(3)), p);

    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // 0.8^2 + 0.6^2 = 1, so this quaternion has unit norm and m is a rigid transform.
    m.topLeftCorner(3, 3) = quaternionToRotationMatrix(Eigen::Vector4d(0.8, 0.0, 0.6, 0.0));
    m.col(3).head(3) = Eigen::Vector3d(0.1, 0.2, 0.3);
    const double tolerance = 1e-12;
    // m maps IMU to camera. Its inverse is applied first, then the pose, which takes camera
    // coordinates to the world.
    EXPECT_TRUE(poseToCameraMatrix(p, q, m).isApprox(pose * m.inverse(), tolerance));
    // The camera matrix is the inverse of the world-to-camera matrix.
    EXPECT_TRUE((poseToCameraMatrix(p, q, m) * poseToWorldToCamera(p, q, m)).isApprox(Eigen::Matrix4d::Identity(), tolerance));
    // A filter quaternion off unit norm still means the same rotation.
    for (double norm : {0.996, 1.006}) {
        SCOPED_TRACE(norm);
        EXPECT_TRUE(poseToMatrix(p, norm * q).isApprox(pose, tolerance));
        EXPECT_TRUE((poseToCameraMatrix(p, norm * q, m) * poseToWorldToCamera(p, norm * q, m))
                        .isApprox(Eigen::Matrix4d::Identity(), tolerance));
    }
}

TEST(OutputStatistics, SampleStandardDeviation) {
    // With fewer than two values there is no spread to estimate; the result is 0 instead of a
    // division by zero or by a negative count.
    EXPECT_EQ(sampleStandardDeviation(Eigen::VectorXd::Constant(1, 4.0)), 0.0);
    EXPECT_EQ(sampleStandardDeviation(Eigen::VectorXd(0)), 0.0);
    Eigen::VectorXd v(4);
    v << 1, 2, 3, 4;
    // Divides by n - 1: the mean is 2.5, the squared deviations sum to 5, and 5 / 3 is the
    // variance.
    EXPECT_NEAR(sampleStandardDeviation(v), std::sqrt(5.0 / 3.0), 1e-15);
    // A row vector must be accepted as well as a column.
    EXPECT_NEAR(sampleStandardDeviation(v.transpose()), std::sqrt(5.0 / 3.0), 1e-15);
}

TEST(OutputStatistics, FormatStrings) {
    EXPECT_EQ(formatString32("n=%d", -5), "n=-5");
    // The value does not fit in 32 bits, so a truncated argument would show.
    EXPECT_EQ(formatString64("n=%lld", 1234567890123LL), "n=1234567890123");
    // The double nearest to 1.005 lies slightly below it, so two decimals round down to 1.00.
    EXPECT_EQ(formatStringDouble("%.2f", 1.005), "1.00");
}

} // namespace output_test
} // namespace odometry
} // namespace kelvaro
