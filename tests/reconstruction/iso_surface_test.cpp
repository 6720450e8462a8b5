#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reconstruction/iso_octree.hpp"
#include "support/iso_fields.hpp"

namespace iso_surface_test {
namespace {

using kelvaro::isoOctree::Octree;
using kelvaro::isoOctree::TriangleMesh;
using kelvaro_test::AnalyticField;
using kelvaro_test::Refinement;

struct SurfaceCase {
    std::string name;
    bool torus;
    Refinement refinement;
    int maxDepth;
    std::int64_t euler;
};

std::string refinementName(Refinement r) {
    switch (r) {
    case Refinement::uniform: return "uniform";
    case Refinement::nearSurface: return "nearSurface";
    default: return "mixedDepth";
    }
}

class ClosedSurfaces : public ::testing::TestWithParam<SurfaceCase> {};

// Sphere of radius 0.7 and torus (0.6, 0.25) in a root cube of width 2
// around the origin.
TEST_P(ClosedSurfaces, ClosedOrientedAndOnTheSurface) {
    const SurfaceCase &c = GetParam();
    const double radius = 0.7, major = 0.6, minor = 0.25;
    AnalyticField field = c.torus ? kelvaro_test::torusField(major, minor, 2.0f, c.maxDepth, c.refinement)
                                  : kelvaro_test::sphereField(radius, 2.0f, c.maxDepth, c.refinement);
    TriangleMesh mesh;
    testing::internal::CaptureStderr();
    Octree<float>::buildMesh(field, mesh);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", diagnostics);

    ASSERT_FALSE(mesh.triangles.empty());
    const auto topology = kelvaro_test::meshTopology(mesh.vertices.size(), mesh.triangles);
    EXPECT_EQ(0, topology.edgesNotShared);
    EXPECT_EQ(0, topology.badlyOriented);
    EXPECT_EQ(0, topology.unusedVertices);
    EXPECT_EQ(0, topology.degenerateFaces);
    EXPECT_EQ(c.euler, topology.eulerCharacteristic());

    const double cell = 2.0 / (1 << c.maxDepth);
    auto distance = [&](const std::array<float, 3> &p) {
        if (!c.torus) return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - radius;
        const double ring = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1]) - major;
        return std::sqrt(ring * ring + double(p[2]) * p[2]) - minor;
    };
    double worst = 0.0;
    for (const auto &v : mesh.vertices) worst = std::max(worst, std::fabs(distance(v)));
    // Linear interpolation on a cell edge of a distance field stays within a
    // small part of a finest cell; coarse leaves near the surface are split.
    EXPECT_LT(worst, cell) << "worst distance from the surface";

    // Outward: the normal of every triangle agrees with the field gradient at
    // its centroid (estimated by central differences).
    int inward = 0;
    for (const auto &t : mesh.triangles) {
        const auto &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &d = mesh.vertices[t[2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len < 1e-12) continue;
        std::array<float, 3> centroid{};
        for (int k = 0; k < 3; ++k) centroid[k] = (a[k] + b[k] + d[k]) / 3.0f;
        double g[3];
        const float h = 1e-3f;
        for (int k = 0; k < 3; ++k) {
            auto plus = centroid, minus = centroid;
            plus[k] += h;
            minus[k] -= h;
            g[k] = distance(plus) - distance(minus);
        }
        if (n[0] * g[0] + n[1] * g[1] + n[2] * g[2] <= 0.0) ++inward;
    }
    EXPECT_EQ(0, inward);
}

INSTANTIATE_TEST_SUITE_P(IsoSurface, ClosedSurfaces,
    ::testing::Values(SurfaceCase{"sphere", false, Refinement::uniform, 6, 2},
        SurfaceCase{"sphere", false, Refinement::nearSurface, 6, 2},
        SurfaceCase{"sphere", false, Refinement::mixedDepth, 6, 2},
        SurfaceCase{"torus", true, Refinement::uniform, 6, 0},
        SurfaceCase{"torus", true, Refinement::nearSurface, 6, 0},
        SurfaceCase{"torus", true, Refinement::mixedDepth, 6, 0}),
    [](const ::testing::TestParamInfo<SurfaceCase> &info) {
        return info.param.name + "_" + refinementName(info.param.refinement);
    });

} // namespace
} // namespace iso_surface_test
