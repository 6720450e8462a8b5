#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "error_text.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/sync/back_end.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace vio_init_test {

using odometry::VioInitResult;

constexpr double GRAVITY = 9.81;
constexpr double DIRECTION_TOLERANCE = 1e-6;
constexpr double MOVING_DIRECTION_TOLERANCE = 2e-3; // radians
constexpr double IMU_RATE = 100.0;

// Filter-convention orientation (w, x, y, z) of a device rotated by
// `bodyToWorld`: R(q) maps world into the IMU frame.
Eigen::Vector4d filterOrientation(const Eigen::Matrix3d &bodyToWorld) {
    return odometry::rotationMatrixToQuaternion(bodyToWorld.transpose());
}

Eigen::Matrix3d rotation(const Eigen::Vector4d &q) { return odometry::quaternionToRotationMatrix(q); }

// Static or moving IMU stream of a device with orientation bodyToWorld and
// world acceleration accel(t); a frame set on every 10th sample.
class ImuStream {
public:
    explicit ImuStream(const Eigen::Matrix3d &bodyToWorld) : bodyToWorld(bodyToWorld) {}

    odometry::SyncedSample next(const std::function<Eigen::Vector3d(double)> &accel = nullptr) {
        odometry::SyncedSample s;
        s.time = count / IMU_RATE;
        s.accelerometerTime = s.time;
        const Eigen::Vector3d a = accel ? accel(s.time) : Eigen::Vector3d::Zero();
        s.accelerometer = bodyToWorld.transpose() * (a + Eigen::Vector3d(0, 0, GRAVITY));
        if (count % 10 == 0) s.frameSet = std::make_shared<tracker::FrameSet>();
        ++count;
        return s;
    }

    Eigen::Matrix3d bodyToWorld;
    int count = 0;
};

// Feeds the stream until tryInitialize returns non-zero; returns that code
// (0 when nothing within the limit) and the number of frames tried.
int runUntilInitialized(odometry::VioInit &init, ImuStream &stream, VioInitResult &result, int maxSamples = 300,
    const std::function<Eigen::Vector3d(double)> &accel = nullptr) {
    for (int i = 0; i < maxSamples; ++i) {
        const int code = init.tryInitialize(stream.next(accel), result);
        if (code != 0) return code;
    }
    return 0;
}

Eigen::Matrix3d tilted() {
    return (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

slam::PoseSample poseSample(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    slam::PoseSample s;
    s.time = t;
    s.position = position;
    s.orientation = orientation;
    s.positionCovariance = Eigen::Matrix3d::Identity();
    return s;
}

TEST(VioInit, StaticStreamAlignsGravityOnTheFirstFrameAfterTheMinimumSpan) {
    odometry::Parameters p;
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NOT_TRIED);
    ImuStream stream(tilted());
    VioInitResult result;
    // Frame at t = 0: one sample, no span yet.
    EXPECT_EQ(init->tryInitialize(stream.next(), result), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_IMU);
    EXPECT_FALSE(result.initialized);
    const int code = runUntilInitialized(*init, stream, result);
    // The frame at 0.1 s is the first one with 0.05 s of data.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(stream.count, 11);
    EXPECT_TRUE(init->isInitialized());
    EXPECT_TRUE(result.initialized);
    EXPECT_FALSE(result.pose.headingKnown);
    EXPECT_FALSE(result.pose.hasVelocity);
    EXPECT_EQ(result.pose.velocitySigma, -1.0);
    // R(q) takes world up onto the measured specific force.
    const Eigen::Vector3d up = rotation(result.pose.orientation) * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d measured = tilted().transpose() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - measured).norm(), DIRECTION_TOLERANCE);
    EXPECT_NEAR(result.pose.orientation.norm(), 1.0, DIRECTION_TOLERANCE);

    // The window was emptied: after a reset the next frame lacks data again.
    init->reset();
    EXPECT_FALSE(init->isInitialized());
    stream.count = 20;
    EXPECT_EQ(init->tryInitialize(stream.next(), result), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_IMU);
}

