/*
 * Checks the lookup tables that turn the signs at a cube's corners, plus one centre bit per face,
 * into polygons of cube edges. The suite builds the polygon tables once before its first test.
 * cornerPosition and edgeMidpoint place corners and edges in the unit cube, so numbering and
 * orientation are tested against geometry instead of copied constants. The tests climb from edge
 * and face numbering, through the segments on one square face, to the closed loops of whole cubes.
 * The largest test walks the full range of sign indices and recomputes what each entry must
 * satisfy.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "reconstruction/iso_octree_tables.hpp"

namespace iso_tables_test {
namespace {

using namespace kelvaro::isoOctree;
using kelvaro::util::EdgeLoop;

class IsoTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { buildPolygonTables(); }
};

// The corner number holds one bit per axis, x lowest: corner 5 is binary 101 and lies at (1, 0,
// 1).
std::array<double, 3> cornerPosition(int c) { return {double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)}; }

// One coordinate is 0.5, the one along the edge's axis, and the other two stay 0 or 1. Edge 0
// joins corners 0 and 1, so its midpoint is (0.5, 0, 0).
std::array<double, 3> edgeMidpoint(int e) {
    const auto a = cornerPosition(edgeCorners[e][0]);
    const auto b = cornerPosition(edgeCorners[e][1]);
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

TEST_F(IsoTables, EdgeAndFaceConventionsAgree) {
    for (int e = 0; e < EDGES; ++e) {
        const auto a = cornerPosition(edgeCorners[e][0]);
        const auto b = cornerPosition(edgeCorners[e][1]);
        // The corners differ exactly along the edge's axis.
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(axis == edgeAxis(e), a[axis] != b[axis]) << "edge " << e;
        // Both faces of the edge contain both of its corners.
        for (int f : facesOfEdge(e)) {
            // A face number is twice its axis plus its side, so face 4 is z = 0 and face 5 is z =
            // 1. The low bit is then the coordinate that both ends of the edge must have on axis f
            // >> 1.
            const double plane = f & 1;
            EXPECT_EQ(plane, a[f >> 1]) << "edge " << e << " face " << f;
            EXPECT_EQ(plane, b[f >> 1]) << "edge " << e << " face " << f;
        }
        EXPECT_NE(facesOfEdge(e)[0], facesOfEdge(e)[1]);
    }
    for (int f = 0; f < FACES; ++f) {
        for (int j = 0; j < 4; ++j) {
            // Square edge j runs between the square corners of its frame.
            const int from[4] = {0, 1, 3, 2};
            const int to[4] = {1, 3, 2, 0};
            // The two arrays walk the square as a ring, 0 to 1 to 3 to 2 and back, since corners 1
            // and 2 are diagonal. Comparing sets leaves open in which order edgeCorners lists the
            // two ends.
            const int e = faceEdges[f][j];
            const std::set<int> ends = {faceCorners[f][from[j]], faceCorners[f][to[j]]};
            EXPECT_EQ((std::set<int>{edgeCorners[e][0], edgeCorners[e][1]}), ends) << "face " << f << " edge " << j;
        }
        // Right-handed frame: u x v points along the face axis.
        const auto o = cornerPosition(faceCorners[f][0]);
        const auto u = cornerPosition(faceCorners[f][1]);
        const auto v = cornerPosition(faceCorners[f][2]);
        const double du[3] = {u[0] - o[0], u[1] - o[1], u[2] - o[2]};
        const double dv[3] = {v[0] - o[0], v[1] - o[1], v[2] - o[2]};
        const double n[3] = {du[1] * dv[2] - du[2] * dv[1], du[2] * dv[0] - du[0] * dv[2], du[0] * dv[1] - du[1] * dv[0]};
        // The expected value is +1 for both sides of an axis, so the frame of a low face points
        // into the cube and that of a high face out of it.
        EXPECT_EQ(1.0, n[f >> 1]) << "face " << f;
    }
}

TEST_F(IsoTables, MirrorAndCrossingHelpers) {
    // Only the axis of the face matters, not its side: faces 0 and 1 are both x faces and give the
    // same edge.
    EXPECT_EQ(4, mirrorEdgeAcrossFace(5, 0));
    EXPECT_EQ(4, mirrorEdgeAcrossFace(5, 1));
    EXPECT_EQ(5, mirrorEdgeAcrossFace(5, 2)); // runs along y: unchanged
    for (int e = 0; e < EDGES; ++e) {
        for (int f = 0; f < FACES; ++f) {
            const int m = mirrorEdgeAcrossFace(e, f);
            EXPECT_EQ(e, mirrorEdgeAcrossFace(m, f));
            EXPECT_EQ(edgeAxis(e), edgeAxis(m));
            // The mirrored edge is the translate of the edge by one cell
            // across the face, seen from the neighbour.
            const auto p = edgeMidpoint(e);
            const auto q = edgeMidpoint(m);
            for (int a = 0; a < 3; ++a) {
                // Across the face axis the coordinate swaps 0 and 1, so the sum is 1. An edge
                // running along that axis has 0.5 there and maps to itself.
                if (a == (f >> 1) && a != edgeAxis(e)) EXPECT_EQ(1.0, p[a] + q[a]) << e << " " << f;
                else EXPECT_EQ(p[a], q[a]) << e << " " << f;
            }
        }
    }
    // Bits 0 to 7 of a sign index are the corners and bits 8 to 13 the face centres. Edge 0 is
    // crossed when just one of corners 0 and 1 is set, so 0x01 crosses it and 0x03 does not.
    EXPECT_TRUE(edgeHasCrossing(0x01, 0));
    EXPECT_FALSE(edgeHasCrossing(0x03, 0));
    EXPECT_TRUE(edgeHasCrossing(0x80, 11));
    EXPECT_FALSE(edgeHasCrossing(0x80 | (1 << 13), 0)); // face bits do not count
}

TEST_F(IsoTables, SquareSegmentTable) {
    using Segments = std::vector<std::array<int, 2>>;
    // Row i is the pattern of set square corners, with the segments for a clear centre first and
    // for a set centre second. Segments are directed: row 1 is {3, 0} and its complement, row 14,
    // is {0, 3}. Only the diagonal rows 6 and 9 depend on the centre. In row 6 a clear centre cuts
    // off corners 1 and 2 separately, while a set one joins them and cuts off corners 0 and 3.
    const std::vector<std::pair<Segments, Segments>> expected = {
        {{}, {}},
        {{{3, 0}}, {{3, 0}}},
        {{{0, 1}}, {{0, 1}}},
        {{{3, 1}}, {{3, 1}}},
        {{{2, 3}}, {{2, 3}}},
        {{{2, 0}}, {{2, 0}}},
        {{{0, 1}, {2, 3}}, {{0, 3}, {2, 1}}},
        {{{2, 1}}, {{2, 1}}},
        {{{1, 2}}, {{1, 2}}},
        {{{1, 2}, {3, 0}}, {{1, 0}, {3, 2}}},
        {{{0, 2}}, {{0, 2}}},
        {{{3, 2}}, {{3, 2}}},
        {{{1, 3}}, {{1, 3}}},
        {{{1, 0}}, {{1, 0}}},
        {{{0, 3}}, {{0, 3}}},
        {{}, {}},
    };
    ASSERT_EQ(32u, squareSegmentTable.size());
    for (int i = 0; i < 16; ++i) {
        for (int centre = 0; centre < 2; ++centre) {
            const auto &entry = squareSegmentTable[i + 16 * centre];
            const Segments &want = centre ? expected[i].second : expected[i].first;
            ASSERT_EQ(static_cast<int>(want.size()), entry.edgeCount) << "corner bits " << i << " centre " << centre;
            for (std::size_t n = 0; n < want.size(); ++n) {
                EXPECT_EQ(want[n][0], entry.edgePairs[n][0]) << i << " " << centre << " " << n;
                EXPECT_EQ(want[n][1], entry.edgePairs[n][1]) << i << " " << centre << " " << n;
            }
        }
    }
}

TEST_F(IsoTables, PlainTablesHoldTheCentreClearChoice) {
    for (int i = 0; i < 16; ++i) {
        const auto &plain = kelvaro::util::squareCaseTable[i];
        // Segment n joins the n-th entry edge with the n-th exit edge.
        const auto &clear = squareSegmentTable[i];
        const auto &set = squareSegmentTable[i + 16];
        const auto &paired = (i == 9) ? set : clear; // 9 re-pairs the clear centre, 6 the set one
        ASSERT_EQ(paired.edgeCount, plain.edgeCount) << i;
        for (int n = 0; n < plain.edgeCount; ++n) {
            EXPECT_EQ(paired.edgePairs[n][0], plain.edgePairs[n][0]) << i;
            EXPECT_EQ(paired.edgePairs[n][1], plain.edgePairs[n][1]) << i;
        }
    }
    for (int a = 0; a < 256; ++a) EXPECT_EQ(polygonsOfSignIndex(a), kelvaro::util::cubeCaseTable[a]) << a;
}

TEST_F(IsoTables, CornerSevenAloneGivesOneOutwardTriangle) {
    const auto &polygons = polygonsOfSignIndex(1 << 7);
    ASSERT_EQ(1u, polygons.size());
    EXPECT_EQ((EdgeLoop{11, 7, 3}), polygons[0]);
    // Face bits are irrelevant without an ambiguous face.
    EXPECT_EQ(&polygons, &polygonsOfSignIndex((1 << 7) | (0x3f << 8)));
}

TEST_F(IsoTables, EmptyCasesAndEntryCount) {
    EXPECT_EQ(CUBE_POLYGON_ENTRIES, cubePolygonTable.size());
    EXPECT_TRUE(polygonsOfSignIndex(0).empty());
    // A cube wholly on one side has no crossed edge, so it has no polygon whether or not face bits
    // accompany the eight corner bits.
    EXPECT_TRUE(polygonsOfSignIndex(ALL_BELOW).empty());
    EXPECT_TRUE(polygonsOfSignIndex(255).empty());
}

TEST_F(IsoTables, AmbiguousFaceCentreJoinsOrSeparates) {
    // Corners 0 and 3 below: face z = 0 is ambiguous.
    const int a = (1 << 0) | (1 << 3);
    // Corners 0 and 3 share no edge, so six edges are crossed either way. The centre bit of face
    // 4, which is bit 12, decides between two triangles and one hexagon.
    const auto &separate = polygonsOfSignIndex(a);
    const auto &joined = polygonsOfSignIndex(a | (1 << (8 + 4)));
    ASSERT_EQ(2u, separate.size());
    EXPECT_EQ(3u, separate[0].size());
    EXPECT_EQ(3u, separate[1].size());
    ASSERT_EQ(1u, joined.size());
    EXPECT_EQ(6u, joined[0].size());
}

// Every entry of every case: the polygons use each crossed edge exactly once,
// consecutive edges share a face, the index ignores centre bits of faces that
// are not ambiguous, and a lone polygon is oriented from below to above.
TEST_F(IsoTables, EveryCaseIsConsistent) {
    // Collects the entries that some sign index reaches. The count at the end must equal the table
    // size, so an entry that nothing refers to fails the test.
    std::set<int> entriesSeen;
    for (int a = 0; a < 256; ++a) {
        for (int mask = 0; mask < 64; ++mask) {
            const int signIndex = (mask << 8) | a;
            const int entry = cubePolygonIndex[signIndex];
            ASSERT_GE(entry, 0);
            ASSERT_LT(static_cast<std::size_t>(entry), cubePolygonTable.size());
            entriesSeen.insert(entry);
            int ambiguousMask = 0;
            for (int f = 0; f < FACES; ++f) {
                // Gathers the signs of the face's four corners in the order of its frame. 6 and 9
                // are the two patterns with only diagonal corners set, where the centre bit has a
                // say.
                int config = 0;
                for (int j = 0; j < 4; ++j) config |= ((a >> faceCorners[f][j]) & 1) << j;
                if (config == 6 || config == 9) ambiguousMask |= 1 << f;
            }
            EXPECT_EQ(entry, cubePolygonIndex[((mask & ambiguousMask) << 8) | a]) << signIndex;

            // A multiset keeps repeats, so an edge used twice counts 2 and fails the check for
            // exactly 0 or 1 below.
            std::multiset<int> used;
            const auto &polygons = cubePolygonTable[entry];
            for (const EdgeLoop &polygon : polygons) {
                ASSERT_GE(polygon.size(), 3u) << signIndex;
                for (std::size_t k = 0; k < polygon.size(); ++k) {
                    used.insert(polygon[k]);
                    // A polygon side lies on one face of the cube, so the two edges it connects
                    // must have a face in common. The modulo includes the side that closes the
                    // loop.
                    const auto f0 = facesOfEdge(polygon[k]);
                    const auto f1 = facesOfEdge(polygon[(k + 1) % polygon.size()]);
                    const bool share = f0[0] == f1[0] || f0[0] == f1[1] || f0[1] == f1[0] || f0[1] == f1[1];
                    EXPECT_TRUE(share) << "sign index " << signIndex;
                }
            }
            for (int e = 0; e < EDGES; ++e) {
                EXPECT_EQ(edgeHasCrossing(a, e) ? 1u : 0u, used.count(e)) << "sign index " << signIndex << " edge " << e;
            }
            // With several polygons each one bounds its own group of corners, and a single
            // direction between the two means would not fit them.
            if (polygons.size() == 1) {
                // Newell normal of the loop of edge midpoints against the
                // direction from the below corners to the others.
                double n[3] = {0, 0, 0};
                const EdgeLoop &p = polygons[0];
                for (std::size_t k = 0; k < p.size(); ++k) {
                    const auto c = edgeMidpoint(p[k]);
                    const auto d = edgeMidpoint(p[(k + 1) % p.size()]);
                    n[0] += (c[1] - d[1]) * (c[2] + d[2]);
                    n[1] += (c[2] - d[2]) * (c[0] + d[0]);
                    n[2] += (c[0] - d[0]) * (c[1] + d[1]);
                }
                double below[3] = {0, 0, 0}, above[3] = {0, 0, 0};
                int nb = 0;
                for (int c = 0; c < 8; ++c) {
                    const auto q = cornerPosition(c);
                    double *target = ((a >> c) & 1) ? below : above;
                    if ((a >> c) & 1) ++nb;
                    for (int k = 0; k < 3; ++k) target[k] += q[k];
                }
                double dot = 0, spread = 0;
                for (int k = 0; k < 3; ++k) {
                    // A lone polygon needs a crossed edge, so nb is between 1 and 7 and neither
                    // division is by zero. For corner 7 alone the means are 3/7 and 1, giving -4/7
                    // per axis. The loop 11, 7, 3 has normal -0.25 per axis, so the dot product is
                    // positive.
                    const double towardsAbove = above[k] / (8 - nb) - below[k] / nb;
                    dot += n[k] * towardsAbove;
                    spread += std::fabs(towardsAbove);
                }
                // Symmetric cases (both groups centred on the cube) say nothing.
                if (spread > 1e-9) EXPECT_GT(dot, 0.0) << "sign index " << signIndex;
            }
        }
    }
    EXPECT_EQ(CUBE_POLYGON_ENTRIES, entriesSeen.size());
}

TEST_F(IsoTables, ChainSegmentsFollowsDirections) {
    // The segments arrive out of order and are linked by matching each end to the next start: 11
    // to 7, 7 to 3, 3 back to 11.
    EXPECT_EQ((std::vector<EdgeLoop>{{11, 7, 3}}), chainSegments({{11, 7}, {3, 11}, {7, 3}}));
    // Two separate loops come out in the order they close.
    const auto loops = chainSegments({{0, 4}, {5, 1}, {4, 8}, {1, 11}, {8, 0}, {11, 5}});
    ASSERT_EQ(2u, loops.size());
    EXPECT_EQ((EdgeLoop{0, 4, 8}), loops[0]);
    // Only the length of the second loop is checked, which leaves its starting edge open.
    EXPECT_EQ(3u, loops[1].size());
    EXPECT_TRUE(chainSegments({}).empty());
}

} // namespace
} // namespace iso_tables_test
