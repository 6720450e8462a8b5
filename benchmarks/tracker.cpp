#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"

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

} // namespace
