#ifndef KELVARO_RECONSTRUCTION_ISO_OCTREE_HPP
#define KELVARO_RECONSTRUCTION_ISO_OCTREE_HPP

// Adaptive octree over a cube whose user decides where to refine, and the
// extraction of a crack-free iso-surface from it. Leaves of different depths
// share every vertex: a crossing is always created on the finest edge segment
// that carries it.
//
// Problems found while extracting are written to standard error as lines
// starting "IsoOctree ERROR: " or "IsoOctree WARNING: " and do not stop the
// extraction. Only running out of memory throws (std::bad_alloc).

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reconstruction/flat_key_map.hpp"

namespace kelvaro {
namespace isoOctree {

// Deepest level the octree builds: corner and edge keys stay distinct up to
// this depth. Deeper requests are clamped (with a warning).
constexpr int MAX_SUPPORTED_DEPTH = 18;

// Depth and integer offsets of a node; offsets lie in [0, 2^depth).
struct NodeIndex {
    std::int32_t depth = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    NodeIndex child(int k) const {
        return {depth + 1, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + ((k >> 2) & 1)};
    }
    NodeIndex parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
    std::int32_t offset(int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    void setOffset(int axis, std::int32_t value) {
        if (axis == 0) x = value;
        else if (axis == 1) y = value;
        else z = value;
    }
};

// The volume in world units and how deep the tree may go.
struct RootCube {
    float center[3] = {0.0f, 0.0f, 0.0f};
    float width = 1.0f; // edge length of the root cube
    int maxDepth = 0;
};

// One node in world units, handed to the refinement decision.
struct NodeCube {
    std::int64_t offset[3] = {0, 0, 0}; // at the node's depth
    int depth = 0;
    float minCorner[3] = {0.0f, 0.0f, 0.0f};
    float width = 0.0f;
};

// The iso-surface before assembly: triangles of vertex indices and vertices.
struct TriangleMesh {
    std::vector<std::array<std::uint64_t, 3>> triangles;
    std::vector<std::array<float, 3>> vertices;
};

class OctNode {
public:
    OctNode() = default;
    OctNode(const OctNode &) = delete;
    OctNode &operator=(const OctNode &) = delete;

    OctNode *parent = nullptr;
    // None, or eight nodes in child-index order owned by this node.
    std::unique_ptr<OctNode[]> children;
    // Bits 0..7: corner below the iso value; bits 8..13: face centre below it.
    std::int32_t signIndex = 0;

    // Replaces any children by eight new leaves. Throws std::bad_alloc (after
    // a line on standard error) when the memory cannot be obtained.
    void initChildren();

    // Position of this node among its parent's children (0 for the root).
    int childIndex() const;

    // Same-depth node across the face on `side` (0 min, 1 max) of `axis`; a
    // coarser leaf where the tree is not refined that far; null outside the
    // root cube.
    OctNode *faceNeighbour(int axis, int side);
    // Same-depth node diagonally across the edge along `axis` at positions
    // o1, o2 on the two other axes (increasing axis order); null when none.
    OctNode *edgeNeighbour(int axis, int o1, int o2);

    // Depth-first walks, children in index order. `nextLeaf` descends through
    // child 0 from `node` to a leaf; `nextBranch` moves from a finished node
    // to the next subtree (null at the end of the walk); `nextNode` is the
    // pre-order successor (null after the last node).
    static OctNode *nextLeaf(OctNode *node, NodeIndex &index);
    static OctNode *nextBranch(OctNode *node, NodeIndex &index);
    static OctNode *nextNode(OctNode *node);
};

// A zero crossing on the finest edge segment that carries it.
struct EdgeCrossing {
    OctNode *node = nullptr;
    int edge = 0;
    std::uint64_t key = 0;
    NodeIndex index;
};

// 3 x 3 x 3 same-depth nodes around a centre node; [1][1][1] is the centre.
struct NeighbourBlock {
    OctNode *nodes[3][3][3] = {};
    NodeIndex index;

