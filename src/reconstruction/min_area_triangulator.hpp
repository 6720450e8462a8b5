#ifndef KELVARO_RECONSTRUCTION_MIN_AREA_TRIANGULATOR_HPP
#define KELVARO_RECONSTRUCTION_MIN_AREA_TRIANGULATOR_HPP

// Least-area triangulation of small, generally non-planar polygons. Triangles
// keep the polygon's cyclic vertex order, so they share its orientation.

#include <array>
#include <cstdint>
#include <vector>

#include "reconstruction/iso_octree.hpp"

namespace kelvaro {
namespace isoOctree {

class MinAreaTriangulator {
public:
    using Triangle = std::array<std::uint32_t, 3>;

    // Triangles of local indices 0..n-1 of the polygon whose vertices are
    // `positions` in boundary order: n - 2 of them for n >= 3, none otherwise.
    // Among equal-cost choices the first found wins (a planar convex
    // quadrilateral is split along the diagonal 0-2).
    std::vector<Triangle> triangulate(const std::vector<std::array<float, 3>> &positions);

private:
    float chainArea(int i, int j);
    void emitTriangles(int i, int j, std::vector<Triangle> &out) const;
    float cost(int a, int b, int c) const;

    const std::vector<std::array<float, 3>> *positions_ = nullptr;
    int n_ = 0;
    std::vector<float> area_;        // best area of sub-polygon (i, j), -1 unknown
    std::vector<std::int32_t> split_; // its split vertex, -1 unknown
};

// Triangulates every polygon (indices into `positions`, boundary order) and
// replaces the mesh's triangles with the result, in polygon order.
void triangulatePolygons(const std::vector<std::array<float, 3>> &positions,
    const std::vector<std::vector<std::uint32_t>> &polygons, TriangleMesh &mesh);

} // namespace isoOctree
} // namespace kelvaro

#endif
