// Keyframe geometry for SLAM: relative pose uncertainty against the
// conditional covariance of a known model, camera motion of simple rigs and
// the keyframe score.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Geometry>

#include "odometry/session/slam_keyframe_geometry.hpp"
#include "parameters/camera_model_parameters.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace slam_keyframe_geometry_test {

constexpr double kTolerance = 1e-9;

Eigen::Matrix<double, 7, 7> randomSpd(int seed) {
    std::srand(static_cast<unsigned>(seed));
    const Eigen::Matrix<double, 7, 7> m = Eigen::Matrix<double, 7, 7>::Random();
    return m * m.transpose() * 0.01 + 0.001 * Eigen::Matrix<double, 7, 7>::Identity();
}

// A 2-pose trail after a 5-entry head: pose a at trail slot 0, pose b at 1.
Eigen::MatrixXd trailCovariance(const Eigen::Matrix<double, 7, 7> &saa, const Eigen::Matrix<double, 7, 7> &sab,
    const Eigen::Matrix<double, 7, 7> &sbb) {
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(19, 19);
    covariance.block<7, 7>(5, 5) = saa;
    covariance.block<7, 7>(5, 12) = sab;
    covariance.block<7, 7>(12, 5) = sab.transpose();
    covariance.block<7, 7>(12, 12) = sbb;
    return covariance;
}

void expectBlocks(const std::array<double, 18> &out, const Eigen::Matrix<double, 7, 7> &c, const Eigen::Matrix3d &g) {
    const Eigen::Matrix3d rotation = Eigen::Map<const Eigen::Matrix3d>(out.data());
    const Eigen::Matrix3d position = Eigen::Map<const Eigen::Matrix3d>(out.data() + 9);
    EXPECT_LT((rotation - c.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity()).norm(), kTolerance);
    EXPECT_LT((position - g * c.block<3, 3>(0, 0) * g.transpose()).norm(), kTolerance);
}

TEST(RelativePoseUncertainty, ConditionalCovarianceOfTheOlderPose) {
    const Eigen::Matrix3d e = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Quaterniond qb(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 1, 1).normalized()));
    const Eigen::Vector4d orientationB(qb.w(), qb.x(), qb.y(), qb.z());
    const Eigen::Matrix3d g = e * qb.toRotationMatrix();
    const Eigen::Matrix<double, 7, 7> saa = randomSpd(1);
    const Eigen::Matrix<double, 7, 7> sbb = randomSpd(2);
    const Eigen::Matrix<double, 7, 7> zero = Eigen::Matrix<double, 7, 7>::Zero();

    // Independent poses: the older pose tells nothing, C = Saa.
    expectBlocks(odometry::relativePoseUncertainty(trailCovariance(saa, zero, sbb), 5, 0, 1, e, orientationB), saa, g);

    // a = b + n with n independent of b: given b, a's covariance is n's.
    const Eigen::Matrix<double, 7, 7> noise = randomSpd(3);
    expectBlocks(odometry::relativePoseUncertainty(trailCovariance(sbb + noise, sbb, sbb), 5, 0, 1, e, orientationB),
        noise, g);
}

// Nothing non-finite reaches SLAM: a singular or non-finite older block gives
// the all-zero record.
TEST(RelativePoseUncertainty, SingularOrNonFiniteOlderBlockGivesZeros) {
    const Eigen::Matrix<double, 7, 7> saa = randomSpd(4);
    Eigen::Matrix<double, 7, 7> singular = randomSpd(5);
    singular.row(2).setZero();
    singular.col(2).setZero();
    Eigen::Matrix<double, 7, 7> nan = randomSpd(6);
    nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
    for (const auto &sbb : {singular, nan, Eigen::Matrix<double, 7, 7>::Zero().eval()}) {
        const std::array<double, 18> out = odometry::relativePoseUncertainty(trailCovariance(saa,
            Eigen::Matrix<double, 7, 7>::Zero(), sbb), 5, 0, 1, Eigen::Matrix3d::Identity(), Eigen::Vector4d(1, 0, 0, 0));
        for (double v : out) EXPECT_EQ(0.0, v);
    }
}

TEST(CameraMotion, VelocityThenAngularVelocityInCameraAxes) {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // At rest, gyroscope reading only its bias.
    const Eigen::Vector3d bias(0.01, -0.02, 0.03);
    for (double v : odometry::cameraMotion(bias, bias, identity, Eigen::Vector3d::Zero(), Eigen::Matrix4d::Identity())) {
        EXPECT_NEAR(0.0, v, kTolerance);
    }
    // Turning about z at 2 rad/s with the camera 0.5 m along the IMU's x
    // axis: the camera centre moves along y at 1 m/s, besides the IMU's own
    // velocity.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    imuToCamera(0, 3) = -0.5;
    const std::array<double, 6> m = odometry::cameraMotion(
        Eigen::Vector3d(0, 0, 2), Eigen::Vector3d::Zero(), identity, Eigen::Vector3d(0.3, 0, 0), imuToCamera);
    const double expected[6] = {0.3, 1.0, 0, 0, 0, 2.0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(expected[i], m[i], kTolerance) << i;
}

TEST(KeyframeScore, MeanImageSpeedOfTracksWithPoints) {
    tracker::CameraModelParameters pinhole;
    pinhole.focalLengthX = pinhole.focalLengthY = 400;
    pinhole.principalPointX = 320;
    pinhole.principalPointY = 240;
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(pinhole, 640, 480);
    tracker::Feature centre;
    centre.point[0] = {320, 240};
    centre.depth = 2.0f;
    tracker::Feature noPoint = centre;
    noPoint.depth = -1;
    const std::array<double, 6> sideways{{1, 0, 0, 0, 0, 0}};
    const std::array<double, 6> rest{};

    EXPECT_EQ(-1000000.0f, odometry::keyframeScore({noPoint, noPoint}, *camera, sideways));
    EXPECT_EQ(-1000000.0f, odometry::keyframeScore({}, *camera, sideways));
    EXPECT_EQ(0.0f, odometry::keyframeScore({centre, noPoint}, *camera, rest));
    // 1 m/s sideways, point 2 m ahead: 0.5 normalised units a second.
    EXPECT_NEAR(-25.0f, odometry::keyframeScore({centre, noPoint}, *camera, sideways), 1e-4);
}

// Of a window of candidates the first with the best score becomes the keyframe.
TEST(KeyframeScore, TheFirstBestCandidateIsChosen) {
    EXPECT_EQ(1u, odometry::bestKeyFrameCandidate({-5.0f, -2.0f, -2.0f}));
    EXPECT_EQ(0u, odometry::bestKeyFrameCandidate({-1000000.0f}));
    EXPECT_EQ(2u, odometry::bestKeyFrameCandidate({-1000000.0f, -3.0f, 0.0f}));
}

} // namespace slam_keyframe_geometry_test
} // namespace kelvaro
