/*
 * Answers an octree traverser's questions from a plain distance function, and sums up the
 * connectivity of a triangle mesh. The sphere and torus factories supply just the distance lambda;
 * shouldRefine and value do the answering and bump public counters that run on until a caller
 * resets them. meshTopology is independent of the fields and works from vertex indices alone,
 * without positions.
 */
#include "support/iso_fields.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace kelvaro_test {

AnalyticField::AnalyticField(Distance distance, float width, int maxDepth, Refinement refinement)
    : distance_(std::move(distance)), refinement_(refinement) {
    cube_.width = width;
    cube_.maxDepth = maxDepth;
}

bool AnalyticField::shouldRefine(const kelvaro::isoOctree::NodeCube &cube, const std::array<float, 8> &values) {
    ++refineCalls;
    if (refinement_ == Refinement::uniform) return true;
    // A distance field: the surface can only pass a cell with a corner no
    // farther from it than the cell's diagonal.
    float nearest = std::fabs(values[0]);
    for (float v : values) nearest = std::min(nearest, std::fabs(v));
    // The factor sits just above sqrt(3) = 1.732, the diagonal of a unit cube, which leaves a
    // little room for rounding: a cell of width 0.5 is kept up to a distance of 0.875.
    if (nearest > 1.75f * cube.width) return false;
    if (refinement_ == Refinement::mixedDepth) {
        // Stops only cells wholly at x <= 0; one that straddles the plane passes this test.
        if (cube.minCorner[0] + cube.width <= 0.0f && cube.depth >= 4) return false;
        if (cube.minCorner[2] >= 0.3f && cube.depth >= 5) return false;
    }
    return true;
}

float AnalyticField::value(const std::array<float, 3> &p) {
    ++valueCalls;
    return static_cast<float>(distance_(p[0], p[1], p[2]));
}

AnalyticField sphereField(double radius, float width, int maxDepth, Refinement refinement) {
    return AnalyticField(
        [radius](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z) - radius; }, width, maxDepth,
        refinement);
}

AnalyticField torusField(double majorRadius, double minorRadius, float width, int maxDepth, Refinement refinement) {
    return AnalyticField(
        [majorRadius, minorRadius](double x, double y, double z) {
            // Signed distance from the centre circle within the xy plane. With radii 1 and 0.25,
            // the point (1.5, 0, 0) gives ring 0.5 and a result of 0.25.
            const double ring = std::sqrt(x * x + y * y) - majorRadius;
            return std::sqrt(ring * ring + z * z) - minorRadius;
        },
        width, maxDepth, refinement);
}

MeshTopology meshTopology(std::size_t vertexCount, const std::vector<std::array<std::uint64_t, 3>> &triangles) {
    MeshTopology t;
    t.vertices = static_cast<std::int64_t>(vertexCount);
    t.faces = static_cast<std::int64_t>(triangles.size());
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    std::vector<bool> used(vertexCount, false);
    for (const auto &tri : triangles) {
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) ++t.degenerateFaces;
        for (int k = 0; k < 3; ++k) {
            if (tri[k] < vertexCount) used[tri[k]] = true;
            ++directed[{tri[k], tri[(k + 1) % 3]}];
        }
    }
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> undirected;
    for (const auto &[edge, count] : directed) {
        // Catches what the undirected count misses: triangle (0,1,2) listed twice leaves
        // edgesNotShared at 0 but makes badlyOriented 3.
        if (count > 1) t.badlyOriented += count - 1;
        undirected[{std::min(edge.first, edge.second), std::max(edge.first, edge.second)}] += count;
    }
    t.edges = static_cast<std::int64_t>(undirected.size());
    for (const auto &[edge, count] : undirected) {
        if (count != 2) ++t.edgesNotShared;
    }
    for (bool u : used) {
        if (!u) ++t.unusedVertices;
    }
    return t;
}

} // namespace kelvaro_test
