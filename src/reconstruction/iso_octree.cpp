/*
 * Turns a scalar field sampled at octree corners into a triangle mesh of its zero level. buildMesh
 * refines a tree as the traverser asks, then extractIsoSurface marks corner signs, places one
 * vertex per crossed finest edge and joins the vertices into polygons, which are triangulated and
 * scaled to world coordinates. Leaves may differ in depth, so a coarse leaf borrows crossings and
 * face segments from finer neighbours to keep the surface closed. The steps meet in two hash
 * tables, corner values by corner key and vertex numbers by edge key. Both keys depend on the
 * maximum depth, which has to be set before the tree is refined.
 */
#include "reconstruction/iso_octree.hpp"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "reconstruction/iso_octree_tables.hpp"
#include "reconstruction/min_area_triangulator.hpp"
#include "util/format_string.hpp"

namespace kelvaro {
namespace isoOctree {
namespace {

// One whole line on standard error; extraction problems never stop the mesh.
template <typename... Args>
void report(const char *format, Args... args) {
    const std::string line = util::formatString(format, args...) + "\n";
    std::fputs(line.c_str(), stderr);
}

// The two axes other than `axis`, in increasing order.
void perpendicularAxes(int axis, int &first, int &second) {
    // Gives (1, 2), (0, 2) and (0, 1) for axes 0, 1 and 2. The order matters: the two low bits of
    // an edge number give its side along the first and the second of these axes.
    first = axis == 0 ? 1 : 0;
    second = axis == 2 ? 1 : 2;
}

// Index of the sibling k of the node at `index` (same depth, same parent).
NodeIndex siblingIndex(const NodeIndex &index, int k) {
    // Clearing the lowest bit leads to sibling 0 and k then sets it anew: x = 5 with an even k
    // gives 4. The node must have a parent.
    return {index.depth, (index.x & ~1) | (k & 1), (index.y & ~1) | ((k >> 1) & 1), (index.z & ~1) | ((k >> 2) & 1)};
}

// Returns the face that two edges of a cube have in common, or -1 if there is none. Two
// consecutive edges of a polygon with a common face are joined by a segment lying on that face.
int sharedFace(int edgeA, int edgeB) {
    const std::array<int, 2> a = facesOfEdge(edgeA);
    const std::array<int, 2> b = facesOfEdge(edgeB);
    if (a[0] == b[0] || a[0] == b[1]) return a[0];
    if (a[1] == b[0] || a[1] == b[1]) return a[1];
    return -1;
}

bool cornerBit(std::int32_t signIndex, int corner) { return (signIndex >> corner) & 1; }

} // namespace

// Children form one array of eight, which childIndex relies on, and hold a raw pointer to this
// node, so a node must keep its address while it has children. Existing children are replaced, and
// a failed allocation leaves them untouched.
void OctNode::initChildren() {
    OctNode *fresh = new (std::nothrow) OctNode[8];
    if (fresh == nullptr) {
        std::fputs("Failed to initialize children in OctNode::initChildren\n", stderr);
        throw std::bad_alloc();
    }
    children.reset(fresh);
    for (int k = 0; k < 8; ++k) children[k].parent = this;
}

// The root also answers 0, like a first child, so callers check parent where the difference
// matters.
int OctNode::childIndex() const {
    if (parent == nullptr) return 0;
    return static_cast<int>(this - parent->children.get());
}

// Side 0 is the low and side 1 the high side of the axis. If the node lies on the other side
// within its parent, the neighbour is a sibling: child 0 going to side 1 of axis 0 finds child 1.
// Otherwise the parent's neighbour is asked for its mirrored child. The result may be a coarser
// leaf, and is null outside the root.
OctNode *OctNode::faceNeighbour(int axis, int side) {
    if (parent == nullptr) return nullptr;
    const int k = childIndex();
    const int flipped = k ^ (1 << axis);
    if (((k >> axis) & 1) != side) return &parent->children[flipped];
    OctNode *outer = parent->faceNeighbour(axis, side);
    if (outer == nullptr) return nullptr;
    if (outer->children) return &outer->children[flipped];
    return outer;
}

// Finds the node diagonally across an edge along `axis`, on sides o1 and o2 of the other two axes.
// Depending on how many of these sides the node touches within its parent, the search goes through
// the parent itself, a face neighbour of it or its own edge neighbour. Unlike faceNeighbour it
// gives null rather than a coarser leaf.
OctNode *OctNode::edgeNeighbour(int axis, int o1, int o2) {
    if (parent == nullptr) return nullptr;
    int a1 = 0, a2 = 0;
    perpendicularAxes(axis, a1, a2);
    const int k = childIndex();
    const bool onFirst = ((k >> a1) & 1) == o1;
    const bool onSecond = ((k >> a2) & 1) == o2;
    OctNode *outer = nullptr;
    if (!onFirst && !onSecond) outer = parent;
    else if (onFirst && !onSecond) outer = parent->faceNeighbour(a1, o1);
    else if (!onFirst && onSecond) outer = parent->faceNeighbour(a2, o2);
    else outer = parent->edgeNeighbour(axis, o1, o2);
    if (outer == nullptr || !outer->children) return nullptr;
    return &outer->children[k ^ (1 << a1) ^ (1 << a2)];
}

// Goes down first children to the first leaf at or below the node; the index has to describe the
// node on entry and describes the leaf on return.
OctNode *OctNode::nextLeaf(OctNode *node, NodeIndex &index) {
    while (node->children) {
        node = &node->children[0];
        index = index.child(0);
    }
    return node;
}

// Climbs while the node is a last child, then steps to the next sibling, which may itself have
// children. Null means the walk is over.
OctNode *OctNode::nextBranch(OctNode *node, NodeIndex &index) {
    while (node->parent != nullptr && node->childIndex() == 7) {
        node = node->parent;
        index = index.parent();
    }
    if (node->parent == nullptr) return nullptr;
    const int k = node->childIndex() + 1;
    index = siblingIndex(index, k);
    return &node->parent->children[k];
}

// Visits inner nodes as well, each parent before its children, and keeps no index.
OctNode *OctNode::nextNode(OctNode *node) {
    if (node->children) return &node->children[0];
    while (node->parent != nullptr && node->childIndex() == 7) node = node->parent;
    if (node->parent == nullptr) return nullptr;
    return &node->parent->children[node->childIndex() + 1];
}

namespace {

// Calls f(leaf, index) for every leaf in walk order.
template <class F>
void forEachLeaf(OctNode &root, F &&f) {
    // The default index stands for the root. The callback sees the running index, which moves on
    // afterwards, so it must copy what it keeps and must not change the tree.
    NodeIndex index;
    for (OctNode *leaf = OctNode::nextLeaf(&root, index); leaf != nullptr;) {
        f(leaf, index);
        OctNode *branch = OctNode::nextBranch(leaf, index);
        leaf = branch == nullptr ? nullptr : OctNode::nextLeaf(branch, index);
    }
}

} // namespace

template <class Real>
int Octree<Real>::setMaxDepth(int depth) {
    // Returns the depth really in force, clamped to 0 and the supported maximum. Corner keys scale
    // with it, so values stored under another depth would no longer be found.
    int used = depth;
    if (used > MAX_SUPPORTED_DEPTH) {
        report("IsoOctree WARNING: Maximum depth %d is above the supported %d; using %d", depth, MAX_SUPPORTED_DEPTH,
            MAX_SUPPORTED_DEPTH);
        used = MAX_SUPPORTED_DEPTH;
    }
    if (used < 0) used = 0;
    maxDepth_ = used;
    return used;
}

template <class Real>
std::uint64_t Octree<Real>::cornerKey(const NodeIndex &index, int corner) const {
    // Scales coordinates of all depths to one common grid, so a corner has the same key from each
    // node that touches it. With maximum depth 3, x = 1 at depth 1 gives 1 << 3 = 8, and x = 2 at
    // depth 2 gives 2 << 2 = 8.
    const int s = maxDepth_ - index.depth + 1;
    const std::uint64_t x = static_cast<std::uint64_t>(index.x + (corner & 1)) << s;
    const std::uint64_t y = static_cast<std::uint64_t>(index.y + ((corner >> 1) & 1)) << s;
    const std::uint64_t z = static_cast<std::uint64_t>(index.z + ((corner >> 2) & 1)) << s;
    // 21 bits per coordinate: finest coordinates reach 2^(MAX_SUPPORTED_DEPTH + 1).
    return (z << 42) | (y << 21) | x;
}

// Unlike a corner, an edge has a different key at each depth, even where a long edge covers a
// short one. Crossings are therefore traced to their finest edge before they are keyed, or
// neighbours of different depth would make separate vertices.
template <class Real>
std::uint64_t Octree<Real>::edgeKey(const NodeIndex &index, int edge) const {
    const int axis = edge >> 2;
    const int b0 = edge & 1;
    const int b1 = (edge >> 1) & 1;
    int a1 = 0, a2 = 0;
    perpendicularAxes(axis, a1, a2);
    const int s = maxDepth_ - index.depth + 1;
    const std::uint64_t p1 = static_cast<std::uint64_t>(index.offset(a1) + b0) << s;
    const std::uint64_t p2 = static_cast<std::uint64_t>(index.offset(a2) + b1) << s;
    // Segments of all depths along one line numbered one after the other.
    const std::uint64_t segment = (std::uint64_t(1) << index.depth) - 1 + static_cast<std::uint64_t>(index.offset(axis));
    return (segment << 45) | (p2 << 25) | (p1 << 5) | static_cast<std::uint64_t>(axis);
}

template <class Real>
NodeCube Octree<Real>::nodeCube(const NodeIndex &index) const {
    // Reads the cube that refine stored. For a width of 8 around 0, offset 1 at depth 2 starts at
    // (1/4 - 0.5) * 8 = -2 and is 2 wide.
    const RootCube &cube = cube_;
    NodeCube out;
    out.depth = index.depth;
    const double cells = std::ldexp(1.0, index.depth);
    for (int a = 0; a < 3; ++a) {
        out.offset[a] = index.offset(a);
        out.minCorner[a] = static_cast<float>((index.offset(a) / cells - 0.5) * cube.width + cube.center[a]);
    }
    out.width = static_cast<float>(cube.width / cells);
    return out;
}

template <class Real>
void Octree<Real>::refine(OctNode &node, const NodeIndex &index, Traverser &traverser) {
    const RootCube &cube = traverser.rootCube();
    cube_ = cube;
    const double cells = std::ldexp(1.0, index.depth);
    std::array<Real, 8> values{};
    // The field is evaluated once per corner, as adjoining nodes find the value under the same
    // key. This comes before the depth check because leaves at the maximum depth need their corner
    // values later too.
    for (int c = 0; c < 8; ++c) {
        const std::uint64_t key = cornerKey(index, c);
        const Real *known = cornerValues_.find(key);
        if (known == nullptr) {
            std::array<float, 3> point{};
            for (int a = 0; a < 3; ++a) {
                const double u = (index.offset(a) + ((c >> a) & 1)) / cells;
                point[a] = static_cast<float>((u - 0.5) * cube.width + cube.center[a]);
            }
            known = cornerValues_.insert(key, traverser.cornerValue(index, c, point)).first;
        }
        // Copied at once, since the next insertion may grow the table and leave the pointer
        // dangling.
        values[c] = *known;
    }
    if (index.depth >= maxDepth_) return;
    if (!traverser.shouldRefine(nodeCube(index), values)) return;
    if (!node.children) node.initChildren();
    for (int k = 0; k < 8; ++k) refine(node.children[k], index.child(k), traverser);
}

// Returns the 3x3x3 block of same-depth nodes around the node, with null where there is none. One
// block is cached per depth, and as the leaf walk stays under one parent for a while, the parent's
// block can mostly be reused. The reference holds only until another node of that depth is asked
// for.
template <class Real>
const NeighbourBlock &Octree<Real>::neighbours(OctNode *node, int depth) {
    if (neighbourCache_.size() != static_cast<std::size_t>(maxDepth_) + 1) {
        neighbourCache_.assign(static_cast<std::size_t>(maxDepth_) + 1, NeighbourBlock());
    }
    if (depth < 0 || depth > maxDepth_) {
        static const NeighbourBlock none;
        return none;
    }
    NeighbourBlock &entry = neighbourCache_[depth];
    if (entry.nodes[1][1][1] == node) return entry;
    entry.clear();
    if (node->parent == nullptr) {
        entry.nodes[1][1][1] = node;
        return entry;
    }
    // The recursion writes only to shallower entries, so it leaves this depth's entry alone.
    const NeighbourBlock &above = neighbours(node->parent, depth - 1);
    const int k = node->childIndex();
    entry.index = above.index.child(k);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int l = 0; l < 3; ++l) {
                // Position relative to the parent's block: cell -1..2 along
                // each axis in child units.
                const int cx = (k & 1) + i - 1;
                const int cy = ((k >> 1) & 1) + j - 1;
                const int cz = ((k >> 2) & 1) + l - 1;
                // Adding 2 keeps the values non-negative, so that division and parity work: cells
                // -1, 0, 1, 2 fall into parent columns 0, 1, 1, 2 with child bits 1, 0, 1, 0.
                OctNode *outer = above.nodes[(cx + 2) / 2][(cy + 2) / 2][(cz + 2) / 2];
                if (outer == nullptr || !outer->children) continue;
                const int child = ((cx + 2) & 1) | (((cy + 2) & 1) << 1) | (((cz + 2) & 1) << 2);
                entry.nodes[i][j][l] = &outer->children[child];
            }
        }
    }
    entry.nodes[1][1][1] = node;
    return entry;
}