TEST(VioInit, MovingStreamAveragesAccelerationOutOfTheGravityDirection) {
    odometry::Parameters p;
    p.odometry.vioInitAccelerationMinSpan = 0.99;
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    ImuStream stream(tilted());
    // 3 m/s^2 shaking along world x and y, one full period per second.
    const auto shake = [](double t) {
        return Eigen::Vector3d(3.0 * std::sin(2 * M_PI * t), 2.0 * std::cos(2 * M_PI * t), 0.0);
    };
    VioInitResult result;
    ASSERT_EQ(runUntilInitialized(*init, stream, result, 300, shake), 1);
    const Eigen::Vector3d up = rotation(result.pose.orientation) * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d measured = tilted().transpose() * Eigen::Vector3d::UnitZ();
    EXPECT_LT(std::acos(std::min(1.0, up.dot(measured))), MOVING_DIRECTION_TOLERANCE);
}

// Told how the device moves at the start: it waits for the judgement, starts a
// still device from gravity at rest, a moving one from its aligned state with
// its velocity (turned with the heading), an unaligned one from gravity with a
// velocity it does not trust.
TEST(VioInit, StartMotionDecidesHowTheFilterStarts) {
    odometry::Parameters p;
    p.odometry.headingOffsetDegrees = 90.0f; // a heading source: the world turns about the vertical
    const Eigen::Matrix3d bodyToWorld = tilted();
    odometry::MotionStartState moving;
    moving.orientation = filterOrientation(bodyToWorld);
    moving.velocity = Eigen::Vector3d(0.8, -0.3, 0.1);
    moving.velocitySigma = 0.03;

    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    ImuStream stream(bodyToWorld);
    VioInitResult result;
    init->setStartMotion(odometry::StartMotion::UNDECIDED, nullptr);
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 30), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_JUDGING_MOTION);
    init->setStartMotion(odometry::StartMotion::MOVING, nullptr);
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 30), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_ALIGNING_MOTION);
    // A state of another time is not taken.
    odometry::SyncedSample frame = stream.next();
    while (!frame.frameSet) frame = stream.next();
    moving.time = frame.time - 0.01;
    init->setStartMotion(odometry::StartMotion::MOVING, &moving);
    EXPECT_EQ(init->tryInitialize(frame, result), 0);
    frame = stream.next();
    while (!frame.frameSet) frame = stream.next();
    moving.time = frame.time;
    init->setStartMotion(odometry::StartMotion::MOVING, &moving);
    ASSERT_EQ(init->tryInitialize(frame, result), 1);
    EXPECT_TRUE(result.pose.hasVelocity);
    EXPECT_EQ(0.03, result.pose.velocitySigma);
    EXPECT_TRUE(result.pose.headingKnown);
    // The heading turned the world by 90 degrees about the vertical; the
    // velocity in the device frame is the same.
    const Eigen::Matrix3d worldToImu = rotation(result.pose.orientation);
    EXPECT_LT((worldToImu * result.pose.velocity - bodyToWorld.transpose() * moving.velocity).norm(), 1e-9);
    EXPECT_LT((worldToImu * Eigen::Vector3d::UnitZ() - bodyToWorld.transpose() * Eigen::Vector3d::UnitZ()).norm(), 1e-9);
    EXPECT_GT((result.pose.velocity - moving.velocity).norm(), 0.5);

    for (odometry::StartMotion start : {odometry::StartMotion::STILL, odometry::StartMotion::UNALIGNED}) {
        auto other = odometry::createVioInit(p, nullptr, nullptr, true, false);
        ImuStream again(bodyToWorld);
        other->setStartMotion(start, nullptr);
        ASSERT_EQ(runUntilInitialized(*other, again, result), 1);
        const Eigen::Vector3d up = rotation(result.pose.orientation) * Eigen::Vector3d::UnitZ();
        EXPECT_LT((up - bodyToWorld.transpose() * Eigen::Vector3d::UnitZ()).norm(), DIRECTION_TOLERANCE);
        EXPECT_EQ(start == odometry::StartMotion::UNALIGNED, result.pose.hasVelocity);
        if (result.pose.hasVelocity) {
            EXPECT_EQ(Eigen::Vector3d::Zero(), result.pose.velocity);
            EXPECT_GE(result.pose.velocitySigma, 1.0);
        }
    }
}

