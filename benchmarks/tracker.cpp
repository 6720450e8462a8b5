#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "support/rendered_rig.hpp"
#include "support/track_errors.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tests/image_kinds/rgbd_fixtures.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

using kelvaro::testing::PlaneScene;
using kelvaro::tracker::Feature;
using kelvaro::tracker::Frame;
using kelvaro::tracker::Tracker;

// Tracker time per frame set at 640 x 400 with the default budget of 200
// tracks, on a textured plane moving a pixel or two per frame. The views go
// back and forth over a short rendered sequence so the motion stays smooth.
void trackerPerFrame(benchmark::State &state) {
    const int cameras = static_cast<int>(state.range(0));
    const int views = 16;
    kelvaro::odometry::Parameters parameters;
    PlaneScene scene(cameras, views);
    scene.frameSet(0, parameters); // fixes the configuration and the camera overlaps
    const kelvaro::tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                                          const std::vector<int> &, const Frame &, const Frame &, int,
                                                          int, std::vector<Feature::Point> &out) { out = points; };
    auto tracker = Tracker::build(parameters);
    std::vector<Feature> tracks;
    std::size_t step = 0;
    std::size_t trackCount = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        // Ping-pong through the views: 0, 1, ..., 15, 14, ..., 1, 0, 1, ...
        const std::size_t period = 2 * (views - 1);
        const std::size_t phase = step++ % period;
        const std::size_t k = phase < static_cast<std::size_t>(views) ? phase : period - phase;
        // Pyramids are built per frame set: fresh frame sets each time.
        state.PauseTiming();
        auto set = scene.frameSet(static_cast<int>(k), parameters);
        set->inputIndex = static_cast<int>(step);
        state.ResumeTiming();
        Tracker::Input input;
        input.frameSet = set;
        input.overlapRectangles = &scene.overlaps;
        input.predictor = &predictor;
        tracker->process(input, tracks);
        trackCount += tracks.size();
        ++calls;
    }
    state.counters["tracks"] = calls ? static_cast<double>(trackCount) / static_cast<double>(calls) : 0.0;
}

BENCHMARK(trackerPerFrame)->Arg(1)->ArgName("cameras")->Unit(benchmark::kMillisecond);
BENCHMARK(trackerPerFrame)->Arg(2)->ArgName("cameras")->Unit(benchmark::kMillisecond);

// Ping-pong index into a sequence of `views` views.
std::size_t pingPong(std::size_t step, std::size_t views) {
    const std::size_t period = 2 * (views - 1);
    const std::size_t phase = step % period;
    return phase < views ? phase : period - phase;
}

// Stereo images of a radial-tangential (0) or Kannala-Brandt (1) lens pair
// at 640 x 400 made by the image factory (grey input, undistortion and
// rectification into the pooled outputs), then temporal flow of the first
// image's features and stereo flow into the second image.
void undistortedStereoPerFrame(benchmark::State &state) {
    using kelvaro::lens_fixtures::Lens;
    const Lens lens = state.range(0) == 0 ? Lens::RADTAN : Lens::FISHEYE;
    const int W = 640, H = 400, views = 8;
    kelvaro::odometry::Parameters parameters;
    parameters.tracker.undistortImages = true;
    auto camera = kelvaro::lens_fixtures::lensCamera(lens, W, H, 330);
    std::vector<Eigen::Matrix4d> imuToCamera(2, Eigen::Matrix4d::Identity());
    imuToCamera[1](0, 3) = -0.1;
    kelvaro::lens_fixtures::PlaneWorld world(5);
    std::vector<std::array<cv::Mat, 2>> renders;
    for (int k = 0; k < views; ++k) {
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        kelvaro::lens_fixtures::sequencePose(k, R, t);
        renders.push_back({world.render(*camera, R, t), world.render(*camera, R, t + Eigen::Vector3d(-0.1, 0, 0))});
    }
    auto factory = kelvaro::tracker::Image::Factory::build(parameters);
    std::unique_ptr<kelvaro::tracker::Image> previous;
    std::vector<Feature::Point> points, next, stereo;
    std::vector<int> status;
    std::size_t step = 0, tracked = 0, calls = 0;
    for (auto _ : state) {
        const std::size_t k = pingPong(step++, views);
        auto left = kelvaro::util::Bitmap::createReference(renders[k][0]);
        auto right = kelvaro::util::Bitmap::createReference(renders[k][1]);
        auto images = factory->createStereoImages(*left, *right, camera, camera, imuToCamera);
        if (previous) images.first->trackFeatures(*previous, points, next, status, false, -1);
        if (!previous || next.size() < 100) {
            images.first->detectFeatures({}, 20, next, nullptr);
        }
        images.second->trackFeatures(*images.first, next, stereo, status, false, -1);
        points = next;
        tracked += points.size();
        ++calls;
        previous = std::move(images.first);
    }
    state.counters["points"] = calls ? static_cast<double>(tracked) / static_cast<double>(calls) : 0.0;
}

BENCHMARK(undistortedStereoPerFrame)->Arg(0)->Arg(1)->ArgName("fisheye")->Unit(benchmark::kMillisecond);