template <class Real>
Real Octree<Real>::cornerValue(const NodeIndex &index, int corner) {
    const std::uint64_t key = cornerKey(index, corner);
    const Real *value = cornerValues_.find(key);
    if (value == nullptr) {
        report("IsoOctree WARNING: Could not find value %lld in corner value table!", static_cast<long long>(key));
        // 1 lies above the zero level that buildMesh extracts, so a corner without a value counts
        // as not below the surface.
        return Real(1);
    }
    return *value;
}

// Bits 0 to 7 tell which corners lie below the level. In leaves with mixed corners, bits 8 to 13
// tell the same of each face's mean. Inner nodes get corner bits only, which lets the crossing
// searches test an edge at any depth.
template <class Real>
void Octree<Real>::computeSignIndices(Real iso) {
    // Parents collect their bits by OR, so leftovers from an earlier level would stay set.
    for (OctNode *node = &root_; node != nullptr; node = OctNode::nextNode(node)) node->signIndex = 0;
    forEachLeaf(root_, [&](OctNode *leaf, const NodeIndex &index) {
        Real values[8];
        int bits = 0;
        for (int c = 0; c < 8; ++c) {
            values[c] = cornerValue(index, c);
            // A value equal to the level is not below it, and neither is NaN, for which the
            // comparison is false.
            if (iso > values[c]) bits |= 1 << c;
        }
        std::int32_t sign = 0;
        if (bits == 255) {
            sign = ALL_BELOW;
        } else if (bits != 0) {
            sign = bits;
            for (int f = 0; f < FACES; ++f) {
                const Real sum = values[faceCorners[f][0]] + values[faceCorners[f][1]] + values[faceCorners[f][2]]
                    + values[faceCorners[f][3]];
                // Compares the mean without a division: corners -3, 1, -1, 1 sum to -2, so at
                // level 0 the face counts as below.
                if (Real(4) * iso > sum) sign |= 1 << (8 + f);
            }
        }
        leaf->signIndex = sign;
        if (leaf->parent == nullptr) return;
        // Corner n of child n is corner n of its parent: pass the bit up as
        // long as the node stays in the same corner of its parent.
        const int n = leaf->childIndex();
        if (!cornerBit(sign, n)) return;
        OctNode *node = leaf;
        // A leaf that is child 3 of child 3 of the root sets bit 3 in both nodes above it.
        do {
            node = node->parent;
            node->signIndex |= 1 << n;
        } while (node->parent != nullptr && node->childIndex() == n);
    });
}

