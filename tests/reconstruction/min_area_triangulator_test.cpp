/*
 * Checks least-area polygon triangulation against results worked out independently: fixed small
 * cases, the known area of regular polygons, and a brute-force search over every triangulation of
 * random non-planar ones. Besides area, the tests pin down the triangle count, the cyclic vertex
 * order that keeps a polygon's orientation, and for small polygons the exact triangle lists. The
 * last test goes through triangulatePolygons, where local polygon positions have to be turned into
 * mesh vertex indices.
 */
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "reconstruction/min_area_triangulator.hpp"

namespace min_area_test {
namespace {

using kelvaro::isoOctree::MinAreaTriangulator;
using kelvaro::isoOctree::TriangleMesh;
using Point = std::array<float, 3>;
using Triangles = std::vector<MinAreaTriangulator::Triangle>;

TEST(MinAreaTriangulation, FewerThanThreeVerticesGiveNothing) {
    MinAreaTriangulator triangulator;
    EXPECT_TRUE(triangulator.triangulate({}).empty());
    EXPECT_TRUE(triangulator.triangulate({{0, 0, 0}}).empty());
    EXPECT_TRUE(triangulator.triangulate({{0, 0, 0}, {1, 0, 0}}).empty());
    EXPECT_EQ((Triangles{{0, 1, 2}}), triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
}

// Lifting a corner makes it dearer to cut through. With corner 1 lifted, doubled areas are sqrt(3)
// + 1 = 2.73 along 0-2 but 2 * sqrt(2) = 2.83 along 1-3. Lifting corner 0 swaps the two sums. For
// the reflex quad the sums are 1 + 0.6 = 1.6 against 0.2 + 0.32 = 0.52.
TEST(MinAreaTriangulation, QuadrilateralsTakeTheSmallerDiagonal) {
    const Triangles alongZeroTwo = {{0, 1, 2}, {2, 3, 0}};
    const Triangles alongOneThree = {{0, 1, 3}, {3, 1, 2}};
    struct Case {
        const char *name;
        std::vector<Point> quad;
        Triangles expected;
    };
    const std::vector<Case> cases = {
        // Equal cost: the 0-2 diagonal wins the tie.
        {"planar square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, alongZeroTwo},
        {"corner 1 lifted", {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 1, 0}}, alongZeroTwo},
        {"corner 0 lifted", {{0, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, alongOneThree},
        // Reflex vertex 3: only the 1-3 diagonal stays inside.
        {"planar reflex at 3", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.8f, 0.2f, 0}}, alongOneThree},
    };
    // One instance serves all the quads in turn, so results left from an earlier polygon would
    // show up as a mismatch.
    MinAreaTriangulator triangulator;
    for (const Case &c : cases) EXPECT_EQ(c.expected, triangulator.triangulate(c.quad)) << c.name;
}

// Returns the length of the cross product of two edges from the first vertex, which is twice the
// triangle's area. The cross product itself goes to normalSign without being normalized, so
// callers can read only the sign of its components.
double twiceArea(const std::vector<Point> &p, const MinAreaTriangulator::Triangle &t, double normalSign[3]) {
    const Point &a = p[t[0]], &b = p[t[1]], &c = p[t[2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (int k = 0; k < 3; ++k) normalSign[k] = n[k];
    return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// In a flat convex polygon every triangulation has the same total area, so this checks coverage
// and orientation, not the choice of diagonals.
TEST(MinAreaTriangulation, ConvexPolygonsKeepOrientationAndArea) {
    MinAreaTriangulator triangulator;
    for (int n = 5; n <= 12; ++n) {
        std::vector<Point> polygon;
        for (int i = 0; i < n; ++i) {
            const double angle = 2.0 * M_PI * i / n;
            polygon.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), 0.0f});
        }
        const Triangles triangles = triangulator.triangulate(polygon);
        // Has to stop the test on a mismatch, because triangles[0] is read next.
        ASSERT_EQ(static_cast<std::size_t>(n - 2), triangles.size()) << n;
        // The first triangle holds the side (0, 1).
        EXPECT_EQ(0u, triangles[0][0]);
        EXPECT_EQ(1u, triangles[0][1]);
        double total = 0;
        for (const auto &t : triangles) {
            double normal[3];
            total += twiceArea(polygon, t, normal);
            EXPECT_GT(normal[2], 0.0) << n; // counter-clockwise like the polygon
        }
        // Area of a regular polygon with unit circumradius, n = 6 giving 2.598. It is doubled
        // below because total sums doubled areas.
        const double regularArea = 0.5 * n * std::sin(2.0 * M_PI / n);
        EXPECT_NEAR(2.0 * regularArea, total, 1e-5) << n;
    }
}

// Every triangulation of the chain i..j (polygon vertex numbers), listed
// explicitly; the least-area choice must match the best of them.
std::vector<Triangles> allTriangulations(int i, int j) {
    // A chain of one side has exactly one triangulation, the empty one. Returning an empty list
    // instead would leave the loops below with nothing to combine and lose every result.
    if (j - i < 2) return {Triangles{}};
    std::vector<Triangles> out;
    // Vertex k is the apex of the triangle on chord i-j, and both sides of it are split
    // independently. For the chain 0..3, k = 1 gives {1,2,3}, {0,1,3} and k = 2 gives {0,1,2},
    // {0,2,3}.
    for (int k = i + 1; k < j; ++k) {
        for (const Triangles &left : allTriangulations(i, k)) {
            for (const Triangles &right : allTriangulations(k, j)) {
                Triangles t = left;
                t.insert(t.end(), right.begin(), right.end());
                t.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(j)});
                out.push_back(std::move(t));
            }
        }
    }
    return out;
}

TEST(MinAreaTriangulation, NonPlanarPolygonsGetTheLeastAreaTriangulation) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> jitter(-0.6f, 0.6f);
    MinAreaTriangulator triangulator;
    for (int n = 5; n <= 9; ++n) {
        // Candidates depend only on vertex numbers, so one list serves all trials of a size. It
        // grows from 5 entries at n = 5 to 429 at n = 9.
        const std::vector<Triangles> candidates = allTriangulations(0, n - 1);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<Point> polygon;
            for (int i = 0; i < n; ++i) {
                const double angle = 2.0 * M_PI * i / n;
                // Each corner moves by at most 0.18 in x and y but up to 0.6 in z, so the polygons
                // are clearly non-planar.
                polygon.push_back({static_cast<float>(std::cos(angle)) + 0.3f * jitter(random),
                    static_cast<float>(std::sin(angle)) + 0.3f * jitter(random), jitter(random)});
            }
            double best = 1e30;
            for (const Triangles &candidate : candidates) {
                double total = 0, normal[3];
                for (const auto &t : candidate) total += twiceArea(polygon, t, normal);
                best = std::min(best, total);
            }
            const Triangles chosen = triangulator.triangulate(polygon);
            ASSERT_EQ(static_cast<std::size_t>(n - 2), chosen.size());
            double total = 0, normal[3];
            std::vector<int> uses(n, 0);
            for (const auto &t : chosen) {
                total += twiceArea(polygon, t, normal);
                for (auto v : t) ++uses[v];
                // Cyclic polygon order inside every triangle.
                const int rises = (t[0] < t[1]) + (t[1] < t[2]) + (t[2] < t[0]);
                // A cyclic order has two rises and one wrap: (2,4,0) rises at 2-4 and 0-2. The
                // reversed (0,4,2) rises just once.
                EXPECT_EQ(2, rises) << t[0] << " " << t[1] << " " << t[2];
            }
            for (int v = 0; v < n; ++v) EXPECT_GE(uses[v], 1);
            // Compares areas rather than triangle lists, so a different triangulation of
            // practically equal area also passes.
            EXPECT_NEAR(best, total, 1e-5 * best) << "n " << n << " trial " << trial;
        }
    }
}