// The tracker on (image, depth) frame sets at 640 x 400: optical flow in the
// image and second views projected through the depth.
void rgbdPerFrame(benchmark::State &state) {
    const int views = 16;
    const double scale = 0.0001;
    kelvaro::odometry::Parameters parameters;
    PlaneScene scene(2, views);
    std::vector<cv::Mat> depths;
    for (int k = 0; k < views; ++k) depths.push_back(kelvaro::rgbd_fixtures::planeDepth(scene, k, scale));
    std::shared_ptr<kelvaro::tracker::FrameSetConfig> config = kelvaro::tracker::FrameSetConfig::buildEmpty();
    const kelvaro::tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                                          const std::vector<int> &, const Frame &, const Frame &, int,
                                                          int, std::vector<Feature::Point> &out) { out = points; };
    auto tracker = Tracker::build(parameters);
    std::vector<Feature> tracks;
    std::size_t step = 0, trackCount = 0, calls = 0;
    for (auto _ : state) {
        const std::size_t k = pingPong(step, views);
        state.PauseTiming();
        auto set = kelvaro::rgbd_fixtures::rgbdFrameSet(scene, static_cast<int>(k), depths[k], scale, config, parameters);
        set->inputIndex = static_cast<int>(step++);
        state.ResumeTiming();
        Tracker::Input input;
        input.frameSet = set;
        input.predictor = &predictor;
        tracker->process(input, tracks);
        trackCount += tracks.size();
        ++calls;
    }
    state.counters["tracks"] = calls ? static_cast<double>(trackCount) / static_cast<double>(calls) : 0.0;
}

BENCHMARK(rgbdPerFrame)->Unit(benchmark::kMillisecond);

// The tracker's error against the renderer's truth (support/track_errors.hpp)
// in the two worlds of the end-to-end tests and the accuracy benchmark: the
// bare room (walk) and the furnished room (sharp textures with grain,
// furniture hiding itself, the walk at twice the pace). A stereo rig, 4 s
// of frames from a moving start, the figures of three seeds averaged. Pixels
// (shares for the >1 px ones); `motion` is the median track step per frame.
void trackerErrors(benchmark::State &state) {
    const bool furnished = state.range(0) != 0;
    for (auto _ : state) {
        kelvaro::test::TrackErrors pooled;
        double motion = 0, drift = 0, driftP90 = 0;
        for (unsigned seed : {1u, 2u, 3u}) {
            kelvaro::test::SequenceSettings settings;
            settings.duration = 4.0;
            settings.movingStart = true;
            settings.seed = seed;
            if (furnished) {
                kelvaro::test::furnishRoom(settings.room);
                settings.pace = 2.0;
            }
            kelvaro::rendered_rig::RenderedRig rig(settings);
            kelvaro::test::TrackErrorMeter meter(*rig.sequence);
            std::vector<Feature> tracks;
            for (int k = 0; k < rig.sequence->frameCount(); ++k) {
                rig.frame(k, tracks);
                meter.add(k, tracks);
            }
            const kelvaro::test::TrackErrors e = meter.errors();
            std::printf("%s seed %u: motion %.1f px/frame; temporal median %.3f p90 %.3f p99 %.3f >1px %.4f; "
                        "stereo median %.3f p90 %.3f p99 %.3f >1px %.4f; drift median %.3f p90 %.3f p99 %.3f\n",
                furnished ? "furnished" : "room", seed, e.medianMotion, e.temporal.median, e.temporal.p90,
                e.temporal.p99, e.temporal.beyondOnePixel, e.stereo.median, e.stereo.p90, e.stereo.p99,
                e.stereo.beyondOnePixel, e.drift.median, e.drift.p90, e.drift.p99);
            drift += e.drift.median / 3;
            driftP90 += e.drift.p90 / 3;
            // Seeds weigh alike: their figures are averaged.
            pooled.temporal.median += e.temporal.median / 3;
            pooled.temporal.p90 += e.temporal.p90 / 3;
            pooled.temporal.p99 += e.temporal.p99 / 3;
            pooled.temporal.beyondOnePixel += e.temporal.beyondOnePixel / 3;
            pooled.stereo.median += e.stereo.median / 3;
            pooled.stereo.p90 += e.stereo.p90 / 3;
            pooled.stereo.p99 += e.stereo.p99 / 3;
            pooled.stereo.beyondOnePixel += e.stereo.beyondOnePixel / 3;
            motion += e.medianMotion / 3;
        }
        state.counters["motion"] = motion;
        state.counters["t_median"] = pooled.temporal.median;
        state.counters["t_p90"] = pooled.temporal.p90;
        state.counters["t_p99"] = pooled.temporal.p99;
        state.counters["t_over1"] = pooled.temporal.beyondOnePixel;
        state.counters["s_median"] = pooled.stereo.median;
        state.counters["s_p90"] = pooled.stereo.p90;
        state.counters["s_p99"] = pooled.stereo.p99;
        state.counters["s_over1"] = pooled.stereo.beyondOnePixel;
        state.counters["d_median"] = drift;
        state.counters["d_p90"] = driftP90;
    }
}

BENCHMARK(trackerErrors)->Arg(0)->Arg(1)->ArgName("furnished")->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
