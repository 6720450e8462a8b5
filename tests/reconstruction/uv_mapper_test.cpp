// The UV mapper's weighting passes and view reduction, and the view
// selection that feeds it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "kelvaro/camera.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/texture_selection.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace uv_mapper_test {
namespace {

using kelvaro::isoOctree::TriangleMesh;
using kelvaro::reconstruction::FaceTexture;
using kelvaro::reconstruction::UVMapper;
using kelvaro::reconstruction::ViewCandidate;

ViewCandidate candidateOf(std::int32_t view, float weight) {
    ViewCandidate c;
    c.viewId = view;
    c.weight = weight;
    return c;
}

// A flat n x n vertex grid in the z = 0 plane, two triangles per square.
TriangleMesh gridMesh(int n) {
    TriangleMesh mesh;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) mesh.vertices.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
    }
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            const std::uint64_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            mesh.triangles.push_back({a, b, c});
            mesh.triangles.push_back({b, d, c});
        }
    }
    return mesh;
}

// Separate triangles sharing no vertex.
TriangleMesh separateTriangles(int count) {
    TriangleMesh mesh;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t base = mesh.vertices.size();
        const float x = 3.0f * static_cast<float>(i);
        mesh.vertices.push_back({x, 0.0f, 0.0f});
        mesh.vertices.push_back({x + 1.0f, 0.0f, 0.0f});
        mesh.vertices.push_back({x, 1.0f, 0.0f});
        mesh.triangles.push_back({base, base + 1, base + 2});
    }
    return mesh;
}

std::vector<ViewCandidate> listOf(const UVMapper &mapper, std::uint32_t t) {
    std::vector<ViewCandidate> out{candidateOf(99, 1.0f)};
    mapper.candidates(t, out);
    return out;
}

TEST(UVMapper, SingleTriangleKeepsItsCandidateAndStrayViewsLoseTheirs) {
    auto mapper = kelvaro::reconstruction::createUVMapper();
    const TriangleMesh single = separateTriangles(1);
    mapper->addCandidate(0, candidateOf(4, 0.7f));
    mapper->weightCandidates(single);
    ASSERT_EQ(listOf(*mapper, 0).size(), 1u);
    EXPECT_FLOAT_EQ(listOf(*mapper, 0)[0].weight, 0.7f);
    EXPECT_TRUE(listOf(*mapper, 5).empty());

    // On a 6 x 6 grid view 1 sees everything; view 2 sees one inner
    // triangle only, and view 3 is the only view of another one.
    const TriangleMesh grid = gridMesh(6);
    mapper->clear();
    const std::uint32_t inner = 24, lonely = 26;
    for (std::uint32_t t = 0; t < grid.triangles.size(); ++t) {
        if (t != lonely) mapper->addCandidate(t, candidateOf(1, 1.0f));
    }
    mapper->addCandidate(inner, candidateOf(2, 1.0f));
    mapper->addCandidate(lonely, candidateOf(3, 1.0f));
    mapper->weightCandidates(grid);
    const std::vector<ViewCandidate> innerList = listOf(*mapper, inner);
    ASSERT_EQ(innerList.size(), 1u);
    EXPECT_EQ(innerList[0].viewId, 1);
    EXPECT_TRUE(listOf(*mapper, lonely).empty());
    // Deep inside view 1's region and won by it: full weight.
    EXPECT_FLOAT_EQ(listOf(*mapper, 30)[0].weight, 1.0f);
}