TEST(MinAreaTriangulation, PolygonsMapBackToMeshIndices) {
    std::vector<Point> positions(12, Point{0, 0, 0});
    positions[11] = {1, 1, 0.5f};
    positions[7] = {1, 0.5f, 1};
    positions[3] = {0.5f, 1, 1};
    positions[0] = {0, 0, 0};
    positions[1] = {1, 0, 0};
    positions[2] = {1, 1, 0};
    positions[4] = {0, 1, 0};
    TriangleMesh mesh;
    // A leftover triangle that must be gone afterwards, since the call replaces the mesh's
    // triangles instead of appending.
    mesh.triangles.push_back({9, 9, 9});
    // The pair {0, 1} and the polygon naming vertex 40, beyond the 12 positions, contribute no
    // triangles. The unit square {0, 1, 2, 4} is a tie, so its local triangles (0,1,2) and (2,3,0)
    // become (0,1,2) and (2,4,0).
    kelvaro::isoOctree::triangulatePolygons(positions, {{11, 7, 3}, {0, 1}, {0, 1, 2, 4}, {0, 1, 40}}, mesh);
    const std::vector<std::array<std::uint64_t, 3>> expected = {{11, 7, 3}, {0, 1, 2}, {2, 4, 0}};
    EXPECT_EQ(expected, mesh.triangles);
}

} // namespace
} // namespace min_area_test
