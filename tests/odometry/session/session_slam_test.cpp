// The session with SLAM beside the filter: it keeps tracking and stays as
// accurate as without SLAM on rendered stereo flight.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "odometry/session/session.hpp"
#include "slam/step/async_slam.hpp"
#include "slam/map/slam.hpp"
#include "slam/step/sync_slam.hpp"
#include "session_run.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace session_slam_test {

struct SlamRun {
    test::SessionRunRecords records;
    double rmse = 0;
};

// A stereo rig with SLAM (without the loop closure of later versions); the
// given parameters keep their other settings.
odometry::Parameters withStereoSlam(odometry::Parameters parameters, bool useSlam = true) {
    parameters.tracker.useStereo = true;
    parameters.slam.useSlam = useSlam;
    parameters.slam.loopClosureDetection = false;
    return parameters;
}

test::SequenceSettings stereoFlight(double duration) {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = duration;
    return settings;
}

SlamRun runStereo(bool useSlam, bool ownThread, bool mapPointsInFilter = false) {
    odometry::Parameters parameters = withStereoSlam(odometry::Parameters(), useSlam);
    parameters.slam.useSlamMapPointsInVio = mapPointsInFilter;
    parameters.slam.slamOwnThread = ownThread;
    // Results applied when due, whatever the speed of the SLAM worker.
    parameters.slam.slamLimitQueuedInputs = false;
    test::SyntheticSequence sequence(stereoFlight(4.0), parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createSession(parameters, nullptr, nullptr);
    SlamRun run;
    run.records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    run.rmse = test::alignedPositionRmse(run.records, sequence, 0.0);
    return run;
}

TEST(SessionWithSlam, KeepsTrackingAndAccuracy) {
    const SlamRun without = runStereo(false, false);
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread);
        const SlamRun with = runStereo(true, ownThread);
        ASSERT_FALSE(with.records.empty());
        std::size_t late = 0, tracking = 0;
        for (const test::SessionRunRecord &record : with.records) {
            EXPECT_TRUE(record.position.allFinite());
            if (record.time < 1.0) continue;
            ++late;
            tracking += record.status == 2;
        }
        std::printf("SLAM %s: aligned RMSE %.4f m (without SLAM %.4f m)\n", ownThread ? "threaded" : "inline",
            with.rmse, without.rmse);
        EXPECT_EQ(late, tracking);
        EXPECT_LT(with.rmse, 1.05 * without.rmse + 0.005);
    }
}

// The camera trail must hold a keyframe until its result is due.
TEST(SessionWithSlam, TrailShorterThanTheResultDelayFailsAtBuild) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    parameters.odometry.cameraTrailLength = 13;
    EXPECT_EQ("Kelvaro error: Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
              "slam.waitForResultsFrames (4) + 1",
        test::errorText([&] { odometry::createSession(parameters, nullptr, nullptr); }));
    parameters.odometry.cameraTrailLength = 14;
    EXPECT_NE(nullptr, odometry::createSession(parameters, nullptr, nullptr));
}

// With SLAM's map points in the filter, at most maxMapPointUpdates are used a
// result: none at all is refused when the odometry is built.
TEST(SessionWithSlam, MapPointUpdatesNeedAPositiveLimit) {
    for (bool fixedMap : {false, true}) {
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.slam.loopClosureDetection = false;
        parameters.slam.useSlamMapPointsInVio = !fixedMap;
        parameters.slam.fixedMap = fixedMap;
        parameters.slam.maxMapPointUpdates = 0;
        EXPECT_EQ("Kelvaro error: maxMapPointUpdates must be at least 1 when SLAM map points correct the odometry "
                  "(useSlamMapPointsInVio or fixedMap), got 0",
            test::errorText([&] { odometry::createSession(parameters, nullptr, nullptr); }));
        parameters.slam.vioMapPointMode = 0; // no correction: the limit does not matter
        EXPECT_NE(nullptr, odometry::createSession(parameters, nullptr, nullptr));
    }
}

