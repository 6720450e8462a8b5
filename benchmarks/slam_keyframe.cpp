// Time to create one SLAM keyframe with its map points on rendered 640x400
// frames: ORB detection, stereo (or two-view) triangulation, map points of
// the odometry's tracks, their ties to SLAM key points and the local-map
// reprojection search.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/creation/keyframe_creator.hpp"
#include "slam/map/map.hpp"
#include "support/rendered_rig.hpp"

namespace {

using kelvaro::rendered_rig::RenderedRig;

struct RenderedPair {
    std::shared_ptr<kelvaro::tracker::FrameSet> sets[2];
    kelvaro::slam::Slam::Input inputs[2];
};

// Frame sets 2 and 10 of a rendered flight with the tracker's tracks (stereo
// tracks given the odometry's depth).
RenderedPair renderPair(RenderedRig &rig) {
    RenderedPair pair;
    std::vector<kelvaro::tracker::Feature> tracks;
    int index = 0;
    for (int k = 0; k <= 10; ++k) {
        std::shared_ptr<kelvaro::tracker::FrameSet> set = rig.frame(k, tracks);
        if (k != 2 && k != 10) continue;
        rig.addStereoDepth(*set, tracks);
        pair.sets[index] = set;
        pair.inputs[index] = rig.input(k, set, tracks);
        ++index;
    }
    return pair;
}

// The second keyframe is timed; the first (and the creator with its ORB
// detector) is built outside the clock. Frames keep the image pyramids built
// on first use, as a frame's own keyframe creation would.
void createSecondKeyFrame(benchmark::State &state, int cameras) {
    RenderedRig rig(cameras, 0.5);
    rig.parameters.slam.slamMaxFeatures = 500;
    rig.parameters.slam.vioMapPointMatchRadius = 2.0f;
    rig.parameters.slam.triangulationMaskFilter = true; // local-map search on stereo rigs
    const RenderedPair pair = renderPair(rig);
    std::size_t mapPoints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::uint32_t nextMapPointId = 1;
        auto map = kelvaro::slam::Map::create();
        auto creator = kelvaro::slam::KeyFrameCreator::create(&nextMapPointId, *pair.sets[0], rig.parameters, nullptr);
        creator->createKeyFrame(*map, pair.inputs[0], false);
        map->commitPendingKeyFrame();
        creator->resetOdometryLink();
        state.ResumeTiming();
        creator->createKeyFrame(*map, pair.inputs[1], false);
        map->commitPendingKeyFrame();
        benchmark::DoNotOptimize(map->mapPointCount());
        mapPoints = map->mapPointCount();
    }
    state.counters["mapPoints"] = static_cast<double>(mapPoints);
}

void BM_SlamKeyFrameStereo(benchmark::State &state) { createSecondKeyFrame(state, 2); }
void BM_SlamKeyFrameMono(benchmark::State &state) { createSecondKeyFrame(state, 1); }

BENCHMARK(BM_SlamKeyFrameStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlamKeyFrameMono)->Unit(benchmark::kMillisecond);

} // namespace
