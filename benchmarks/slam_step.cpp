// Time of one SLAM step per keyframe on rendered stereo flight: keyframe
// creation, local-map tracking, map optimisation, culling and the result;
// with the defaults and with local bundle adjustment.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "slam/sync_slam.hpp"
#include "support/rendered_rig.hpp"

namespace {

using kelvaro::rendered_rig::RenderedRig;

constexpr int KEYFRAMES = 12; // every 8th frame of 3.3 s at 30 Hz

struct SlamInputs {
    RenderedRig rig{2, 3.4};
    std::vector<kelvaro::slam::Slam::Input> inputs;

    SlamInputs() {
        std::vector<kelvaro::tracker::Feature> tracks;
        for (int k = 0; k <= 2 + 8 * (KEYFRAMES - 1); ++k) {
            std::shared_ptr<kelvaro::tracker::FrameSet> set = rig.frame(k, tracks);
            if (k < 2 || (k - 2) % 8 != 0) continue;
            rig.addStereoDepth(*set, tracks);
            inputs.push_back(rig.input(k, set, tracks));
        }
    }

    static SlamInputs &get() {
        static SlamInputs inputs;
        return inputs;
    }
};

// Each iteration is one whole run over the keyframes with a fresh SLAM; the
// time is reported per keyframe.
void slamStepPerKeyFrame(benchmark::State &state) {
    SlamInputs &recording = SlamInputs::get();
    kelvaro::odometry::Parameters parameters = recording.rig.parameters;
    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    parameters.slam.localBundleAdjustmentEnabled = state.range(0) != 0;
    kelvaro::slam::Slam::Result result;
    for (auto _ : state) {
        std::unique_ptr<kelvaro::slam::SyncSlam> slam =
            kelvaro::slam::SyncSlam::create(parameters, recording.inputs.front(), nullptr, nullptr);
        for (const kelvaro::slam::Slam::Input &input : recording.inputs) slam->process(input, result);
        benchmark::DoNotOptimize(result.mapPoints.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * KEYFRAMES);
    // Seconds per keyframe: the inverse of keyframes per second.
    state.counters["secondsPerKeyFrame"] = benchmark::Counter(static_cast<double>(state.iterations()) * KEYFRAMES,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(slamStepPerKeyFrame)->Arg(0)->ArgName("localBA")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(slamStepPerKeyFrame)->Arg(1)->ArgName("localBA")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