// Follows an edge whose ends differ in sign down to the smallest edge that holds the crossing, so
// that all leaves around it agree on one vertex. False means that the ends have equal signs or
// that the search failed; `out` is then not set.
template <class Real>
bool Octree<Real>::findFinestCrossing(OctNode *node, const NodeIndex &index, int edge, EdgeCrossing &out) {
    if (cornerBit(node->signIndex, edgeCorners[edge][0]) == cornerBit(node->signIndex, edgeCorners[edge][1])) {
        return false;
    }
    if (index.depth == maxDepth_) {
        out = {node, edge, edgeKey(index, edge), index};
        return true;
    }
    OctNode *holder = node;
    int holderEdge = edge;
    NodeIndex holderIndex = index;
    if (!node->children) {
        // The edge may be split in a same-depth neighbour sharing it.
        bool found = false;
        for (int face : facesOfEdge(edge)) {
            const int axis = face >> 1;
            const int side = face & 1;
            OctNode *neighbour = node->faceNeighbour(axis, side);
            // A neighbour with children has the same depth as this node, which is what makes the
            // one-cell step of the index below correct.
            if (neighbour == nullptr || !neighbour->children) continue;
            holder = neighbour;
            holderEdge = mirrorEdgeAcrossFace(edge, face);
            holderIndex.setOffset(axis, index.offset(axis) + (side ? 1 : -1));
            found = true;
            break;
        }
        if (!found) {
            const int axis = edge >> 2;
            const int b0 = edge & 1;
            const int b1 = (edge >> 1) & 1;
            OctNode *neighbour = node->edgeNeighbour(axis, b0, b1);
            if (neighbour != nullptr && neighbour->children) {
                int a1 = 0, a2 = 0;
                perpendicularAxes(axis, a1, a2);
                holder = neighbour;
                // Flipping both side bits names the same edge as seen from the diagonal node: edge
                // 0 there is edge 3.
                holderEdge = edge ^ 3;
                holderIndex.setOffset(a1, index.offset(a1) + (b0 ? 1 : -1));
                holderIndex.setOffset(a2, index.offset(a2) + (b1 ? 1 : -1));
            }
        }
    }
    if (holder->children) {
        // The ends differ, so the midpoint matches just one of them, and exactly one half of the
        // edge has the sign change.
        for (int c : edgeCorners[holderEdge]) {
            if (findFinestCrossing(&holder->children[c], holderIndex.child(c), holderEdge, out)) return true;
        }
        report("IsoOctree ERROR: Failed to find root index");
        return false;
    }
    out = {holder, holderEdge, edgeKey(holderIndex, holderEdge), holderIndex};
    return true;
}

