#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "support/synthetic_map.hpp"

namespace {

using kelvaro::slam::Map;
using kelvaro::slam::MapSlice;

constexpr int kKeyFrames = 200;
constexpr int kObservations = 100000;
constexpr int kObserversPerPoint = 5;

// 200 chained keyframes; map point m is seen by the 5 consecutive keyframes
// starting at keyframe (m mod 196) + 1, so neighbours share most points.
std::unique_ptr<Map> keyFrameChain() {
    auto map = Map::create();
    for (std::int32_t k = 1; k <= kKeyFrames; ++k) {
        kelvaro::slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.time = k;
        if (k > 1) {
            map->setPreviousKeyFrame(k, k - 1);
            map->addLink(k - 1, k).kind = kelvaro::slam::KeyFrameLink::Kind::RelativePose;
        }
    }
    return map;
}

std::int32_t firstObserver(std::int32_t m) { return m % (kKeyFrames - kObserversPerPoint + 1) + 1; }

void observeAll(Map &map) {
    for (std::int32_t m = 0; m < kObservations / kObserversPerPoint; ++m) {
        map.addMapPoint(m).position = Eigen::Vector3d(m, 0, 1);
        for (std::int32_t j = 0; j < kObserversPerPoint; ++j) {
            kelvaro::slam::KeyFrameObservation &observation = map.addObservation(firstObserver(m) + j, m);
            observation.depth = 2;
            observation.pixels.push_back({0, 0.1f, 0.2f});
        }
    }
}

// Adding 100,000 observations of 20,000 map points over 200 keyframes, then
// removing them one by one (the last observation of a point removes it).
void BM_MapObservationsAddThenRemove(benchmark::State &state) {
    for (auto _ : state) {
        auto map = keyFrameChain();
        observeAll(*map);
        for (std::int32_t m = 0; m < kObservations / kObserversPerPoint; ++m) {
            for (std::int32_t j = 0; j < kObserversPerPoint; ++j) map->removeObservation(firstObserver(m) + j, m);
        }
        benchmark::DoNotOptimize(map->mapPointCount());
    }
    state.SetItemsProcessed(state.iterations() * kObservations * 2);
}
BENCHMARK(BM_MapObservationsAddThenRemove)->Unit(benchmark::kMillisecond);

// The adding half alone, for comparison.
void BM_MapObservationsAdd(benchmark::State &state) {
    for (auto _ : state) {
        auto map = keyFrameChain();
        observeAll(*map);
        benchmark::DoNotOptimize(map->mapPointCount());
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObservations);
}
BENCHMARK(BM_MapObservationsAdd)->Unit(benchmark::kMillisecond);

// Removing all 200 keyframes of the observed chain, oldest first: every
// removal drops its link and observations and the points only it still saw.
void BM_MapCascadingKeyFrameRemoval(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto map = keyFrameChain();
        observeAll(*map);
        state.ResumeTiming();
        for (std::int32_t k = 1; k <= kKeyFrames; ++k) map->removeKeyFrame(k, false);
        benchmark::DoNotOptimize(map->mapPointCount());
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeyFrames);
}
BENCHMARK(BM_MapCascadingKeyFrameRemoval)->Unit(benchmark::kMillisecond);

// Copying a 10-keyframe, 600-point slice of the rendered room's 30-keyframe
// map into a scratch map, as the pose and loop-closure optimisers do.
void BM_MapCopyBetweenMaps(benchmark::State &state) {
    kelvaro::test::SyntheticMapSettings settings;
    settings.keyFrames = 30;
    settings.gridColumns = 10;
    const auto map = kelvaro::test::renderedMap(settings);
    auto builder = kelvaro::slam::makeMapSliceBuilder();
    builder->reset(*map);
    builder->addAllCameras(true);
    for (std::int32_t k = 11; k <= 20; ++k) builder->addKeyFrame(k);
    for (std::int32_t k = 11; k <= 20; ++k) builder->addKeyFrameMapPoints(k);
    builder->keepBestMapPoints(600, [&](std::int32_t id, const MapSlice::Builder &) {
        return static_cast<float>(map->observerCount(id));
    });
    MapSlice slice;
    builder->build(slice);
    auto scratch = Map::create();
    for (auto _ : state) {
        MapSlice::copyBetweenMaps(slice, *map, *scratch);
        benchmark::DoNotOptimize(scratch->mapPointCount());
    }
    state.counters["keyFrames"] = static_cast<double>(scratch->keyFrameCount());
    state.counters["mapPoints"] = static_cast<double>(scratch->mapPointCount());
    std::size_t observations = 0;
    for (const auto &entry : scratch->keyFrames()) observations += scratch->observedMapPointIds(entry.first).size();
    state.counters["observations"] = static_cast<double>(observations);
}
BENCHMARK(BM_MapCopyBetweenMaps)->Unit(benchmark::kMicrosecond);

} // namespace
