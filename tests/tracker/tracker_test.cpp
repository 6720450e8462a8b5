#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::testing::PlaneScene;
using kelvaro::tracker::Feature;
using kelvaro::tracker::FlowPredictor;
using kelvaro::tracker::Frame;
using kelvaro::tracker::Tracker;
using kelvaro::tracker::TrackStatus;
using Tracks = std::vector<Feature>;

// Prediction without a motion estimate: the points themselves.
const FlowPredictor copyPredictor = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                        const Frame &, const Frame &, int, int,
                                        std::vector<Feature::Point> &predicted) { predicted = points; };

// Keeps the new-feature lists the tracker publishes (second call per frame
// set), which carry the birth positions of accepted tracks.
class RecordingPublisher : public kelvaro::odometry::DebugPublisher {
public:
    void publishTracks(const Tracks &list) override { lists.push_back(list); }
    std::vector<Tracks> lists;
};

using kelvaro::testing::messageOf;

struct TrackerRun {
    std::vector<Tracks> outputs;                // per call
    std::map<int, Eigen::Vector2d> birth;       // id -> first-view pixel at detection
    std::map<int, int> birthStep;               // id -> step of detection
};

// Runs the tracker over the scene's frame sets.
TrackerRun runTracker(PlaneScene &scene, const Parameters &parameters, int steps, bool visualization = false,
    const std::function<void(int, Tracker &)> &beforeStep = nullptr,
    std::vector<std::shared_ptr<kelvaro::tracker::FrameSet>> *frameSets = nullptr) {
    auto tracker = Tracker::build(parameters);
    RecordingPublisher publisher;
    tracker->setDebugPublisher(&publisher);
    TrackerRun run;
    for (int k = 0; k < steps; ++k) {
        auto set = scene.frameSet(k, parameters, visualization);
        if (frameSets) frameSets->push_back(set);
        if (beforeStep) beforeStep(k, *tracker);
        Tracker::Input input;
        input.frameSet = set;
        input.overlapRectangles = &scene.overlaps;
        input.predictor = &copyPredictor;
        Tracks out;
        publisher.lists.clear();
        tracker->process(input, out);
        run.outputs.push_back(out);
        if (!publisher.lists.empty()) {
            for (const Feature &f : publisher.lists.back()) {
                if (f.id < 0) continue;
                run.birth[f.id] = Eigen::Vector2d(f.point[0].x, f.point[0].y);
                run.birthStep[f.id] = k;
            }
        }
    }
    return run;
}

// Distances between the output tracks and the true motion of the texture
// points they started on. Lucas-Kanade is less accurate where its window
// leaves the image, so the strict bound is for views at least a window away
// from the border.
struct Accuracy {
    double firstView = 0;      // largest, interior views
    double secondView = 0;
    double anywhere = 0;       // largest, all views
    double meanFirstView = 0;
    std::size_t stereoTracks = 0;
};

bool interior(const Eigen::Vector2d &p) {
    const double margin = 6;
    return p.x() >= margin && p.x() < PlaneScene::WIDTH - margin && p.y() >= margin &&
        p.y() < PlaneScene::HEIGHT - margin;
}

Accuracy accuracy(const PlaneScene &scene, const TrackerRun &run) {
    Accuracy result;
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < run.outputs.size(); ++k) {
        for (const Feature &f : run.outputs[k]) {
            const int step = static_cast<int>(k);
            const Eigen::Vector2d birth = run.birth.at(f.id);
            const Eigen::Vector2d truth = scene.transfer(run.birthStep.at(f.id), 0, step, 0, birth);
            const Eigen::Vector2d first(f.point[0].x, f.point[0].y);
            const double error = (first - truth).norm();
            if (interior(first)) result.firstView = std::max(result.firstView, error);
            result.anywhere = std::max(result.anywhere, error);
            sum += error;
            ++count;
            if (kelvaro::tracker::isTracked(f.status[1])) {
                // The second view sees the same plane point through camera 1.
                const Eigen::Vector2d stereoTruth = scene.transfer(step, 0, step, 1, first);
                const Eigen::Vector2d second(f.point[1].x, f.point[1].y);
                const double stereoError = (second - stereoTruth).norm();
                if (interior(second)) result.secondView = std::max(result.secondView, stereoError);
                result.anywhere = std::max(result.anywhere, stereoError);
                ++result.stereoTracks;
            }
        }
    }
    result.meanFirstView = count ? sum / static_cast<double>(count) : 0;
    return result;
}

