// The mapper's output: triggerCallback copies every stored keyframe's frame
// records and the whole map-point table into a new snapshot, so its cost
// grows with the map. Maps of 100 and 500 stereo keyframes, each observing
// 300 map points (neighbouring keyframes share two thirds of theirs).

#include <benchmark/benchmark.h>

#include <memory>

#include "api/output_processor.hpp"
#include "slam/step/mapper.hpp"
#include "tests/support/mapping_scene.hpp"

namespace {

using namespace kelvaro;

void BM_MapperTriggerCallback(benchmark::State &state) {
    const int keyFrames = static_cast<int>(state.range(0));
    constexpr int kFeatures = 300;
    test::MappingSceneOptions options;
    options.stereo = true;
    test::MappingScene scene(options);
    api::OutputProcessorSettings settings;
    settings.useThreads = false;
    std::unique_ptr<api::OutputProcessor> processor = api::createOutputProcessor(settings);
    std::unique_ptr<slam::Mapper> mapper = slam::Mapper::create(*processor, {}, scene.frameSet);
    for (int k = 1; k <= keyFrames; ++k) {
        const slam::KeyFrame &keyFrame = scene.addKeyFrame(k, test::mappingPose(0.05 * k, 0.01 * k), kFeatures, 100 * k);
        mapper->addKeyFrame(*scene.map, keyFrame, scene.frameSet);
    }
    mapper->updateFromMap(*scene.map);
    // The first output releases the images; the measured ones are steady.
    mapper->triggerCallback(false);
    for (auto _ : state) mapper->triggerCallback(false);
    state.counters["keyFrames"] = keyFrames;
    state.counters["mapPoints"] = static_cast<double>(scene.map->mapPointCount());
}
BENCHMARK(BM_MapperTriggerCallback)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