// Climbs as long as the crossing's edge is part of the same edge of the parent. If that longer
// edge has equal signs at its ends, as in below, above, below, both halves are crossed and the
// other one gives the partner. Returns false once the edge is no longer part of a parent's edge.
template <class Real>
bool Octree<Real>::findPairedCrossing(const EdgeCrossing &crossing, EdgeCrossing &out) {
    const int edge = crossing.edge;
    const int c0 = edgeCorners[edge][0];
    const int c1 = edgeCorners[edge][1];
    OctNode *node = crossing.node;
    NodeIndex index = crossing.index;
    while (node->parent != nullptr) {
        const int k = node->childIndex();
        if (k != c0 && k != c1) return false;
        OctNode *parent = node->parent;
        if (cornerBit(parent->signIndex, c0) == cornerBit(parent->signIndex, c1)) {
            // The parent's edge has no crossing, so its other half has one.
            const int other = k == c0 ? c1 : c0;
            return findFinestCrossing(&parent->children[other], siblingIndex(index, other), edge, out);
        }
        node = parent;
        index = index.parent();
    }
    return false;
}

template <class Real>
std::array<float, 3> Octree<Real>::crossingPosition(const EdgeCrossing &crossing, Real iso) {
    const int c0 = edgeCorners[crossing.edge][0];
    const int c1 = edgeCorners[crossing.edge][1];
    const double v0 = static_cast<double>(cornerValue(crossing.index, c0));
    const double v1 = static_cast<double>(cornerValue(crossing.index, c1));
    // Linear interpolation in unit-cube coordinates: values 1 and -3 at level 0 give t = 0.25.
    double t = (v0 - static_cast<double>(iso)) / (v0 - v1);
    // Infinite or NaN field values must not put a vertex off its edge.
    if (!(t >= 0.0)) t = std::isnan(t) ? 0.5 : 0.0;
    if (t > 1.0) t = 1.0;
    const double cells = std::ldexp(1.0, crossing.index.depth);
    std::array<float, 3> position{};
    for (int a = 0; a < 3; ++a) {
        const double p0 = (crossing.index.offset(a) + ((c0 >> a) & 1)) / cells;
        const double p1 = (crossing.index.offset(a) + ((c1 >> a) & 1)) / cells;
        position[a] = static_cast<float>(p0 + t * (p1 - p0));
    }
    return position;
}

