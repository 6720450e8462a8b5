#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "odometry/visual/visual_update.hpp"
#include "tests/odometry/visual/visual_update_scene.hpp"

namespace {

using namespace kelvaro::odometry;
using kelvaro::test::VisualUpdateScene;

// One visual update with the default budget (5 accepted tracks, at most 10
// triangulations) over a trail of 10 frames with 80 tracked points, the
// filter restored to the same perturbed state before every update.
void BM_VisualUpdate(benchmark::State &state) {
    VisualUpdateScene scene(state.range(0) != 0);
    scene.build();
    const Eigen::VectorXd mean = scene.ekf->meanRef();
    const Eigen::MatrixXd covariance = scene.ekf->covarianceRef();
    const TrackStore store = *scene.store;
    std::vector<VisualUpdateTrackResult> results;
    VisualUpdateCounters counters;
    for (auto _ : state) {
        state.PauseTiming();
        scene.ekf->setMean(mean);
        scene.ekf->setCovariance(covariance);
        scene.store = std::make_unique<TrackStore>(store);
        const auto update = VisualUpdate::build(scene.parameters);
        state.ResumeTiming();
        scene.runUpdate(*update, results, counters);
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["n"] = scene.ekf->stateDimension();
    state.counters["measured"] = counters.measured;
    state.counters["accepted"] = counters.accepted;
}
BENCHMARK(BM_VisualUpdate)->Arg(0)->Arg(1)->ArgName("stereo")->Unit(benchmark::kMicrosecond);

} // namespace
