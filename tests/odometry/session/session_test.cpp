// The session's construction, rebuild, output writing and the guards on
// samples and triggers that fall outside its pose trail.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "error_text.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "session_run.hpp"

namespace kelvaro {
namespace session_test {

// Metres. It serves the interpolated poses, where the test computes the expected point by its own
// arithmetic and rounding may differ; values that must stay untouched are compared with EXPECT_EQ
// instead.
constexpr double POSITION_TOLERANCE = 1e-9;

// The reference cast throws std::bad_cast if the back end is of another type, so a wrong type
// fails the test at once. The result owns nothing: the back end must outlive it.
odometry::Session &asSession(odometry::BackEnd &backEnd) { return dynamic_cast<odometry::Session &>(backEnd); }

TEST(SessionConstruction, FreshSessionQueries) {
    for (const bool stereo : {true, false}) {
        odometry::Parameters parameters;
        parameters.tracker.useStereo = stereo;
        auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
        odometry::Session &session = asSession(*backEnd);
        EXPECT_NE(backEnd->debugString().find(", trail len (s) 0"), std::string::npos) << backEnd->debugString();
        EXPECT_EQ(session.trackingStatus(), 2);
        EXPECT_FALSE(session.isGlobalFrameAligned());
        EXPECT_EQ(session.initializationState(), Eigen::Vector3d::Zero());
        EXPECT_TRUE(session.isAwaitingInitialization());
        EXPECT_FALSE(session.hasCoordinateTransformer());
        // Of the values checked here this is the one that depends on the camera count: stereo has
        // the EKF initialiser, mono has none.
        EXPECT_EQ(session.hasEkfInit(), stereo);
        // A new trail already holds one entry, the placeholder at index 0 for the next frame. Real
        // frames therefore start at index 1, and outputs list one pose fewer than the store.
        EXPECT_EQ(session.poseTrailStore().trailSize(), 1u);
    }
}

// One session goes through two rebuilds in a row. The last argument of recreateSession decides
// whether the initialisation state survives; the core object survives in both cases.
TEST(SessionConstruction, RebuildTakesTheCoreOver) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    const odometry::SessionCore *core = asSession(*backEnd).sessionCore();
    // Kept as a bare address for comparison: an equal pointer after the rebuild shows that the
    // object inside the core was carried over and not built anew.
    const void *quality = core->trackingQuality.get();

    // A position other than zero is needed, since zero is what a reset session reports; otherwise
    // the kept and the cleared state could not be told apart.
    const Eigen::Vector3d position(1, 2, 3);
    const Eigen::Vector4d orientation(1, 0, 0, 0);
    backEnd->restartInitialization(position, orientation, false);
    EXPECT_EQ(asSession(*backEnd).initializationState(), position);

    // The session is moved in, so backEnd is empty from here on and the state must be read through
    // the returned pointer.
    auto kept = odometry::recreateSession(std::move(backEnd), nullptr, true);
    EXPECT_EQ(asSession(*kept).sessionCore(), core);
    EXPECT_EQ(asSession(*kept).sessionCore()->trackingQuality.get(), quality);
    EXPECT_EQ(asSession(*kept).initializationState(), position);
    EXPECT_FALSE(asSession(*kept).isGlobalFrameAligned());

    auto fresh = odometry::recreateSession(std::move(kept), nullptr, false);
    EXPECT_EQ(asSession(*fresh).sessionCore(), core);
    EXPECT_EQ(asSession(*fresh).initializationState(), Eigen::Vector3d::Zero());
    EXPECT_TRUE(fresh->isAwaitingInitialization());

    // A null session has no core to take over, so the call must throw; errorText turns the
    // exception into the text compared here.
    EXPECT_EQ(test::errorText([&] { odometry::recreateSession(nullptr, nullptr, false); }),
        "Kelvaro error: recreateSession needs a session that still owns its core");
}

TEST(SessionConstruction, FirstFrameOfAStillUninitialisedSessionGivesNoOutput) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    // The sample has an accelerometer reading but no frame set, and it is the first the session
    // sees, so the call can give neither an output nor a start.
    odometry::SyncedSample sample;
    sample.time = 0.0;
    sample.accelerometer = Eigen::Vector3d(0, 0, 9.8);
    odometry::Output out;
    EXPECT_EQ(backEnd->process(sample, {}, nullptr, std::nullopt, nullptr, out), odometry::BackEnd::NO_OUTPUT);
    EXPECT_TRUE(backEnd->isAwaitingInitialization());
}