// The table stores the number the vertex is about to get, so a new key must be followed by exactly
// one push to `vertices` and one to unknownVertex_, which run in parallel. Later leaves on the
// same edge find the key and add nothing.
template <class Real>
void Octree<Real>::addLeafVertices(OctNode *leaf, const NodeIndex &index, Real iso,
    std::vector<std::array<float, 3>> &vertices) {
    for (int e = 0; e < EDGES; ++e) {
        if (!edgeHasCrossing(leaf->signIndex, e)) continue;
        EdgeCrossing crossing;
        if (!findFinestCrossing(leaf, index, e, crossing)) {
            report("IsoOctree ERROR: Failed to get root index");
            continue;
        }
        if (vertexMap_.insert(crossing.key, static_cast<std::uint32_t>(vertices.size())).second) {
            vertices.push_back(crossingPosition(crossing, iso));
            const int c0 = edgeCorners[crossing.edge][0];
            const int c1 = edgeCorners[crossing.edge][1];
            unknownVertex_.push_back(
                std::isnan(cornerValue(crossing.index, c0)) || std::isnan(cornerValue(crossing.index, c1)));
        }
    }
}

template <class Real>
std::uint32_t Octree<Real>::vertexOfKey(std::uint64_t key) const {
    // Works only after the vertex pass over all leaves; a key without an entry gives 0.
    const std::uint32_t *vertex = vertexMap_.find(key);
    return vertex == nullptr ? 0u : *vertex;
}

