// Re-recognition of the keyframe where a rendered loop returns to a place it
// mapped a turn before, in maps of about 1,000, 10,000 and 50,000 map points:
// among the points outside its local map (loop closure) and among every map
// point (the single-shot relocalisation of a lost keyframe).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/re_recognition.hpp"
#include "support/synthetic_map.hpp"

namespace {

using namespace kelvaro;

// The loop walked with `perTurn` keyframes a turn up to keyframe perTurn + 8,
// which stands where keyframe 8 stood.
std::unique_ptr<slam::Map> loopMap(int columns, int rows, int perTurn) {
    test::SyntheticMapSettings settings = test::loopMapSettings(perTurn + 8, columns, rows);
    settings.interval = settings.loopPeriod / perTurn;
    settings.driftPerMetre = 0.03;
    settings.headingDriftPerMetre = 0.1;
    return test::renderedMap(settings);
}

void BM_ReRecognitionPerKeyFrame(benchmark::State &state) {
    const int perTurn = static_cast<int>(state.range(2));
    auto map = loopMap(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), perTurn);
    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    const slam::KeyFrame &keyFrame = map->keyFrame(perTurn + 8, false);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, map->camera(0), false, true, result);
        benchmark::DoNotOptimize(result.matches.data());
    }
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
    state.counters["recognised"] = result.matchedKeyFrame != nullptr ? 1 : 0;
    state.counters["matches"] = static_cast<double>(result.matches.size());
}
void BM_RelocalizeInWholeMap(benchmark::State &state) {
    const int perTurn = static_cast<int>(state.range(2));
    auto map = loopMap(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), perTurn);
    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    const slam::KeyFrame &keyFrame = map->keyFrame(perTurn + 8, false);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        reRecognition->relocalizeInWholeMap(*map, keyFrame, map->camera(0), result);
        benchmark::DoNotOptimize(result.matches.data());
    }
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
    state.counters["recognised"] = result.matchedKeyFrame != nullptr ? 1 : 0;
    state.counters["matches"] = static_cast<double>(result.matches.size());
}

// Points per keyframe x keyframes: 40 x 25, 176 x 56 and 900 x 56, about
// 1,000, 10,000 and 50,000 map points. The sparsest map has 17 rather than 48
// keyframes a turn, so that its keyframe has the 75 matches a recognition
// needs in sight.
BENCHMARK(BM_ReRecognitionPerKeyFrame)
    ->Args({8, 5, 17})
    ->Args({16, 11, 48})
    ->Args({36, 25, 48})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelocalizeInWholeMap)
    ->Args({8, 5, 17})
    ->Args({16, 11, 48})
    ->Args({36, 25, 48})
    ->Unit(benchmark::kMillisecond);

} // namespace
