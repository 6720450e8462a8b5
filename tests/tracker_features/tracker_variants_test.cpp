/*
 * Runs the tracker over small hand-made frame sets and checks which tracks come out, with which
 * ids, views, positions and depths. A driver stamps each frame set, updates the shared
 * configuration, builds the tracker on first use and keeps both for the frame sets that follow.
 * Input is either features that already carry ids or scripted images that replace detection and
 * tracking by fixed lists and offsets. The expected counts follow one rhythm: the first frame set
 * is set-up, the second accepts new tracks, and output starts with the third.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kelvaro/feature_input.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_legacy.hpp"
#include "util/bitmap.hpp"

namespace tracker_variants_test {

using kelvaro::tracker::Feature;
using kelvaro::tracker::FrameSet;
using kelvaro::tracker::FrameSetConfig;
using kelvaro::tracker::Tracker;
using kelvaro::tracker::TrackStatus;
using Tracks = std::vector<Feature>;

constexpr int W = 320;
constexpr int H = 240;

// The principal point is the centre of the pixel grid: (320 - 1) / 2 = 159.5 and (240 - 1) / 2 =
// 119.5.
std::shared_ptr<const kelvaro::tracker::Camera> pinhole() {
    kelvaro::tracker::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 300;
    intrinsics.principalPointX = 159.5;
    intrinsics.principalPointY = 119.5;
    return kelvaro::tracker::Camera::build(intrinsics, W, H);
}

// Holds what must persist between frame sets: configuration, tracker and index. Each frame set is
// made by emptySet() and then passed to feed(), in turn, because the first reads the index and the
// second advances it. Two sets made before a feed would carry the same time and index.
struct Driver {
    kelvaro::odometry::Parameters p;
    std::shared_ptr<FrameSetConfig> config{FrameSetConfig::buildEmpty()};
    std::shared_ptr<const kelvaro::tracker::Camera> camera = pinhole();
    // Built by the first feed(), so a test can still change the parameters after constructing the
    // driver.
    std::unique_ptr<Tracker> tracker;
    int index = 0;

    // feed() passes no predictor, so prediction is switched off here; the one test that needs it
    // turns it on and fills the tracker input itself.
    Driver() { p.tracker.useOpticalFlowPrediction = false; }

    // Makes a frame set whose frames have size, camera and time but neither features nor images;
    // the tests add those. All frames share one camera object and one configuration.
    std::shared_ptr<FrameSet> emptySet(std::size_t frameCount) {
        auto set = std::make_shared<FrameSet>();
        set->resizeFrames(frameCount);
        set->config = config;
        set->time = 0.1 * index;
        set->inputIndex = index;
        for (auto &frame : set->frames) {
            frame->camera = camera;
            frame->hasData = true;
            frame->width = W;
            frame->height = H;
        }
        return set;
    }

    // Runs one frame set through the tracker and returns its output. Frame c is mapped to camera
    // c, and the configuration is updated before the tracker is built or run, since the frame set
    // points to that same configuration.
    Tracks feed(const std::shared_ptr<FrameSet> &set) {
        std::vector<std::uint64_t> frameToCamera;
        std::vector<Eigen::Matrix4d> imuToCamera;
        for (std::size_t c = 0; c < set->frames.size(); ++c) {
            frameToCamera.push_back(c);
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            // As a transform from IMU to camera coordinates, this shift puts camera c at +0.1 * c
            // along x, so camera 1 sits 0.1 to the side of camera 0.
            m(0, 3) = -0.1 * double(c);
            imuToCamera.push_back(m);
        }
        config->update(*set, frameToCamera, imuToCamera, {}, p);
        if (!tracker) tracker = Tracker::build(p);
        Tracker::Input input;
        input.frameSet = set;
        Tracks out;
        tracker->process(input, out);
        ++index;
        return out;
    }
};

// ---- pre-tracked feature input ----

// The scene slides one pixel to the right per frame set: feed() adds the
// frame-set index to every x given. Besides the features under test every
// frame carries a background (ids from 1000) so that the outlier check has
// enough tracks to estimate the motion.
struct PreTrackedDriver : Driver {
    // Hides the base class feed() rather than overriding it. The list is taken by value because
    // background features are appended and all positions shifted before it is moved into the
    // frame; the caller can pass the same list again.
    Tracks feed(std::vector<kelvaro::MonocularFeature> features) {
        auto set = emptySet(1);
        // An empty list stays empty, without a background, so that a test can present a frame that
        // has no features at all.
        if (!features.empty()) {
            for (int i = 0; i < 12; ++i) features.push_back({1000 + i, float(20 + 23 * i), float(30 + 15 * (i % 5))});
        }
        // Must run before Driver::feed() advances the index. A feature given at x = 100 is seen at
        // 100, 101 and 102 on the first three frame sets, and the background moves with it.
        for (auto &f : features) f.x += float(index);
        set->frames[0]->monoFeatures = std::move(features);
        Tracks out = Driver::feed(set);
        // Drops the background from the result, so a test's own source ids must stay below 1000.
        out.erase(std::remove_if(out.begin(), out.end(), [](const Feature &f) { return f.sourceId >= 1000; }),
            out.end());
        return out;
    }
};

// Keys the tracks by upstream id. If two tracks shared a source id the later one would win, so
// size checks on the result count distinct sources.
std::map<int, Feature> bySource(const Tracks &tracks) {
    std::map<int, Feature> out;
    for (const Feature &f : tracks) out[f.sourceId] = f;
    return out;
}

TEST(PreTrackedInput, TracksFollowUpstreamIds) {
    PreTrackedDriver d;
    EXPECT_TRUE(d.feed({{5, 10, 100}, {9, 100, 150}}).empty()); // set-up
    EXPECT_TRUE(d.feed({{5, 10, 100}, {9, 100, 150}}).empty()); // 5 and 9 accepted as new tracks

    // 9 moves on, 5 disappears, 12 is new.
    const Tracks third = d.feed({{9, 100, 150}, {12, 200, 200}});
    // Feature 12 was first given on this frame set and is only accepted now, so 9 is the single
    // track with an earlier sighting.
    ASSERT_EQ(1u, third.size());
    EXPECT_EQ(9, third[0].sourceId);
    EXPECT_EQ(TrackStatus::TRACKED, third[0].status[0]);
    EXPECT_EQ(TrackStatus::NONE, third[0].status[1]);
    EXPECT_EQ(0, third[0].camera[0]);
    EXPECT_EQ(-1, third[0].camera[1]);
    // Given at x = 100 and shifted by the index of the third frame set: 100 + 2 = 102.
    EXPECT_FLOAT_EQ(102, third[0].point[0].x);
    EXPECT_FLOAT_EQ(150, third[0].point[0].y);
    EXPECT_EQ(-1.0f, third[0].depth);
    EXPECT_EQ(2, third[0].frameIndex);
    const int idOf9 = third[0].id;

    // A repeated id is tracked at its later position.
    const auto fourth = bySource(d.feed({{9, 250, 30}, {12, 200, 200}, {9, 100, 150}}));
    ASSERT_EQ(2u, fourth.size());
    EXPECT_EQ(idOf9, fourth.at(9).id);
    // The later of the two entries counts: 100 + 3 = 103, while the earlier one would have given
    // 250 + 3 = 253.
    EXPECT_FLOAT_EQ(103, fourth.at(9).point[0].x);
    EXPECT_FLOAT_EQ(203, fourth.at(12).point[0].x);
    EXPECT_NE(idOf9, fourth.at(12).id);
}

// A frame that brings no features says nothing about where the tracks are
// now: they end instead of being repeated at their old pixels as if seen
// again.
TEST(PreTrackedInput, FrameWithoutFeaturesEndsTheTracks) {
    PreTrackedDriver d;
    d.feed({{5, 10, 100}, {9, 100, 150}});
    d.feed({{5, 10, 100}, {9, 100, 150}});
    ASSERT_EQ(2u, d.feed({{5, 10, 100}, {9, 100, 150}}).size());
    EXPECT_TRUE(d.feed({}).empty());
    // The ids come back as new tracks.
    EXPECT_TRUE(d.feed({{5, 10, 100}, {9, 100, 150}}).empty());
    const auto back = bySource(d.feed({{5, 10, 100}, {9, 100, 150}}));
    ASSERT_EQ(2u, back.size());
    // An age of 1 shows that the count started over; the sightings before the empty frame are not
    // carried on.
    EXPECT_EQ(1u, back.at(5).age);
}

TEST(PreTrackedInput, SameSeedSameTrackIds) {
    std::vector<std::map<int, int>> runs;
    for (int run = 0; run < 2; ++run) {
        PreTrackedDriver d;
        std::vector<kelvaro::MonocularFeature> features;
        // Ids 100 to 129 stay below the background's range, and the points stay inside the image:
        // the last one is at (261, 208) before the shift.
        for (int i = 0; i < 30; ++i) features.push_back({100 + i, float(9 * i), float(5 + 7 * i)});
        d.feed(features);
        d.feed(features);
        std::map<int, int> ids;
        for (const Feature &f : d.feed(features)) ids[f.sourceId] = f.id;
        // Without this check two empty maps would compare equal and the test would prove nothing.
        EXPECT_EQ(30u, ids.size());
        runs.push_back(ids);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// With a primary frame (a depth map carrying the features) the tracks get the
// distance at their pixel.
TEST(PreTrackedInput, PrimaryFrameGivesDepth) {
    Driver d;
    // The raw value 1500 times the scale 0.001 passed to the depth frame gives a flat wall at 1.5.
    // The matrix is declared outside the loop, so its pixels outlive every frame set that refers
    // to them.
    cv::Mat depth(H, W, CV_16UC1, cv::Scalar(1500));
    std::vector<std::size_t> counts;
    for (int k = 0; k < 4; ++k) {
        auto set = d.emptySet(1);
        kelvaro::tracker::FrameImpl &frame = *set->frames[0];
        frame.isDepthMap = true;
        frame.bitmap = kelvaro::util::Bitmap::createReference(depth);
        // Adds k by hand to slide the features one pixel per frame set, as the plain driver does
        // not shift them.
        for (int i = 0; i < 12; ++i) frame.monoFeatures.push_back({i, float(20 + 23 * i + k), float(40 + 13 * (i % 5))});
        if (k != 3) {
            std::shared_ptr<kelvaro::tracker::DepthFrame> depthFrame = kelvaro::tracker::DepthFrame::build(d.p);
            depthFrame->initialize(W, H, 0.001, true, d.camera, d.camera, Eigen::Matrix4d::Identity(), nullptr);
            depthFrame->setDepthBitmap(frame.bitmap, nullptr);
            frame.depthFrame = depthFrame;
        }
        const Tracks out = d.feed(set);
        counts.push_back(out.size());
        for (const Feature &f : out) {
            // Distance along the ray to the plane 1.5 m ahead; none without a
            // depth frame.
            if (k == 3) {
                EXPECT_EQ(-1.0f, f.depth);
            } else {
                // The distance runs along the viewing ray, so it is 1.5 only at the principal
                // point and grows towards the edges. The farthest feature checked is at (22, 40)
                // for k = 2: 1.5 * sqrt(1 + (137.5 / 300)^2 + (79.5 / 300)^2) is about 1.697, just
                // under the upper bound.
                EXPECT_GE(f.depth, 1.5f);
                EXPECT_LT(f.depth, 1.7f);
            }
        }
    }
    EXPECT_EQ((std::vector<std::size_t>{0, 0, 12, 12}), counts);
}

// ---- legacy image tracker ----

// Tracker image whose detection returns a fixed list and whose tracking moves
// every point by a fixed offset; points listed as lost get status 3.
class ScriptedImage : public kelvaro::tracker::ImageWithDepthMap {
public:
    ScriptedImage(int cameraIndex, std::vector<Feature::Point> detections, Feature::Point offset,
        std::vector<Feature::Point> lost = {})
        : ImageWithDepthMap(W, H, cameraIndex), detections(std::move(detections)), offset(offset),
          lost(std::move(lost)) {}

    // Returns the listed points that have no existing point within 20 pixels in both x and y. A
    // corner at (40, 40) whose track has moved to (44, 42) is therefore not reported a second
    // time.
    void detectFeatures(const std::vector<Feature::Point> &existing, int, std::vector<Feature::Point> &out,
        kelvaro::odometry::FrameVisualization *) override {
        out.clear();
        for (const Feature::Point &p : detections) {
            const bool near = std::any_of(existing.begin(), existing.end(),
                [&](const Feature::Point &e) { return std::abs(e.x - p.x) < 20 && std::abs(e.y - p.y) < 20; });
            if (!near) out.push_back(p);
        }
    }
    // Ignores the other image and any guesses in out, and moves each source point by this image's
    // offset. A lost point still gets a position, so that out and status keep one entry per source
    // point in the same order.
    void trackFeatures(Image &, const std::vector<Feature::Point> &source, std::vector<Feature::Point> &out,
        std::vector<int> &status, bool useInitialGuess, int) override {
        // Keeps the flag of the latest call only.
        guessUsed = useInitialGuess;
        out.clear();
        status.clear();
        for (const Feature::Point &p : source) {
            // Compares coordinates exactly, so a lost point must be listed at the very position it
            // is tracked from. The tests use whole-number positions and offsets, which floats hold
            // without rounding.
            const bool gone = std::any_of(
                lost.begin(), lost.end(), [&](const Feature::Point &l) { return l.x == p.x && l.y == p.y; });
            out.push_back({p.x + offset.x, p.y + offset.y});
            status.push_back(gone ? 3 : 1);
        }
    }
    float getDistance(const Feature::Point &) override { return -1; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return preTracked; }
    bool allowsEpipolarCheck() const override { return false; }
    bool differsFrom(Image &) override { return true; }
    // Pixel access throws, so a tracker that went around the scripted operations would fail the
    // test instead of reading made-up data.
    const kelvaro::util::Bitmap &getBitmap() const override { throw std::logic_error("no bitmap"); }
    std::shared_ptr<const kelvaro::tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<kelvaro::tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawDebugImage(cv::Mat &, int) override {}
    const cv::Mat &getMat() const override { throw std::logic_error("no pixels"); }
    float getPointAtPixel(int, int, Eigen::Vector3f &) override { return -1; }
    float getPointAtDepthPixel(int, int, Eigen::Vector3f &) override { return -1; }

    std::vector<Feature::Point> detections;
    Feature::Point offset;
    std::vector<Feature::Point> lost;
    bool guessUsed = false;
    bool preTracked = false;
};

// Any two corners are more than 20 pixels apart in x or y, so a track sitting on one does not
// suppress the detection of another.
const std::vector<Feature::Point> CORNERS = {{40, 40}, {280, 40}, {40, 200}, {280, 200}, {160, 120}, {100, 150}};

TEST(LegacyTracker, MonoImagesAreTrackedByTheirOwnOperations) {
    Driver d;
    d.p.tracker.maxTracks = 10;
    std::map<int, Feature::Point> last;
    for (int k = 0; k < 5; ++k) {
        auto set = d.emptySet(1);
        // Every image moves points by (2, 1); the point at (100, 150) is lost
        // on the fourth frame set.
        std::vector<Feature::Point> lost;
        // The corner is accepted at (100, 150) on the second frame set and moved once on the
        // third, so on the fourth it is tracked from (102, 151).
        if (k == 3) lost.push_back({100 + 2, 150 + 1});
        set->images[0] = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{2, 1}, lost);
        const Tracks out = d.feed(set);
        if (k < 2) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        // The count stays at five on the fifth frame set as well: the lost corner has not come
        // back as a track by then.
        EXPECT_EQ(k == 2 ? 6u : 5u, out.size()) << k;
        for (const Feature &f : out) {
            EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
            EXPECT_EQ(TrackStatus::NONE, f.status[1]);
            EXPECT_EQ(-1, f.camera[1]);
            EXPECT_FLOAT_EQ(-1, f.point[1].x);
            EXPECT_FLOAT_EQ(-1, f.point[1].y);
            // The map is still empty at k = 2, so movement is checked from the fourth frame set
            // on.
            if (last.count(f.id)) {
                EXPECT_FLOAT_EQ(last[f.id].x + 2, f.point[0].x);
                EXPECT_FLOAT_EQ(last[f.id].y + 1, f.point[0].y);
            }
        }
        last.clear();
        for (const Feature &f : out) last[f.id] = f.point[0];
    }
}

// One parameter setting with the statuses expected for it. The promote flag drives two parameters
// at once, separate stereo observations and stereo reacquisition, so they are not tested apart
// here.
struct StereoCase {
    const char *name;
    bool allowMono;
    bool promote;
    TrackStatus promotedFirst;  // the mono track that now matches in camera 1
    TrackStatus promotedSecond;
};

TEST(LegacyTracker, StereoSecondViewsAndPromotion) {
    const StereoCase cases[] = {
        {"defaults: promotion refused", true, false, TrackStatus::TRACKED, TrackStatus::FLOW},
        {"promotion allowed", true, true, TrackStatus::TRACKED_PROMOTED, TrackStatus::TRACKED_PROMOTED},
    };
    for (const StereoCase &c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.p.tracker.allowMonoTracksInStereo = c.allowMono;
        d.p.tracker.useSeparateStereoObservations = c.promote;
        d.p.tracker.allowStereoReacquisition = c.promote;
        d.p.tracker.stereoEpipolarThreshold = 0;
        std::map<int, Feature> previous;
        for (int k = 0; k < 4; ++k) {
            auto set = d.emptySet(2);
            set->images[0] = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{1, 0});
            // Camera 1 sees everything 10 pixels to the left, except the new
            // point at (160, 120) on the second frame set.
            std::vector<Feature::Point> lost;
            if (k == 1) lost.push_back({160, 120});
            set->images[1] = std::make_shared<ScriptedImage>(1, CORNERS, Feature::Point{-10, 0}, lost);
            const Tracks out = d.feed(set);
            if (k == 3) {
                // All six tracks are still there: with mono tracks allowed, a missing second view
                // does not end a track.
                ASSERT_EQ(CORNERS.size(), out.size());
                for (const Feature &f : out) {
                    // at() throws for an unknown id, so this also requires every track to have
                    // kept its id since the frame set before.
                    const Feature &before = previous.at(f.id);
                    EXPECT_FLOAT_EQ(before.point[0].x + 1, f.point[0].x);
                    ASSERT_EQ(1, f.camera[1]);
                    // The second view is matched again from the first image.
                    EXPECT_FLOAT_EQ(f.point[0].x - 10, f.point[1].x);
                    // The branch depends on the second view one frame set earlier. In the first
                    // case the track of (160, 120) comes here: it was the one counted as mono at k
                    // = 2.
                    if (!isTracked(before.status[1])) {
                        EXPECT_EQ(c.promotedFirst, f.status[0]);
                        EXPECT_EQ(c.promotedSecond, f.status[1]);
                    } else {
                        EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
                        EXPECT_EQ(TrackStatus::TRACKED, f.status[1]);
                    }
                }
            }
            if (k == 2) {
                ASSERT_EQ(CORNERS.size(), out.size());
                int mono = 0;
                for (const Feature &f : out) mono += isTracked(f.status[1]) ? 0 : 1;
                // The point that had no second view on the frame set before.
                EXPECT_EQ(c.promote ? 0 : 1, mono);
            }
            previous.clear();
            for (const Feature &f : out) previous[f.id] = f;
        }
    }
}

TEST(LegacyTracker, WithoutMonoTracksAFailedSecondViewEndsTheTrack) {
    Driver d;
    d.p.tracker.allowMonoTracksInStereo = false;
    d.p.tracker.stereoEpipolarThreshold = 0;
    std::vector<std::size_t> counts;
    for (int k = 0; k < 4; ++k) {
        auto set = d.emptySet(2);
        set->images[0] = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{1, 0});
        std::vector<Feature::Point> lost;
        if (k == 1) lost.push_back({160, 120}); // refused as a new feature
        if (k == 2) lost.push_back({41, 40});   // the track of (40, 40) loses its second view
        set->images[1] = std::make_shared<ScriptedImage>(1, CORNERS, Feature::Point{-10, 0}, lost);
        const Tracks out = d.feed(set);
        // Six corners less the refused one make five tracks, and the one lost on the third frame
        // set leaves four. The corner accepted there brings the count back to five on the fourth.
        counts.push_back(out.size());
        for (const Feature &f : out) EXPECT_TRUE(isTracked(f.status[1]));
    }
    // (160, 120) is refused on the second frame set and accepted on the third;
    // (40, 40) ends on the third.
    EXPECT_EQ((std::vector<std::size_t>{0, 0, 4, 5}), counts);
}

// Prediction gives the initial guesses of image tracking, except into
// pre-tracked images, which look their points up.
TEST(LegacyTracker, PredictionOnlyForImagesThatFollowContent) {
    // Runs the same three frame sets with both kinds of image; only the preTracked flag differs.
    for (bool preTracked : {false, true}) {
        SCOPED_TRACE(preTracked);
        Driver d;
        d.p.tracker.useOpticalFlowPrediction = true;
        int predictions = 0;
        const kelvaro::tracker::FlowPredictor predictor = [&](const std::vector<Feature::Point> &points,
                                                              const std::vector<int> &, const kelvaro::tracker::Frame &,
                                                              const kelvaro::tracker::Frame &, int temporal, int,
                                                              std::vector<Feature::Point> &out) {
            EXPECT_EQ(1, temporal);
            ++predictions;
            out = points;
        };
        // Declared outside the loop so that the flag recorded by the third image can be read after
        // it.
        std::shared_ptr<ScriptedImage> last;
        for (int k = 0; k < 3; ++k) {
            auto set = d.emptySet(1);
            last = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{1, 0});
            last->preTracked = preTracked;
            set->images[0] = last;
            std::vector<std::uint64_t> frameToCamera{0};
            // Repeats the steps of Driver::feed(), which has no way to pass a predictor. The index
            // therefore has to be advanced by hand at the end of the loop.
            d.config->update(*set, frameToCamera, {Eigen::Matrix4d::Identity()}, {}, d.p);
            if (!d.tracker) d.tracker = Tracker::build(d.p);
            Tracker::Input input;
            input.frameSet = set;
            input.predictor = &predictor;
            Tracks out;
            d.tracker->process(input, out);
            ++d.index;
        }
        EXPECT_EQ(preTracked ? 0 : 2, predictions); // every tracking call but the set-up
        EXPECT_EQ(!preTracked, last->guessUsed);
    }
}

// Track records have two views: a third camera cannot be copied from them.
TEST(LegacyTracker, MoreThanTwoCamerasIsAnError) {
    Driver d;
    // Builds the legacy tracker directly for three cameras and calls track() with a hand-made
    // previous frame set, so no set-up frame set is needed.
    auto variant = kelvaro::tracker::TrackerLegacy::build(3, d.p);
    auto previous = d.emptySet(3);
    auto current = d.emptySet(3);
    previous->images[0] = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{1, 0});
    current->images[0] = std::make_shared<ScriptedImage>(0, CORNERS, Feature::Point{1, 0});
    Tracker::Input input;
    input.frameSet = current;
    // The previous list must not be empty: the error arises when views are copied from existing
    // track records.
    Tracks previousTracks(2), tracks(2);
    EXPECT_THROW(variant->track(input, previous, previousTracks, tracks, nullptr), std::out_of_range);
}

} // namespace tracker_variants_test
