/*
 * Runs DescriptorTracker on made-up frame sets whose true matches are known. A Scene holds one
 * list of features with random descriptors and copies it, moved by a chosen motion, into new
 * frames. A FlowPredictor tells the tracker that same motion, or a deliberately wrong one, and the
 * tests then follow track ids, ages and stored descriptors from one output to the next. The
 * tracker carries its tracks over from the previous call, so the order of the frame sets given to
 * it matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/freak_descriptor_feature.hpp"

namespace descriptor_tracker_test {

using kelvaro::tracker::DescriptorTracker;
using kelvaro::tracker::Feature;
using kelvaro::tracker::FrameImpl;
using kelvaro::tracker::FrameSet;
using kelvaro::tracker::OrbDescriptorFeature;
using kelvaro::tracker::TrackStatus;

constexpr int W = 640;
constexpr int H = 480;

// Source of frame sets for one test. All sets share the configuration, the camera and the
// parameters p, and tests change p or the features between calls to steer what the tracker sees
// next.
struct Scene {
    kelvaro::odometry::Parameters p;
    std::shared_ptr<kelvaro::tracker::FrameSetConfig> config{kelvaro::tracker::FrameSetConfig::buildEmpty()};
    std::shared_ptr<const kelvaro::tracker::Camera> camera;
    std::vector<OrbDescriptorFeature> features; // first camera, first frame set
    // Owns every frame set made so far. The tracker gets raw frame pointers, which would dangle
    // once the local shared_ptr of the building function is gone.
    std::vector<std::shared_ptr<FrameSet>> keep;

    explicit Scene(int count, std::uint32_t seed = 1) {
        kelvaro::tracker::CameraModelParameters intrinsics;
        intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
        intrinsics.principalPointX = 319.5;
        intrinsics.principalPointY = 239.5;
        camera = kelvaro::tracker::Camera::build(intrinsics, W, H);
        p.tracker.useOrbDescriptorTracker = true;
        p.tracker.stereoEpipolarThreshold = 0;
        std::mt19937 rng(seed);
        // The margin of 60 pixels keeps moved features inside the image. At the right edge, x =
        // 580 turned by 3.2 degrees, the largest turn used, lands near 617, and a disparity of -20
        // leaves x = 60 at 40.
        std::uniform_real_distribution<float> x(60, W - 60), y(60, H - 60);
        for (int i = 0; i < count; ++i) {
            OrbDescriptorFeature f;
            f.x = x(rng);
            f.y = y(rng);
            // Two random 256-bit descriptors differ in about 128 bits, far more than the 64
            // allowed in the threshold test, so a wrong feature is very unlikely to pass as a
            // match.
            for (auto &byte : f.descriptor) byte = static_cast<std::uint8_t>(rng());
            features.push_back(f);
        }
    }

    // Frames of one frame set: camera c sees every feature shifted by
    // shift + c x disparity.
    std::vector<FrameImpl *> frames(std::size_t cameras, Feature::Point shift, float disparity = -20) {
        return framesAt(cameras, [&](std::size_t i) {
            return Feature::Point{features[i].x + shift.x, features[i].y + shift.y};
        }, disparity);
    }

    // position(i) gives the pixel of feature i in camera 0, and camera c sees it c x disparity
    // further along x. Features are copied, so a later change to the scene does not reach frame
    // sets already built. The returned pointers stay valid as long as the Scene keeps the set.
    template <typename Position>
    std::vector<FrameImpl *> framesAt(std::size_t cameras, Position position, float disparity = -20) {
        auto set = std::make_shared<FrameSet>();
        set->resizeFrames(cameras);
        set->config = config;
        std::vector<std::uint64_t> frameToCamera;
        std::vector<Eigen::Matrix4d> imuToCamera;
        for (std::size_t c = 0; c < cameras; ++c) {
            FrameImpl &frame = *set->frames[c];
            frame.camera = camera;
            frame.hasData = true;
            frame.width = W;
            frame.height = H;
            for (std::size_t i = 0; i < features.size(); ++i) {
                OrbDescriptorFeature f = features[i];
                const Feature::Point q = position(i);
                f.x = q.x + disparity * float(c);
                f.y = q.y;
                frame.orbFeatures.push_back(f);
            }
            frameToCamera.push_back(c);
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            // Camera c sits 0.1 x c along x, which agrees with the default disparity: at focal
            // length 500, a shift of 20 pixels means a depth of 500 x 0.1 / 20 = 2.5.
            m(0, 3) = -0.1 * double(c);
            imuToCamera.push_back(m);
        }
        config->update(*set, frameToCamera, imuToCamera, {}, p);
        keep.push_back(set);
        std::vector<FrameImpl *> out;
        set->getTrackerFrames(out);
        return out;
    }
};

// The scene as seen after the camera turned by `degrees` about its y axis
// (pinhole of the scene camera): a motion the outlier check accepts.
Feature::Point turned(Feature::Point q, double degrees) {
    const double a = degrees * M_PI / 180.0;
    // Turns the pixel into a ray, rotates it and projects it back. The numbers 500, 319.5 and
    // 239.5 repeat the intrinsics set in Scene and must change with them. The image centre turned
    // by 3.2 degrees moves 500 x tan(3.2°), about 28 pixels.
    const double x = (q.x - 319.5) / 500.0, y = (q.y - 239.5) / 500.0;
    const double rx = std::cos(a) * x + std::sin(a), rz = -std::sin(a) * x + std::cos(a);
    return {float(319.5 + 500.0 * rx / rz), float(239.5 + 500.0 * y / rz)};
}

// Applies the turn to every request without looking at the temporal flag, so it suits
// single-camera scenes only. The angle is the step between two frame sets, not the total since the
// first.
kelvaro::tracker::FlowPredictor turnPredictor(double degrees) {
    return [=](const std::vector<Feature::Point> &points, const std::vector<int> &, const kelvaro::tracker::Frame &,
               const kelvaro::tracker::Frame &, int, int, std::vector<Feature::Point> &out) {
        out.clear();
        for (const Feature::Point &q : points) out.push_back(turned(q, degrees));
    };
}

// Predicts the known motion: `step` over time, the disparity between cameras.
kelvaro::tracker::FlowPredictor shiftPredictor(Feature::Point step, float disparity = -20) {
    return [=](const std::vector<Feature::Point> &points, const std::vector<int> &, const kelvaro::tracker::Frame &,
               const kelvaro::tracker::Frame &, int temporal, int, std::vector<Feature::Point> &out) {
        out.clear();
        for (const Feature::Point &q : points) {
            // The disparity is the way from camera 0 to camera 1, so stereo requests have to start
            // in camera 0 for the prediction to be right.
            out.push_back(temporal ? Feature::Point{q.x + step.x, q.y + step.y} : Feature::Point{q.x + disparity, q.y});
        }
    };
}

// Track id of each scene feature, from the first-view pixels.
std::map<int, int> idsByFeature(const Scene &scene, const DescriptorTracker::Output &out, Feature::Point shift) {
    // The shift must be the one the frames were built with, or nothing is found. A feature without
    // a track is simply missing from the map, which is why callers check its size before using
    // at().
    std::map<int, int> ids;
    for (const Feature &t : out.tracks) {
        for (std::size_t i = 0; i < scene.features.size(); ++i) {
            if (std::abs(scene.features[i].x + shift.x - t.point[0].x) < 1e-3f &&
                std::abs(scene.features[i].y + shift.y - t.point[0].y) < 1e-3f) {
                ids[int(i)] = t.id;
            }
        }
    }
    return ids;
}

TEST(DescriptorTracker, TrackIdsContinueAcrossShiftedFrames) {
    Scene scene(150);
    scene.p.tracker.cameraOverlapMode = 1; // one camera: no single-view quota
    auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
    const double step = 0.8; // degrees per frame set, about 7 pixels
    const auto predictor = turnPredictor(step);
    std::map<int, int> firstIds;
    for (int k = 0; k < 5; ++k) {
        // Positions are turned from the original pixels by the total angle, while the predictor
        // turns the previous pixels by one step. Both agree up to rounding, so the prediction is
        // close but need not be exact.
        const auto position = [&](std::size_t i) {
            return turned({scene.features[i].x, scene.features[i].y}, step * k);
        };
        DescriptorTracker::Output out;
        tracker->track(scene.framesAt(1, position), predictor, k, out, nullptr);
        ASSERT_EQ(150u, out.tracks.size()) << k;
        ASSERT_EQ(out.tracks.size(), out.store.observationCount());
        EXPECT_EQ(32u, out.store.descriptorWidth);
        std::map<int, int> ids;
        for (std::size_t t = 0; t < out.tracks.size(); ++t) {
            const Feature &f = out.tracks[t];
            // Which scene feature the track sits on.
            int feature = -1;
            for (std::size_t i = 0; i < scene.features.size(); ++i) {
                const Feature::Point q = position(i);
                // Exact comparison works because position(i) repeats the computation that placed
                // the feature. It also requires the track to take the detected pixel rather than
                // the predicted one.
                if (q.x == f.point[0].x && q.y == f.point[0].y) feature = int(i);
            }
            ASSERT_GE(feature, 0);
            ids[feature] = f.id;
            // The age counts the frame sets a track has been seen in, starting at 1, so a track
            // restarted on the way would show up here as well as in its id.
            EXPECT_EQ(std::uint64_t(k + 1), f.age);
            EXPECT_EQ(k, f.frameIndex);
            EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
            EXPECT_EQ(-1, f.camera[1]);
            // The observation carries the feature's descriptor.
            const auto views = out.store.observation(t);
            ASSERT_TRUE(views[0].has_value());
            EXPECT_FALSE(views[1].has_value());
            EXPECT_EQ(0, std::memcmp(scene.features[std::size_t(feature)].descriptor.data(), views[0]->descriptor, 32));
            EXPECT_FLOAT_EQ(1.0f, views[0]->record->size);
            // Tracks come out in strictly ascending id order, which also rules out duplicate ids.
            if (t > 0) EXPECT_LT(out.tracks[t - 1].id, f.id);
        }
        // With 150 tracks in the output, 150 different keys mean that each feature carries exactly
        // one track.
        ASSERT_EQ(150u, ids.size()) << k;
        if (k == 0) firstIds = ids;
        EXPECT_EQ(firstIds, ids) << "frame set " << k;
    }
}

TEST(DescriptorTracker, StereoPairsGiveSecondViews) {
    Scene scene(80, 2);
    // Pairs are read as (first, second) = (1, 0): camera 0's features are
    // matched into camera 1.
    kelvaro::tracker::OverlapRect pair;
    pair.firstFrameIndex = 1;
    pair.secondFrameIndex = 0;
    auto tracker = DescriptorTracker::build(1, true, {pair}, scene.p);
    const auto predictor = shiftPredictor({2, 1});
    for (int k = 0; k < 3; ++k) {
        // Grows by the (2, 1) given to the predictor for each frame set, for example (4, 2) at k =
        // 2, so the predicted pixels match the real ones.
        const Feature::Point shift{2.0f * float(k), 1.0f * float(k)};
        DescriptorTracker::Output out;
        tracker->track(scene.frames(2, shift), predictor, k, out, nullptr);
        int stereo = 0;
        for (std::size_t t = 0; t < out.tracks.size(); ++t) {
            const Feature &f = out.tracks[t];
            if (f.camera[0] != 0) continue;
            ASSERT_EQ(1, f.camera[1]);
            ASSERT_EQ(TrackStatus::TRACKED, f.status[1]);
            EXPECT_FLOAT_EQ(f.point[0].x - 20, f.point[1].x);
            EXPECT_FLOAT_EQ(f.point[0].y, f.point[1].y);
            const auto views = out.store.observation(t);
            EXPECT_TRUE(views[0] && views[1]);
            ++stereo;
        }
        // Every camera-0 feature has its stereo match; camera 1's features
        // keep their own single-view tracks.
        EXPECT_EQ(80, stereo) << k;
    }
}

TEST(DescriptorTracker, DistanceThresholdIsInclusive) {
    for (int flipped : {64, 65}) {
        SCOPED_TRACE(flipped);
        Scene scene(30, 3);
        scene.p.tracker.cameraOverlapMode = 1;
        scene.p.slam.reprojectionMaxDescriptorDistance = 0.25f; // 64 of 256 bits
        scene.p.tracker.descriptorMatchPixelWeight = 0;
        auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
        const auto predictor = shiftPredictor({0, 0});
        DescriptorTracker::Output first, second;
        tracker->track(scene.frames(1, {0, 0}), predictor, 0, first, nullptr);
        // Flips the lowest bits first: 64 flips invert bytes 0 to 7, and the 65th is bit 0 of byte
        // 8. The distance is then 64 / 256 = 0.25, just at the limit, or 65 / 256, just above it.
        // The first frame set keeps the old descriptor.
        for (int bit = 0; bit < flipped; ++bit) scene.features[0].descriptor[std::size_t(bit / 8)] ^= std::uint8_t(1 << (bit % 8));
        tracker->track(scene.frames(1, {0, 0}), predictor, 1, second, nullptr);
        const auto before = idsByFeature(scene, first, {0, 0});
        auto after = idsByFeature(scene, second, {0, 0});
        ASSERT_EQ(30u, before.size());
        ASSERT_EQ(30u, after.size());
        // Beyond the threshold the changed feature starts a new track.
        EXPECT_EQ(flipped == 64, before.at(0) == after.at(0));
        // Levels out the one id that may differ, so that the comparison shows that all other
        // features kept theirs.
        after[0] = before.at(0);
        EXPECT_EQ(before, after);
    }
}

TEST(DescriptorTracker, PredictionOutsideTheImageStartsANewTrack) {
    Scene scene(1, 4);
    scene.p.tracker.cameraOverlapMode = 1;
    auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
    DescriptorTracker::Output first, second;
    tracker->track(scene.frames(1, {0, 0}), shiftPredictor({0, 0}), 0, first, nullptr);
    // The feature has not moved, but its predicted x is at least 60 + 640 = 700, beyond the image
    // width. The unchanged descriptor alone must not continue the track.
    tracker->track(scene.frames(1, {0, 0}), shiftPredictor({float(W), 0}), 1, second, nullptr);
    ASSERT_EQ(1u, second.tracks.size());
    EXPECT_NE(first.tracks[0].id, second.tracks[0].id);
    EXPECT_EQ(1u, second.tracks[0].age);
}

TEST(DescriptorTracker, OdometryCullingKeepsTheBudget) {
    Scene scene(150, 5);
    scene.p.tracker.cameraOverlapMode = 1;
    scene.p.tracker.descriptorTrackerMaxTracks = 50;
    auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
    for (int k = 0; k < 3; ++k) {
        DescriptorTracker::Output out;
        tracker->track(scene.frames(1, {0, 0}), shiftPredictor({0, 0}), k, out, nullptr);
        // The limit must hold on later frame sets too, when continued tracks compete with the 100
        // features that were left out.
        EXPECT_EQ(50u, out.tracks.size()) << k;
    }
    // A single-view share of 0.25 keeps 12 of them with the default pairing.
    scene.p.tracker.cameraOverlapMode = 0;
    auto shared = DescriptorTracker::build(1, true, {}, scene.p);
    DescriptorTracker::Output out;
    shared->track(scene.frames(1, {0, 0}), shiftPredictor({0, 0}), 0, out, nullptr);
    // 50 x 0.25 = 12.5, cut down to 12.
    EXPECT_EQ(12u, out.tracks.size());
}

TEST(DescriptorTracker, InputErrorsLeaveTheTrackerUsable) {
    Scene scene(20, 6);
    scene.p.tracker.cameraOverlapMode = 1;
    auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
    const auto predictor = shiftPredictor({0, 0});
    DescriptorTracker::Output out;
    tracker->track(scene.frames(1, {0, 0}), predictor, 0, out, nullptr);
    const auto ids = idsByFeature(scene, out, {0, 0});

    std::vector<FrameImpl *> missing = {nullptr};
    EXPECT_THROW(tracker->track(missing, predictor, 1, out, nullptr), std::runtime_error);
    // Two descriptor cameras are asked for while the frame set has one. The tracker was built
    // before this change, so the test relies on the new value taking effect without a rebuild.
    scene.p.tracker.descriptorCameraCount = 2;
    EXPECT_THROW(tracker->track(scene.frames(1, {0, 0}), predictor, 1, out, nullptr), std::out_of_range);
    scene.p.tracker.descriptorCameraCount = 0;

    tracker->track(scene.frames(1, {0, 0}), predictor, 1, out, nullptr);
    // Equal ids show that the two failed calls neither dropped tracks nor used up the history:
    // frame set 1 still continues from frame set 0.
    EXPECT_EQ(ids, idsByFeature(scene, out, {0, 0}));

    EXPECT_THROW(DescriptorTracker::build(3, true, {}, scene.p), std::runtime_error);
    try {
        DescriptorTracker::build(0, true, {}, scene.p);
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: Unknown FrameDescriptorKind.", e.what());
    }
}

} // namespace descriptor_tracker_test

namespace descriptor_tracker_test {

// FREAK features carry 64-byte descriptors and a size; the size ratio adds
// to the match score, so of two equally good candidates the one of similar
// size wins.
TEST(DescriptorTracker, FreakFeaturesUseTheirSize) {
    // Only the parameters, camera, configuration and keep of this Scene are used; the FREAK frames
    // are filled by setOf below, not from scene.features.
    Scene scene(1, 8);
    scene.p.tracker.useOrbDescriptorTracker = false;
    scene.p.tracker.useFreakDescriptorTracker = true;
    scene.p.tracker.cameraOverlapMode = 1;
    scene.p.tracker.descriptorMatchPixelWeight = 0;
    auto tracker = DescriptorTracker::build(2, true, {}, scene.p);
    std::mt19937 rng(9);
    kelvaro::odometry::FreakDescriptorFeature base;
    for (auto &b : base.descriptor) b = std::uint8_t(rng());
    // A still background, so that the outlier check has enough tracks.
    std::vector<kelvaro::odometry::FreakDescriptorFeature> background(12);
    for (std::size_t i = 0; i < background.size(); ++i) {
        for (auto &b : background[i].descriptor) b = std::uint8_t(rng());
        background[i].x = float(60 + 45 * i);
        background[i].y = float(300 + 10 * (i % 4));
        background[i].attribute2 = 5;
    }
    // Builds a one-camera frame set with the given (position, size) points first, all with the
    // same base descriptor, followed by the background. Storing the set in scene.keep keeps the
    // returned pointers valid.
    const auto setOf = [&](const std::vector<std::pair<Feature::Point, float>> &points) {
        auto set = std::make_shared<FrameSet>();
        set->resizeFrames(1);
        set->config = scene.config;
        FrameImpl &frame = *set->frames[0];
        frame.camera = scene.camera;
        frame.hasData = true;
        frame.width = W;
        frame.height = H;
        for (const auto &p : points) {
            kelvaro::odometry::FreakDescriptorFeature f = base;
            f.x = p.first.x;
            f.y = p.first.y;
            f.attribute2 = p.second;
            frame.freakFeatures.push_back(f);
        }
        frame.freakFeatures.insert(frame.freakFeatures.end(), background.begin(), background.end());
        scene.config->update(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, scene.p);
        scene.keep.push_back(set);
        std::vector<FrameImpl *> frames;
        set->getTrackerFrames(frames);
        return frames;
    };
    DescriptorTracker::Output first, second;
    tracker->track(setOf({{{100, 100}, 10.0f}}), shiftPredictor({0, 0}), 0, first, nullptr);
    // One test point plus 12 background features. The size check below relies on the test point,
    // which is first in the frame, also being first in the output.
    ASSERT_EQ(13u, first.tracks.size());
    EXPECT_EQ(64u, first.store.descriptorWidth);
    EXPECT_FLOAT_EQ(10.0f, first.store.observation(0)[0]->record->size);
    const int id = first.tracks[0].id;
    // The same descriptor twice at the same place: sizes 30 and 11.
    tracker->track(setOf({{{100, 100}, 30.0f}, {{100, 100}, 11.0f}}), shiftPredictor({0, 0}), 1, second, nullptr);
    // Descriptor and position tie, so size decides: against the earlier 10, a size of 11 is a
    // ratio of 1.1 and 30 a ratio of 3. The feature of size 11 inherits the id, and the other
    // starts a track of age 1.
    ASSERT_EQ(14u, second.tracks.size());
    int seen = 0;
    for (std::size_t k = 0; k < second.tracks.size(); ++k) {
        const Feature &t = second.tracks[k];
        // Background features lie at y = 300 or below in the image, so y = 100 picks out the two
        // candidates.
        if (t.point[0].y != 100) continue;
        ++seen;
        const float size = second.store.observation(k)[0]->record->size;
        EXPECT_FLOAT_EQ(t.id == id ? 11.0f : 30.0f, size);
        EXPECT_EQ(t.id == id ? 2u : 1u, t.age);
    }
    EXPECT_EQ(2, seen);
}

// Features off the image or at non-finite positions neither crash the grid
// nor poison matching.
TEST(DescriptorTracker, FeaturesOutsideTheImage) {
    Scene scene(10, 10);
    scene.p.tracker.cameraOverlapMode = 1;
    // One feature each for left of the image, below it, NaN and infinity, since each can break a
    // conversion from pixel to grid cell in its own way.
    scene.features[0].x = -40;
    scene.features[1].y = float(H + 300);
    scene.features[2].x = std::numeric_limits<float>::quiet_NaN();
    scene.features[3].y = std::numeric_limits<float>::infinity();
    auto tracker = DescriptorTracker::build(1, true, {}, scene.p);
    DescriptorTracker::Output out;
    // The second round matters because matching against the previous frame set only starts there.
    for (int k = 0; k < 2; ++k) {
        EXPECT_NO_THROW(tracker->track(scene.frames(1, {0, 0}), shiftPredictor({0, 0}), k, out, nullptr));
        for (const Feature &t : out.tracks) EXPECT_TRUE(std::isfinite(t.point[0].x) && std::isfinite(t.point[0].y));
    }
    // The six untouched features must be tracked. The two finite ones off the image may be kept or
    // dropped, so the count is a lower bound, whereas non-finite positions must not appear in a
    // track.
    EXPECT_GE(out.tracks.size(), 6u);
}

} // namespace descriptor_tracker_test
