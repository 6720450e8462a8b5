// The reconstruction's grid geometry and Morton-keyed sample index.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "parameters/parameters.hpp"
#include "reconstruction/point_index.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"

namespace point_index_test {
namespace {

using namespace kelvaro::reconstruction;

// Normal and distance are the same for every sample, so the tests below vary position alone.
SurfaceSample sampleAt(float x, float y, float z) {
    SurfaceSample s;
    s.position = {x, y, z};
    s.normal = {0, 0, 1};
    s.distance = 1.0f;
    return s;
}

// Bit b of x, y and z lands at key bit 3b, 3b + 1 and 3b + 2. Bit 20 of x therefore goes to bit 60
// and bit 20 of z to bit 62, so a full key still fits in 64 bits.
TEST(MortonKeys, InterleaveAllTwentyOneBitsPerAxis) {
    EXPECT_EQ(mortonEncode(1, 0, 0), 1u);
    EXPECT_EQ(mortonEncode(0, 1, 0), 2u);
    EXPECT_EQ(mortonEncode(0, 0, 1), 4u);
    // The far corner coordinate 2^20 needs the 21st bit of each axis.
    EXPECT_EQ(mortonEncode(GRID_SIZE, 0, 0), std::uint64_t(1) << 60);
    EXPECT_EQ(mortonEncode(0, 0, GRID_SIZE), std::uint64_t(1) << 62);
    // Decoding must undo encoding, also for the far corner and for coordinates with mixed bit
    // patterns.
    for (const GridCoordinates &c : std::vector<GridCoordinates>{
             {0, 0, 0}, {GRID_SIZE, GRID_SIZE, GRID_SIZE}, {123456, 654321, 1048575}, {1, GRID_SIZE - 1, 77}}) {
        EXPECT_EQ(mortonDecode(mortonEncode(c[0], c[1], c[2])), c);
    }
}

// The cube spans -1..3 in x, 0..4 in y and 1..5 in z. Without rounding a point gets the cell that
// contains it, clamped to the last cell 2^level - 1. With rounding it gets the nearest corner,
// which may be 2^level, one past the last cell.
TEST(GridCube, FarFaceAndOutsidePointsPerLevelAndRounding) {
    GridCube cube;
    cube.center = {1.0f, 2.0f, 3.0f};
    cube.width = 4.0f;
    struct Case {
        float x; // the other axes sit at the minimum corner
        int level;
        bool round;
        std::uint32_t cell; // at the level
    };
    const float farFace = 3.0f, nearFace = -1.0f;
    const std::vector<Case> cases = {
        {farFace, 0, false, 0}, {farFace, 0, true, 1},
        {farFace, 1, false, 1}, {farFace, 1, true, 2},
        {farFace, 5, false, 31}, {farFace, 5, true, 32},
        {farFace, 20, false, GRID_SIZE - 1}, {farFace, 20, true, GRID_SIZE},
        {100.0f, 5, false, 31}, {100.0f, 5, true, 32}, // clamped in
        {-100.0f, 5, false, 0}, {nearFace, 5, true, 0},
        {1.0f, 1, false, 1}, {0.9f, 1, false, 0}, // the centre starts the second half
    };
    for (const Case &c : cases) {
        const GridCoordinates g = cube.gridCoordinates({c.x, 0.0f, 1.0f}, c.level, c.round);
        // Coordinates are expressed on the finest grid whatever the level, so the cell number has
        // to be shifted up before comparing.
        EXPECT_EQ(g[0], c.cell << (GRID_LEVELS - c.level)) << "x " << c.x << " level " << c.level << " round " << c.round;
        EXPECT_EQ(g[1], 0u);
    }
    // A corner and a cell centre come back where they are.
    const Vec3 corner = cube.cornerPosition(cube.cornerKey({3.0f, 0.0f, 5.0f}, 3));
    EXPECT_FLOAT_EQ(corner[0], 3.0f);
    EXPECT_FLOAT_EQ(corner[1], 0.0f);
    EXPECT_FLOAT_EQ(corner[2], 5.0f);
    // Cells at level 2 are 1 wide, so this point falls in x -1..0, y 0..1 and z 1..2, whose
    // middles are the values expected below.
    const CellKey cell = cube.cellKey({-0.9f, 0.1f, 1.1f}, 2);
    const Vec3 centre = cube.cellCentre(cell.key, 2);
    EXPECT_FLOAT_EQ(centre[0], -0.5f);
    EXPECT_FLOAT_EQ(centre[1], 0.5f);
    EXPECT_FLOAT_EQ(centre[2], 1.5f);
}

// Each axis on which the corner lies on the cube's boundary halves the number of touching cells,
// giving 8, 4, 2 and 1.
TEST(CellsAroundCorner, InteriorFaceEdgeAndCubeCorners) {
    std::array<CellKey, 8> cells;
    const std::uint32_t half = GRID_SIZE / 2;
    EXPECT_EQ(cellsAroundCorner(mortonEncode(half, half, half), 1, cells), 8);
    EXPECT_EQ(cellsAroundCorner(mortonEncode(0, half, half), 1, cells), 4);
    EXPECT_EQ(cellsAroundCorner(mortonEncode(0, 0, half), 1, cells), 2);
    EXPECT_EQ(cellsAroundCorner(mortonEncode(0, 0, 0), 1, cells), 1);
    EXPECT_EQ(cells[0], (CellKey{0, 1}));
    // Stops here on a wrong count, since cells[0] is meaningful only if a cell was written for
    // this call.
    ASSERT_EQ(cellsAroundCorner(mortonEncode(GRID_SIZE, GRID_SIZE, GRID_SIZE), 3, cells), 1);
    // Level 3 has 8 cells per axis, so the one touching the far corner is number 7, shifted to its
    // minimum corner on the finest grid.
    const std::uint32_t last = 7u << (GRID_LEVELS - 3);
    EXPECT_EQ(cells[0], (CellKey{mortonEncode(last, last, last), 3}));
}

TEST(PointIndex, BoundsFitTheSamples) {
    PointIndex index;
    GridCube before;
    before.center = {5, 5, 5};
    before.width = 2;
    index.setBounds(before);
    // With no samples there is nothing to fit: the call reports false and the bounds set before
    // must survive.
    EXPECT_FALSE(index.fitBounds({}, 1e-6f));
    EXPECT_EQ(index.bounds().width, 2.0f);

    // A single sample has no extent, so the width consists of the 1e-6 margin alone and stays
    // above zero.
    const std::vector<SurfaceSample> one = {sampleAt(1, 2, 3)};
    index.build(one, true);
    EXPECT_FLOAT_EQ(index.bounds().width, 1e-6f);
    EXPECT_EQ(index.bounds().center, (Vec3{1, 2, 3}));

    // The cube takes its width from the longest side, here 4 in x against 1 and 0.5, and its
    // centre from the middle of the box on each axis.
    const std::vector<SurfaceSample> box = {sampleAt(-1, 0, 0), sampleAt(3, 1, 0.5f)};
    index.build(box, true);
    EXPECT_FLOAT_EQ(index.bounds().width, 4.0f + 1e-6f);
    EXPECT_EQ(index.bounds().center, (Vec3{1, 0.5f, 0.25f}));
}

// The 40 generated positions are all distinct, because the three remainders repeat together only
// after 120 steps. The two copies of sample 3 then add equal keys on purpose, making 42 samples.
TEST(PointIndex, CellRangesHoldExactlyTheirSamplesEqualKeysIncluded) {
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 40; ++i) samples.push_back(sampleAt(0.1f * (i % 8), 0.13f * (i % 5), 0.07f * (i % 3)));
    samples.push_back(samples[3]); // equal keys
    samples.push_back(samples[3]);
    PointIndex index;
    index.build(samples, true);
    ASSERT_EQ(index.size(), samples.size());
    for (int level : {0, 1, 2, 4, 20}) {
        std::size_t total = 0;
        std::set<std::pair<std::uint64_t, int>> seen;
        for (const SurfaceSample &s : samples) {
            const CellKey cell = index.bounds().cellKey(s.position, level);
            // Several samples can share a cell, and counting its range once per sample would
            // inflate the total.
            if (!seen.insert({cell.key, level}).second) continue;
            const auto range = index.keyRange(cell.key, level);
            for (std::size_t j = range.first; j < range.second; ++j) {
                // The range is half-open and counts positions in the index's own order. The
                // index's sampleAt turns such a position into a subscript of samples.
                const CellKey of = index.bounds().cellKey(samples[index.sampleAt(j)].position, level);
                EXPECT_EQ(of, cell);
            }
            total += range.second - range.first;
        }
        // Together with the check inside the loop this shows that the ranges split the samples:
        // none is lost and none is counted in two cells. At level 0 one range holds all 42.
        EXPECT_EQ(total, samples.size()) << "level " << level;
    }
    const CellKey duplicate = index.bounds().cellKey(samples[3].position, 20);
    const auto range = index.keyRange(duplicate.key, 20);
    // The original and its two copies share a position, so even the finest cell must hold all
    // three.
    EXPECT_GE(range.second - range.first, 3u);
}

TEST(PointIndex, CandidateSearchGrowsUntilEnoughOrAll) {
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 100; ++i) samples.push_back(sampleAt(0.01f * i, 0.0f, 0.0f));
    PointIndex index;
    index.build(samples, true);
    // Gathers the visited subscripts in a set, so the result is the number of different samples
    // even if one were reported more than once.
    const auto count = [&](const Vec3 &p, std::uint32_t k, float maxRadius, float initialRadius) {
        std::set<std::uint64_t> visited;
        index.forEachCandidate(p, k, maxRadius, initialRadius, [&](std::uint64_t i) { visited.insert(i); });
        return visited.size();
    };
    // An initial radius wider than the bounds starts at level 0: everything.
    EXPECT_EQ(count({0.5f, 0, 0}, 1, 10.0f, 5.0f), samples.size());
    // Small radius: grows until k are found.
    EXPECT_GE(count({0.5f, 0, 0}, 30, 10.0f, 0.01f), 30u);
    // The maximum radius stops the growth before k.
    EXPECT_LT(count({0.5f, 0, 0}, 90, 0.02f, 0.01f), 90u);
    // Every sample within half a cell on every axis is a candidate.
    std::set<std::uint64_t> visited;
    // The query lies midway between samples 50 and 51, at 0.50 and 0.51, each 0.005 away and so
    // inside the 0.01 radius. Both must turn up although only one neighbour is asked for.
    index.forEachCandidate({0.505f, 0, 0}, 1, 0.01f, 0.01f, [&](std::uint64_t i) { visited.insert(i); });
    EXPECT_TRUE(visited.count(50) && visited.count(51));
}