Parameters defaults() {
    Parameters p;
    p.tracker.publishTracks = true;
    return p;
}

TEST(Tracker, MonoTracksFollowTheTrueMotion) {
    PlaneScene scene(1, 8);
    Parameters p = defaults();
    const TrackerRun run = runTracker(scene, p, 8);
    EXPECT_TRUE(run.outputs[0].empty());
    EXPECT_TRUE(run.outputs[1].empty());
    std::set<int> ids;
    for (std::size_t k = 2; k < run.outputs.size(); ++k) {
        SCOPED_TRACE(k);
        const Tracks &out = run.outputs[k];
        EXPECT_GT(out.size(), 150u);
        EXPECT_LE(out.size(), 200u);
        for (const Feature &f : out) {
            EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
            EXPECT_EQ(0, f.camera[0]);
            EXPECT_EQ(static_cast<int>(k), f.frameIndex);
            EXPECT_EQ(static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(run.birthStep.at(f.id)), f.age);
            ids.insert(f.id);
        }
    }
    // Every track of the third call was detected on the second.
    for (const Feature &f : run.outputs[2]) {
        EXPECT_EQ(1, run.birthStep.at(f.id));
        EXPECT_EQ(1u, f.age);
    }
    EXPECT_EQ(1, *ids.begin());
    const Accuracy a = accuracy(scene, run);
    EXPECT_LT(a.firstView, 0.2);
    EXPECT_LT(a.anywhere, 0.75);
    EXPECT_LT(a.meanFirstView, 0.05);
    EXPECT_EQ(0u, a.stereoTracks);
}

// Overlap rectangles come from calibration arithmetic: bounds beyond the
// image are clipped for the detection mask, non-finite ones ignored.
TEST(Tracker, OverlapRectanglesBeyondTheImage) {
    PlaneScene scene(2, 5);
    Parameters p = defaults();
    scene.frameSet(0, p);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Camera 0's tracks match into camera 1 anywhere; camera 1's own
    // detections are masked by a rectangle far larger than its image.
    scene.overlaps = {{1, 0, 0, 0, 640, 400}, {0, 1, -100, -100, 1e12f, 1e12f}, {0, 1, nan, 0, 10, 10}};
    const TrackerRun run = runTracker(scene, p, 5);
    std::size_t stereo = 0;
    for (std::size_t k = 2; k < run.outputs.size(); ++k) {
        EXPECT_FALSE(run.outputs[k].empty());
        for (const Feature &f : run.outputs[k]) {
            EXPECT_EQ(0, f.camera[0]);
            if (kelvaro::tracker::isTracked(f.status[1])) ++stereo;
        }
    }
    EXPECT_GT(stereo, 100u);
}

// Views outside the central area fail; new features are only taken inside it.
TEST(Tracker, TrackingAreaKeepsTheCentre) {
    PlaneScene scene(2, 6);
    Parameters p = defaults();
    p.tracker.trackingAreaRatio = 0.5; // 640 x 400: 160 <= x < 480, 100 <= y < 300
    const TrackerRun run = runTracker(scene, p, 6);
    std::size_t views = 0;
    for (std::size_t k = 2; k < run.outputs.size(); ++k) {
        for (const Feature &f : run.outputs[k]) {
            for (int view = 0; view < 2; ++view) {
                if (!kelvaro::tracker::isTracked(f.status[view])) continue;
                ++views;
                EXPECT_GE(f.point[view].x, 160.0f);
                EXPECT_LT(f.point[view].x, 480.0f);
                EXPECT_GE(f.point[view].y, 100.0f);
                EXPECT_LT(f.point[view].y, 300.0f);
            }
        }
    }
    EXPECT_GT(views, 200u);
}

// The budget caps the live tracks, and the age the trail length.
TEST(Tracker, BudgetAndAgeCap) {
    const struct {
        int maxTracks, trailLength;
    } cases[] = {{30, 3}, {200, 20}, {0, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "maxTracks " << c.maxTracks << " trail " << c.trailLength);
        PlaneScene scene(1, 7);
        Parameters p = defaults();
        p.tracker.maxTracks = c.maxTracks;
        p.odometry.cameraTrailLength = c.trailLength;
        const TrackerRun run = runTracker(scene, p, 7);
        for (std::size_t k = 2; k < run.outputs.size(); ++k) {
            const Tracks &out = run.outputs[k];
            EXPECT_LE(out.size(), static_cast<std::size_t>(c.maxTracks));
            if (c.maxTracks > 0) EXPECT_GE(out.size(), static_cast<std::size_t>(c.maxTracks) * 9 / 10);
            for (const Feature &f : out) {
                const std::uint64_t outputs = k - static_cast<std::size_t>(run.birthStep.at(f.id));
                EXPECT_EQ(std::min<std::uint64_t>(outputs, static_cast<std::uint64_t>(c.trailLength)), f.age);
            }
        }
    }
}