// SLAM's map points correct the filter: the output waits at status 1 for the
// first result that counts the map as localised, then tracks as accurately
// as without SLAM.
TEST(SessionWithSlam, MapPointsInTheFilterHoldTrackingUntilTheFirstResult) {
    const SlamRun without = runStereo(false, false);
    const SlamRun with = runStereo(true, false, true);
    ASSERT_FALSE(with.records.empty());
    double firstTracking = -1;
    bool heldBefore = false;
    for (const test::SessionRunRecord &record : with.records) {
        EXPECT_TRUE(record.position.allFinite());
        if (record.status == 2 && firstTracking < 0) firstTracking = record.time;
        if (firstTracking < 0 && record.status == 1) heldBefore = true;
        if (firstTracking >= 0) EXPECT_EQ(2, record.status) << record.time;
    }
    std::printf("SLAM map points in the filter: first TRACKING at %.3f s, aligned RMSE %.4f m (without SLAM "
                "%.4f m)\n", firstTracking, with.rmse, without.rmse);
    EXPECT_TRUE(heldBefore);
    EXPECT_GT(firstTracking, 0.0);
    EXPECT_LT(firstTracking, 2.0);
    EXPECT_LT(with.rmse, 1.05 * without.rmse + 0.005);
}

// A SLAM service that records each input with the frame being processed when
// it arrived. A prompt double answers at once with the keyframe at its trail
// pose; a slow one never answers while the session runs.
class SlamServiceDouble : public slam::Slam {
public:
    struct Sent {
        int keyFrame;
        int sentAt;
        bool hasPrior;
        slam::AbsolutePoseSample prior;
    };

    // leadingStranger: each result starts with a keyframe that is no trail
    // frame, placed 10 m away.
    SlamServiceDouble(std::vector<Sent> &sent, const int &lastFrame, bool answers, bool leadingStranger = false)
        : sent(sent), lastFrame(lastFrame), answers(answers), leadingStranger(leadingStranger) {}

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        sent.push_back({input->frameNumber, lastFrame + 1, input->hasPrior, input->prior});
        auto handle = std::make_shared<AsyncResult>();
        handle->future = handle->promise.get_future();
        if (!answers) {
            held.push_back(handle);
            return handle;
        }
        auto result = std::make_shared<Result>();
        if (leadingStranger) {
            Result::KeyFrame &stranger = result->keyFrames.emplace_back();
            stranger.frameNumber = 1000000;
            stranger.worldToCamera = input->poseTrail.front().worldToCamera;
            stranger.worldToCamera(0, 3) += 10.0;
        }
        Result::KeyFrame &keyFrame = result->keyFrames.emplace_back();
        keyFrame.frameNumber = input->frameNumber;
        keyFrame.time = input->poseTrail.front().time;
        keyFrame.worldToCamera = input->poseTrail.front().worldToCamera;
        result->isLocalized = true;
        handle->promise.set_value(result);
        return handle;
    }

    void setDebugPublisher(slam::DebugPublisher *) override {}

private:
    std::vector<Sent> &sent;
    const int &lastFrame;
    bool answers;
    bool leadingStranger;
    std::vector<std::shared_ptr<AsyncResult>> held;
};

struct ScheduledRun {
    std::vector<SlamServiceDouble::Sent> sent;
    std::vector<int> appliedAt; // frames whose processing applied a result
    test::SessionRunRecords records;
    std::shared_ptr<test::SyntheticSequence> sequence;
};

