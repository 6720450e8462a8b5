#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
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

std::string refinementName(Refinement r);

void PrintTo(const SurfaceCase &c, std::ostream *os) { *os << c.name << " " << refinementName(c.refinement); }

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

// A field in unit-cube coordinates (root cube centred at 0.5, width 1) with a
// refinement rule of its own.
class UnitField : public kelvaro::isoOctree::Octree<float>::Traverser {
public:
    using Rule = std::function<bool(const kelvaro::isoOctree::NodeCube &)>;
    using Field = std::function<float(float, float, float)>;
    UnitField(int maxDepth, Rule rule, Field field) : rule_(std::move(rule)), field_(std::move(field)) {
        cube_.center[0] = cube_.center[1] = cube_.center[2] = 0.5f;
        cube_.width = 1.0f;
        cube_.maxDepth = maxDepth;
    }
    virtual ~UnitField() = default;
    const kelvaro::isoOctree::RootCube &rootCube() override { return cube_; }
    bool shouldRefine(const kelvaro::isoOctree::NodeCube &c, const std::array<float, 8> &) override { return rule_(c); }
    float value(const std::array<float, 3> &p) override { return field_(p[0], p[1], p[2]); }

private:
    kelvaro::isoOctree::RootCube cube_;
    Rule rule_;
    Field field_;
};

const UnitField::Rule refineAll = [](const kelvaro::isoOctree::NodeCube &) { return true; };

TriangleMesh extract(UnitField &field, std::string *diagnostics = nullptr) {
    TriangleMesh mesh;
    mesh.triangles.push_back({7, 7, 7}); // replaced, not appended to
    mesh.vertices.push_back({1, 2, 3});
    testing::internal::CaptureStderr();
    Octree<float>::buildMesh(field, mesh);
    const std::string text = testing::internal::GetCapturedStderr();
    if (diagnostics) *diagnostics = text;
    else EXPECT_EQ("", text);
    return mesh;
}

TEST(IsoSurface, FieldWithoutSignChangeGivesEmptyMesh) {
    for (float constant : {1.0f, -1.0f, 0.0f}) {
        UnitField field(3, refineAll, [constant](float, float, float) { return constant; });
        const TriangleMesh mesh = extract(field);
        EXPECT_TRUE(mesh.vertices.empty()) << constant;
        EXPECT_TRUE(mesh.triangles.empty()) << constant;
    }
}

TEST(IsoSurface, PlaneThroughUniformTreeSharesEveryVertex) {
    // x = 0.3 crosses one x-edge segment on each of the 9 x 9 grid lines.
    UnitField field(3, refineAll, [](float x, float, float) { return x - 0.3f; });
    const TriangleMesh mesh = extract(field);
    EXPECT_EQ(81u, mesh.vertices.size());
    EXPECT_EQ(128u, mesh.triangles.size()); // one quadrilateral per crossed cell
    for (const auto &v : mesh.vertices) EXPECT_NEAR(0.3f, v[0], 1e-6f);
    // Normals towards +x, where the field is positive.
    for (const auto &t : mesh.triangles) {
        const auto &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
        const float nx = (b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]);
        EXPECT_GT(nx, 0.0f);
    }
}

