// Re-recognition of the keyframe where a rendered loop returns to its start,
// in maps of about 1,000, 10,000 and 50,000 map points (the density of points
// per keyframe grows; the loop and its 56 keyframes stay).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/re_recognition.hpp"
#include "support/synthetic_map.hpp"

namespace {

using namespace kelvaro;

constexpr std::int32_t kRevisit = 56; // stands where keyframe 8 stood

std::unique_ptr<slam::Map> loopMap(int columns, int rows) {
    test::SyntheticMapSettings settings = test::loopMapSettings(kRevisit, columns, rows);
    settings.driftPerMetre = 0.03;
    settings.headingDriftPerMetre = 0.1;
    return test::renderedMap(settings);
}

void BM_ReRecognitionPerKeyFrame(benchmark::State &state) {
    const int columns = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    auto map = loopMap(columns, rows);
    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    const slam::KeyFrame &keyFrame = map->keyFrame(kRevisit, false);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, map->camera(0), false, true, result);
        benchmark::DoNotOptimize(result.matches.data());
    }
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
    state.counters["recognised"] = result.matchedKeyFrame != nullptr ? 1 : 0;
    state.counters["matches"] = static_cast<double>(result.matches.size());
}
// 18, 176 and 900 new points per keyframe: about 1,000, 10,000 and 50,000
// map points.
BENCHMARK(BM_ReRecognitionPerKeyFrame)->Args({6, 3})->Args({16, 11})->Args({36, 25})->Unit(benchmark::kMillisecond);

} // namespace
