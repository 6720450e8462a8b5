/*
 * Checks the two stages of applyTrackerMasks: turning configured fractions into pixel rectangles
 * per camera, and marking track views that lie inside them. The stages share a MaskCache, whose
 * parsed flag tells whether its rectangles are ready. The first two tests pass no tracks and look
 * only at parsing; the last fills the cache by hand, so it needs neither frames nor a mask string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/tracker_masks.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::testing::PlaneScene;
using kelvaro::tracker::Feature;
using kelvaro::tracker::Frame;
using kelvaro::tracker::MaskCache;
using kelvaro::tracker::MaskRect;
using kelvaro::tracker::TrackStatus;

// Expected rectangle in pixels, with the index of the camera it belongs to.
struct Rect {
    int x0, y0, x1, y1, camera;
};

// Four fractions x0,y0,x1,y1 make a rectangle, scaled by the frame size: 0.9,0.9,1,1 on 640 x 400
// gives 576,360 to 640,400. An underscore separates the groups of different cameras, and a single
// group applies to each camera. Fewer than four values left over make no rectangle.
TEST(TrackerMasks, RectanglesFromTheConfiguration) {
    PlaneScene scene(2, 1); // two 640 x 400 cameras
    Parameters p;
    auto set = scene.frameSet(0, p);
    const std::vector<const Frame *> both = {set->frames[0].get(), set->frames[1].get()};
    const std::vector<const Frame *> secondMissing = {set->frames[0].get(), nullptr};
    const struct {
        const char *name;
        std::string masks;
        std::vector<double> list;
        const std::vector<const Frame *> *frames;
        std::vector<Rect> expected;
        bool warns;
    } cases[] = {
        {"one group for all", "0,0,0.5,1", {0.0}, &both, {{0, 0, 320, 400, 0}, {0, 0, 320, 400, 1}}, false},
        {"one group per camera", "0,0,0.5,1_0.5,0,1,1", {0.0}, &both, {{0, 0, 320, 400, 0}, {320, 0, 640, 400, 1}}, false},
        {"incomplete group", "0,0,0.5", {0.0}, &both, {}, false},
        {"two rectangles, trailing values ignored", "0,0,0.1,0.1,0.9,0.9,1,1,0.5", {0.0}, &both,
            {{0, 0, 64, 40, 0}, {576, 360, 640, 400, 0}, {0, 0, 64, 40, 1}, {576, 360, 640, 400, 1}}, false},
        {"default list", "", {0.0}, &both, {}, false},
        {"list for every camera", "", {0.25, 0.5, 0.75, 1}, &both, {{160, 200, 480, 400, 0}, {160, 200, 480, 400, 1}}, false},
        {"missing camera", "0,0,0.5,1", {0.0}, &secondMissing, {{0, 0, 320, 400, 0}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        p.tracker.trackerMasks = c.masks;
        p.tracker.trackerMaskRectangles = c.list;
        // A fresh cache per case, because one already marked as parsed would keep the rectangles
        // of the case before.
        MaskCache cache;
        std::vector<Feature> none;
        testing::internal::CaptureStderr();
        kelvaro::tracker::applyTrackerMasks(*c.frames, none, cache, p);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cache.parsed);
        // ASSERT rather than EXPECT, since the loop below indexes the cache by the expected count.
        ASSERT_EQ(c.expected.size(), cache.rectangles.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const MaskRect &r = cache.rectangles[i];
            EXPECT_EQ(c.expected[i].x0, r.x0);
            EXPECT_EQ(c.expected[i].y0, r.y0);
            EXPECT_EQ(c.expected[i].x1, r.x1);
            EXPECT_EQ(c.expected[i].y1, r.y1);
            EXPECT_EQ(static_cast<std::uint64_t>(c.expected[i].camera), r.camera);
        }
        // The missing camera costs a warning but no exception, and camera 0 still gets its
        // rectangle.
        EXPECT_EQ(c.warns ? "Kelvaro WARN: Failed to set tracker masks for camera 1.\n" : "", warnings);
    }
}

// One cache serves all the calls. A failed parse must leave parsed false; otherwise the second
// call would skip parsing and silently run without masks. Text that is no number and a number too
// large for a double raise different exceptions.
TEST(TrackerMasks, MalformedNumbersThrowUntilFixed) {
    PlaneScene scene(1, 1);
    Parameters p;
    auto set = scene.frameSet(0, p);
    const std::vector<const Frame *> frames = {set->frames[0].get()};
    MaskCache cache;
    std::vector<Feature> none;
    p.tracker.trackerMasks = "0,0,half,1";
    EXPECT_THROW(kelvaro::tracker::applyTrackerMasks(frames, none, cache, p), std::invalid_argument);
    EXPECT_THROW(kelvaro::tracker::applyTrackerMasks(frames, none, cache, p), std::invalid_argument);
    p.tracker.trackerMasks = "0,0,1e999,1";
    EXPECT_THROW(kelvaro::tracker::applyTrackerMasks(frames, none, cache, p), std::out_of_range);
    EXPECT_FALSE(cache.parsed);
}

// A masked first view takes the second with it, even one that was NONE. A masked second view
// leaves the first tracked only when mono tracks are allowed. Truncation makes 100.9 count as
// pixel 100, still inside, while 101.0 is outside. NaN and huge coordinates must match no
// rectangle.
TEST(TrackerMasks, ViewsInsideRectanglesAreMasked) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Camera 0: x 0..100, camera 1: x 300..400 (bounds inclusive, pixels truncated).
    const std::vector<MaskRect> rectangles = {{0, 0, 100, 100, 0}, {300, 0, 400, 100, 1}};
    const TrackStatus T = TrackStatus::TRACKED, M = TrackStatus::MASKED, N = TrackStatus::NONE;
    const struct {
        const char *name;
        Feature::Point first, second;
        int secondCamera;
        bool allowMono;
        TrackStatus expectedFirst, expectedSecond;
    } cases[] = {
        {"first view inside", {50, 50}, {-1, -1}, -1, true, M, M},
        {"first view inside, no mono tracks", {50, 50}, {350, 50}, 1, false, M, M},
        {"first view on the inclusive corner", {100.9f, 100.5f}, {-1, -1}, -1, true, M, M},
        {"first view just outside", {101.0f, 50}, {-1, -1}, -1, true, T, N},
        {"second view inside, mono tracks allowed", {200, 50}, {350, 50}, 1, true, T, M},
        {"second view inside, no mono tracks", {200, 50}, {350, 50}, 1, false, M, M},
        {"inside another camera's rectangle", {350, 50}, {50, 50}, 1, true, T, T},
        {"NaN pixel", {nan, nan}, {-1, -1}, -1, true, T, N},
        {"far outside", {-1e20f, 1e20f}, {-1, -1}, -1, true, T, N},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters p;
        p.tracker.allowMonoTracksInStereo = c.allowMono;
        Feature f;
        f.camera = {0, c.secondCamera};
        f.point = {c.first, c.second};
        // Without a second camera the second view starts as NONE, so a change to MASKED there can
        // only come from the first view.
        f.status = {T, c.secondCamera >= 0 ? T : N};
        std::vector<Feature> tracks = {f};
        MaskCache cache;
        // Marking the cache as parsed makes the call use these rectangles directly, which is why
        // the frame list can be empty.
        cache.parsed = true;
        cache.rectangles = rectangles;
        kelvaro::tracker::applyTrackerMasks({}, tracks, cache, p);
        EXPECT_EQ(c.expectedFirst, tracks[0].status[0]);
        EXPECT_EQ(c.expectedSecond, tracks[0].status[1]);
    }
}

} // namespace