// Collects the segments in which leaf polygons meet one face, going down through the children that
// touch it. `reversed` is for a neighbour's face: the neighbour goes round its polygons as seen
// from its own side, so its segments run the opposite way for the leaf that borrows them.
template <class Real>
void Octree<Real>::faceSegments(OctNode *node, const NodeIndex &index, int face, bool reversed,
    std::vector<Segment> &out) {
    if (node->children) {
        const int axis = face >> 1;
        const int side = face & 1;
        for (int k = 0; k < 8; ++k) {
            if (((k >> axis) & 1) != side) continue;
            faceSegments(&node->children[k], index.child(k), face, reversed, out);
        }
        return;
    }
    for (const util::EdgeLoop &polygon : polygonsOfSignIndex(node->signIndex)) {
        const std::size_t n = polygon.size();
        for (std::size_t k = 0; k < n; ++k) {
            const int e = polygon[k];
            const int next = polygon[(k + 1) % n];
            if (sharedFace(e, next) != face) continue;
            EdgeCrossing a, b;
            const bool foundA = findFinestCrossing(node, index, e, a);
            const bool foundB = findFinestCrossing(node, index, next, b);
            if (foundA && foundB) {
                if (reversed) out.emplace_back(b, a);
                else out.emplace_back(a, b);
            } else {
                report("IsoOctree ERROR: Bad Edge 1: %lld %lld\n", static_cast<long long>(edgeKey(index, e)),
                    static_cast<long long>(edgeKey(index, next)));
            }
        }
    }
}

