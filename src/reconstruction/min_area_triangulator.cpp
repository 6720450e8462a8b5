/*
 * Splits polygons into triangles of least total area by dynamic programming over chains of
 * boundary vertices. triangulatePolygons gathers the positions of each polygon, has one reused
 * MinAreaTriangulator split them, and maps the local indices back to mesh indices. Three and four
 * vertices are handled directly; from five on, chainArea fills the two tables and emitTriangles
 * then walks the recorded splits. The tables belong to one polygon, so they are reset before each
 * such run.
 */
#include "reconstruction/min_area_triangulator.hpp"

#include <cmath>
#include <limits>

namespace kelvaro {
namespace isoOctree {
namespace {

using Point = std::array<float, 3>;

// Length of the cross product, which is twice the triangle's area. The factor is common to all
// costs, so comparing sums of them still finds the least area.
float crossLength(const Point &origin, const Point &a, const Point &b) {
    const float u0 = a[0] - origin[0], u1 = a[1] - origin[1], u2 = a[2] - origin[2];
    const float v0 = b[0] - origin[0], v1 = b[1] - origin[1], v2 = b[2] - origin[2];
    const float c0 = u1 * v2 - u2 * v1;
    const float c1 = u2 * v0 - u0 * v2;
    const float c2 = u0 * v1 - u1 * v0;
    return std::sqrt(c0 * c0 + c1 * c1 + c2 * c2);
}

} // namespace

float MinAreaTriangulator::cost(int a, int b, int c) const {
    const auto &p = *positions_;
    return crossLength(p[a], p[b], p[c]);
}

std::vector<MinAreaTriangulator::Triangle> MinAreaTriangulator::triangulate(const std::vector<Point> &positions) {
    std::vector<Triangle> out;
    const int n = static_cast<int>(positions.size());
    positions_ = &positions;
    n_ = n;
    if (n < 3) return out;
    if (n == 3) {
        out.push_back({0, 1, 2});
        return out;
    }
    if (n == 4) {
        // Only two splits exist: A cuts along diagonal 0-2, B along 1-3. A tie, or a NaN cost,
        // fails the test below and keeps A.
        const float costA = cost(0, 1, 2) + cost(2, 3, 0);
        const float costB = cost(0, 1, 3) + cost(3, 1, 2);
        if (costA > costB) {
            out.push_back({0, 1, 3});
            out.push_back({3, 1, 2});
        } else {
            out.push_back({0, 1, 2});
            out.push_back({2, 3, 0});
        }
        return out;
    }
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    area_.assign(cells, -1.0f);
    split_.assign(cells, -1);
    // The chain from vertex 1 round to 0, closed by edge 0-1, is the whole polygon. Its split sits
    // in row 0, column 1, hence split_[1].
    chainArea(0, 1);
    const int m = split_[1];
    out.push_back({0u, 1u, static_cast<std::uint32_t>(m)});
    emitTriangles(0, m, out);
    emitTriangles(m, 1, out);
    return out;
}

// Least cost of the part with vertices j, j+1, ... i (modulo n), closed by the edge i-j. When i <
// j the walk wraps, so `last` is i + n: with n = 5, chainArea(0, 1) tries r = 2, 3, 4, while
// chainArea(3, 1) tries just 2.
float MinAreaTriangulator::chainArea(int i, int j) {
    const int n = n_;
    const int last = i < j ? i + n : i;
    const std::size_t at = static_cast<std::size_t>(i) * n + j;
    // Neighbouring vertices enclose nothing. Their split stays -1, so emitTriangles has to make
    // the same test before it reads split_.
    if (j + 1 >= last) {
        area_[at] = 0.0f;
        return 0.0f;
    }
    if (split_[at] != -1) return area_[at];
    const auto &p = *positions_;
    float best = std::numeric_limits<float>::max();
    int bestK = -1;
    for (int r = j + 1; r < last; ++r) {
        const int k = r % n;
        float candidate = crossLength(p[k], p[i], p[j]);
        // Costs are never negative, so a partial sum already above the best can be dropped before
        // the costlier recursion.
        if (candidate > best) continue;
        candidate += chainArea(i, k);
        if (candidate > best) continue;
        candidate += chainArea(k, j);
        if (candidate < best) {
            best = candidate;
            bestK = k;
        }
    }
    // Non-finite positions make every cost NaN; the first split still gives
    // a complete triangulation instead of a missing split vertex.
    if (bestK < 0) bestK = (j + 1) % n;
    area_[at] = best;
    split_[at] = bestK;
    return best;
}

// Replays the splits chainArea stored, so it must run after it. Each triangle is (i, j, m) with m
// between j and i on the boundary, which keeps the cyclic order.
void MinAreaTriangulator::emitTriangles(int i, int j, std::vector<Triangle> &out) const {
    const int last = i < j ? i + n_ : i;
    if (j + 1 >= last) return;
    const int m = split_[static_cast<std::size_t>(i) * n_ + j];
    out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(m)});
    emitTriangles(i, m, out);
    emitTriangles(m, j, out);
}

void triangulatePolygons(const std::vector<Point> &positions, const std::vector<std::vector<std::uint32_t>> &polygons,
    TriangleMesh &mesh) {
    mesh.triangles.clear();
    MinAreaTriangulator triangulator;
    std::vector<Point> local;
    for (const auto &polygon : polygons) {
        local.clear();
        local.reserve(polygon.size());
        bool valid = true;
        for (std::uint32_t v : polygon) {
            if (v >= positions.size()) valid = false;
            else local.push_back(positions[v]);
        }
        // A polygon naming a vertex that does not exist has no place in the mesh.
        if (!valid) continue;
        // The triangles index `local`, which has the same order as `polygon` since no vertex was
        // skipped; polygon[t[x]] therefore gives the mesh index.
        for (const auto &t : triangulator.triangulate(local)) {
            mesh.triangles.push_back({polygon[t[0]], polygon[t[1]], polygon[t[2]]});
        }
    }
}

} // namespace isoOctree
} // namespace kelvaro