TEST(UVMapper, ReduceViewsDropsTheWeakestInnerViewsOnly) {
    struct Case {
        const char *name;
        std::vector<std::int32_t> viewOfTriangle; // one winning view per separate triangle
        std::uint32_t maxViews;
        std::vector<std::uint32_t> removed;
    };
    const Case cases[] = {
        {"inner view with fewest wins goes, then the largest id stops it", {1, 1, 2, 3, 3}, 1, {2}},
        {"the smallest id is never removed", {1, 2, 2, 3, 3}, 1, {}},
        {"the largest id is never removed", {1, 1, 2, 2, 3}, 2, {}},
        {"at the limit nothing changes", {1, 2, 3, 4}, 4, {}},
        {"several rounds", {1, 1, 1, 2, 3, 3, 4, 4, 5, 5, 5}, 2, {2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto mapper = kelvaro::reconstruction::createUVMapper();
        const TriangleMesh mesh = separateTriangles(static_cast<int>(c.viewOfTriangle.size()));
        for (std::uint32_t t = 0; t < c.viewOfTriangle.size(); ++t) {
            mapper->addCandidate(t, candidateOf(c.viewOfTriangle[t], 1.0f));
            // A weaker second view of the same triangle.
            mapper->addCandidate(t, candidateOf(c.viewOfTriangle[t] == 1 ? 2 : 1, 0.5f));
        }
        mapper->weightCandidates(mesh);
        std::vector<std::uint32_t> removed{77};
        mapper->reduceViews(c.maxViews, removed);
        EXPECT_EQ(removed, c.removed);
        for (std::uint32_t t = 0; t < c.viewOfTriangle.size(); ++t) {
            for (const ViewCandidate &candidate : listOf(*mapper, t)) {
                for (std::uint32_t gone : c.removed) EXPECT_NE(candidate.viewId, static_cast<std::int32_t>(gone));
            }
        }
    }
}

// Views found in every cell at or below `level`.
class FixedViews : public kelvaro::reconstruction::TextureViewSource {
public:
    int maxDepth() const override { return 4; }
    float gridWidth() const override { return 3.2f; }
    bool nearbyViews(const kelvaro::reconstruction::Vec3 &, int level, std::unordered_set<std::int32_t> &views) override {
        if (level > finestLevel) return false;
        views = ids;
        return true;
    }
    int finestLevel = 4;
    std::unordered_set<std::int32_t> ids;
};

// One triangle at z = 2 facing cameras on the -z side; cameras are placed by
// their world-to-camera matrices.
struct Selection : ::testing::Test {
    Selection() {
        mesh.vertices = {{0.0f, 0.0f, 2.0f}, {0.2f, 0.0f, 2.0f}, {0.0f, 0.2f, 2.0f}};
        mesh.triangles = {{0, 2, 1}}; // normal -z, towards the cameras
        attributes.resize(3);
        const std::array<std::uint8_t, 3> colors[3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
        for (int i = 0; i < 3; ++i) {
            attributes[i].normal = {0.0f, 0.0f, -1.0f};
            attributes[i].color = colors[i];
        }
        input.mesh = &mesh;
        input.attributes = &attributes;
        input.worldToCamera = &poses;
        input.textureCameras = &cameras;
        input.imageWidth = 100;
        input.imageHeight = 100;
    }
    void addCamera(std::int32_t id, const Eigen::Matrix4f &worldToCamera) {
        Eigen::Map<Eigen::Matrix4f>(poses[id].data()) = worldToCamera;
        kelvaro::Matrix3x3 k{{{100.0, 0.0, 50.0}, {0.0, 100.0, 50.0}, {0.0, 0.0, 1.0}}};
        cameras[id] = kelvaro::Camera::buildPinhole(k, 100, 100);
        views.ids.insert(id);
    }
    std::vector<FaceTexture> run() {
        kelvaro::reconstruction::TextureSelector selector(parameters);
        std::vector<FaceTexture> out;
        selector.select(input, views, *mapper, out);
        return out;
    }

    kelvaro::odometry::ParametersSlam parameters;
    TriangleMesh mesh;
    std::vector<kelvaro::reconstruction::VertexAttributes> attributes;
    std::map<std::int32_t, std::array<float, 16>> poses;
    std::map<std::int32_t, std::shared_ptr<const kelvaro::Camera>> cameras;
    kelvaro::reconstruction::TextureSelectionInput input;
    FixedViews views;
    std::unique_ptr<UVMapper> mapper = kelvaro::reconstruction::createUVMapper();
};

Eigen::Matrix4f shifted(float x, float y, float z) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3f(x, y, z);
    return m;
}

TEST_F(Selection, OnlyViewsThatSeeTheWholeFaceFromTheFrontAreCandidates) {
    addCamera(1, shifted(0.0f, 0.0f, 0.0f));  // square view
    addCamera(2, shifted(0.0f, 0.0f, -1.0f)); // closer, also square
    Eigen::Matrix4f behind = Eigen::Matrix4f::Identity();
    behind(0, 0) = -1.0f;
    behind(2, 2) = -1.0f;
    addCamera(3, behind);                       // face centroid behind it
    addCamera(4, shifted(0.9f, 0.0f, 0.0f));   // one corner outside the image
    // Views 3 and 4 are no candidates; of 1 and 2 the closer one wins the
    // lone triangle and the other, winning nothing nearby, is dropped.
    const std::vector<FaceTexture> textures = run();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0].face, 0u);
    EXPECT_EQ(textures[0].candidate.viewId, 2);
    EXPECT_FLOAT_EQ(textures[0].candidate.weight, 1.0f);
    poses.erase(2);
    EXPECT_EQ(run().at(0).candidate.viewId, 1);
    addCamera(2, shifted(0.0f, 0.0f, -1.0f));
    const std::vector<FaceTexture> again = run();
    // Corner a at pixel (50, 50) in view 2.
    EXPECT_FLOAT_EQ(textures[0].candidate.imageUv[0][0], 0.5f);
    EXPECT_FLOAT_EQ(textures[0].candidate.imageUv[2][0], 0.7f); // corner c, x 0.2 at depth 1

    // Without blending the best view alone, with weight 1.
    parameters.meshTextureBlending = false;
    const std::vector<FaceTexture> single = run();
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].candidate.viewId, 2);
    EXPECT_FLOAT_EQ(single[0].candidate.weight, 1.0f);
}

TEST_F(Selection, UnseenFacesBecomeColourPatchesOnlyWithTheFallback) {
    addCamera(1, shifted(0.0f, 0.0f, 0.0f));
    struct Case {
        const char *name;
        bool fallback;
        bool turnedAway; // face normal against its first vertex normal
        int finestLevel; // views exist only at this level and coarser
        std::int32_t expectedView; // -1: no face texture
    };
    const Case cases[] = {
        {"seen", false, false, 4, 1},
        {"turned away, no fallback", false, true, 4, -1},
        {"turned away, fallback", true, true, 4, 0},
        // Level 1 cells are 1.6 wide, past the limit of 8 x 0.05.
        {"only coarse cells, limit on", true, false, 1, 0},
        {"only coarse cells, limit off", false, false, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parameters.reconstructionCoarseCellLimit = c.fallback;
        attributes[0].normal = {0.0f, 0.0f, c.turnedAway ? 1.0f : -1.0f};
        views.finestLevel = c.finestLevel;
        const std::vector<FaceTexture> textures = run();
        if (c.expectedView < 0) {
            EXPECT_TRUE(textures.empty());
            continue;
        }
        ASSERT_EQ(textures.size(), 1u);
        EXPECT_EQ(textures[0].candidate.viewId, c.expectedView);
        EXPECT_EQ(textures[0].candidate.isColorPatch, c.expectedView == 0);
        EXPECT_FLOAT_EQ(textures[0].candidate.weight, 1.0f);
        if (c.expectedView == 0) {
            EXPECT_EQ(textures[0].candidate.patchColors[1], attributes[2].color); // corner b is vertex 2
        }
    }
}

} // namespace
} // namespace uv_mapper_test