template <class Real>
void Octree<Real>::leafPolygons(OctNode *leaf, const NodeIndex &index,
    std::vector<std::vector<std::uint32_t>> &polygons) {
    // No neighbour can be finer than this, so the polygons come straight from the sign index.
    if (index.depth == maxDepth_) {
        for (const util::EdgeLoop &polygon : polygonsOfSignIndex(leaf->signIndex)) {
            std::vector<std::uint32_t> vertices(polygon.size(), 0u);
            for (std::size_t j = 0; j < polygon.size(); ++j) {
                EdgeCrossing crossing;
                if (findFinestCrossing(leaf, index, polygon[j], crossing)) {
                    vertices[j] = vertexOfKey(crossing.key);
                } else {
                    report("IsoOctree ERROR: Bad Edge 1: %lld\n", static_cast<long long>(edgeKey(index, polygon[j])));
                }
            }
            polygons.push_back(std::move(vertices));
        }
        return;
    }

    // A coarse leaf takes the boundary of its polygons from its faces, using
    // the finer segments of a refined neighbour where there is one.
    OctNode *across[FACES];
    {
        const NeighbourBlock &block = neighbours(leaf, index.depth);
        for (int axis = 0; axis < 3; ++axis) {
            for (int side = 0; side < 2; ++side) {
                const int d = side ? 1 : -1;
                across[2 * axis + side] = block.at(axis == 0 ? d : 0, axis == 1 ? d : 0, axis == 2 ? d : 0);
            }
        }
    }
    std::vector<Segment> segments;
    for (int face = 0; face < FACES; ++face) {
        OctNode *neighbour = across[face];
        if (neighbour != nullptr && neighbour->children) {
            const int axis = face >> 1;
            NodeIndex moved = index;
            moved.setOffset(axis, index.offset(axis) + ((face & 1) ? 1 : -1));
            // The neighbour touches this leaf with its opposite face, which differs in the lowest
            // bit: face 1 here is face 0 there.
            faceSegments(neighbour, moved, face ^ 1, true, segments);
        } else {
            faceSegments(leaf, index, face, false, segments);
        }
    }
    if (segments.empty()) return;

    std::vector<KeyPair> keys;
    std::unordered_map<std::uint64_t, Balanced> balance;
    keys.reserve(segments.size() + 4);
    for (const Segment &s : segments) {
        keys.emplace_back(s.first.key, s.second.key);
        // emplace leaves an existing entry alone, so the counts add up over all segments. A vertex
        // gains 1 where a segment starts and loses 1 where one ends, which leaves 0 all round a
        // closed loop.
        balance.emplace(s.first.key, Balanced{s.first, 0});
        balance.emplace(s.second.key, Balanced{s.second, 0});
        balance[s.first.key].balance += 1;
        balance[s.second.key].balance -= 1;
    }

    // Close the gaps left where a coarse edge without a sign change has a
    // crossing on each of its halves: join those two crossings.
    for (std::size_t position = 0; position < keys.size(); ++position) {
        // A copy and not a reference, as the loop appends to keys. The appended pairs are visited
        // in turn.
        const KeyPair pair = keys[position];
        auto start = balance.find(pair.first);
        if (start == balance.end()) {
            report("IsoOctree WARNING: Could not find vertex: %lld", static_cast<long long>(pair.first));
        } else if (start->second.balance != 0) {
            EdgeCrossing paired;
            if (!findPairedCrossing(start->second.crossing, paired)) {
                report("IsoOctree WARNING: Failed to get root pair 1: %lld %d", static_cast<long long>(pair.first),
                    static_cast<int>(start->second.balance));
            } else {
                auto other = balance.find(paired.key);
                if (other == balance.end()) {
                    report("IsoOctree ERROR: Vertex pair not in list");
                } else {
                    // The new segment ends at a vertex that had too many starts; the mirrored case
                    // below starts one at a vertex with too many ends. Updating both counts stops
                    // the same gap from being closed twice.
                    keys.emplace_back(paired.key, pair.first);
                    other->second.balance += 1;
                    start->second.balance -= 1;
                }
            }
        }
        auto end = balance.find(pair.second);
        if (end == balance.end()) {
            report("IsoOctree WARNING: Could not find vertex: %lld", static_cast<long long>(pair.second));
        } else if (end->second.balance != 0) {
            EdgeCrossing paired;
            if (!findPairedCrossing(end->second.crossing, paired)) {
                report("IsoOctree ERROR: Failed to get root pair 2: %lld %d\n", static_cast<long long>(pair.second),
                    static_cast<int>(end->second.balance));
            } else {
                auto other = balance.find(paired.key);
                if (other == balance.end()) {
                    report("IsoOctree WARNING: Vertex pair not in list");
                } else {
                    keys.emplace_back(pair.second, paired.key);
                    end->second.balance += 1;
                    other->second.balance -= 1;
                }
            }
        }
    }
    linkSegments(keys, polygons);
}

// Joins loose segments into polygons and empties `keys`. It takes one segment and extends it at
// either end, in whichever direction the next one is stored, until none fits. From (A,B), (B,C),
// (C,A) the back moves from B to C to A, giving A, B, C; the closing A is not repeated.
template <class Real>
void Octree<Real>::linkSegments(std::vector<KeyPair> &keys, std::vector<std::vector<std::uint32_t>> &polygons) const {
    auto takeOut = [&keys](std::size_t i) {
        // Filling the hole with the last segment changes the order, so the scan starts again after
        // each removal.
        keys[i] = keys.back();
        keys.pop_back();
    };
    std::vector<std::uint64_t> frontChain;
    std::vector<std::uint64_t> backChain;
    while (!keys.empty()) {
        const KeyPair first = keys[0];
        takeOut(0);
        std::uint64_t front = first.first;
        std::uint64_t back = first.second;
        frontChain.clear();
        backChain.clear();
        bool extended = true;
        while (extended) {
            extended = false;
            for (std::size_t i = keys.size(); i-- > 0;) {
                const KeyPair p = keys[i];
                if (p.first == back || p.second == back) {
                    backChain.push_back(back);
                    back = p.first == back ? p.second : p.first;
                } else if (p.first == front || p.second == front) {
                    front = p.first == front ? p.second : p.first;
                    frontChain.push_back(front);
                } else {
                    continue;
                }
                takeOut(i);
                extended = true;
                break;
            }
        }
        std::vector<std::uint32_t> polygon;
        polygon.reserve(frontChain.size() + 1 + backChain.size());
        // The front chain was gathered outwards from the first segment and is therefore read
        // backwards.
        for (std::size_t i = frontChain.size(); i-- > 0;) polygon.push_back(vertexOfKey(frontChain[i]));
        polygon.push_back(vertexOfKey(first.first));
        for (std::uint64_t key : backChain) polygon.push_back(vertexOfKey(key));
        polygons.push_back(std::move(polygon));
    }
}

