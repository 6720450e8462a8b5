// One dense reconstruction call over 50 RGB-D key frames of 20,000 depth
// points each (160 x 125 renders of the room with a box and a sphere, every
// pixel meets a surface): samples, point index, cell tree, signed-distance
// field, iso-surface, smoothing and vertex attributes; with the argument 1
// also view selection and the texture atlas (default 8192-pixel limit).
// Reports samples, vertices and faces of the mesh, peakMB (the most heap
// memory the call held at once; the first call, which sizes the reused
// buffers, counts) and maxRssMB (the process's peak resident size).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <sys/resource.h>

#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "support/allocation_counter.hpp"
#include "support/dense_scene.hpp"

namespace {

using namespace kelvaro;

const std::vector<mapping::KeyFrame> &benchmarkKeyFrames() {
    static const std::vector<mapping::KeyFrame> keyFrames = [] {
        const test::RoomScene scene(test::denseSceneSettings());
        test::DenseKeyFrameOptions options;
        options.intrinsics.width = 160;
        options.intrinsics.height = 125;
        options.intrinsics.focalLength = 100.0;
        options.intrinsics.principalPointX = 79.5;
        options.intrinsics.principalPointY = 62.0;
        std::vector<mapping::KeyFrame> out;
        for (int i = 0; i < 50; ++i) out.push_back(test::denseKeyFrame(scene, test::denseScenePose(i, 50), i + 1, options));
        return out;
    }();
    return keyFrames;
}

void BM_Reconstruct(benchmark::State &state) {
    const std::vector<mapping::KeyFrame> &keyFrames = benchmarkKeyFrames();
    std::size_t points = 0;
    for (const auto &keyFrame : keyFrames) points += keyFrame.pointCloud->size();
    odometry::ParametersSlam parameters;
    parameters.meshTextureEnabled = state.range(0) != 0;
    reconstruction::SyncReconstructionImpl impl(parameters);
    reconstruction::Mesh mesh;
    long long peakBytes = 0;
    for (auto _ : state) {
        const test::AllocationFigures figures =
            test::allocationFiguresOnThisThread([&] { impl.reconstruct(keyFrames, mesh); });
        peakBytes = std::max(peakBytes, figures.peakBytes);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["points"] = static_cast<double>(points);
    state.counters["samples"] = static_cast<double>(impl.samples().size());
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
    state.counters["peakMB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["maxRssMB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}

BENCHMARK(BM_Reconstruct)->ArgName("texturing")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