// Corners refined to sub-pixel positions are followed as accurately.
TEST(Tracker, SubPixelRefinedCornersFollowTheTrueMotion) {
    PlaneScene scene(1, 6);
    Parameters p = defaults();
    p.tracker.subPixelIterations = 5;
    const TrackerRun run = runTracker(scene, p, 6);
    std::size_t fractional = 0;
    for (const auto &entry : run.birth) {
        if (entry.second.x() != std::floor(entry.second.x())) ++fractional;
    }
    EXPECT_GT(fractional, run.birth.size() / 2);
    const Accuracy a = accuracy(scene, run);
    EXPECT_LT(a.firstView, 0.2);
    EXPECT_LT(a.meanFirstView, 0.05);
}

TEST(Tracker, StereoTracksHaveSecondViewsOnTheStereoGeometry) {
    PlaneScene scene(2, 8);
    Parameters p = defaults();
    ASSERT_FALSE(scene.frameSet(0, p)->frames.empty());
    const TrackerRun run = runTracker(scene, p, 8);
    ASSERT_FALSE(scene.overlaps.empty());
    for (std::size_t k = 2; k < run.outputs.size(); ++k) {
        SCOPED_TRACE(k);
        std::size_t singleView = 0;
        for (const Feature &f : run.outputs[k]) {
            EXPECT_TRUE(kelvaro::tracker::isTracked(f.status[0]));
            if (!kelvaro::tracker::isTracked(f.status[1])) {
                ++singleView;
                continue;
            }
            EXPECT_EQ(0, f.camera[0]);
            EXPECT_EQ(1, f.camera[1]);
        }
        // Single-view tracks get at most a quarter of the budget.
        EXPECT_LE(singleView, 50u);
    }
    const Accuracy a = accuracy(scene, run);
    EXPECT_GT(a.stereoTracks, 500u);
    EXPECT_LT(a.firstView, 0.2);
    EXPECT_LT(a.secondView, 0.2);
    EXPECT_LT(a.anywhere, 0.75);
    EXPECT_LT(a.meanFirstView, 0.05);
}

TEST(Tracker, SameSeedSameTracks) {
    PlaneScene scene(2, 6);
    Parameters p = defaults();
    p.odometry.randomGeneratorSeed = 77;
    const TrackerRun a = runTracker(scene, p, 6);
    const TrackerRun b = runTracker(scene, p, 6);
    ASSERT_EQ(a.outputs.size(), b.outputs.size());
    for (std::size_t k = 0; k < a.outputs.size(); ++k) {
        ASSERT_EQ(a.outputs[k].size(), b.outputs[k].size());
        for (std::size_t i = 0; i < a.outputs[k].size(); ++i) {
            const Feature &x = a.outputs[k][i];
            const Feature &y = b.outputs[k][i];
            EXPECT_EQ(x.id, y.id);
            EXPECT_EQ(x.point[0].x, y.point[0].x);
            EXPECT_EQ(x.point[0].y, y.point[0].y);
            EXPECT_EQ(x.point[1].x, y.point[1].x);
            EXPECT_EQ(x.status[1], y.status[1]);
        }
    }
    // The seed reaches the output order.
    p.odometry.randomGeneratorSeed = 78;
    const TrackerRun c = runTracker(scene, p, 6);
    bool sameOrder = c.outputs[4].size() == a.outputs[4].size();
    for (std::size_t i = 0; sameOrder && i < a.outputs[4].size(); ++i) {
        sameOrder = a.outputs[4][i].id == c.outputs[4][i].id;
    }
    EXPECT_FALSE(sameOrder);
}

