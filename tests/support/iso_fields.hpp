#ifndef KELVARO_TESTS_SUPPORT_ISO_FIELDS_HPP
#define KELVARO_TESTS_SUPPORT_ISO_FIELDS_HPP

// Analytic signed-distance fields (positive outside) as iso-octree users, and
// a topology summary of the triangle meshes extracted from them.

#include <array>
#include <cstdint>
#include <functional>

#include "reconstruction/iso_octree.hpp"

namespace kelvaro_test {

using IsoTraverser = kelvaro::isoOctree::Octree<float>::Traverser;

// Refinement rule: uniform refines every node; nearSurface refines only nodes
// the surface may pass through; mixedDepth does that too but stops at depth
// 4 on the x < 0 side and at depth 5 above z = 0.3, so leaves of three depths
// meet along the surface.
enum class Refinement { uniform, nearSurface, mixedDepth };

class AnalyticField : public IsoTraverser {
public:
    using Distance = std::function<double(double, double, double)>;

    AnalyticField(Distance distance, float width, int maxDepth, Refinement refinement);
    virtual ~AnalyticField() = default;

    const kelvaro::isoOctree::RootCube &rootCube() override { return cube_; }
    bool shouldRefine(const kelvaro::isoOctree::NodeCube &cube, const std::array<float, 8> &values) override;
    float value(const std::array<float, 3> &point) override;

    std::uint64_t valueCalls = 0;
    std::uint64_t refineCalls = 0;

private:
    Distance distance_;
    kelvaro::isoOctree::RootCube cube_;
    Refinement refinement_;
};

AnalyticField sphereField(double radius, float width, int maxDepth, Refinement refinement);
// Torus around the z axis.
AnalyticField torusField(double majorRadius, double minorRadius, float width, int maxDepth, Refinement refinement);

struct MeshTopology {
    std::int64_t vertices = 0;
    std::int64_t edges = 0;
    std::int64_t faces = 0;
    std::int64_t edgesNotShared = 0; // undirected edges not used by exactly two triangles
    std::int64_t badlyOriented = 0;  // directed edges used twice in the same direction
    std::int64_t unusedVertices = 0;
    std::int64_t degenerateFaces = 0; // repeated vertex index
    std::int64_t eulerCharacteristic() const { return vertices - edges + faces; }
    bool closedAndOriented() const { return edgesNotShared == 0 && badlyOriented == 0; }
};

MeshTopology meshTopology(std::size_t vertexCount, const std::vector<std::array<std::uint64_t, 3>> &triangles);

} // namespace kelvaro_test

#endif
