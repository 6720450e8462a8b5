// The tracker-error measurement against the renderer's truth, and what it
// says about the two worlds: the bare room tracks to a few hundredths of a
// pixel, the furnished one (sharp shapes, grain, furniture hiding itself,
// features moving twice as fast) leaves the errors that real images leave.

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "support/rendered_rig.hpp"
#include "support/track_errors.hpp"

namespace kelvaro {
namespace test {
namespace track_error_checks {

tracker::Feature stereoTrack(int id, const Eigen::Vector2d &first, const Eigen::Vector2d &second) {
    tracker::Feature f;
    f.id = id;
    f.camera = {{0, 1}};
    f.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::TRACKED}};
    f.point[0] = {static_cast<float>(first.x()), static_cast<float>(first.y())};
    f.point[1] = {static_cast<float>(second.x()), static_cast<float>(second.y())};
    return f;
}

// Tracks placed at the true pixels measure (almost) zero; known offsets come
// out as they were put in; a step over a missing frame, a lost view and a
// track of another camera are not measured.
TEST(TrackErrorMeter, MeasuresKnownOffsetsOfTrueTracks) {
    odometry::Parameters parameters;
    SequenceSettings settings;
    settings.duration = 1.0;
    const SyntheticSequence sequence(settings, parameters);
    TrackErrorMeter meter(sequence);
    std::vector<tracker::Feature> frame0, frame1, frame3;
    int id = 0;
    for (int y = 60; y < 360; y += 30) {
        for (int x = 60; x < 600; x += 30, ++id) {
            const Eigen::Vector2d p(x, y);
            Eigen::Vector2d second, next, nextSecond;
            ASSERT_TRUE(meter.truePixel(0, 0, p, 0, 1, second));
            ASSERT_TRUE(meter.truePixel(0, 0, p, 1, 0, next));
            frame0.push_back(stereoTrack(id, p, second));
            // Every fifth track slips 2 px in the next frame; every fourth
            // second view is 3 px off there.
            next.x() += id % 5 == 0 ? 2.0 : 0.0;
            ASSERT_TRUE(meter.truePixel(1, 0, next, 1, 1, nextSecond));
            nextSecond.y() += id % 4 == 0 ? 3.0 : 0.0;
            frame1.push_back(stereoTrack(id, next, nextSecond));
            tracker::Feature single = frame1.back();
            single.camera[1] = -1;
            single.status[1] = tracker::TrackStatus::NONE;
            frame3.push_back(single);
        }
    }
    // Not measured: a lost first view, a track whose first view is camera 1.
    tracker::Feature lost = frame1.front();
    lost.id = 100000;
    lost.status[0] = tracker::TrackStatus::FLOW;
    tracker::Feature other = frame1.front();
    other.id = 100001;
    other.camera = {{1, 0}};
    frame1.push_back(lost);
    frame1.push_back(other);

    meter.add(0, frame0);
    meter.add(1, frame1);
    meter.add(3, frame3); // frame 2 missing: no temporal step
    const TrackErrors e = meter.errors();
    const double n = static_cast<double>(id);
    EXPECT_EQ(e.temporal.count, static_cast<std::size_t>(id));
    EXPECT_EQ(e.stereo.count, static_cast<std::size_t>(2 * id));
    EXPECT_LT(e.temporal.median, 1e-3);
    EXPECT_NEAR(e.temporal.p90, 2.0, 1e-3);
    EXPECT_NEAR(e.temporal.beyondOnePixel, (id + 4) / 5 / n, 1e-9);
    EXPECT_LT(e.stereo.median, 1e-3);
    EXPECT_NEAR(e.stereo.p99, 3.0, 1e-3);
    EXPECT_NEAR(e.stereo.beyondOnePixel, (id + 3) / 4 / (2 * n), 1e-9);
    // Drift: frame 1 against where the tracks began in frame 0 (frame 3
    // starts them over).
    EXPECT_EQ(e.drift.count, static_cast<std::size_t>(id));
    EXPECT_NEAR(e.drift.p90, 2.0, 1e-3);
}

TrackErrors trackedWorld(bool furnished, unsigned seed) {
    SequenceSettings settings;
    settings.duration = 1.0;
    settings.movingStart = true;
    settings.seed = seed;
    if (furnished) {
        furnishRoom(settings.room);
        settings.pace = 2.0;
    }
    rendered_rig::RenderedRig rig(settings);
    TrackErrorMeter meter(*rig.sequence);
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k < rig.sequence->frameCount(); ++k) {
        rig.frame(k, tracks);
        meter.add(k, tracks);
    }
    const TrackErrors e = meter.errors();
    std::printf("%s: motion %.1f px/frame; temporal median %.3f p90 %.3f p99 %.3f >1px %.4f (%zu); "
                "stereo median %.3f p90 %.3f p99 %.3f >1px %.4f (%zu); drift median %.3f p90 %.3f\n",
        furnished ? "furnished" : "room", e.medianMotion, e.temporal.median, e.temporal.p90, e.temporal.p99,
        e.temporal.beyondOnePixel, e.temporal.count, e.stereo.median, e.stereo.p90, e.stereo.p99,
        e.stereo.beyondOnePixel, e.stereo.count, e.drift.median, e.drift.p90);
    return e;
}

// The furnished world is the harder one: features move several times
// farther per frame and its tracks scatter more, with a tail.
TEST(TrackErrorMeter, FurnishedWorldTracksWorseThanTheBareRoom) {
    const TrackErrors room = trackedWorld(false, 1);
    const TrackErrors furnished = trackedWorld(true, 1);
    ASSERT_GT(room.temporal.count, 1000u);
    ASSERT_GT(furnished.temporal.count, 1000u);
    ASSERT_GT(furnished.stereo.count, 1000u);
    EXPECT_LT(room.temporal.median, 0.1);
    EXPECT_LT(room.stereo.median, 0.1);
    EXPECT_GT(furnished.medianMotion, 6.0);
    EXPECT_GT(furnished.medianMotion, 1.5 * room.medianMotion);
    EXPECT_GT(furnished.temporal.p90, room.temporal.p90);
    EXPECT_GT(furnished.stereo.p90, room.stereo.p90);
}

} // namespace track_error_checks
} // namespace test
} // namespace kelvaro