ScheduledRun runWithServiceDouble(odometry::Parameters parameters, bool answers, double duration,
    bool externalPoses = false, bool leadingStranger = false) {
    parameters = withStereoSlam(parameters);
    test::SyntheticSequence sequence(stereoFlight(duration), parameters);
    ScheduledRun run;
    int lastFrame = -1;
    std::unique_ptr<odometry::BackEnd> session = odometry::createSession(
        parameters, nullptr, nullptr, std::make_unique<SlamServiceDouble>(run.sent, lastFrame, answers, leadingStranger));
    // The true IMU position with every frame, as an external pose input.
    const auto posesAt = [&](const odometry::SyncedSample &sample) {
        std::vector<slam::PoseSample> poses;
        if (!sample.frameSet) return poses;
        slam::PoseSample &pose = poses.emplace_back();
        pose.time = sample.time;
        pose.position = sequence.truth(sample.time).position;
        pose.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        pose.kind = 1;
        return poses;
    };
    run.records = test::runSession(
        *session, sequence, parameters, sequence.frameCount(),
        [&](const odometry::SyncedSample &sample) {
            if (sample.frameSet) lastFrame = sample.frameSet->inputIndex;
        },
        externalPoses ? posesAt : std::function<std::vector<slam::PoseSample>(const odometry::SyncedSample &)>());
    run.sequence = std::make_shared<test::SyntheticSequence>(sequence);
    std::map<double, int> frameOfTime;
    for (int k = 0; k < sequence.frameCount(); ++k) frameOfTime[sequence.frameTime(k)] = k;
    for (const test::SessionRunRecord &record : run.records) {
        if (record.result != odometry::BackEnd::OUTPUT_AFTER_SLAM) continue;
        const auto found = frameOfTime.find(record.time);
        if (found != frameOfTime.end()) run.appliedAt.push_back(found->second);
    }
    return run;
}

// With the defaults (results taken when due, not polled): every 8th tracked
// frame becomes a keyframe, is sent 8 frames later and its result applied 4
// frames after that.
TEST(SessionWithSlam, KeyFramesAreChosenSentAndAppliedOnSchedule) {
    odometry::Parameters parameters;
    parameters.slam.slamLimitQueuedInputs = false;
    const ScheduledRun run = runWithServiceDouble(parameters, true, 2.0);
    ASSERT_GE(run.sent.size(), 4u);
    EXPECT_LE(run.sent.front().keyFrame, 12);
    for (std::size_t i = 0; i < run.sent.size(); ++i) {
        SCOPED_TRACE(run.sent[i].keyFrame);
        if (i > 0) EXPECT_EQ(run.sent[i - 1].keyFrame + 8, run.sent[i].keyFrame);
        EXPECT_EQ(run.sent[i].keyFrame + 8, run.sent[i].sentAt);
    }
    ASSERT_FALSE(run.appliedAt.empty());
    for (std::size_t i = 0; i < run.appliedAt.size(); ++i) {
        ASSERT_LT(i, run.sent.size());
        EXPECT_EQ(run.sent[i].keyFrame + 12, run.appliedAt[i]);
    }
    // Every result whose frame came before the end was applied.
    EXPECT_GE(run.appliedAt.size() + 1, run.sent.size());
}

// A result whose first keyframe has left the trail is aligned through the
// first keyframe that is still there: the filter, corrected by the result
// (its keyframe pose, as there are no map points), stays on its track.
TEST(SessionWithSlam, AResultIsAlignedThroughItsFirstKeyFrameStillInTheTrail) {
    odometry::Parameters parameters;
    parameters.slam.slamLimitQueuedInputs = false;
    parameters.slam.useSlamMapPointsInVio = true;
    const ScheduledRun run = runWithServiceDouble(parameters, true, 2.0, false, true);
    ASSERT_FALSE(run.appliedAt.empty());
    ASSERT_FALSE(run.records.empty());
    // Aligned through the stranger, the filter would be pulled 10 m away.
    EXPECT_LT(test::alignedPositionRmse(run.records, *run.sequence, 0.0), 0.05);
    EXPECT_EQ(2, run.records.back().status);
}