// With the budget spent, new features are only detected for what they leave
// behind; the tracks must be those of a run that builds and publishes them.
TEST(Tracker, SpentBudgetGivesTheSameTracksWithoutPublishing) {
    for (int cameras : {1, 2}) {
        SCOPED_TRACE(testing::Message() << cameras << " cameras");
        PlaneScene scene(cameras, 10);
        Parameters published = defaults();
        published.tracker.maxTracks = 40;
        Parameters quiet = published;
        quiet.tracker.publishTracks = false;
        const TrackerRun a = runTracker(scene, published, 10);
        const TrackerRun b = runTracker(scene, quiet, 10);
        std::size_t fullCalls = 0;
        ASSERT_EQ(a.outputs.size(), b.outputs.size());
        for (std::size_t k = 0; k < a.outputs.size(); ++k) {
            ASSERT_EQ(a.outputs[k].size(), b.outputs[k].size()) << "call " << k;
            if (a.outputs[k].size() == 40u) ++fullCalls;
            for (std::size_t i = 0; i < a.outputs[k].size(); ++i) {
                const Feature &x = a.outputs[k][i];
                const Feature &y = b.outputs[k][i];
                EXPECT_EQ(x.id, y.id);
                EXPECT_EQ(x.point[0].x, y.point[0].x);
                EXPECT_EQ(x.point[0].y, y.point[0].y);
                EXPECT_EQ(x.point[1].x, y.point[1].x);
                EXPECT_EQ(x.status[0], y.status[0]);
                EXPECT_EQ(x.status[1], y.status[1]);
            }
        }
        EXPECT_GE(fullCalls, 3u); // the spent-budget path ran
    }
}

TEST(Tracker, RemovedTracksAreGoneAndIdsAreAskedOnce) {
    PlaneScene scene(1, 5);
    Parameters p = defaults();
    std::vector<int> removed;
    const TrackerRun run = runTracker(scene, p, 5, false, [&](int k, Tracker &tracker) {
        if (k == 3) {
            EXPECT_TRUE(tracker.removeTrack(7));
            EXPECT_FALSE(tracker.removeTrack(7));
            EXPECT_TRUE(tracker.removeTrack(20));
        }
    });
    auto has = [](const Tracks &list, int id) {
        for (const Feature &f : list) {
            if (f.id == id) return true;
        }
        return false;
    };
    EXPECT_TRUE(has(run.outputs[2], 7));
    EXPECT_TRUE(has(run.outputs[2], 20));
    EXPECT_FALSE(has(run.outputs[3], 7));
    EXPECT_FALSE(has(run.outputs[3], 20));
    EXPECT_FALSE(has(run.outputs[4], 7));
}

// Statistics: every track that ends by losing its first view adds the square
// root of its travel to the cells of its start and end pixels; removed tracks
// are not counted. The tracks each frame set ended with are those of the
// debug record's current list whose first view failed.
TEST(Tracker, StatisticsAgreeWithTheTracks) {
    // Fast sideways motion pushes tracks out through the left edge.
    PlaneScene scene(1, 10, 11, Eigen::Vector3d(-0.15, 0, 0), 0.0);
    Parameters p = defaults();
    p.tracker.computeTrackStatistics = true;
    p.tracker.displayOpticalFlow = 1;
    std::vector<std::shared_ptr<kelvaro::tracker::FrameSet>> sets;
    const TrackerRun run = runTracker(scene, p, 10, true, [&](int k, Tracker &tracker) {
        if (k == 4) {
            for (int id = 1; id <= 10; ++id) tracker.removeTrack(id);
        }
    }, &sets);

    const double cellWidth = 640.0 / 15, cellHeight = 400.0 / 9;
    const auto cell = [](double v, double size, int count) {
        const double c = v / size;
        return c >= count ? count - 1 : (c >= 0 ? static_cast<int>(c) : 0);
    };
    std::vector<double> starts(9 * 15, 0.0), ends(9 * 15, 0.0);
    std::size_t ended = 0;
    for (std::size_t k = 2; k < sets.size(); ++k) {
        for (const Feature &f : sets[k]->visualization->currentTracks) {
            ASSERT_NE(TrackStatus::CULLED, f.status[0]);
            if (k >= 4) EXPECT_GT(f.id, 10); // removed tracks are not tracked any more
            if (kelvaro::tracker::isTracked(f.status[0])) continue;
            const Eigen::Vector2d start = run.birth.at(f.id);
            const double dx = static_cast<double>(f.point[0].x) - start.x();
            const double dy = static_cast<double>(f.point[0].y) - start.y();
            const double w = std::sqrt(std::sqrt(dx * dx + dy * dy));
            starts[cell(start.x(), cellWidth, 15) * 9 + cell(start.y(), cellHeight, 9)] += w;
            ends[cell(f.point[0].x, cellWidth, 15) * 9 + cell(f.point[0].y, cellHeight, 9)] += w;
            ++ended;
        }
    }
    ASSERT_GT(ended, 50u);
    const auto *snapshot = sets.back()->visualization->trackStatistics.get();
    ASSERT_NE(nullptr, snapshot);
    EXPECT_EQ(9, snapshot->starts.rows); // 640 x 400: 15 columns of 42.7 px, round(9.4) rows
    EXPECT_EQ(15, snapshot->starts.columns);
    ASSERT_EQ(starts.size(), snapshot->starts.data.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NEAR(starts[i], snapshot->starts.data[i], 1e-9) << i;
        EXPECT_NEAR(ends[i], snapshot->ends.data[i], 1e-9) << i;
        // Everything ended within the last 15 seconds.
        EXPECT_NEAR(starts[i], snapshot->windowStarts.data[i], 1e-9) << i;
    }
    // Tracks leave through the left edge: ends pile up in the first column.
    const double total = std::accumulate(ends.begin(), ends.end(), 0.0);
    EXPECT_GT(std::accumulate(ends.begin(), ends.begin() + 9, 0.0), 0.5 * total);
}