template <class Real>
void Octree<Real>::extractIsoSurface(Real iso, std::vector<std::array<float, 3>> &vertices,
    std::vector<std::vector<std::uint32_t>> &polygons) {
    buildPolygonTables();
    // The cache recognises nodes by address only, so entries from before a change of the tree must
    // not survive.
    neighbourCache_.assign(static_cast<std::size_t>(maxDepth_) + 1, NeighbourBlock());
    vertexMap_.clear();
    // Vertices already in the list count as known, which keeps the flags aligned with the vertex
    // numbers.
    unknownVertex_.assign(vertices.size(), false);
    computeSignIndices(iso);
    forEachLeaf(root_, [&](OctNode *leaf, const NodeIndex &index) { addLeafVertices(leaf, index, iso, vertices); });
    // A second walk, because a polygon may use a vertex on an edge that another leaf entered.
    forEachLeaf(root_, [&](OctNode *leaf, const NodeIndex &index) { leafPolygons(leaf, index, polygons); });
    dropUnknownPolygons(vertices, polygons);
}

template <class Real>
void Octree<Real>::dropUnknownPolygons(
    std::vector<std::array<float, 3>> &vertices, std::vector<std::vector<std::uint32_t>> &polygons) {
    bool any = false;
    for (bool unknown : unknownVertex_) any = any || unknown;
    if (!any) return;
    // A polygon that reaches a crossing next to never-observed space is
    // part of the boundary between observed and unobserved space, not of
    // the surface.
    std::size_t kept = 0;
    for (std::vector<std::uint32_t> &polygon : polygons) {
        bool known = true;
        // One vertex with a NaN corner value beside it is enough to drop the whole polygon.
        for (std::uint32_t v : polygon) known = known && !(v < unknownVertex_.size() && unknownVertex_[v]);
        if (!known) continue;
        // Never onto itself: a vector moved onto itself is left empty.
        if (&polygons[kept] != &polygon) polygons[kept] = std::move(polygon);
        ++kept;
    }
    polygons.resize(kept);
    constexpr std::uint32_t UNUSED = ~0u;
    std::vector<std::uint32_t> renumbered(vertices.size(), UNUSED);
    for (const std::vector<std::uint32_t> &polygon : polygons) {
        // 0 only marks a vertex as used here; the loop below replaces it with the final number.
        for (std::uint32_t v : polygon) renumbered[v] = 0;
    }
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        if (renumbered[v] == UNUSED) continue;
        renumbered[v] = next;
        // Moving in place works because `next` never passes v. If only vertices 1, 3 and 4 are
        // used, they become 0, 1 and 2.
        vertices[next++] = vertices[v];
    }
    vertices.resize(next);
    for (std::vector<std::uint32_t> &polygon : polygons) {
        for (std::uint32_t &v : polygon) v = renumbered[v];
    }
}

template <class Real>
void Octree<Real>::buildMesh(Traverser &traverser, TriangleMesh &mesh) {
    buildPolygonTables();
    Octree<Real> tree;
    tree.setMaxDepth(traverser.rootCube().maxDepth);
    tree.clearCornerValues();
    // Starts at the root and fills the corner table that the extraction reads, so it has to come
    // first.
    tree.refine(tree.root_, NodeIndex(), traverser);

    std::vector<std::array<float, 3>> unitVertices;
    std::vector<std::vector<std::uint32_t>> polygons;
    tree.extractIsoSurface(Real(0), unitVertices, polygons);
    triangulatePolygons(unitVertices, polygons, mesh);

    mesh.vertices.clear();
    mesh.vertices.reserve(unitVertices.size());
    const RootCube &cube = traverser.rootCube();
    // Vertices keep their order, so the triangle indices made from the unit-cube list stay valid.
    // The mapping is the one refine used for its sample points: 0.5 lands on the cube's centre.
    for (const auto &p : unitVertices) {
        std::array<float, 3> world{};
        for (int a = 0; a < 3; ++a) {
            world[a] = static_cast<float>((static_cast<double>(p[a]) - 0.5) * cube.width + cube.center[a]);
        }
        mesh.vertices.push_back(world);
    }
}

// The member bodies are in this source file, so another Real type needs its own instantiation here
// to link.
template class Octree<float>;

} // namespace isoOctree
} // namespace kelvaro