TEST(VioInit, ZeroOrNonFiniteAccelerometerNeverGivesAnOrientation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector3d &bad :
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(nan, 0, 9.8), Eigen::Vector3d(0, inf, 9.8)}) {
        odometry::Parameters p;
        auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
        VioInitResult result;
        for (int i = 0; i < 200; ++i) {
            odometry::SyncedSample s;
            s.time = i * 0.01;
            s.accelerometer = bad;
            s.frameSet = std::make_shared<tracker::FrameSet>();
            EXPECT_EQ(init->tryInitialize(s, result), 0);
        }
        EXPECT_FALSE(init->isInitialized());
        EXPECT_FALSE(result.initialized);
        EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_IMU);
    }
    EXPECT_FALSE(odometry::gravityOrientation(Eigen::Vector3d::Zero()).has_value());
    // A single bad sample inside a good window is left out.
    odometry::Parameters p;
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    ImuStream stream(Eigen::Matrix3d::Identity());
    VioInitResult result;
    init->tryInitialize(stream.next(), result);
    odometry::SyncedSample broken = stream.next();
    broken.accelerometer.x() = nan;
    init->tryInitialize(broken, result);
    ASSERT_EQ(runUntilInitialized(*init, stream, result), 1);
    EXPECT_TRUE(result.pose.orientation.allFinite());
}

TEST(VioInit, PoseSampleWithOrientationStartsFromThatPose) {
    odometry::Parameters p;
    const Eigen::Vector4d q = filterOrientation(tilted());
    for (bool withVelocity : {false, true}) {
        auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
        // Pose samples carry the orientation conjugated (device to world).
        init->addPoseSample(poseSample(0.0, Eigen::Vector3d(1, 2, 3), odometry::quaternionConjugate(q)));
        if (withVelocity) {
            EXPECT_EQ(init->addVelocitySample(0.0, Eigen::Vector3d(0.5, 0, 0), Eigen::Matrix3d::Identity(), 7), 7);
        }
        ImuStream stream(tilted());
        VioInitResult result;
        // No IMU span is needed: the first frame initialises.
        EXPECT_EQ(init->tryInitialize(stream.next(), result), withVelocity ? 3 : 2);
        EXPECT_EQ(result.pose.position, Eigen::Vector3d(1, 2, 3));
        EXPECT_LT((result.pose.orientation - q).norm(), DIRECTION_TOLERANCE);
        EXPECT_TRUE(result.pose.headingKnown);
        EXPECT_EQ(result.pose.hasVelocity, withVelocity);
        if (withVelocity) EXPECT_EQ(result.pose.velocity, Eigen::Vector3d(0.5, 0, 0));
    }
}

TEST(VioInit, WaitingForPositionAndHeading) {
    odometry::Parameters p;
    p.odometry.vioInitWaitForPosition = true;
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    ImuStream stream(Eigen::Matrix3d::Identity());
    VioInitResult result;
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 50), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_POSE);
    // A position alone is not enough: a heading source is missing.
    init->addPoseSample(poseSample(0.5, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d::Zero()));
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 50), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_HEADING);

    // Any non-zero heading offset counts as a heading.
    p.odometry.headingOffsetDegrees = 0.001f;
    init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    init->addPoseSample(poseSample(0.5, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d::Zero()));
    stream.count = 0;
    EXPECT_EQ(runUntilInitialized(*init, stream, result), 2);
    EXPECT_EQ(result.pose.position, Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(result.pose.headingKnown);

    // A configured initial position overrides the sample's.
    p.odometry.initialPosition = {7, 8, 9};
    init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    init->addPoseSample(poseSample(0.5, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d::Zero()));
    stream.count = 0;
    EXPECT_EQ(runUntilInitialized(*init, stream, result), 2);
    EXPECT_EQ(result.pose.position, Eigen::Vector3d(7, 8, 9));
}

