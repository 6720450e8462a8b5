// Global pose inputs turned into filter requests: what each input asks of the
// filter in each state, heading alignment from travelled distance, the
// buffer SLAM reads, and the inputs that must never reach the filter.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/sensors/external_pose_state.hpp"
#include "parameters/parameters.hpp"
#include "support/pose_inputs.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

namespace kelvaro {
namespace test {
namespace external_pose_state_cases {

using odometry::ExternalPoseState;
using Result = ExternalPoseState::Result;

constexpr double TIGHT = 1e-12;

ScriptedPoseTrail trailFromOneToTwoSeconds() {
    std::vector<double> times;
    for (int i = 0; i <= 10; ++i) times.push_back(1.0 + 0.1 * i);
    return ScriptedPoseTrail::fromTimes(times, [](double t) { return Eigen::Vector3d(t, 0, 0); });
}

slam::PoseSample positionSample(double time, const Eigen::Vector3d &position) {
    slam::PoseSample s;
    s.time = time;
    s.position = position;
    s.positionCovariance = Eigen::Vector3d(1.0, 1.0, 4.0).asDiagonal();
    return s;
}

slam::PoseSample poseSample(double time, const Eigen::Vector3d &position) {
    slam::PoseSample s = positionSample(time, position);
    s.kind = 1;
    s.orientation = Eigen::Vector4d(std::cos(0.2), 0, 0, std::sin(0.2)); // yaw 0.4 rad
    s.orientationVariance = 2.0;
    return s;
}

// Which requests a Result holds, as a short text such as "reset+altitude".
std::string requests(const Result &r) {
    std::string s;
    auto add = [&](bool on, const char *name) {
        if (!on) return;
        if (!s.empty()) s += "+";
        s += name;
    };
    add(r.resetPosition, "reset");
    add(r.resetHorizontalPosition, "resetXY");
    add(r.resetOrientation, "resetOrientation");
    add(r.rotateHeading, "rotate");
    add(r.updatePosition, "position");
    add(r.updateAltitude, "altitude");
    add(r.updateOrientation, "orientation");
    add(r.estimateDisagrees, "disagrees");
    return s.empty() ? "none" : s;
}

struct InputCase {
    const char *name;
    std::function<void(odometry::Parameters &)> configure;
    bool startAligned;
    std::vector<slam::PoseSample> inputs;
    std::vector<std::string> expected; // requests of each input in turn
    double lastBuffered;               // time of the newest buffered sample, -1 none
    bool alignedAfter;
};

TEST(ExternalPoseStateInputs, EachInputGivesTheRequestsOfItsState) {
    const Eigen::Vector3d p(5, 6, 7);
    const slam::PoseSample nan = [&]() {
        slam::PoseSample s = positionSample(1.5, p);
        s.position.x() = std::numeric_limits<double>::quiet_NaN();
        return s;
    }();
    // The scripted estimate lies at (t, 0, 0); inputs near it and inputs
    // 800 m off, far beyond their stated deviations of 1 and 2 m.
    auto near = [](double t) { return positionSample(t, Eigen::Vector3d(t, 0.5, 0)); };
    auto far = [](double t, const Eigen::Vector3d &offset) {
        return positionSample(t, Eigen::Vector3d(t, 0, 0) + offset);
    };
    const Eigen::Vector3d east(800, 0, 0), north(0, 800, 0);
    const std::vector<InputCase> cases = {
        {"first position resets and gives altitude", [](odometry::Parameters &) {}, false,
            {positionSample(1.5, p), positionSample(1.6, p)}, {"reset+altitude", "altitude"}, 1.6, false},
        {"start aligned: position update only", [](odometry::Parameters &) {}, true, {positionSample(1.5, p)},
            {"position"}, 1.5, true},
        {"horizontal only: horizontal reset, no altitude",
            [](odometry::Parameters &q) { q.odometry.gnssHorizontalOnly = true; }, false, {positionSample(1.5, p)},
            {"resetXY"}, 1.5, false},
        {"fusion off: position ignored, pose buffered",
            [](odometry::Parameters &q) { q.odometry.externalPoseUpdates = false; }, false,
            {poseSample(1.5, p), positionSample(1.6, p)}, {"none", "none"}, 1.5, false},
        {"older than the trail: dropped", [](odometry::Parameters &) {}, true,
            {positionSample(0.5, p), poseSample(0.9, p)}, {"none", "none"}, -1.0, true},
        {"non-finite: dropped", [](odometry::Parameters &) {}, true, {nan, nan}, {"none", "none"}, -1.0, true},
        {"pose resets orientation and position, then updates", [](odometry::Parameters &) {}, false,
            {poseSample(1.5, p), poseSample(1.6, p)}, {"reset+resetOrientation", "position+orientation"}, 1.6, true},
        {"pose without orientation updates",
            [](odometry::Parameters &q) { q.odometry.useExternalPoseOrientation = false; }, true,
            {poseSample(1.5, p)}, {"position"}, 1.5, true},
        {"re-anchoring resets at every pose",
            [](odometry::Parameters &q) { q.odometry.externalPoseReanchor = true; }, true,
            {poseSample(1.5, p), poseSample(1.6, p)}, {"reset+resetOrientation", "reset+resetOrientation"}, 1.6, true},
        {"a far input is not used; the near ones around it are", [](odometry::Parameters &) {}, true,
            {near(1.5), far(1.6, east), near(1.7)}, {"position", "none", "position"}, 1.7, true},
        {"far inputs that agree with each other: the estimate is off", [](odometry::Parameters &) {}, true,
            {near(1.5), far(1.6, east), far(1.7, east), far(1.8, east), far(1.9, east)},
            {"position", "none", "none", "disagrees", "none"}, 1.9, true},
        {"far inputs scattered: each one is refused", [](odometry::Parameters &) {}, true,
            {far(1.6, east), far(1.7, north), far(1.8, east), far(1.9, north)}, {"none", "none", "none", "none"},
            1.9, true},
        {"far pose inputs update neither position nor orientation", [](odometry::Parameters &) {}, false,
            {poseSample(1.5, p), poseSample(1.6, p + east)}, {"reset+resetOrientation", "none"}, 1.6, true},
        {"pose in horizontal-only mode also resets x, y",
            [](odometry::Parameters &q) { q.odometry.gnssHorizontalOnly = true; }, false, {poseSample(1.5, p)},
            {"reset+resetXY+resetOrientation"}, 1.5, true},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        c.configure(parameters);
        const ScriptedPoseTrail trail = trailFromOneToTwoSeconds();
        auto state = odometry::createExternalPoseState(parameters, c.startAligned);
        ASSERT_EQ(c.inputs.size(), c.expected.size());
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const slam::PoseSample &s = c.inputs[i];
            testing::internal::CaptureStderr();
            const Result r = slam::poseSampleHasNoOrientation(s) ? state->addPositionSample(s, trail)
                                                                 : state->addPoseSample(s, trail);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(requests(r), c.expected[i]) << "input " << i;
            EXPECT_EQ(r.time, s.time);
        }
        EXPECT_EQ(state->isAligned(), c.alignedAfter);
        const auto last = state->popSamplesUntil(100.0);
        EXPECT_EQ(last ? last->time : -1.0, c.lastBuffered);
    }
}

TEST(ExternalPoseStateInputs, RequestValuesCarryTheScaledNoise) {
    odometry::Parameters parameters;
    const ScriptedPoseTrail trail = trailFromOneToTwoSeconds();
    auto state = odometry::createExternalPoseState(parameters, false);
    const Result first = state->addPositionSample(positionSample(1.5, Eigen::Vector3d(5, 6, 7)), trail);
    EXPECT_TRUE(first.position.isApprox(Eigen::Vector3d(5, 6, 7)));
    EXPECT_DOUBLE_EQ(first.altitude, 7.0);
    // A fixed 1 mm noise scaled by the sample's own vertical deviation (2 m),
    // whatever the barometer's altitude noise is set to.
    EXPECT_NEAR(first.altitudeStandardDeviation, 0.002, TIGHT);

    // Aligned by a pose: its update noises are the per-kind scales, and an
    // input that comes faster than once a second is trusted less.
    auto poses = odometry::createExternalPoseState(parameters, true);
    slam::PoseSample s = poseSample(1.2, Eigen::Vector3d(1, 2, 3));
    s.orientationVariance = 0.0; // not given: the object's value unscaled
    const Result r1 = poses->addPoseSample(s, trail);
    const double ps = parameters.globalPositionUncertaintyScale(1);
    const double os = parameters.globalOrientationUncertaintyScale(1);
    EXPECT_TRUE(r1.updatePositionCovariance.isApprox(ps * ps * s.positionCovariance));
    EXPECT_FALSE(r1.horizontalUpdate);
    EXPECT_NEAR(r1.orientationVariance, os * os, TIGHT);
    EXPECT_TRUE(r1.updateOrientationValue.isApprox(Eigen::Vector4d(std::cos(0.2), 0, 0, -std::sin(0.2))));
    s.time = 1.45;
    s.orientationVariance = 2.0;
    const Result r2 = poses->addPoseSample(s, trail);
    EXPECT_NEAR(r2.orientationVariance, os * os / 0.25 * 2.0, 1e-9);
    EXPECT_TRUE(r2.updatePositionCovariance.isApprox(ps * ps / 0.25 * s.positionCovariance));

    // A scaled input orientation still gives a unit one.
    s.orientation *= 3.0;
    s.time = 1.8;
    EXPECT_TRUE(poses->addPoseSample(s, trail).updateOrientationValue.isApprox(
        Eigen::Vector4d(std::cos(0.2), 0, 0, -std::sin(0.2))));

    s.kind = 2; // no noise settings for this kind
    s.time = 1.9;
    EXPECT_THROW(poses->addPoseSample(s, trail), std::out_of_range);
}

TEST(ExternalPoseStateInputs, BadInputsAreCountedAndWarnedOncePerRun) {
    odometry::Parameters parameters;
    const ScriptedPoseTrail trail = trailFromOneToTwoSeconds();
    auto state = odometry::createExternalPoseState(parameters, true);
    slam::PoseSample bad = positionSample(1.5, Eigen::Vector3d(1, 2, 3));
    bad.positionCovariance(2, 2) = std::numeric_limits<double>::infinity();
    testing::internal::CaptureStderr();
    state->addPositionSample(bad, trail);
    state->addPositionSample(bad, trail);
    state->addPositionSample(positionSample(1.6, Eigen::Vector3d(1, 2, 3)), trail);
    bad.time = std::numeric_limits<double>::quiet_NaN();
    state->addPositionSample(bad, trail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Ignoring GNSS input with non-finite values or negative variances\n"
        "Kelvaro WARN: Ignoring GNSS input with non-finite values or negative variances\n");
    EXPECT_EQ(state->nonFiniteSampleCount(), 3u);
    // A negative vertical variance would make the altitude noise NaN.
    slam::PoseSample negative = positionSample(1.7, Eigen::Vector3d(1, 2, 3));
    negative.positionCovariance(2, 2) = -1.0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(state->addPositionSample(negative, trail).any());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the same bad run
    EXPECT_EQ(state->nonFiniteSampleCount(), 4u);
    // An orientation of almost zero length has no direction.
    slam::PoseSample tiny = poseSample(1.7, Eigen::Vector3d(1, 2, 3));
    tiny.orientation = Eigen::Vector4d(1e-9, 0, 0, 0);
    EXPECT_FALSE(state->addPoseSample(tiny, trail).any());
    EXPECT_EQ(state->nonFiniteSampleCount(), 5u);

    // Older than the trail: never placed on the newest pose, counted, and
    // reported at the 1st, 10th and 100th drop only.
    testing::internal::CaptureStderr();
    const Result stale = state->addPositionSample(positionSample(0.99, Eigen::Vector3d(1, 2, 3)), trail);
    EXPECT_FALSE(stale.any());
    for (int i = 1; i < 150; ++i) state->addPositionSample(positionSample(0.5, Eigen::Vector3d(1, 2, 3)), trail);
    EXPECT_EQ(state->staleSampleCount(), 150u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Dropped 1 GNSS input(s) older than the pose trail\n"
        "Kelvaro WARN: Dropped 10 GNSS input(s) older than the pose trail\n"
        "Kelvaro WARN: Dropped 100 GNSS input(s) older than the pose trail\n");
    // The only sample buffered is the good one.
    const auto popped = state->popSamplesUntil(10.0);
    ASSERT_TRUE(popped.has_value());
    EXPECT_EQ(popped->time, 1.6);
    EXPECT_FALSE(state->popSamplesUntil(10.0).has_value());
}

TEST(ExternalPoseStateHeading, AlignsAfterThirtyMetresOfTravel) {
    odometry::Parameters parameters;
    parameters.odometry.headingAlignmentByMotion = true;
    // The estimator moves along x while the inputs move along y: its world
    // is turned by -90 degrees against theirs.
    ScriptedPoseTrail trail;
    auto state = odometry::createExternalPoseState(parameters, false);
    struct Step {
        double time, travelled;
        const char *expected;
    };
    const Step steps[] = {
        {1.0, 0.0, "reset+altitude"}, // reference taken here
        {2.0, 10.0, "altitude"},
        {3.0, 29.9, "altitude"},
        {4.0, 30.0, "reset+rotate+position"},
        {5.0, 40.0, "position"},
    };
    // Once the session applied the reset and the rotation, the estimator
    // lies where the inputs do.
    bool applied = false;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.time);
        ScriptedPoseTrail::Pose pose;
        pose.time = step.time;
        pose.position = applied ? Eigen::Vector3d(3, step.travelled, 1) : Eigen::Vector3d(step.travelled, 0, 0);
        trail.push(pose);
        const Result r = state->addPositionSample(positionSample(step.time, Eigen::Vector3d(3, step.travelled, 1)), trail);
        EXPECT_EQ(requests(r), step.expected);
        if (r.rotateHeading) {
            applied = true;
            EXPECT_NEAR(r.headingAngle, -M_PI / 2, TIGHT);
            EXPECT_TRUE(r.position.isApprox(Eigen::Vector3d(3, 30, 1)));
            EXPECT_TRUE(r.horizontalUpdate);
        }
    }
    EXPECT_TRUE(state->isAligned());
}

