// Iso-surface extraction of a sphere (radius 0.7 in a root cube of width 2)
// refined near its surface to maximum depths 6, 7 and 8: tree build, vertex
// and polygon passes, triangulation and conversion to world units.

#include <benchmark/benchmark.h>

#include "reconstruction/iso_octree.hpp"
#include "support/iso_fields.hpp"

namespace {

void BM_SphereMesh(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    kelvaro::isoOctree::TriangleMesh mesh;
    for (auto _ : state) {
        kelvaro_test::AnalyticField field =
            kelvaro_test::sphereField(0.7, 2.0f, depth, kelvaro_test::Refinement::nearSurface);
        kelvaro::isoOctree::Octree<float>::buildMesh(field, mesh);
        benchmark::DoNotOptimize(mesh.triangles.data());
    }
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
}

BENCHMARK(BM_SphereMesh)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
