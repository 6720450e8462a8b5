/*
 * Tests how the octree is refined, keyed, signed and walked, using a traverser whose refinement
 * rule and field are plain functions. RuleTraverser counts and records the calls the tree makes,
 * so tests can compare them with hand-counted corners and nodes. build sets the depth limit and
 * then refines from the root, and nodeAt finds nodes by offset as an independent reference for the
 * neighbour searches and walks. A replaced array allocation lets one test drive the tree into its
 * out-of-memory path.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_octree_tables.hpp"

// Lets a test make the next no-throw array allocation fail, to reach the
// out-of-memory path of the tree. Everything else allocates as usual. Not
// under AddressSanitizer, whose delete[] refuses blocks from malloc.
namespace iso_tree_test {
// Armed by a test and cleared by the first no-throw array allocation that sees it, so it stays set
// if no such allocation happens.
std::atomic<bool> failNextNothrowArrayNew{false};
}

#if !defined(__SANITIZE_ADDRESS__)
// This replaces the operator for the whole test program, so it must behave normally while the flag
// is clear. A size of 0 is raised to 1 because malloc(0) may return null, which a caller would
// take for a failure.
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    // The exchange reads and clears the flag in one step, so just one allocation fails even if
    // several threads allocate.
    if (iso_tree_test::failNextNothrowArrayNew.exchange(false)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
#endif

namespace iso_tree_test {
namespace {

using namespace kelvaro::isoOctree;
using Tree = Octree<float>;

// A Traverser with a refinement rule given as a function of the node index.
class RuleTraverser : public Tree::Traverser {
public:
    // The default cube spans 0 to 1 on each axis. Tests that need another one change cube_ before
    // building.
    RuleTraverser(int maxDepth, std::function<bool(const NodeCube &)> rule,
        std::function<float(const std::array<float, 3> &)> field = nullptr)
        : rule_(std::move(rule)), field_(std::move(field)) {
        cube_.center[0] = cube_.center[1] = cube_.center[2] = 0.5f;
        cube_.width = 1.0f;
        cube_.maxDepth = maxDepth;
    }
    virtual ~RuleTraverser() = default;

    const RootCube &rootCube() override { return cube_; }
    // Keeps a copy of the corner values for each call, in call order, so entry 0 belongs to the
    // root.
    bool shouldRefine(const NodeCube &cube, const std::array<float, 8> &values) override {
        ++refineCalls;
        seenValues.push_back(values);
        return rule_(cube);
    }
    float value(const std::array<float, 3> &p) override {
        ++valueCalls;
        points.push_back(p);
        // The default field weights the axes 1, 10 and 100, so the eight unit corners get
        // different values and swapped axes or corners show up.
        return field_ ? field_(p) : p[0] + 10.0f * p[1] + 100.0f * p[2];
    }

    RootCube cube_;
    int valueCalls = 0;
    int refineCalls = 0;
    std::vector<std::array<float, 8>> seenValues;
    std::vector<std::array<float, 3>> points;

private:
    std::function<bool(const NodeCube &)> rule_;
    std::function<float(const std::array<float, 3> &)> field_;
};

// The limit has to be set first, because refine stops at the depth held by the tree and not at the
// one in the traverser.
void build(Tree &tree, RuleTraverser &traverser) {
    tree.setMaxDepth(traverser.rootCube().maxDepth);
    tree.refine(tree.root(), NodeIndex(), traverser);
}

// The node at `index`, or null where the tree is not that deep.
OctNode *nodeAt(OctNode &root, const NodeIndex &index) {
    // Follows the offset bits from highest to lowest, one child choice per level: {3, 1, 0, 0}
    // takes children 0, 0 and 1. Offsets are not range checked. At depth 2 an x of 4 would read as
    // 0 and -1 as 3, so callers must test the range before calling.
    OctNode *node = &root;
    for (int d = index.depth - 1; d >= 0; --d) {
        if (!node->children) return nullptr;
        const int k = ((index.x >> d) & 1) | (((index.y >> d) & 1) << 1) | (((index.z >> d) & 1) << 2);
        node = &node->children[k];
    }
    return node;
}

TEST(IsoOctreeBuild, ValueCallsPerDistinctCorner) {
    struct Case {
        const char *name;
        int maxDepth;
        std::function<bool(const NodeCube &)> rule;
        int valueCalls;
        int refineCalls;
    };
    // The expected counts follow from the grids. Uniform depth 2 has 5 x 5 x 5 = 125 corners.
    // Splitting the root gives 27, and splitting one child adds another 27 less the 8 it already
    // had, so 46. Nodes at the depth limit are not asked, which leaves 1 + 8 = 9 refinement calls,
    // or none when the limit is 0.
    const std::vector<Case> cases = {
        {"root only", 3, [](const NodeCube &) { return false; }, 8, 1},
        {"depth limit 0", 0, [](const NodeCube &) { return true; }, 8, 0},
        {"uniform depth 2", 2, [](const NodeCube &) { return true; }, 125, 9},
        // The root and its child 5 are split.
        {"root and one child", 2,
            [](const NodeCube &c) { return c.depth == 0 || (c.offset[0] == 1 && c.offset[1] == 0 && c.offset[2] == 1); },
            46, 9},
    };
    for (const Case &c : cases) {
        Tree tree;
        RuleTraverser traverser(c.maxDepth, c.rule);
        build(tree, traverser);
        EXPECT_EQ(c.valueCalls, traverser.valueCalls) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(c.valueCalls), tree.cornerValues().size()) << c.name;
        EXPECT_EQ(c.refineCalls, traverser.refineCalls) << c.name;
        // Every corner is evaluated at its own world point, once.
        std::set<std::array<float, 3>> distinct(traverser.points.begin(), traverser.points.end());
        EXPECT_EQ(traverser.points.size(), distinct.size()) << c.name;
    }
}

TEST(IsoOctreeBuild, SharedCornersReadOneValueAndNodeCubesAreInWorldUnits) {
    Tree tree;
    std::vector<NodeCube> cubes;
    RuleTraverser recording(2, [&cubes](const NodeCube &c) {
        cubes.push_back(c);
        return c.depth == 0 || c.offset[0] == 0;
    });
    recording.cube_.center[0] = 10.0f;
    recording.cube_.width = 4.0f;
    build(tree, recording);
    // The root and its eight children are asked, while nodes at depth 2 are at the limit. Entry k
    // + 1 is therefore child k, whatever the rule answers.
    ASSERT_EQ(9u, cubes.size());
    EXPECT_FLOAT_EQ(8.0f, cubes[0].minCorner[0]);
    EXPECT_FLOAT_EQ(-1.5f, cubes[0].minCorner[1]);
    EXPECT_FLOAT_EQ(4.0f, cubes[0].width);
    EXPECT_EQ(1, cubes[1].depth);
    EXPECT_FLOAT_EQ(2.0f, cubes[1].width);
    // Child 1 of the root: x offset 1.
    EXPECT_EQ(1, cubes[2].offset[0]);
    // The cube is 4 wide around x = 10, so it starts at 8, and child 1 starts one child width of 2
    // further on.
    EXPECT_FLOAT_EQ(10.0f, cubes[2].minCorner[0]);
    // The values handed with a node's cube are the field at its corners in
    // corner order: corner 7 of the root is the far corner (12, 2.5, 2.5),
    // corner 1 is (12, -1.5, -1.5).
    EXPECT_FLOAT_EQ(12.0f + 25.0f + 250.0f, recording.seenValues[0][7]);
    EXPECT_FLOAT_EQ(12.0f - 15.0f - 150.0f, recording.seenValues[0][1]);
}

TEST(IsoOctreeBuild, DeepRequestsAreClampedAndKeysStayDistinct) {
    Tree tree;
    testing::internal::CaptureStderr();
    // The return value is the depth actually in force: 18 for a request of 40, and 0 for a
    // negative one.
    EXPECT_EQ(MAX_SUPPORTED_DEPTH, tree.setMaxDepth(40));
    EXPECT_EQ("IsoOctree WARNING: Maximum depth 40 is above the supported 18; using 18\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, tree.setMaxDepth(-3));

    // One path of splits down to the deepest level: every split adds 19
    // corners, so colliding keys would show up as missing value calls.
    const float target = 0.3f;
    // The half-open ranges put the target in exactly one child per level, even on a shared
    // boundary, so one node is split at each depth.
    RuleTraverser traverser(40, [target](const NodeCube &c) {
        const float w = c.width;
        return c.minCorner[0] <= target && target < c.minCorner[0] + w && c.minCorner[1] <= target
            && target < c.minCorner[1] + w && c.minCorner[2] <= target && target < c.minCorner[2] + w;
    });
    // The traverser still asks for depth 40, so the count below also relies on buildMesh limiting
    // it. The captured output is dropped.
    testing::internal::CaptureStderr();
    TriangleMesh mesh;
    RuleTraverser counting = traverser;
    counting.valueCalls = 0;
    Tree::buildMesh(counting, mesh);
    testing::internal::GetCapturedStderr();
    // The root has 8 corners, and each of the 18 splits adds 27 - 8 = 19, which makes 350.
    EXPECT_EQ(8 + 19 * MAX_SUPPORTED_DEPTH, counting.valueCalls);

    // Corner keys of the deepest level against the root's: coinciding points
    // share a key, different points never do.
    Tree deep;
    deep.setMaxDepth(MAX_SUPPORTED_DEPTH);
    std::map<std::uint64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> seen;
    for (int depth : {0, 1, 13, 14, 17, 18}) {
        // Offset of the last node along an axis. At depth 0 it is 0, so the loops repeat the same
        // node, which is harmless because a repeat finds the same point.
        const std::int32_t last = (std::int32_t(1) << depth) - 1;
        for (std::int32_t x : {0, last}) {
            for (std::int32_t y : {0, last / 2, last}) {
                for (int c = 0; c < 8; ++c) {
                    const NodeIndex index{depth, x, y, last};
                    // Converts corner offsets to the grid of the deepest level. At depth 17 the
                    // scale is 2, and the far end of the cube comes to 2^18 at each depth.
                    const std::int64_t scale = std::int64_t(1) << (MAX_SUPPORTED_DEPTH - depth);
                    const auto finest = std::make_tuple((x + (c & 1)) * scale, (y + ((c >> 1) & 1)) * scale,
                        (last + ((c >> 2) & 1)) * scale);
                    const auto [it, inserted] = seen.emplace(deep.cornerKey(index, c), finest);
                    // emplace leaves an existing entry alone, so a key met again must stand for
                    // the point first stored under it.
                    if (!inserted) EXPECT_EQ(it->second, finest) << "depth " << depth << " corner " << c;
                }
            }
        }
    }
    // Edge keys: overlapping segments of different depths differ.
    std::set<std::uint64_t> edgeKeys;
    int made = 0;
    for (int depth = 0; depth <= MAX_SUPPORTED_DEPTH; ++depth) {
        const std::int32_t last = (std::int32_t(1) << depth) - 1;
        for (int e = 0; e < 12; ++e) {
            // Takes the far corner node and the origin node of each depth. From depth 1 on these
            // two share no edge, so their 24 keys must all differ.
            edgeKeys.insert(deep.edgeKey(NodeIndex{depth, last, last, last}, e));
            edgeKeys.insert(deep.edgeKey(NodeIndex{depth, 0, 0, 0}, e));
            made += 2;
        }
    }
    // Depth 0 has one node for both index choices.
    EXPECT_EQ(static_cast<std::size_t>(made - 12), edgeKeys.size());
}

TEST(IsoOctreeBuild, FailedChildAllocationThrowsInsteadOfEndingTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the failing allocation cannot be injected under AddressSanitizer";
#endif
    Tree tree;
    RuleTraverser traverser(2, [](const NodeCube &) { return true; });
    tree.setMaxDepth(2);
    testing::internal::CaptureStderr();
    // Armed right before the call, after the capture has started, so that the allocation that
    // fails is the one for the root's children.
    failNextNothrowArrayNew = true;
    EXPECT_THROW(tree.refine(tree.root(), NodeIndex(), traverser), std::bad_alloc);
    EXPECT_EQ("Failed to initialize children in OctNode::initChildren\n", testing::internal::GetCapturedStderr());
    // The failed split must leave the root as a leaf, without a half-made child block.
    EXPECT_FALSE(tree.root().children);

    TriangleMesh mesh;
    testing::internal::CaptureStderr();
    failNextNothrowArrayNew = true;
    EXPECT_THROW(Tree::buildMesh(traverser, mesh), std::bad_alloc);
    testing::internal::GetCapturedStderr();
    // Disarms the flag in case the call above did not use it up, so that no later test meets the
    // failure.
    failNextNothrowArrayNew = false;
}

TEST(IsoOctreeSigns, CornerAndFaceBitsOfLeavesAndCornersOfParents) {
    // Root alone: corners 0 and 3 negative make face z = 0 ambiguous, and its
    // mean value (-1) puts the face centre below zero.
    const std::map<int, float> corners = {{0, -3.0f}, {3, -3.0f}};
    // With the root alone the field is asked only at the cube's corners, where each coordinate is
    // 0 or 1. Comparing with 0.5 therefore recovers the corner number.
    auto cornerField = [&corners](const std::array<float, 3> &p) {
        const int c = (p[0] > 0.5f) + 2 * (p[1] > 0.5f) + 4 * (p[2] > 0.5f);
        const auto it = corners.find(c);
        return it == corners.end() ? 1.0f : it->second;
    };
    {
        Tree tree;
        RuleTraverser traverser(0, [](const NodeCube &) { return false; }, cornerField);
        build(tree, traverser);
        std::vector<std::array<float, 3>> vertices;
        std::vector<std::vector<std::uint32_t>> polygons;
        tree.extractIsoSurface(0.0f, vertices, polygons);
        // Bits 0 and 3 are the corners and bit 12 is face 4. The index is read without a call to
        // computeSignIndices, so the extraction has to fill it in.
        EXPECT_EQ(0x9 | (1 << (8 + 4)), tree.root().signIndex);
        // The below-value corners are joined through the face: one hexagon.
        ASSERT_EQ(1u, polygons.size());
        EXPECT_EQ(6u, polygons[0].size());
        EXPECT_EQ(6u, vertices.size());
    }
    {
        // Uniform depth 1, only the far corner below: the bit reaches the root
        // through child 7; interior nodes carry no face bits.
        Tree tree;
        // Corners at depth 1 are 0.5 apart. The far corner sums to 3 and the next largest sum is
        // 2.5, so 2.9 selects that corner alone.
        RuleTraverser traverser(1, [](const NodeCube &) { return true; },
            [](const std::array<float, 3> &p) { return (p[0] + p[1] + p[2] > 2.9f) ? -1.0f : 1.0f; });
        build(tree, traverser);
        tree.computeSignIndices(0.0f);
        EXPECT_EQ(1 << 7, tree.root().signIndex);
        EXPECT_EQ(1 << 7, tree.root().children[7].signIndex);
        for (int k = 0; k < 7; ++k) EXPECT_EQ(0, tree.root().children[k].signIndex) << k;
    }
    {
        Tree tree;
        RuleTraverser traverser(2, [](const NodeCube &) { return true; }, [](const std::array<float, 3> &) { return -1.0f; });
        build(tree, traverser);
        tree.computeSignIndices(0.0f);
        // The same signs give different indices: a parent stops at its eight corner bits, while a
        // leaf has the full ALL_BELOW value.
        for (OctNode *n = &tree.root(); n != nullptr; n = OctNode::nextNode(n)) {
            EXPECT_EQ(n->children ? 0xff : ALL_BELOW, n->signIndex);
        }
    }
}

class IsoOctreeNeighbours : public ::testing::Test {
protected:
    // Uniform to depth 2, and child 0 of root child 0 split once more.
    void SetUp() override {
        RuleTraverser traverser(3, [](const NodeCube &c) {
            return c.depth < 2 || (c.offset[0] == 0 && c.offset[1] == 0 && c.offset[2] == 0);
        });
        build(tree, traverser);
    }
    Tree tree;
};

TEST_F(IsoOctreeNeighbours, FaceAndEdgeNeighboursMatchOffsets) {
    OctNode &root = tree.root();
    for (std::int32_t x = 0; x < 4; ++x) {
        for (std::int32_t y = 0; y < 4; ++y) {
            for (std::int32_t z = 0; z < 4; ++z) {
                const NodeIndex index{2, x, y, z};
                OctNode *node = nodeAt(root, index);
                ASSERT_NE(nullptr, node);
                for (int axis = 0; axis < 3; ++axis) {
                    for (int side = 0; side < 2; ++side) {
                        NodeIndex moved = index;
                        // Moves the index one node along the axis. The range test has to come
                        // before nodeAt, which would wrap an offset of -1 or 4 to a node on the
                        // other side.
                        moved.setOffset(axis, index.offset(axis) + (side ? 1 : -1));
                        const bool inside = moved.offset(axis) >= 0 && moved.offset(axis) < 4;
                        EXPECT_EQ(inside ? nodeAt(root, moved) : nullptr, node->faceNeighbour(axis, side))
                            << x << y << z << " axis " << axis << " side " << side;
                    }
                    // The two axes across the edge, in ascending order: 1 and 2 for x, 0 and 2 for
                    // y, 0 and 1 for z. o1 and o2 choose the side along each.
                    const int a1 = axis == 0 ? 1 : 0;
                    const int a2 = axis == 2 ? 1 : 2;
                    for (int o1 = 0; o1 < 2; ++o1) {
                        for (int o2 = 0; o2 < 2; ++o2) {
                            NodeIndex moved = index;
                            moved.setOffset(a1, index.offset(a1) + (o1 ? 1 : -1));
                            moved.setOffset(a2, index.offset(a2) + (o2 ? 1 : -1));
                            const bool inside = moved.offset(a1) >= 0 && moved.offset(a1) < 4 && moved.offset(a2) >= 0
                                && moved.offset(a2) < 4;
                            EXPECT_EQ(inside ? nodeAt(root, moved) : nullptr, node->edgeNeighbour(axis, o1, o2))
                                << x << y << z << " edge axis " << axis << " " << o1 << o2;
                        }
                    }
                }
            }
        }
    }
    // Below depth 2 only one node is split: across from its children lie
    // coarser leaves (face) or nothing (edge).
    OctNode *fine = nodeAt(root, NodeIndex{3, 1, 0, 0});
    ASSERT_NE(nullptr, fine);
    // The same-depth neighbour would be {3, 2, 0, 0}, which does not exist, so the face search
    // returns the leaf that covers it.
    EXPECT_EQ(nodeAt(root, NodeIndex{2, 1, 0, 0}), fine->faceNeighbour(0, 1));
    // Here the diagonal node would be {3, 2, 1, 0}, and the edge search gives null instead of a
    // coarser leaf. The next check moves to a sibling, which does exist.
    EXPECT_EQ(nullptr, fine->edgeNeighbour(2, 1, 1));
    EXPECT_EQ(nodeAt(root, NodeIndex{3, 0, 1, 0}), fine->edgeNeighbour(2, 0, 1));
}

TEST_F(IsoOctreeNeighbours, NeighbourBlockHoldsSameDepthNodes) {
    OctNode &root = tree.root();
    // The three cases are a node with its whole block inside the cube, one at a corner of the
    // cube, and one of the eight deepest nodes, where part of the block is missing although it
    // lies inside.
    for (const NodeIndex &index : {NodeIndex{2, 1, 2, 1}, NodeIndex{2, 0, 3, 0}, NodeIndex{3, 1, 1, 0}}) {
        OctNode *node = nodeAt(root, index);
        const NeighbourBlock &block = tree.neighbours(node, index.depth);
        EXPECT_EQ(index.x, block.index.x);
        EXPECT_EQ(index.y, block.index.y);
        EXPECT_EQ(index.z, block.index.z);
        const std::int32_t size = 1 << index.depth;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const NodeIndex at{index.depth, index.x + dx, index.y + dy, index.z + dz};
                    const bool inside = at.x >= 0 && at.x < size && at.y >= 0 && at.y < size && at.z >= 0 && at.z < size;
                    // Both sides are null where no node of this depth exists, so the block must
                    // not fall back to a coarser leaf as faceNeighbour does.
                    EXPECT_EQ(inside ? nodeAt(root, at) : nullptr, block.at(dx, dy, dz))
                        << index.x << index.y << index.z << " at " << dx << dy << dz;
                }
            }
        }
    }
}

TEST_F(IsoOctreeNeighbours, WalksVisitEveryNodeInDepthFirstOrder) {
    OctNode &root = tree.root();
    int leaves = 0;
    NodeIndex index;
    NodeIndex previous{-1, 0, 0, 0};
    // nextLeaf goes down to the first leaf under a node, and nextBranch moves on to the next
    // subtree or returns null at the end. Both update index, so the same variable has to be passed
    // through the whole walk.
    for (OctNode *leaf = OctNode::nextLeaf(&root, index); leaf != nullptr;) {
        ++leaves;
        EXPECT_FALSE(leaf->children);
        EXPECT_EQ(leaf, nodeAt(root, index));
        // Saved before nextBranch changes index, so that the position of the last leaf is still
        // known after the loop.
        previous = index;
        OctNode *branch = OctNode::nextBranch(leaf, index);
        leaf = branch ? OctNode::nextLeaf(branch, index) : nullptr;
    }
    // Of the 64 nodes at depth 2 one is split and no longer a leaf, and its 8 children are, which
    // gives 71.
    EXPECT_EQ(64 - 1 + 8, leaves);
    // The last leaf is the far corner at depth 2.
    EXPECT_EQ(2, previous.depth);
    EXPECT_EQ(3, previous.x);
    EXPECT_EQ(3, previous.y);
    EXPECT_EQ(3, previous.z);
    int nodes = 0;
    OctNode *last = nullptr;
    for (OctNode *n = &root; n != nullptr; n = OctNode::nextNode(n)) {
        ++nodes;
        last = n;
    }
    EXPECT_EQ(1 + 8 + 64 + 8, nodes);
    EXPECT_EQ(nodeAt(root, NodeIndex{2, 3, 3, 3}), last);
}

} // namespace
} // namespace iso_tree_test
