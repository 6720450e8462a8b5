// The reconstruction's adaptive cell tree and its signed-distance field.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"

namespace cell_tree_test {
namespace {

using namespace kelvaro::reconstruction;
using kelvaro::odometry::ParametersSlam;

SurfaceSample treeSample(float x, float y, float z) {
    SurfaceSample s;
    s.position = {x, y, z};
    s.normal = {0, 0, -1};
    s.viewDirection = {0, 0, -1};
    s.distance = 2.0f;
    return s;
}

// Builds the index and the tree over the given samples.
void buildTree(SyncReconstructionImpl &impl, const std::vector<SurfaceSample> &samples) {
    impl.mutableSamples() = samples;
    impl.pointIndex().build(impl.samples(), true);
    impl.buildCells();
}

// A flat square of n x n samples at height z, spacing s.
std::vector<SurfaceSample> plane(int n, float s, float z) {
    std::vector<SurfaceSample> out;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out.push_back(treeSample(s * i, s * j, z));
    return out;
}

TEST(CellTree, SmallClusterIsOneRootLeafAndTheEstimateNeedsMoreThanTheMinimum) {
    ParametersSlam parameters; // minimum 10, split at 50
    SyncReconstructionImpl impl(parameters);
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 10; ++i) samples.push_back(treeSample(0.1f * i, 0.05f * i, 0.0f));
    buildTree(impl, samples);
    ASSERT_EQ(impl.cells().size(), 1u);
    EXPECT_EQ(impl.rootCube().maxDepth, 1);
    const Cell *root = impl.findCell(CellKey{0, 0});
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->noEstimate);
    EXPECT_FALSE(root->split);
    EXPECT_EQ(root->sampleCount(), 10u);

    samples.push_back(treeSample(0.2f, 0.3f, 0.1f));
    buildTree(impl, samples);
    root = impl.findCell(CellKey{0, 0});
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->noEstimate);
    EXPECT_NEAR(root->meanNormal[2], -1.0f, 1e-6f);
    EXPECT_EQ(impl.cells().size(), 1u);
}

TEST(CellTree, BalancedTreeInvariantsAndFarFaceCorners) {
    ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    buildTree(impl, plane(60, 0.02f, 0.3f));
    ASSERT_GT(impl.cells().size(), 8u);
    int deepest = 0;
    for (const auto &entry : impl.cells()) {
        const CellKey &key = entry.first;
        const Cell &cell = entry.second;
        deepest = std::max(deepest, key.level);
        EXPECT_EQ(cell.key, key);
        // Cells lie inside the grid.
        const GridCoordinates c = mortonDecode(key.key);
        for (std::uint32_t v : c) EXPECT_LT(v, GRID_SIZE);
        if (key.level > 0) {
            // The parent exists and is split.
            GridCoordinates p = c;
            for (auto &v : p) v &= ~((1u << (21 - key.level)) - 1u);
            const Cell *parent = impl.findCell(CellKey{mortonEncode(p[0], p[1], p[2]), key.level - 1});
            ASSERT_NE(parent, nullptr);
            EXPECT_TRUE(parent->split);
        }
        if (cell.split) {
            const std::uint32_t step = 1u << (GRID_LEVELS - key.level - 1);
            for (int i = 0; i < 8; ++i) {
                const std::uint64_t child = mortonEncode(c[0] + ((i & 1) ? step : 0), c[1] + ((i & 2) ? step : 0),
                    c[2] + ((i & 4) ? step : 0));
                EXPECT_NE(impl.findCell(CellKey{child, key.level + 1}), nullptr);
            }
        }
    }
    EXPECT_EQ(impl.rootCube().maxDepth, deepest);
    // Half widths stop at the resolution: the deepest cells are narrower
    // than twice it and their parents are not.
    const float deepestWidth = impl.gridCube().cellWidth(deepest);
    EXPECT_LT(deepestWidth, 2 * parameters.reconstructionVoxelSize);
    EXPECT_GE(2 * deepestWidth, 2 * parameters.reconstructionVoxelSize);
    // The far corner of the cube is a corner key with coordinate 2^20.
    const std::int32_t *farCorner = impl.corners().find(mortonEncode(GRID_SIZE, GRID_SIZE, GRID_SIZE));
    ASSERT_NE(farCorner, nullptr);
    EXPECT_GE(*farCorner, 1);
}