TEST(VioInit, HeadingFromVelocityNeedsTheForwardAxisAndEnoughSpeed) {
    odometry::Parameters p;
    p.odometry.headingFromVelocity = true;
    EXPECT_EQ(test::errorText([&] { odometry::createVioInit(p, nullptr, nullptr, true, false); }),
        "Kelvaro error: `headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
        "See the user manual on how to set it.");

    p.imuForward = Eigen::Vector3d(1, 0, 0);
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    ImuStream stream(Eigen::Matrix3d::Identity());
    VioInitResult result;
    init->addPoseSample(poseSample(0.0, Eigen::Vector3d(1, 1, 0), Eigen::Vector4d::Zero()));
    init->addVelocitySample(0.0, Eigen::Vector3d(0, 0.9, 0), Eigen::Matrix3d::Identity(), 0);
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 50), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_VELOCITY_TOO_SMALL);
    // A fresh velocity of 1 m/s north: the forward axis turns north.
    init->addVelocitySample(stream.count / IMU_RATE, Eigen::Vector3d(0, 1.0, 0), Eigen::Matrix3d::Identity(), 0);
    ASSERT_EQ(runUntilInitialized(*init, stream, result, 50), 3);
    const Eigen::Vector3d forward = rotation(result.pose.orientation).transpose() * p.imuForward;
    EXPECT_LT((forward - Eigen::Vector3d(0, 1, 0)).norm(), DIRECTION_TOLERANCE);
    EXPECT_EQ(result.pose.velocity, Eigen::Vector3d(0, 1.0, 0));
    EXPECT_EQ(result.pose.position, Eigen::Vector3d(1, 1, 0));
}

TEST(VioInit, StaleVelocitySampleIsForgotten) {
    odometry::Parameters p;
    p.odometry.vioInitWaitForVelocity = true;
    p.odometry.headingOffsetDegrees = 10.0f;
    auto init = odometry::createVioInit(p, nullptr, nullptr, true, false);
    init->addPoseSample(poseSample(0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()));
    init->addVelocitySample(-2.0, Eigen::Vector3d(1, 0, 0), Eigen::Matrix3d::Identity(), 0);
    ImuStream stream(Eigen::Matrix3d::Identity());
    VioInitResult result;
    EXPECT_EQ(runUntilInitialized(*init, stream, result, 50), 0);
    EXPECT_EQ(init->lastReadiness(), odometry::VIO_INIT_NEEDS_VELOCITY);
    // A velocity carried by the synchronised sample itself is taken.
    odometry::SyncedSample s = stream.next();
    s.hasVelocity = true;
    s.velocity.time = s.time;
    s.velocity.velocity = Eigen::Vector3d(0.2, 0, 0);
    ASSERT_TRUE(s.frameSet);
    EXPECT_EQ(init->tryInitialize(s, result), 3);
    EXPECT_EQ(result.pose.velocity, Eigen::Vector3d(0.2, 0, 0));
}

TEST(VioInit, ExternalStartAndGivenInitialPose) {
    odometry::Parameters p;
    const Eigen::Vector3d position(1, 0, 0);
    const Eigen::Vector4d orientation = filterOrientation(tilted());
    // A given pose in mode 0 is kept; it counts as known only for a session
    // that was initialised before.
    for (bool wasInitialized : {false, true}) {
        auto init = odometry::createVioInit(p, &position, &orientation, false, wasInitialized);
        init->setFromExternalPose(true);
        ImuStream stream(tilted());
        VioInitResult result;
        const int code = runUntilInitialized(*init, stream, result);
        EXPECT_EQ(code, wasInitialized ? 2 : 1);
        EXPECT_EQ(result.pose.position, position);
        EXPECT_EQ(result.pose.headingKnown, wasInitialized);
        EXPECT_LT(std::min((result.pose.orientation - orientation).norm(), (result.pose.orientation + orientation).norm()),
            1e-6);
        EXPECT_TRUE(result.pose.fromExternalPose);
        EXPECT_EQ(result.pose.velocitySigma, 0.01);
    }
}

