/*
 * Builds small trails by hand and checks what TrackStore drops, prunes, selects and computes from
 * them. A new frame enters at trail index 0 and pushes the others towards the old end, so
 * observations are written into frame(0) right after insertFrame, and an index read before an
 * insertion may name another frame afterwards. The constructor already supplies one frame, so n
 * insertions leave n + 1 frames until the trail is full at its default of 21. Which frame then
 * gives way depends on a counter that the store advances, so each test and each drop case starts
 * with a fresh store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/visual/track_store.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::odometry::SelectedFrame;
using kelvaro::odometry::TrackObservation;
using kelvaro::odometry::TrackStore;

// Inserts a frame that observes `trackIds` (first camera 0).
int insertWithTracks(TrackStore &store, int number, std::vector<int> trackIds = {1}) {
    // The returned index counts in the trail as it was before this insertion. The two times lie 5
    // apart, so a time query that reads the wrong one lands on another frame.
    const int dropped = store.insertFrame(number, 0.1 * number, 0.1 * number + 5);
    for (int id : trackIds) {
        TrackObservation o;
        o.firstCamera = 0;
        store.frame(0).tracks[id] = o;
    }
    return dropped;
}

// A full default trail: the constructor's frame plus frames 1..20, all tracked.
void fillTrail(TrackStore &store) {
    // The constructor's frame starts without tracks, and a trackless frame changes which frame is
    // dropped, so it gets track 1 too. A failing ASSERT below leaves only this helper; the calling
    // test runs on.
    store.frame(0).tracks[1].firstCamera = 0;
    for (int number = 1; number <= 20; ++number) {
        ASSERT_EQ(20, insertWithTracks(store, number)) << "a trail that is not full drops nothing";
    }
    ASSERT_EQ(21u, store.trailSize());
}

// With the counter running from 1, the dropped index is 16 plus the number of times the counter
// halves evenly: 1 gives 16, 2 gives 17, 4 gives 18, 8 gives 19 and 16 gives 20. Half of the drops
// hit index 16 and one in sixteen hits the oldest frame, which is what stretches the spacing
// there. The second repeat shows that the pattern starts over.
TEST(TrackStore, DefaultDropSequenceKeepsRecentFramesAndThinsTheOldEnd) {
    const Parameters parameters;
    TrackStore store(parameters);
    fillTrail(store);
    const std::vector<int> period = {16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20};
    int number = 21;
    for (int repeat = 0; repeat < 2; ++repeat) {
        for (std::size_t k = 0; k < period.size(); ++k, ++number) {
            SCOPED_TRACE(number);
            EXPECT_EQ(period[k], insertWithTracks(store, number));
            ASSERT_EQ(21u, store.trailSize());
            for (int i = 0; i <= 15; ++i) EXPECT_EQ(number - i, store.frameNumber(i));
        }
    }
    // The old end holds frames at growing spacing.
    for (int i = 16; i < 20; ++i) EXPECT_GT(store.frameNumber(i) - store.frameNumber(i + 1), 0);
}

// Each case disturbs a full trail and inserts one more frame. Undisturbed, this first drop would
// take index 16, so 17 or 20 shows that a rule stepped in, and 16 that protection was ignored or
// had to give way.
TEST(TrackStore, DropPolicyExceptions) {
    enum class Setup { TRACKLESS_FRAME, KEPT_OLD_END, ALL_KEPT, SLAM_PROTECTED, SLAM_UNPROTECTED_MODE, SLAM_AND_KEPT };
    const struct {
        const char *name;
        Setup setup;
        int expectedDrop;
    } cases[] = {
        // A trackless frame at index 5 makes the oldest removable frame go.
        {"trackless frame", Setup::TRACKLESS_FRAME, 20},
        // Counter 1 wants index 16; it is kept, so the counter moves on to 2 (index 17).
        {"kept candidate", Setup::KEPT_OLD_END, 17},
        // Nothing removable: the last regular index is removed anyway.
        {"every frame kept", Setup::ALL_KEPT, 16},
        {"frame named by SLAM", Setup::SLAM_PROTECTED, 17},
        {"SLAM frames ignored in mode 3", Setup::SLAM_UNPROTECTED_MODE, 16},
        // The old end full of frames SLAM matched and, at its front, the
        // keyframe SLAM links the next one to: the oldest matched frame gives
        // way, the keyframe stays.
        {"kept frame among SLAM frames", Setup::SLAM_AND_KEPT, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters parameters;
        if (c.setup == Setup::SLAM_PROTECTED || c.setup == Setup::SLAM_UNPROTECTED_MODE ||
            c.setup == Setup::SLAM_AND_KEPT) {
            parameters.slam.useSlamMapPointsInVio = true;
            parameters.slam.vioMapPointMode = c.setup == Setup::SLAM_UNPROTECTED_MODE ? 3 : 1;
        }
        TrackStore store(parameters);
        fillTrail(store);
        switch (c.setup) {
        case Setup::TRACKLESS_FRAME: store.frame(5).tracks.clear(); break;
        case Setup::KEPT_OLD_END: store.addKeptFrame(store.frameNumber(16)); break;
        case Setup::ALL_KEPT:
            for (std::size_t i = 0; i < store.trailSize(); ++i) store.addKeptFrame(store.frameNumber(i));
            break;
        case Setup::SLAM_PROTECTED:
        case Setup::SLAM_UNPROTECTED_MODE: store.setSlamFrames({store.frameNumber(16)}); break;
        case Setup::SLAM_AND_KEPT:
            store.addKeptFrame(store.frameNumber(16));
            store.setSlamFrames({store.frameNumber(17), store.frameNumber(18), store.frameNumber(19),
                store.frameNumber(20)});
            break;
        }
        // Both numbers are read before the insertion, since the same indices name other frames
        // afterwards. Here -1 means that there is no kept frame to look for.
        const int keptNumber = c.setup == Setup::SLAM_AND_KEPT ? store.frameNumber(16) : -1;
        const int droppedNumber = store.frameNumber(c.expectedDrop);
        EXPECT_EQ(c.expectedDrop, insertWithTracks(store, 100));
        EXPECT_EQ(-1, store.frameIndexOf(droppedNumber));
        EXPECT_EQ(21u, store.trailSize());
        if (keptNumber >= 0) EXPECT_GE(store.frameIndexOf(keptNumber), 0);
    }
}

// From newest to oldest the trail holds {1}, {1, 2}, {1, 2}. Track 2 is missing from the newest
// frame, so pruning with true frees its slot and erases it from the older frames, while track 1
// keeps slot 0. While both slots are taken, a third request gets -1.
TEST(TrackStore, PruneFreesSlotsAndForgetsLostTracks) {
    Parameters parameters;
    parameters.odometry.stateFeaturePointCount = 2;
    TrackStore store(parameters);
    store.frame(0).tracks[1].firstCamera = 0;
    store.frame(0).tracks[2].firstCamera = 0;
    insertWithTracks(store, 1, {1, 2});
    insertWithTracks(store, 2, {1});
    ASSERT_EQ(0, store.assignFeatureSlot(1));
    ASSERT_EQ(1, store.assignFeatureSlot(2));
    EXPECT_EQ(-1, store.assignFeatureSlot(3));

    store.pruneTracks(true);
    EXPECT_EQ((std::vector<int>{1, -1}), store.featureSlots());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(1u, store.frame(i).tracks.size());
        EXPECT_EQ(1u, store.frame(i).tracks.count(1));
    }

    // With false, track 1 loses its slot and its history although the newest frame sees it; the
    // newest frame's own observation stays.
    store.pruneTracks(false);
    EXPECT_EQ((std::vector<int>{-1, -1}), store.featureSlots());
    EXPECT_EQ(1u, store.frame(0).tracks.size());
    EXPECT_TRUE(store.frame(1).tracks.empty());
    EXPECT_TRUE(store.frame(2).tracks.empty());
}

TEST(TrackStore, PruneStopsAtTheFirstFrameThatLosesEverything) {
    const Parameters parameters;
    TrackStore store(parameters);
    store.frame(0).tracks[1].firstCamera = 0;
    insertWithTracks(store, 1, {1});
    insertWithTracks(store, 2, {2}); // shares nothing with the newest frame
    insertWithTracks(store, 3, {1});
    store.pruneTracks(true);
    EXPECT_EQ(1u, store.frame(0).tracks.size());
    // Frame 1 empties, so the older frames are cleared although they hold track 1.
    EXPECT_TRUE(store.frame(1).tracks.empty());
    EXPECT_TRUE(store.frame(2).tracks.empty());
    EXPECT_TRUE(store.frame(3).tracks.empty());
}

// The return value tells the layout: 2 for a list of first-camera views, 1 when each selected
// frame gives a view per camera. The count is in frames, so four stereo frames report 4 with 8
// entries. The steps build on one another, because used flags set for one mode still hold for the
// next.
TEST(TrackStore, FrameSelectionModes) {
    Parameters parameters;
    TrackStore store(parameters);
    store.frame(0).tracks[7].firstCamera = 0;
    for (int n = 1; n <= 5; ++n) insertWithTracks(store, n, {7});
    // Stereo in every frame but one.
    for (std::size_t i = 0; i < store.trailSize(); ++i) store.frame(i).tracks[7].secondCamera = i == 3 ? -1 : 1;
    store.frame(2).tracks[7].used = true;
    store.frame(5).tracks[7].used = true; // the oldest

    std::mt19937 rng(0);
    std::vector<SelectedFrame> out;
    std::size_t count = 0;

    EXPECT_EQ(2, store.selectTrackFrames(7, out, 1, rng, false, count));
    EXPECT_EQ(6u, count);
    ASSERT_EQ(6u, out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(static_cast<int>(k), out[k].trailIndex);
        EXPECT_EQ(0u, out[k].camera);
    }

    // Mode 0 skips used observations except the oldest one.
    EXPECT_EQ(2, store.selectTrackFrames(7, out, 0, rng, true, count));
    // Index 2 is used and skipped, while index 5 is used but kept as the oldest. Index 3 has no
    // second view, so the list falls back to first-camera views although stereo was requested.
    std::vector<int> indices;
    for (const auto &s : out) indices.push_back(s.trailIndex);
    EXPECT_EQ((std::vector<int>{0, 1, 3, 4, 5}), indices);

    // Both cameras everywhere selected: the second camera's views follow.
    store.frame(3).tracks[7].used = true;
    EXPECT_EQ(1, store.selectTrackFrames(7, out, 0, rng, true, count));
    EXPECT_EQ(4u, count);
    ASSERT_EQ(8u, out.size());
    EXPECT_EQ(0u, out[0].camera);
    EXPECT_EQ(1u, out[4].camera);
    EXPECT_EQ(out[1].trailIndex, out[5].trailIndex);

    // Mode 2: round(0.75 x 5 unused) = 4 frames, always including frame 0.
    for (auto &entry : store.frame(3).tracks) entry.second.used = false;
    // Index 2 keeps its used flag, which leaves five candidates, and 3.75 rounds to 4. The draw is
    // random, hence twenty seeds; strictly rising indices also rule out a frame picked twice.
    store.frame(5).tracks[7].used = false;
    for (int seed = 0; seed < 20; ++seed) {
        std::mt19937 engine(seed);
        store.selectTrackFrames(7, out, 2, engine, false, count);
        ASSERT_EQ(4u, count);
        EXPECT_EQ(0, out[0].trailIndex);
        for (std::size_t k = 1; k < out.size(); ++k) EXPECT_LT(out[k - 1].trailIndex, out[k].trailIndex);
    }

    EXPECT_THROW(store.selectTrackFrames(7, out, 3, rng, false, count), std::runtime_error);
    EXPECT_THROW(store.selectTrackFrames(99, out, 1, rng, false, count), std::out_of_range);
}

// Four frames see the track unused, so a fraction of 1.6 asks for round(6.4) = 6 of them. The
// number has to be capped at the 4 that exist.
TEST(TrackStore, SampledSelectionNeverDrawsMoreThanTheCandidates) {
    Parameters parameters;
    parameters.odometry.observationSubsetFraction = 1.6;
    TrackStore store(parameters);
    store.frame(0).tracks[7].firstCamera = 0;
    for (int n = 1; n <= 3; ++n) insertWithTracks(store, n, {7});
    std::mt19937 rng(3);
    std::vector<SelectedFrame> out;
    std::size_t count = 0;
    store.selectTrackFrames(7, out, 2, rng, false, count);
    EXPECT_EQ(4u, count);
}

TEST(TrackStore, RollingShutterVelocitiesAndCompensation) {
    Parameters parameters;
    TrackStore store(parameters);
    const auto observe = [&](double x, double fraction) {
        TrackObservation o;
        o.firstCamera = 0;
        o.cameras[0].measuredNormalized = {x, 0.5};
        o.cameras[0].normalized = o.cameras[0].measuredNormalized;
        o.cameras[0].shutterFraction = fraction;
        store.frame(0).tracks[4] = o;
    };
    store.insertFrame(1, 1.0, 1.0);
    observe(0.10, 0.5);
    store.insertFrame(2, 1.1, 1.1);
    observe(0.12, 0.5);
    store.insertFrame(3, 1.2, 1.2);
    observe(0.15, 0.75);

    const double readout = 0.02;
    std::vector<std::array<double, 6>> debug;
    store.compensateRollingShutter(4, readout, &debug);
    // dt includes the readout offset of the two rows: 0.1 + 0.25 x 0.02.
    const double v0 = (0.15 - 0.12) / (0.1 + 0.25 * readout);
    const double v1 = (0.15 - 0.10) / (0.2 + 0.25 * readout);
    const auto &newest = store.frame(0).tracks.at(4).cameras[0];
    const auto &previous = store.frame(1).tracks.at(4).cameras[0];
    EXPECT_NEAR(v0, newest.velocity.x(), 1e-12);
    EXPECT_NEAR(0.0, newest.velocity.y(), 1e-12);
    EXPECT_NEAR(v1, previous.velocity.x(), 1e-12);
    EXPECT_NEAR(0.15 - 0.25 * readout * v0, newest.normalized.x(), 1e-12);
    EXPECT_NEAR(0.12, previous.normalized.x(), 1e-12); // read out at mid-frame
    EXPECT_NEAR(0.10, store.frame(2).tracks.at(4).cameras[0].normalized.x(), 0.0);
    ASSERT_EQ(1u, debug.size());
    EXPECT_EQ(0.15, debug[0][0]);
    EXPECT_NEAR(v0, debug[0][4], 1e-12);
}

// The newest point sits at fraction 0.5, so its correction has a factor of zero and 0.12 must come
// back exactly. An infinite velocity would turn that product into NaN, so the point is checked as
// well as the velocity.
TEST(TrackStore, ZeroReadoutIntervalGivesNoInfiniteVelocity) {
    Parameters parameters;
    TrackStore store(parameters);
    const auto observe = [&](double x, double fraction) {
        TrackObservation o;
        o.firstCamera = 0;
        o.cameras[0].measuredNormalized = {x, 0.5};
        o.cameras[0].normalized = {x, 0.5};
        o.cameras[0].shutterFraction = fraction;
        store.frame(0).tracks[4] = o;
    };
    store.insertFrame(1, 1.0, 1.0);
    observe(0.10, 1.0);
    store.insertFrame(2, 1.01, 1.01);
    observe(0.12, 0.5);
    // 0.01 s between frames is cancelled by the row offset: -0.5 x 0.02.
    store.compensateRollingShutter(4, 0.02, nullptr);
    const auto &newest = store.frame(0).tracks.at(4).cameras[0];
    EXPECT_TRUE(newest.velocity.allFinite());
    EXPECT_TRUE(newest.normalized.allFinite());
    EXPECT_EQ(0.12, newest.normalized.x());
}

TEST(TrackStore, Queries) {
    const Parameters parameters;
    TrackStore store(parameters);
    insertWithTracks(store, 10, {3});
    insertWithTracks(store, 11, {3});
    store.frame(1).tracks[3].point = {0.1, -0.2, 0.5};
    store.frame(0).tracks[3].point = {0.0, 0.0, 0.25};
    // Times: frame 0 at 1.1, frame 1 at 1.0, frame 2 (constructor's) at 0.

    EXPECT_EQ(1, store.frameIndexOf(10));
    EXPECT_EQ(-1, store.frameIndexOf(12));
    EXPECT_EQ(0, store.closestFrame(1.2));
    EXPECT_EQ(1, store.closestFrame(0.9));
    EXPECT_EQ(2, store.closestFrame(0.2));
    EXPECT_FALSE(store.closestFrameWithin(-0.5).has_value());
    EXPECT_EQ(1, store.closestFrameWithin(1.04).value());

    // Frame 2 has no tracks: the duration runs to frame 1.
    EXPECT_DOUBLE_EQ(store.frameSecondTime(0) - store.frameSecondTime(1), store.trailDuration());

    std::size_t index = 0;
    int camera = -1;
    Eigen::Vector3d point;
    // A stored point is an image position with inverse depth: (0.1, -0.2, 0.5) means depth 2 and
    // the point (0.2, -0.4, 2). The search starts at trail index 1 and so passes over the point in
    // frame 0; from index 2 on there is none.
    ASSERT_TRUE(store.findStoredPoint(3, index, camera, point, 1, 0));
    EXPECT_EQ(1u, index);
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, -0.4, 2.0)));
    EXPECT_FALSE(store.findStoredPoint(3, index, camera, point, 2, 0));

    EXPECT_FLOAT_EQ(4.0f, store.depthOfTrack(3));
    // For track 8, which no frame holds, the queries answer differently: depth -1, oldest frame 0
    // and oldest observation 3. That 3 is the trail size and not a valid index, as frameNumber(3)
    // throws.
    EXPECT_FLOAT_EQ(-1.0f, store.depthOfTrack(8));
    EXPECT_EQ(1u, store.oldestFrameIndex(3));
    EXPECT_EQ(3u, store.oldestObservationIndex(8));
    EXPECT_EQ(0u, store.oldestFrameIndex(8));
    EXPECT_THROW(store.frameNumber(3), std::out_of_range);

    store.addKeptFrame(3);
    store.addKeptFrame(5);
    store.addKeptFrame(9);
    // Frames 3 and 5 are forgotten and the lowest number still kept is returned, or -1 once none
    // is left.
    EXPECT_EQ(9, store.dropKeptFramesBefore(6));
    EXPECT_EQ(-1, store.dropKeptFramesBefore(10));
}

// An observation whose first camera is the removed one is erased. One that has it as second camera
// survives as a first-camera view, but is no longer marked valid.
TEST(TrackStore, RemovingACameraDropsItsObservations) {
    const Parameters parameters;
    TrackStore store(parameters);
    TrackObservation inCameraOne;
    inCameraOne.firstCamera = 1;
    TrackObservation stereo;
    stereo.firstCamera = 0;
    stereo.secondCamera = 1;
    stereo.valid = true;
    store.frame(0).tracks[1] = inCameraOne;
    store.frame(0).tracks[2] = stereo;
    store.removeCameraObservations(1);
    EXPECT_EQ(0u, store.frame(0).tracks.count(1));
    EXPECT_EQ(-1, store.frame(0).tracks.at(2).secondCamera);
    EXPECT_FALSE(store.frame(0).tracks.at(2).valid);
}

} // namespace