TEST(CellTree, DepthStopsWhereTheOctreeKeepsCornerKeysDistinct) {
    // A resolution far below what 20 levels resolve over a 10 m scene: the
    // tree would reach level 20, but the mesher keeps keys distinct only to
    // its supported depth, so the tree stops there and meshes coarser.
    ParametersSlam parameters;
    parameters.reconstructionVoxelSize = 1e-7f;
    SyncReconstructionImpl impl(parameters);
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 200; ++i) samples.push_back(treeSample(1e-6f * (i % 7), 1e-6f * (i % 11), 1e-6f * (i % 13)));
    samples.push_back(treeSample(10.0f, 10.0f, 10.0f));
    buildTree(impl, samples);
    EXPECT_EQ(impl.rootCube().maxDepth, kelvaro::isoOctree::MAX_SUPPORTED_DEPTH);
    EXPECT_EQ(kelvaro::isoOctree::MAX_SUPPORTED_DEPTH, 18);
    for (const auto &entry : impl.cells()) EXPECT_LE(entry.first.level, 18);

    impl.integrateSamples();
    kelvaro::isoOctree::TriangleMesh mesh;
    testing::internal::CaptureStderr();
    kelvaro::isoOctree::Octree<float>::buildMesh(impl, mesh);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("IsoOctree WARNING"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("should not happen"), std::string::npos) << errors;
}

TEST(SignedDistanceField, IntegrationClampsToTheTruncationAndAveragesByWeight) {
    ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    buildTree(impl, plane(8, 0.1f, 0.0f)); // 64 samples: the root splits once
    const Vec3 p = {0.05f, 0.05f, 0.0f};
    int level = -1;
    for (int L = impl.rootCube().maxDepth; L >= 0 && level < 0; --L) {
        if (impl.findCell(impl.gridCube().cellKey(p, L))) level = L;
    }
    ASSERT_GT(level, 0);
    const Cell &cell = *impl.findCell(impl.gridCube().cellKey(p, level));
    const float truncation = impl.gridCube().cellWidth(level) * parameters.reconstructionInteriorSpread;
    const float w0 = cell.weight, v0 = cell.value;

    impl.integrate(p, -100.0f, 2.0f); // clamped to minus the truncation
    EXPECT_NEAR(cell.value, (-truncation * 2.0f + w0 * v0) / (w0 + 2.0f), 1e-5f);
    EXPECT_FLOAT_EQ(cell.weight, w0 + 2.0f);
    const float v1 = cell.value, w1 = cell.weight;
    impl.integrate(p, 0.0f, 1.0f); // pulled towards 0 by 1 / (W + 1)
    EXPECT_NEAR(cell.value, v1 * w1 / (w1 + 1.0f), 1e-6f);
    // Points outside the cube reach its boundary cells.
    const float before = impl.findCell(CellKey{0, 0})->weight;
    impl.integrate({-50.0f, -50.0f, -50.0f}, 0.1f, 1.0f);
    float total = 0;
    for (const auto &entry : impl.cells()) total += entry.second.weight;
    EXPECT_GT(total, before);
}