// A configuration or input error found by the driver must come back on every
// call, not only on the one that first met it.
TEST(Tracker, InputErrorsAreRaisedOnEveryCall) {
    Parameters p = defaults();
    PlaneScene scene(2, 3);

    const auto feed = [&](Tracker &tracker, const std::shared_ptr<kelvaro::tracker::FrameSet> &set) {
        Tracker::Input input;
        input.frameSet = set;
        input.overlapRectangles = &scene.overlaps;
        input.predictor = &copyPredictor;
        Tracks out;
        return messageOf([&] { tracker.process(input, out); });
    };

    {
        SCOPED_TRACE("16-bit frame");
        p.tracker.useMultiCamera = true;
        auto tracker = Tracker::build(p);
        for (int k = 0; k < 3; ++k) {
            auto set = scene.frameSet(k, p);
            cv::Mat deep(PlaneScene::HEIGHT, PlaneScene::WIDTH, CV_16UC1, cv::Scalar(1000));
            set->frames[1]->bitmap = kelvaro::util::Bitmap::createReference(deep);
            EXPECT_EQ("Kelvaro error: Tracker does not support 16 bit images.", feed(*tracker, set));
        }
        p.tracker.useMultiCamera = false;
    }
    for (bool multiCamera : {true, false}) {
        SCOPED_TRACE(multiCamera ? "depth pair with missing frames allowed" : "depth pair");
        p.tracker.useMultiCamera = multiCamera;
        auto tracker = Tracker::build(p);
        auto config = std::shared_ptr<kelvaro::tracker::FrameSetConfig>(kelvaro::tracker::FrameSetConfig::buildEmpty());
        for (int k = 0; k < 2; ++k) {
            auto set = std::make_shared<kelvaro::tracker::FrameSet>();
            set->resizeFrames(2);
            set->config = config;
            cv::Mat grey(40, 60, CV_8UC1, cv::Scalar(9)), depth(40, 60, CV_16UC1, cv::Scalar(900));
            set->frames[0]->bitmap = kelvaro::util::Bitmap::createReference(grey);
            set->frames[1]->bitmap = kelvaro::util::Bitmap::createReference(depth);
            set->frames[1]->isDepthMap = true;
            for (auto &frame : set->frames) {
                frame->camera = scene.camera;
                frame->hasData = true;
            }
            config->update(*set, {0, 1}, scene.imuToCamera, {}, p);
            ASSERT_TRUE(set->hasSecondDepthPair());
            // Without depth frames the pair is tracked with no second views.
            EXPECT_EQ(multiCamera ? "Kelvaro error: x:294" : "(no exception)", feed(*tracker, set));
        }
        p.tracker.useMultiCamera = false;
    }
    {
        SCOPED_TRACE("missing frame");
        auto tracker = Tracker::build(p);
        EXPECT_EQ("(no exception)", feed(*tracker, scene.frameSet(0, p)));
        for (int k = 1; k < 3; ++k) {
            auto set = scene.frameSet(k, p);
            set->frames[1]->bitmap.reset(); // camera 1 delivers no image
            set->frames[1]->width = PlaneScene::WIDTH;
            set->frames[1]->height = PlaneScene::HEIGHT;
            EXPECT_EQ("Kelvaro error: Missing VIO frame for camera #1 (out of 2).", feed(*tracker, set));
        }
    }
    {
        SCOPED_TRACE("unknown detector");
        p.tracker.featureDetector = "SIFT";
        auto tracker = Tracker::build(p);
        EXPECT_EQ("(no exception)", feed(*tracker, scene.frameSet(0, p)));
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ("Kelvaro error: invalid feature detector SIFT", feed(*tracker, scene.frameSet(k, p)));
        }
        p.tracker.featureDetector = "FAST";
    }
    {
        SCOPED_TRACE("malformed mask");
        p.tracker.trackerMasks = "0,0,x,1";
        auto tracker = Tracker::build(p);
        EXPECT_EQ("(no exception)", feed(*tracker, scene.frameSet(0, p)));
        for (int k = 1; k < 3; ++k) {
            auto set = scene.frameSet(k, p);
            Tracker::Input input{set, &scene.overlaps, &copyPredictor, nullptr};
            Tracks out;
            EXPECT_THROW(tracker->process(input, out), std::invalid_argument);
        }
        p.tracker.trackerMasks = "";
    }
}