// The query sits 0.05 above the plane with a radius of 0.1, so the whole 3 by 3 patch is in reach
// and only the neighbour count decides between failure and success.
TEST(SmoothedSurfacePoint, NeedsKNeighboursAndAveragesThem) {
    kelvaro::odometry::ParametersSlam parameters;
    parameters.reconstructionNeighborCount = 10;
    SyncReconstructionImpl impl(parameters);
    // Has to be a reference: the edits below must reach the samples held by impl, which
    // smoothedSurfacePoint works from.
    auto &samples = impl.mutableSamples();
    // Nine samples on the plane z = 0.2 around the origin: one short of k.
    for (int i = 0; i < 9; ++i) samples.push_back(sampleAt(0.01f * (i % 3 - 1), 0.01f * (i / 3 - 1), 0.2f));
    samples.push_back(sampleAt(5, 5, 5)); // far away, stretches the bounds
    impl.pointIndex().build(samples, true);
    Vec3 point, normal;
    EXPECT_FALSE(impl.smoothedSurfacePoint({0, 0, 0.25f}, 0.1f, point, normal));

    // Takes the far sample off, adds a tenth near one at the patch centre, and puts the far one
    // back so that the bounds stay stretched.
    samples.pop_back();
    samples.push_back(sampleAt(0, 0, 0.2f));
    samples.push_back(sampleAt(5, 5, 5));
    // The index was built for the old sample list, so it must be rebuilt after the change and
    // before the next query.
    impl.pointIndex().build(samples, true);
    ASSERT_TRUE(impl.smoothedSurfacePoint({0, 0, 0.25f}, 0.1f, point, normal));
    // The offsets in the patch cancel and all ten samples have z = 0.2, so the average is (0, 0,
    // 0.2) and not the query's own height of 0.25.
    EXPECT_NEAR(point[2], 0.2f, 1e-6f);
    EXPECT_NEAR(point[0], 0.0f, 1e-6f);
    EXPECT_NEAR(normal[2], 1.0f, 1e-6f);
}

} // namespace
} // namespace point_index_test