TEST(VioInit, TakeOffInitialiserIsBuiltOnlyWhenAllowed) {
    odometry::Parameters p;
    p.odometry.useTakeOffInit = true;
    p.odometry.takeOffFrameWindow = 0;
    // The broken window shows whether the take-off initialiser was built.
    EXPECT_EQ(test::errorText([&] { odometry::createVioInit(p, nullptr, nullptr, true, false); }),
        "Kelvaro error: x:14");
    EXPECT_NO_THROW(odometry::createVioInit(p, nullptr, nullptr, false, false));
}

TEST(InitialHeadingRotation, HeadingSampleAndMagnetometerTurnTheForwardAxis) {
    odometry::Parameters p;
    p.imuForward = Eigen::Vector3d(0, 1, 0);
    const Eigen::Vector4d q = filterOrientation(tilted());
    struct Case {
        float heading;
        Eigen::Vector2d expected; // forward axis direction in world x-y
    };
    for (const Case &c : {Case{0.0f, {0, 1}}, Case{90.0f, {1, 0}}, Case{225.0f, {-M_SQRT1_2, -M_SQRT1_2}}}) {
        const odometry::HeadingRotation r =
            odometry::initialHeadingRotation(q, p, odometry::InitHeadingSample{0.0, c.heading}, std::nullopt);
        ASSERT_TRUE(r.headingKnown);
        const Eigen::Vector3d forward = rotation(r.orientation).transpose() * p.imuForward;
        EXPECT_LT((forward.head<2>().normalized() - c.expected).norm(), 1e-6) << c.heading;
        // Only the heading changes: world up stays where gravity put it.
        EXPECT_LT((rotation(r.orientation) * Eigen::Vector3d::UnitZ() - rotation(q) * Eigen::Vector3d::UnitZ()).norm(),
            1e-9);
    }
    // The magnetometer's horizontal field points north with no declination.
    const Eigen::Vector3d field(0.3, -0.2, -0.4);
    const odometry::HeadingRotation m = odometry::initialHeadingRotation(
        q, p, std::nullopt, odometry::InitMagnetometerSample{0.0, field, 0.0});
    const Eigen::Vector3d world = rotation(m.orientation).transpose() * field;
    EXPECT_NEAR(world.x(), 0.0, 1e-9);
    EXPECT_GT(world.y(), 0.0);
    // Nothing to go by: q unchanged, heading unknown.
    const odometry::HeadingRotation none = odometry::initialHeadingRotation(q, p, std::nullopt, std::nullopt);
    EXPECT_FALSE(none.headingKnown);
    EXPECT_EQ(none.orientation, q);
}

TEST(AccelerometerSmoother, WindowSumFixedAccelerationAndPruning) {
    auto smoother = odometry::createAccelerometerSmoother(1.0, 0.05, std::nullopt);
    odometry::SyncedSample s;
    for (int i = 0; i < 3000; ++i) {
        s.time = i * 0.01;
        s.accelerometer = Eigen::Vector3d(0, 0, i < 2800 ? 1.0 : 2.0);
        smoother->addSample(s);
    }
    EXPECT_TRUE(smoother->hasEnoughData(30.0));
    // Samples younger than 1 s before t = 29.99: 100 of them, 2 m/s^2 each.
    EXPECT_NEAR(smoother->windowSum(29.995, true).z(), 200.0, 1e-9);
    smoother->clear();
    EXPECT_FALSE(smoother->hasEnoughData(30.0));

    auto fixed = odometry::createAccelerometerSmoother(1.0, 0.05, Eigen::Vector3d(0.1, 0.2, 9.5));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fixed->windowSum(0.0, true), Eigen::Vector3d(0.1, 0.2, 9.5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: VIO init: -initPoseAcceleration=[0.10, 0.20, 9.50]\n");
    EXPECT_EQ(fixed->windowSum(0.0, false), Eigen::Vector3d::Zero());
}

} // namespace vio_init_test
} // namespace kelvaro