TEST(ExternalPoseStateBuffer, KeepsThirtyNewestAndPopsUpToATime) {
    odometry::Parameters parameters;
    parameters.odometry.externalPoseUpdates = false; // pose inputs are still buffered
    ScriptedPoseTrail trail = ScriptedPoseTrail::fromTimes({0.0, 100.0}, [](double) { return Eigen::Vector3d::Zero(); });
    auto state = odometry::createExternalPoseState(parameters, false);
    EXPECT_FALSE(state->popSamplesUntil(100.0).has_value());
    for (int i = 0; i < 31; ++i) state->addPoseSample(poseSample(1.0 + i, Eigen::Vector3d::Zero()), trail);
    // Sample 1.0 was dropped for the 31st; 2.0 and 3.0 go, 3.0 comes back.
    const auto upToThree = state->popSamplesUntil(3.0);
    ASSERT_TRUE(upToThree.has_value());
    EXPECT_EQ(upToThree->time, 3.0);
    EXPECT_FALSE(state->popSamplesUntil(3.5).has_value());
    EXPECT_EQ(state->popSamplesUntil(31.0)->time, 31.0);
    EXPECT_FALSE(state->popSamplesUntil(1000.0).has_value());
}

TEST(ExternalPoseStateBuffer, RecentUpdateLastsUnderFiveSecondsAndResetForgets) {
    odometry::Parameters parameters;
    const ScriptedPoseTrail trail = trailFromOneToTwoSeconds();
    auto state = odometry::createExternalPoseState(parameters, true);
    EXPECT_FALSE(state->isRecentlyUpdated(1.5));
    state->addPositionSample(positionSample(1.5, Eigen::Vector3d::Zero()), trail);
    EXPECT_TRUE(state->isRecentlyUpdated(6.4999));
    EXPECT_FALSE(state->isRecentlyUpdated(6.5));
    state->reset();
    EXPECT_FALSE(state->isAligned());
    EXPECT_FALSE(state->isRecentlyUpdated(1.6));
    EXPECT_FALSE(state->popSamplesUntil(100.0).has_value());
    state->setAligned();
    EXPECT_TRUE(state->isAligned());
}

