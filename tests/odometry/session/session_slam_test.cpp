// The session with SLAM beside the filter: it keeps tracking and stays as
// accurate as without SLAM on rendered stereo flight.

#include <gtest/gtest.h>

#include <cstdio>

#include "odometry/session/session.hpp"
#include "session_run.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace session_slam_test {

struct SlamRun {
    test::SessionRunRecords records;
    double rmse = 0;
};

SlamRun runStereo(bool useSlam, bool ownThread, bool mapPointsInFilter = false) {
    odometry::Parameters parameters;
    parameters.slam.useSlamMapPointsInVio = mapPointsInFilter;
    parameters.tracker.useStereo = true;
    parameters.slam.useSlam = useSlam;
    parameters.slam.loopClosureDetection = false;
    parameters.slam.slamOwnThread = ownThread;
    // Results applied when due, whatever the speed of the SLAM worker.
    parameters.slam.slamLimitQueuedInputs = false;
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = 4.0;
    test::SyntheticSequence sequence(settings, parameters);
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

} // namespace session_slam_test
} // namespace kelvaro