// IMU alone never initialises: the filter stays untouched until frames come
// and show (with the IMU) how the device moves; the frame it starts on is then
// processed in full in the same call.
TEST(SessionConstruction, InitialisesOnAFrameAndProcessesItCompletely) {
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    settings.duration = 0.8;
    // The rest (1.0 s) is longer than the recording (0.8 s), so the device never moves. The
    // upright and zero velocity checks at the end depend on this.
    settings.restDuration = 1.0;
    test::SyntheticSequence sequence(settings, parameters);
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    odometry::Session &session = asSession(*backEnd);
    odometry::Output out;
    const auto &imu = sequence.imu();
    // Builds a sample from IMU data alone; the frame set stays unset, so the caller decides which
    // samples carry a frame.
    const auto sampleAt = [&](std::size_t i) {
        odometry::SyncedSample sample;
        sample.time = sample.accelerometerTime = imu[i].time;
        sample.gyroscope = imu[i].gyroscope;
        sample.accelerometer = imu[i].accelerometer;
        return sample;
    };
    // The index is shared by both loops: the second goes on with the first sample at or after 0.3
    // s, so no sample is fed twice and time never runs back.
    std::size_t i = 0;
    for (; i < imu.size() && imu[i].time < 0.3; ++i) {
        EXPECT_EQ(backEnd->process(sampleAt(i), {}, nullptr, std::nullopt, nullptr, out), odometry::BackEnd::NO_OUTPUT);
    }
    double t = 0;
    // The filter reports by its return value whether it has a time yet. False here means that the
    // IMU samples so far did not start it.
    EXPECT_FALSE(session.filter().currentTime(t));
    EXPECT_TRUE(backEnd->isAwaitingInitialization());

    // Frames from 0.3 s on, each on the first sample at or after its time.
    int k = 0;
    while (sequence.frameTime(k) < imu[i].time) ++k;
    // Outlives the loop's own sample. When the loop ends on an output, this is the sample that
    // caused it, and the checks below compare the filter with it.
    odometry::SyncedSample frameSample;
    odometry::BackEnd::ProcessResult result = odometry::BackEnd::NO_OUTPUT;
    for (; i < imu.size() && result == odometry::BackEnd::NO_OUTPUT; ++i) {
        odometry::SyncedSample sample = sampleAt(i);
        // The frame index moves on just when a frame is attached, so a sample carries at most one
        // frame and none is skipped.
        if (imu[i].time >= sequence.frameTime(k)) sample.frameSet = sequence.frameSet(k++, parameters);
        result = backEnd->process(sample, {}, nullptr, std::nullopt, nullptr, out);
        if (!sample.frameSet) EXPECT_EQ(result, odometry::BackEnd::NO_OUTPUT);
        frameSample = sample;
    }
    ASSERT_EQ(result, odometry::BackEnd::OUTPUT);
    // Fatal, because the frame set is dereferenced below to read its time.
    ASSERT_TRUE(frameSample.frameSet);
    // A still device is judged still after a fifth of a second of frames.
    EXPECT_LT(frameSample.time, 0.3 + 0.3);
    EXPECT_FALSE(backEnd->isAwaitingInitialization());
    ASSERT_TRUE(session.filter().currentTime(t));
    // The filter must stand at the time of the images, not at that of the IMU sample, which may be
    // slightly later.
    EXPECT_EQ(t, frameSample.frameSet->time);
    // The frame entered the trail: one trail pose and a new placeholder.
    EXPECT_EQ(session.poseTrailStore().trailSize(), 2u);
    EXPECT_EQ(out.poseTrailSize(), 1u);
    ASSERT_NE(out.pointFeatures, nullptr);
    // Gravity-aligned start at rest: the accelerometer reading (its bias
    // aside) points up in the world, and the device stands still.
    const Eigen::Vector4d q = session.filter().orientation();
    // Eigen's constructor takes w first, which matches the order of the filter's vector. The
    // rotation goes from world to IMU, so its conjugate brings the reading into the world.
    const Eigen::Quaterniond worldToImu(q(0), q(1), q(2), q(3));
    const Eigen::Vector3d up = worldToImu.conjugate() * frameSample.accelerometer.normalized();
    // The vector has unit length, so z is the cosine of the tilt: 0.999 allows about 2.6 degrees,
    // which leaves room for the accelerometer bias.
    EXPECT_GT(up.z(), 0.999);
    EXPECT_LT(session.filter().velocity().norm(), 1e-3);
}