TEST(ExternalPosePrior, DescribesTheNewestStateInTheFirstCamera) {
    odometry::Parameters parameters;
    // Trail pose 0 at 1 s at the origin, newest state at 2 s one metre on.
    ScriptedPoseTrail trail = ScriptedPoseTrail::fromTimes({0.0, 1.0}, [](double) { return Eigen::Vector3d::Zero(); });
    ScriptedPoseTrail::Pose newest;
    newest.time = 2.0;
    newest.position = Eigen::Vector3d(1, 0, 0);
    trail.current() = newest;

    // The camera sits 0.1 m above the IMU.
    tracker::FrameSetConfig::CameraEntry entry;
    entry.imuToCamera = Eigen::Matrix4d::Identity();
    entry.imuToCamera(2, 3) = -0.1;
    tracker::FrameImpl frame;
    frame.cameraEntry = &entry;
    odometry::ExternalPosePriorInput input;
    input.adapter = &trail;
    input.parameters = &parameters;
    input.trackerFrames = {&frame};
    input.sample = poseSample(1.5, Eigen::Vector3d(10, 20, 30));
    input.sample.orientation = Eigen::Vector4d(1, 0, 0, 0);

    const odometry::ExternalPosePrior prior = odometry::computeExternalPosePrior(input);
    ASSERT_TRUE(prior.present);
    EXPECT_EQ(prior.time, 2.0);
    EXPECT_TRUE(prior.hasOrientation);
    // Half a metre of travel between the sample time and the newest state,
    // then up to the camera.
    EXPECT_TRUE(prior.position.isApprox(Eigen::Vector3d(10.5, 20, 30.1), 1e-12));
    const double os = parameters.globalOrientationUncertaintyScale(1);
    EXPECT_NEAR(prior.orientationCovariance(0, 0), os * os * 2.0, TIGHT);
    // A variance not above 0 is one not given (-1 is what a GNSS fix without
    // one carries): the configured uncertainty alone, never a negative one.
    for (const double given : {0.0, -1.0, -1e-9}) {
        SCOPED_TRACE(given);
        odometry::ExternalPosePriorInput unknown = input;
        unknown.sample.orientationVariance = given;
        const odometry::ExternalPosePrior p = odometry::computeExternalPosePrior(unknown);
        ASSERT_TRUE(p.hasOrientation);
        EXPECT_TRUE(p.orientationCovariance.isApprox(os * os * Eigen::Matrix3d::Identity(), TIGHT))
            << p.orientationCovariance;
    }

    // Without an orientation: the sample position as it is, no orientation information.
    input.sample = positionSample(1.5, Eigen::Vector3d(10, 20, 30));
    const odometry::ExternalPosePrior positionOnly = odometry::computeExternalPosePrior(input);
    ASSERT_TRUE(positionOnly.present);
    EXPECT_FALSE(positionOnly.hasOrientation);
    EXPECT_TRUE(positionOnly.position.isApprox(Eigen::Vector3d(10, 20, 30)));
    EXPECT_TRUE(std::isinf(positionOnly.orientationCovariance(1, 1)));
    EXPECT_EQ(positionOnly.orientationCovariance(0, 1), 0.0);
    EXPECT_TRUE(positionOnly.orientation.isApprox(Eigen::Vector4d(0, 0, 0, 1)));

    // Outside the trail (before it, after the newest state): no prior.
    for (double t : {-0.5, 2.5}) {
        input.sample.time = t;
        EXPECT_FALSE(odometry::computeExternalPosePrior(input).present) << t;
    }
    input.sample.time = 1.5;
    input.trackerFrames.clear();
    EXPECT_THROW(odometry::computeExternalPosePrior(input), std::out_of_range);
}

} // namespace external_pose_state_cases
} // namespace test
} // namespace kelvaro