TEST(Tracker, MasksKeepTracksOutOfTheirRectangles) {
    PlaneScene scene(2, 5);
    Parameters p = defaults();
    p.tracker.trackerMasks = "0,0,0.5,1_0.5,0,1,1"; // left half of camera 0, right half of camera 1
    // Only a thin strip is left for stereo tracks: too few for the stereo
    // outlier check, which would reject them all.
    p.tracker.useAbsolutePoseRansac = false;
    p.tracker.useEssentialMatrixRansac = false;
    const TrackerRun run = runTracker(scene, p, 5);
    std::size_t stereo = 0;
    for (std::size_t k = 2; k < run.outputs.size(); ++k) {
        ASSERT_FALSE(run.outputs[k].empty());
        for (const Feature &f : run.outputs[k]) {
            EXPECT_GT(f.point[0].x, 321.0f);
            if (kelvaro::tracker::isTracked(f.status[1])) {
                ++stereo;
                EXPECT_LT(f.point[1].x, 320.0f);
            }
        }
    }
    EXPECT_GT(stereo, 0u);
}

// Without single-view tracks a stereo track needs both views; a camera with
// no partner keeps its tracks all the same.
TEST(Tracker, WithoutMonoTracksOnlyStereoTracksSurvive) {
    Parameters p = defaults();
    p.tracker.allowMonoTracksInStereo = false;
    for (int cameras : {1, 2}) {
        SCOPED_TRACE(cameras);
        PlaneScene scene(cameras, 5);
        const TrackerRun run = runTracker(scene, p, 5);
        for (std::size_t k = 2; k < run.outputs.size(); ++k) {
            EXPECT_GT(run.outputs[k].size(), 100u);
            for (const Feature &f : run.outputs[k]) {
                EXPECT_EQ(cameras == 2, kelvaro::tracker::isTracked(f.status[1]));
            }
        }
    }
}

TEST(Tracker, GrowingCameraCountStartsOver) {
    Parameters p = defaults();
    PlaneScene mono(1, 4);
    PlaneScene stereo(2, 4);
    auto tracker = Tracker::build(p);
    Tracks out;
    for (int k = 0; k < 4; ++k) {
        Tracker::Input input{mono.frameSet(k, p), &mono.overlaps, &copyPredictor, nullptr};
        tracker->process(input, out);
    }
    ASSERT_FALSE(out.empty());
    // Two cameras after one: the call starts over like a first call.
    for (int k = 0; k < 3; ++k) {
        stereo.frameSet(k, p); // fill the configuration and overlaps
    }
    Tracker::Input input{stereo.frameSet(0, p), &stereo.overlaps, &copyPredictor, nullptr};
    Tracks sentinel(1);
    tracker->process(input, sentinel);
    EXPECT_EQ(1u, sentinel.size());
    for (int k = 1; k < 3; ++k) {
        Tracker::Input next{stereo.frameSet(k, p), &stereo.overlaps, &copyPredictor, nullptr};
        tracker->process(next, out);
    }
    ASSERT_FALSE(out.empty());
    int smallest = out[0].id;
    for (const Feature &f : out) smallest = std::min(smallest, f.id);
    EXPECT_EQ(1, smallest);
}

} // namespace