TEST(SessionConstruction, FramesAreMeasuredAtTheirOwnTime) {
    // The synchroniser hands a frame over with the IMU pair nearest its time,
    // up to half an IMU interval away (here 1.7 ms, frames at 30 Hz between
    // samples at 200 Hz). The filter must hold the pose of the moment the
    // images were taken: a pose 1.7 ms off moves a point by about a pixel
    // at a brisk turn.
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    settings.duration = 1.0;
    test::SyntheticSequence sequence(settings, parameters);
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    odometry::Session &session = asSession(*backEnd);
    odometry::Output out;
    int measured = 0;
    // Counts frames whose own time differs from their IMU sample's by over 0.1 ms. A frame at 33.3
    // ms pairs with the sample at 35 ms and counts; one at 100 ms falls on a sample and does not.
    // Without enough such frames the test would prove nothing.
    int offSample = 0;
    test::forEachNearestPairSample(sequence, parameters, [&](odometry::SyncedSample &sample, double frameTime) {
        const auto result = backEnd->process(sample, {}, nullptr, std::nullopt, nullptr, out);
        // Samples without a frame, and frames before the start, are passed over: they have no
        // measured pose to compare.
        if (!sample.frameSet || result == odometry::BackEnd::NO_OUTPUT) return true;
        if (std::abs(frameTime - sample.time) > 1e-4) ++offSample;
        double t = 0;
        EXPECT_TRUE(session.filter().currentTime(t));
        EXPECT_NEAR(t, frameTime, 1e-9);
        // Index 1 is the newest real frame, as index 0 has become the placeholder again.
        EXPECT_NEAR(session.poseTrailStore().frameTime(1), frameTime, 1e-9);
        ++measured;
        return !::testing::Test::HasFatalFailure();
    });
    EXPECT_GT(measured, 20);
    EXPECT_GT(offSample, 10);
}

// One second of stereo tracking, shared by the output tests.
class TrackedSession : public ::testing::Test {
protected:
    // Runs once for the whole suite, so its tests share one session and some of them move the
    // filter. Each test must take its own starting values instead of assuming a fresh state.
    static void SetUpTestSuite() {
        parameters = new odometry::Parameters();
        test::SequenceSettings settings;
        settings.duration = 1.2;
        sequence = new test::SyntheticSequence(settings, *parameters);
        // The static raw pointer takes ownership here; TearDownTestSuite deletes it.
        backEnd = odometry::createSession(*parameters, nullptr, nullptr).release();
        test::runSession(*backEnd, *sequence, *parameters, sequence->frameCount());
    }
    static void TearDownTestSuite() {
        // The session goes first: it still sees changes made to the parameters after its
        // construction, so they must outlive it.
        delete backEnd;
        delete sequence;
        delete parameters;
    }

    odometry::Session &session() { return asSession(*backEnd); }
    double currentTime() {
        double t = 0;
        EXPECT_TRUE(session().filter().currentTime(t));
        return t;
    }

    static odometry::Parameters *parameters;
    static test::SyntheticSequence *sequence;
    static odometry::BackEnd *backEnd;
};

odometry::Parameters *TrackedSession::parameters = nullptr;
test::SyntheticSequence *TrackedSession::sequence = nullptr;
odometry::BackEnd *TrackedSession::backEnd = nullptr;

TEST_F(TrackedSession, FrameOutputCarriesTheTrail) {
    odometry::Output out;
    const double tc = currentTime();
    // False asks for the regular output at the current state; true, as in the tests below, asks
    // for the pose at the given time, taken from the trail.
    backEnd->writeOutput(tc, out, false);
    EXPECT_TRUE(backEnd->lastOutputValid());
    const odometry::TrackStore &store = session().poseTrailStore();
    ASSERT_EQ(out.poseTrailSize(), store.trailSize() - 1);
    ASSERT_GT(out.poseTrailSize(), 2u);
    for (std::size_t i = 0; i < out.poseTrailSize(); ++i) {
        // The output leaves out the placeholder, so its entry i is entry i + 1 of the store:
        // output 0 is store 1, the newest frame.
        EXPECT_EQ(out.poseTrailTime(i), store.frameSecondTime(i + 1));
        EXPECT_EQ(out.poseTrailFrameNumber(i), store.frameNumber(i + 1));
        EXPECT_NEAR(out.poseTrailOrientation(i).norm(), 1.0, 1e-12);
    }
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.getPosition(), session().filter().position());
    EXPECT_GT(out.angularVelocity.norm(), 0.0f);
    EXPECT_FALSE(out.globalOutputEnabled);
}