// A SLAM that never catches up: once the keyframes waiting for it hold as
// many frame sets as the image pools can spare (a stereo set takes two
// images of each: 50 sets, less the 25 the rest of the pipeline may hold),
// keyframe candidates are skipped with one warning instead of running a pool
// out, and the session goes on tracking; its end drops the unanswered
// results quietly.
TEST(SessionWithSlam, ASlowSlamMakesTheOdometrySkipKeyFramesNotFail) {
    odometry::Parameters parameters;
    parameters.slam.slamLimitQueuedInputs = true;
    parameters.slam.keyframeCandidateInterval = 1; // a keyframe every frame: the backlog builds fast
    testing::internal::CaptureStderr();
    ScheduledRun run;
    EXPECT_NO_THROW(run = runWithServiceDouble(parameters, false, 4.5));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_GE(run.sent.size(), 10u);
    EXPECT_LE(run.sent.size(), 25u);
    std::istringstream lines(errors);
    std::string line;
    int warnings = 0;
    while (std::getline(lines, line)) warnings += line.find("SLAM is behind by") != std::string::npos;
    EXPECT_EQ(1, warnings) << errors;
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(2, run.records.back().status);
}

// An external pose input reaches SLAM as each keyframe's prior: the sample
// of the keyframe's frame.
TEST(SessionWithSlam, ExternalPosesBecomeKeyFramePriors) {
    odometry::Parameters parameters;
    parameters.slam.slamLimitQueuedInputs = false;
    const ScheduledRun run = runWithServiceDouble(parameters, true, 2.0, true);
    ASSERT_GE(run.sent.size(), 3u);
    int withPrior = 0;
    for (const SlamServiceDouble::Sent &sent : run.sent) {
        if (!sent.hasPrior) continue;
        ++withPrior;
        // The input given with the keyframe's frame: its true position.
        const Eigen::Vector3d truth = run.sequence->truth(run.sequence->frameTime(sent.keyFrame)).position;
        EXPECT_LT((sent.prior.position - truth).norm(), 0.01) << sent.keyFrame;
    }
    EXPECT_GE(withPrior, static_cast<int>(run.sent.size()) - 1);
}

// The real SLAM step, watched: per result whether the SLAM counted itself
// localised (set only by a successful tracking against the local map) and
// how many of its map points older keyframes see too.
struct StepRecord {
    bool localized;
    std::size_t sharedPoints;
};

class WatchedSyncSlam : public slam::SyncSlam {
public:
    WatchedSyncSlam(std::unique_ptr<slam::SyncSlam> inner, std::vector<StepRecord> &steps)
        : inner(std::move(inner)), steps(steps) {}

    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const bool done = inner->process(input, result);
        std::size_t shared = 0;
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) shared += point.observations.size() >= 2;
        steps.push_back({result.isLocalized, shared});
        return done;
    }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    std::vector<StepRecord> &steps;
};

// In a session the SLAM map ties its keyframes together: each new keyframe
// sees map points of the older ones, and the step tracks against that local
// map (a map whose keyframes share nothing is never localised).
TEST(SessionWithSlam, TheSlamMapSharesPointsAcrossKeyFramesAndTracksAgainstThem) {
    odometry::Parameters parameters = withStereoSlam(odometry::Parameters());
    parameters.slam.slamOwnThread = false;
    parameters.slam.slamLimitQueuedInputs = false;
    test::SequenceSettings settings = stereoFlight(3.0);
    settings.movingStart = true;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    std::vector<StepRecord> steps;
    slam::AsyncSlamOptions options;
    options.syncSlamFactory = [&steps](const odometry::Parameters &p, const slam::Slam::Input &first,
                                  api::OutputProcessor *processor, slam::DebugPublisher *publisher) {
        return std::unique_ptr<slam::SyncSlam>(
            new WatchedSyncSlam(slam::SyncSlam::create(p, first, processor, publisher), steps));
    };
    std::unique_ptr<odometry::BackEnd> session =
        odometry::createSession(parameters, nullptr, nullptr, slam::makeAsyncSlam(parameters, nullptr, options));
    test::runSession(*session, sequence, parameters, sequence.frameCount());
    session.reset();
    ASSERT_GE(steps.size(), 6u);
    // The first two keyframes have nothing to track against yet.
    for (std::size_t i = 2; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(steps[i].localized);
        EXPECT_GE(steps[i].sharedPoints, 30u);
    }
}

} // namespace session_slam_test
} // namespace kelvaro