TEST(SignedDistanceField, CornerValueFallbacks) {
    ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    std::vector<SurfaceSample> few;
    for (int i = 0; i < 5; ++i) few.push_back(treeSample(0.1f * i, 0, 0));
    buildTree(impl, few); // the root alone, without estimate
    const Cell &root = *impl.findCell(CellKey{0, 0});
    // No observation has reached it: unknown, neither inside nor outside.
    EXPECT_TRUE(std::isnan(impl.cornerValue(0, 0)));
    // Value sum over weight sum of the observed cells around the corner.
    impl.integrate({0.2f, 0.0f, 0.0f}, -0.01f, 2.0f);
    EXPECT_FLOAT_EQ(impl.cornerValue(0, 0), root.value / root.weight);
    // A corner with no cell around it (at a level that has none) was never
    // observed: unknown, neither inside nor outside.
    EXPECT_TRUE(std::isnan(impl.cornerValue(mortonEncode(GRID_SIZE / 2, GRID_SIZE / 2, GRID_SIZE / 2), 3)));

    // Plane mode with exactly one estimated cell falls back to the sums too.
    std::vector<SurfaceSample> one;
    for (int i = 0; i < 20; ++i) one.push_back(treeSample(0.01f * i, 0, 0));
    buildTree(impl, one);
    const Cell &estimated = *impl.findCell(CellKey{0, 0});
    ASSERT_FALSE(estimated.noEstimate);
    impl.integrate({0.1f, 0.0f, 0.0f}, 0.01f, 1.0f);
    EXPECT_FLOAT_EQ(impl.cornerValue(0, 0), estimated.value / estimated.weight);
}

TEST(SignedDistanceField, RootOnlySamplesGetNoFreeSpaceOrInteriorObservations) {
    ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 12; ++i) samples.push_back(treeSample(0.1f * i, 0, 0));
    buildTree(impl, samples);
    impl.integrateSamples();
    const Cell &root = *impl.findCell(CellKey{0, 0});
    // Only the sample itself, weight 1 / distance each.
    EXPECT_NEAR(root.weight, 1e-6f + 12 * 0.5f, 1e-4f);
    EXPECT_NEAR(root.value, 1.0f * 1e-6f / root.weight, 1e-6f);
}

TEST(MeshFinishing, IsolatedVertexStaysAndUncolouredVertexHasNoConfidence) {
    ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    buildTree(impl, plane(20, 0.05f, 0.0f));
    kelvaro::isoOctree::TriangleMesh mesh;
    mesh.vertices = {{0.3f, 0.3f, 0.02f}, {0.4f, 0.3f, 0.0f}, {0.3f, 0.4f, 0.0f}, {0.5f, 0.5f, 0.2f}};
    mesh.triangles = {{0, 1, 2}};
    impl.smoothMesh(mesh);
    EXPECT_EQ(mesh.vertices[3], (std::array<float, 3>{0.5f, 0.5f, 0.2f}));
    // The lifted vertex is pulled towards the sample plane.
    EXPECT_LT(std::fabs(mesh.vertices[0][2]), 0.02f);

    const VertexAttributes attributes = impl.vertexAttributes({0.3f, 0.3f, 0.0f});
    EXPECT_EQ(attributes.color, (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(attributes.confidence, 0.0f);
    // The outward normal faces the cameras (the samples' normals point down).
    EXPECT_NEAR(attributes.normal[2], 1.0f, 1e-5f);
}

TEST(MeshAdjacency, SortedUniqueNeighbours) {
    kelvaro::isoOctree::TriangleMesh mesh;
    mesh.vertices.resize(5);
    mesh.triangles = {{0, 1, 2}, {2, 1, 3}};
    std::vector<std::uint64_t> adjacency;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    meshAdjacency(mesh, adjacency, ranges);
    const auto neighbours = [&](std::size_t v) {
        return std::vector<std::uint64_t>(adjacency.begin() + static_cast<std::ptrdiff_t>(ranges[v].first),
            adjacency.begin() + static_cast<std::ptrdiff_t>(ranges[v].second));
    };
    EXPECT_EQ(neighbours(1), (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(neighbours(3), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(neighbours(4).empty());
}

} // namespace
} // namespace cell_tree_test