TEST_F(TrackedSession, InterpolatedOutputsFollowTheTrail) {
    odometry::Output current, exact, between, later;
    const double tc = currentTime();
    backEnd->writeOutput(tc, current, false);

    // At a trail time: that trail pose.
    const double t2 = current.poseTrailTime(2);
    backEnd->writeOutput(t2, exact, true);
    EXPECT_TRUE(backEnd->lastOutputValid());
    EXPECT_LT((exact.getPosition() - current.poseTrailPosition(2)).norm(), POSITION_TOLERANCE);
    EXPECT_DOUBLE_EQ(exact.time, t2);

    // Between two trail poses: on the segment, and near the truth.
    const double t3 = current.poseTrailTime(3);
    const double mid = 0.5 * (t2 + t3);
    backEnd->writeOutput(mid, between, true);
    EXPECT_TRUE(backEnd->lastOutputValid());
    // At the midpoint in time both neighbours weigh one half, so linear interpolation gives their
    // plain average. The trail runs from newest to oldest, hence t3 lies before t2.
    const Eigen::Vector3d expected = 0.5 * (current.poseTrailPosition(2) + current.poseTrailPosition(3));
    EXPECT_LT((between.getPosition() - expected).norm(), POSITION_TOLERANCE);

    // No extrapolation past the current time.
    backEnd->writeOutput(tc + 0.5, later, true);
    EXPECT_TRUE(backEnd->lastOutputValid());
    // A time ahead of the filter yields the current pose and still counts as valid, unlike a time
    // before the trail, which is dropped.
    EXPECT_EQ(later.getPosition(), current.getPosition());
}

TEST_F(TrackedSession, TriggerOlderThanTheTrailIsDropped) {
    odometry::Output current, old;
    backEnd->writeOutput(currentTime(), current, false);
    const double oldest = current.poseTrailTime(current.poseTrailSize() - 1);
    // The counter belongs to the shared session and may already be above zero, so the test checks
    // its growth by one and not its value.
    const std::uint64_t droppedBefore = session().droppedOutputCount();
    testing::internal::CaptureStderr();
    backEnd->writeOutput(oldest - 0.01, old, true);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(backEnd->lastOutputValid());
    EXPECT_EQ(session().droppedOutputCount(), droppedBefore + 1);
    EXPECT_NE(warning.find("Kelvaro WARN: Dropping output at"), std::string::npos) << warning;
    // The next regular output is valid again.
    backEnd->writeOutput(currentTime(), old, false);
    EXPECT_TRUE(backEnd->lastOutputValid());
}

TEST_F(TrackedSession, PoseResultOlderThanTheTrailIsNotApplied) {
    odometry::Output current;
    backEnd->writeOutput(currentTime(), current, false);
    const double oldest = current.poseTrailTime(current.poseTrailSize() - 1);
    const Eigen::Vector3d before = session().filter().position();
    const Eigen::Vector3d trail0 = session().filter().trailPosition(0);

    odometry::ExternalPoseState::Result result;
    result.time = oldest - 0.5;
    result.resetPosition = true;
    // The offset is about 8.7 m (5 m on each axis), so even a partly applied result would show in
    // the exact comparisons of the current and the trail position.
    result.position = before + Eigen::Vector3d(5, 5, 5);
    session().applyExternalPoseStateResult(result);
    EXPECT_EQ(session().filter().position(), before);
    EXPECT_EQ(session().filter().trailPosition(0), trail0);
}

TEST_F(TrackedSession, AltitudeSamplesNeedATrailPoseWithinOneSecond) {
    const odometry::EKF &ekf = session().filter();
    odometry::Output current;
    backEnd->writeOutput(currentTime(), current, false);
    const double oldest = current.poseTrailTime(current.poseTrailSize() - 1);

    // Outside the trail: nothing changes.
    const Eigen::Vector3d before = ekf.position();
    odometry::AltitudeSample stale;
    stale.time = oldest - 0.2;
    stale.altitude = static_cast<float>(before.z() + 3.0);
    // No converter is passed, so the altitude is taken on the filter's own vertical axis, the one
    // before.z() was read from.
    session().processCalibratedAltitudeSample(stale, std::nullopt);
    EXPECT_EQ(ekf.position(), before);

    // At the newest frame: the altitude pulls the pose up.
    odometry::AltitudeSample fresh;
    fresh.time = current.poseTrailTime(0);
    fresh.altitude = static_cast<float>(before.z() + 0.05);
    session().processCalibratedAltitudeSample(fresh, std::nullopt);
    // Just the direction is checked: the filter weighs the sample against its own uncertainty and
    // need not cover the whole 0.05 m.
    EXPECT_GT(ekf.position().z(), before.z());
}

