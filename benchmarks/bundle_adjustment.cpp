// Bundle adjustment of the rendered room's stereo map (0.5 px observation
// noise, keyframes moved 2 cm and 1 degree and points 2 cm off the truth, the
// default five solver iterations), as the SLAM step runs it:
//
// - BM_GlobalBA/<keyframes>/<own solver>: one global adjustment of maps of 10,
//   30 and 100 keyframes on Ceres Solver (0) and on the own solver (1);
// - BM_LocalBA/<own solver>: one local adjustment of the newest keyframes of
//   a 30-keyframe map: window 4, 6 fixed keyframes, map points cut to 600 by
//   the SLAM base's priority.
// - BM_GlobalBAIterations/<iterations>/<own solver>: one global adjustment of
//   the 30-keyframe map, weighed with the injected noise, under an iteration
//   limit of 5, 15 and 50: a solver that stops once converged takes the same
//   time under the two larger limits. removedShare is the share of keyframe
//   observations removed as outliers, every one of them correct.
//
// The copy of the perturbed map before each run is not timed. Counters give
// the problem's size: keyframes, map points and pixel observations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/step/sync_slam_base.hpp"
#include "support/synthetic_map.hpp"

namespace {

using namespace kelvaro;

std::unique_ptr<slam::Map> perturbedMap(int keyFrames) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = keyFrames;
    settings.stereoBaseline = 0.075;
    settings.velocities = false;
    settings.pixelNoise = 0.5;
    auto map = test::renderedMap(settings);
    test::perturbMap(*map, 1, 0.02, 1.0, 0.02);
    return map;
}

void copyMap(const slam::Map &from, slam::Map &to) {
    static auto builder = slam::makeMapSliceBuilder();
    builder->reset(const_cast<slam::Map &>(from));
    builder->addAllCameras(false);
    builder->addAllKeyFrames(true);
    builder->addAllMapPoints(slam::MapSlice::Builder::Filter());
    slam::MapSlice slice;
    builder->build(slice);
    slam::MapSlice::copyBetweenMaps(slice, from, to);
}

void countSize(benchmark::State &state, const slam::Map &map) {
    std::size_t observations = 0;
    for (const auto &entry : map.keyFrames()) {
        for (const slam::KeyFrameObservation &observation : map.observationsOf(entry.first)) {
            observations += observation.pixels.size();
        }
    }
    state.counters["keyFrames"] = static_cast<double>(map.keyFrameCount());
    state.counters["mapPoints"] = static_cast<double>(map.mapPointCount());
    state.counters["observations"] = static_cast<double>(observations);
}

void BM_GlobalBA(benchmark::State &state) {
    const auto start = perturbedMap(static_cast<int>(state.range(0)));
    odometry::Parameters parameters;
    parameters.slam.useOwnSolver = state.range(1) != 0;
    auto adjuster = slam::makeBundleAdjuster(parameters);
    auto map = slam::Map::create();
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copyMap(*start, *map);
        state.ResumeTiming();
        failures += adjuster->globalBA(*map) == slam::BundleAdjuster::Status::NumericalFailure ? 1 : 0;
    }
    countSize(state, *start);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_GlobalBA)
    ->ArgsProduct({{10, 30, 100}, {0, 1}})
    ->ArgNames({"keyFrames", "ownSolver"})
    ->Unit(benchmark::kMillisecond);

void BM_GlobalBAIterations(benchmark::State &state) {
    const auto start = perturbedMap(30);
    odometry::Parameters parameters;
    parameters.slam.slamVisualNoise = 0.5f / 400.0f;
    parameters.slam.mapOptimizerIterations = static_cast<unsigned>(state.range(0));
    parameters.slam.useOwnSolver = state.range(1) != 0;
    auto adjuster = slam::makeBundleAdjuster(parameters);
    auto map = slam::Map::create();
    int failures = 0;
    double removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copyMap(*start, *map);
        state.ResumeTiming();
        failures += adjuster->globalBA(*map) == slam::BundleAdjuster::Status::NumericalFailure ? 1 : 0;
        removed = adjuster->outlierObservationCount();
    }
    std::size_t observations = 0;
    for (const auto &entry : start->keyFrames()) observations += start->observationsOf(entry.first).size();
    countSize(state, *start);
    state.counters["removedShare"] = removed / static_cast<double>(observations);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_GlobalBAIterations)
    ->ArgsProduct({{5, 15, 50}, {0, 1}})
    ->ArgNames({"iterations", "ownSolver"})
    ->Unit(benchmark::kMillisecond);

// The SLAM base's local request with its map-point priority.
class LocalDriver : public slam::SyncSlamBase {
public:
    explicit LocalDriver(const odometry::Parameters &parameters) : SyncSlamBase("SLAM", parameters, nullptr) {}
    slam::Map &workingMap() { return *map; }
    bool adjust() {
        MapOptimizationArgs args;
        args.kind = MapOptimizationKind::Local;
        return optimizeMap(args) != slam::BundleAdjuster::Status::NumericalFailure;
    }
    std::size_t selectedPoints(const slam::Map &source) const {
        std::size_t count = 0;
        for (const auto &entry : source.mapPoints()) count += bundleAdjuster->isMapPointSelected(entry.first) ? 1 : 0;
        return count;
    }
};

void BM_LocalBA(benchmark::State &state) {
    const auto start = perturbedMap(30);
    odometry::Parameters parameters;
    parameters.slam.useOwnSolver = state.range(0) != 0;
    parameters.slam.localBundleAdjustmentEnabled = true;
    parameters.slam.localBundleAdjustmentKeyframes = 4;
    parameters.slam.localBundleAdjustmentFixedKeyframes = 6;
    parameters.slam.bundleAdjustmentMaxMapPoints = 600;
    LocalDriver driver(parameters);
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copyMap(*start, driver.workingMap());
        state.ResumeTiming();
        failures += driver.adjust() ? 0 : 1;
    }
    countSize(state, *start);
    state.counters["selectedPoints"] = static_cast<double>(driver.selectedPoints(*start));
    state.counters["failures"] = failures;
}
BENCHMARK(BM_LocalBA)->Arg(0)->Arg(1)->ArgName("ownSolver")->Unit(benchmark::kMillisecond);

} // namespace