TEST(IsoSurface, CrossingInterpolatesAlongTheEdge) {
    // Root cube alone: corner 0 has -1, every other corner 3, so each of the
    // three edges at corner 0 is crossed a quarter of the way along.
    UnitField field(0, refineAll, [](float x, float y, float z) { return (x + y + z == 0.0f) ? -1.0f : 3.0f; });
    const TriangleMesh mesh = extract(field);
    ASSERT_EQ(3u, mesh.vertices.size());
    ASSERT_EQ(1u, mesh.triangles.size());
    std::set<std::array<float, 3>> positions(mesh.vertices.begin(), mesh.vertices.end());
    EXPECT_EQ((std::set<std::array<float, 3>>{{0.25f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.25f}}), positions);
    const auto &t = mesh.triangles[0];
    const auto &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
    const float n[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
        (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
        (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
    EXPECT_GT(n[0] + n[1] + n[2], 0.0f); // away from the negative corner
}

TEST(IsoSurface, WorldUnitsFollowTheRootCube) {
    AnalyticField field = kelvaro_test::sphereField(1.0, 4.0f, 4, Refinement::uniform);
    TriangleMesh centred;
    Octree<float>::buildMesh(field, centred);
    // The same sphere around (5, -2, 1) in a shifted root cube.
    AnalyticField moved([](double x, double y, double z) {
        return std::sqrt((x - 5) * (x - 5) + (y + 2) * (y + 2) + (z - 1) * (z - 1)) - 1.0;
    }, 4.0f, 4, Refinement::uniform);
    const_cast<kelvaro::isoOctree::RootCube &>(moved.rootCube()).center[0] = 5.0f;
    const_cast<kelvaro::isoOctree::RootCube &>(moved.rootCube()).center[1] = -2.0f;
    const_cast<kelvaro::isoOctree::RootCube &>(moved.rootCube()).center[2] = 1.0f;
    TriangleMesh shifted;
    Octree<float>::buildMesh(moved, shifted);
    ASSERT_EQ(centred.vertices.size(), shifted.vertices.size());
    EXPECT_EQ(centred.triangles, shifted.triangles);
    for (std::size_t i = 0; i < centred.vertices.size(); ++i) {
        EXPECT_NEAR(centred.vertices[i][0] + 5.0f, shifted.vertices[i][0], 1e-5f);
        EXPECT_NEAR(centred.vertices[i][1] - 2.0f, shifted.vertices[i][1], 1e-5f);
        EXPECT_NEAR(centred.vertices[i][2] + 1.0f, shifted.vertices[i][2], 1e-5f);
    }
}

// A small ball centred on the middle of an edge of two coarse leaves whose
// ends are both outside it; the leaves on the other side of the shared face
// are refined. The coarse leaves see no sign change at all and must close
// their polygons by joining the crossings on the edge's two halves.
TEST(IsoSurface, GapOnUnsignedCoarseEdgeIsClosed) {
    const float cx = 0.5f, cy = 0.5f, cz = 0.25f, r = 0.1f;
    UnitField field(3,
        [](const kelvaro::isoOctree::NodeCube &c) { return c.depth == 0 || c.minCorner[0] < 0.5f; },
        [=](float x, float y, float z) {
            return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz)) - r;
        });
    const TriangleMesh mesh = extract(field);
    const auto topology = kelvaro_test::meshTopology(mesh.vertices.size(), mesh.triangles);
    EXPECT_TRUE(topology.closedAndOriented()) << topology.edgesNotShared << " " << topology.badlyOriented;
    EXPECT_EQ(2, topology.eulerCharacteristic());
    EXPECT_EQ(0, topology.unusedVertices);
    // Every vertex lies on the refined side's face or inside it.
    for (const auto &v : mesh.vertices) EXPECT_LE(v[0], 0.5f);
}

TEST(IsoSurface, NonFiniteFieldValuesGiveNoNonFiniteVertices) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        // A ball whose field is unusable on one side of x = 0.55.
        UnitField field(4, refineAll, [bad](float x, float y, float z) {
            if (x > 0.55f) return bad;
            return std::sqrt((x - 0.5f) * (x - 0.5f) + (y - 0.5f) * (y - 0.5f) + (z - 0.5f) * (z - 0.5f)) - 0.3f;
        });
        std::string diagnostics;
        const TriangleMesh mesh = extract(field, &diagnostics);
        ASSERT_FALSE(mesh.triangles.empty()) << bad;
        for (const auto &v : mesh.vertices) {
            for (float c : v) {
                EXPECT_TRUE(std::isfinite(c)) << bad;
                EXPECT_GE(c, 0.0f);
                EXPECT_LE(c, 1.0f);
            }
        }
        for (const auto &t : mesh.triangles) {
            for (auto i : t) EXPECT_LT(i, mesh.vertices.size());
        }
    }
}

// A scanned wall: free space (positive) before x = 0.3, a band of observed
// inside (negative) behind it up to x = 0.55, never-observed space (NaN)
// beyond. Only the wall is a surface; the band's far side once was meshed
// as a second wall.
TEST(IsoSurface, NeverObservedSpaceMakesNoSurface) {
    const float unknown = std::numeric_limits<float>::quiet_NaN();
    UnitField field(3, refineAll, [unknown](float x, float, float) { return x < 0.55f ? 0.3f - x : unknown; });
    const TriangleMesh mesh = extract(field);
    EXPECT_EQ(81u, mesh.vertices.size());
    EXPECT_EQ(128u, mesh.triangles.size());
    for (const auto &v : mesh.vertices) EXPECT_NEAR(0.3f, v[0], 1e-6f);
    for (const auto &t : mesh.triangles) {
        for (auto i : t) EXPECT_LT(i, mesh.vertices.size());
    }
}

TEST(IsoSurface, MissingCornerValuesAreReportedAndReadAsOne) {
    Octree<float> tree;
    UnitField field(1, refineAll, [](float x, float, float) { return x - 0.3f; });
    tree.setMaxDepth(1);
    tree.refine(tree.root(), kelvaro::isoOctree::NodeIndex(), field);
    tree.clearCornerValues();
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::vector<std::uint32_t>> polygons;
    testing::internal::CaptureStderr();
    tree.extractIsoSurface(0.0f, vertices, polygons);
    const std::string text = testing::internal::GetCapturedStderr();
    // 8 leaves with 8 corners each, one line per read.
    std::size_t lines = 0;
    for (std::size_t at = text.find("IsoOctree WARNING: Could not find value "); at != std::string::npos;
         at = text.find("IsoOctree WARNING: Could not find value ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(64u, lines);
    EXPECT_NE(std::string::npos, text.find(" in corner value table!\n"));
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(polygons.empty());
}

} // namespace
} // namespace iso_surface_test