TEST_F(TrackedSession, GnssFrameAltitudesWaitForTheAlignmentUnlessTheHeadingIsAlignedByMotion) {
    const odometry::EKF &ekf = session().filter();
    odometry::Output current;
    backEnd->writeOutput(currentTime(), current, false);
    const util::GnssConverter gnss(WgsCoordinates{60.0, 25.0, 10.0});
    // A precondition: with an aligned global frame, the sample would no longer have to wait and
    // the first pass would lose its meaning.
    ASSERT_FALSE(session().isGlobalFrameAligned());

    for (const bool byMotion : {false, true}) {
        SCOPED_TRACE(byMotion ? "aligned by motion" : "no heading alignment by motion");
        // Changes the parameters the running session uses, so the switch takes effect without a
        // rebuild.
        parameters->odometry.headingAlignmentByMotion = byMotion;
        const Eigen::Vector3d before = ekf.position();
        odometry::AltitudeSample sample;
        sample.time = current.poseTrailTime(0);
        // The WGS-84 altitude of a point 0.05 m above the trail pose.
        WgsCoordinates above = gnss.enuToWgs(ekf.trailPosition(0));
        // The converter's origin lies at 10 m, so a trail pose at a height of 1 m gives a sample
        // of about 11.05 m.
        sample.altitude = static_cast<float>(above.altitude + 0.05);
        session().processCalibratedAltitudeSample(sample, gnss);
        if (byMotion) {
            EXPECT_GT(ekf.position().z(), before.z());
        } else {
            EXPECT_EQ(ekf.position(), before);
        }
    }
    // The parameters are shared by the suite, so the switch is put back for the tests that follow.
    parameters->odometry.headingAlignmentByMotion = false;
}

TEST_F(TrackedSession, NonFiniteInputNeverReachesTheFilter) {
    const double tc = currentTime();
    const Eigen::Vector3d before = session().filter().position();
    const double nan = std::nan("");

    odometry::SyncedSample imu;
    // Later than the filter's time, so an unchanged time afterwards shows that the sample was
    // refused for its content and not for its age.
    imu.time = tc + 0.001;
    imu.accelerometerTime = imu.time;
    imu.gyroscope = Eigen::Vector3d(nan, 0, 0);
    imu.accelerometer = Eigen::Vector3d(0, 0, 9.8);
    odometry::Output out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backEnd->process(imu, {}, nullptr, std::nullopt, nullptr, out), odometry::BackEnd::NO_OUTPUT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite"), std::string::npos);
    EXPECT_EQ(currentTime(), tc);
    EXPECT_EQ(session().filter().position(), before);

    // Finite IMU with broken auxiliary readings: the IMU part is used, the
    // readings are not.
    odometry::SyncedSample sample;
    sample.time = tc + 0.002;
    sample.accelerometerTime = sample.time;
    // The bias is added so that about plain gravity remains once the filter has removed it; the
    // IMU part is thus an ordinary reading.
    sample.accelerometer = session().filter().accelerometerBias() + Eigen::Vector3d(0, 0, 9.819);
    // The flags must be set, or the broken readings would not be offered at all and the test would
    // pass without checking anything.
    sample.hasSpeed = true;
    sample.speed.time = sample.time;
    sample.speed.speed = nan;
    sample.hasVelocity = true;
    sample.velocity.time = sample.time;
    sample.velocity.velocity = Eigen::Vector3d(nan, 0, 0);
    sample.hasCalibratedAltitude = true;
    sample.calibratedAltitude.time = sample.time;
    sample.calibratedAltitude.altitude = static_cast<float>(nan);
    const std::vector<slam::PoseSample> poses(1);
    std::vector<slam::PoseSample> brokenPoses = poses;
    brokenPoses[0].position = Eigen::Vector3d(nan, 0, 0);
    backEnd->process(sample, brokenPoses, nullptr, std::nullopt, nullptr, out);
    // The time has moved on, so the IMU part was used. NaN spreads through matrix products, so one
    // broken reading let in would show in the mean or the covariance checked next.
    EXPECT_EQ(currentTime(), sample.time);
    EXPECT_TRUE(session().filter().meanRef().allFinite());
    EXPECT_TRUE(session().filter().covarianceRef().allFinite());
}

} // namespace session_test
} // namespace kelvaro