    void clear() { *this = NeighbourBlock(); }
    OctNode *at(int dx, int dy, int dz) const { return nodes[dx + 1][dy + 1][dz + 1]; }
};

template <class Real>
class Octree {
public:
    // The octree's user: where to refine and the field value at a point.
    class Traverser {
    public:
        // The volume; must not change during a build.
        virtual const RootCube &rootCube() = 0;
        // Whether a node below the maximum depth is split, given its eight
        // corner values in corner-index order.
        virtual bool shouldRefine(const NodeCube &cube, const std::array<Real, 8> &values) = 0;
        // The field value at a world point; called once per distinct corner.
        // NaN: unknown (never observed). It counts as above the iso value,
        // but a crossing next to it is no surface: polygons with such a
        // vertex are left out.
        virtual Real value(const std::array<float, 3> &point) = 0;
        // The value at corner `corner` of the node at `index`, whose world
        // position is `point`. A user whose field is keyed by the corner
        // itself reads it here: far from the origin, or in a tiny cube, the
        // float point no longer tells neighbouring corners apart.
        virtual Real cornerValue(const NodeIndex &index, int corner, const std::array<float, 3> &point) {
            (void)index;
            (void)corner;
            return value(point);
        }

    protected:
        ~Traverser() = default;
    };

    // Builds a tree with `traverser`, extracts its zero level set and writes
    // it to `mesh` (vertices in world units).
    static void buildMesh(Traverser &traverser, TriangleMesh &mesh);

    Octree() = default;
    Octree(const Octree &) = delete;
    Octree &operator=(const Octree &) = delete;

    // Clamped to [0, MAX_SUPPORTED_DEPTH]; returns the depth in use.
    int setMaxDepth(int depth);
    int maxDepth() const { return maxDepth_; }

    OctNode &root() { return root_; }
    const FlatKeyMap<Real> &cornerValues() const { return cornerValues_; }
    void clearCornerValues() { cornerValues_.clear(); }

    // The recursive build step from `node` at `index`.
    void refine(OctNode &node, const NodeIndex &index, Traverser &traverser);
    // The node in world units of the root cube last read by `refine`.
    NodeCube nodeCube(const NodeIndex &index) const;

    // Key of corner c of the node at `index`; coinciding corners of nodes of
    // any depth share one key.
    std::uint64_t cornerKey(const NodeIndex &index, int corner) const;
    // Key of edge segment e of the node at `index`; overlapping segments of
    // different depths have different keys.
    std::uint64_t edgeKey(const NodeIndex &index, int edge) const;

    // Same-depth neighbourhood of `node` (at `depth`), cached per depth.
    const NeighbourBlock &neighbours(OctNode *node, int depth);

    // Vertices in unit-cube coordinates and polygons of vertex indices;
    // neither polygons touching an unknown (NaN) corner's crossing nor the
    // vertices left without a polygon by them.
    void extractIsoSurface(Real isoValue, std::vector<std::array<float, 3>> &vertices,
        std::vector<std::vector<std::uint32_t>> &polygons);

    // Steps of the extraction, public for checks of their own.
    void computeSignIndices(Real isoValue);
    bool findFinestCrossing(OctNode *node, const NodeIndex &index, int edge, EdgeCrossing &out);
    bool findPairedCrossing(const EdgeCrossing &crossing, EdgeCrossing &out);
    std::array<float, 3> crossingPosition(const EdgeCrossing &crossing, Real isoValue);

private:
    struct Balanced {
        EdgeCrossing crossing;
        std::int32_t balance = 0;
    };
    using Segment = std::pair<EdgeCrossing, EdgeCrossing>;
    using KeyPair = std::pair<std::uint64_t, std::uint64_t>;

    Real cornerValue(const NodeIndex &index, int corner);
    void addLeafVertices(OctNode *leaf, const NodeIndex &index, Real isoValue,
        std::vector<std::array<float, 3>> &vertices);
    void leafPolygons(OctNode *leaf, const NodeIndex &index, std::vector<std::vector<std::uint32_t>> &polygons);
    void faceSegments(OctNode *node, const NodeIndex &index, int face, bool reversed, std::vector<Segment> &out);
    void linkSegments(std::vector<KeyPair> &keys, std::vector<std::vector<std::uint32_t>> &polygons) const;
    std::uint32_t vertexOfKey(std::uint64_t key) const;
    void dropUnknownPolygons(
        std::vector<std::array<float, 3>> &vertices, std::vector<std::vector<std::uint32_t>> &polygons);

    int maxDepth_ = 0;
    RootCube cube_;
    OctNode root_;
    FlatKeyMap<Real> cornerValues_;
    std::vector<NeighbourBlock> neighbourCache_;
    FlatKeyMap<std::uint32_t> vertexMap_;
    // Per extracted vertex: its edge has an unknown (NaN) end.
    std::vector<bool> unknownVertex_;
};

} // namespace isoOctree
} // namespace kelvaro

#endif
