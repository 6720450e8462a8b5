// The dense reconstruction end to end on rendered RGB-D key frames of the
// room with a box and a sphere, and the call-level contracts of reconstruct.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "support/dense_scene.hpp"

namespace sync_reconstruction_test {
namespace {

using kelvaro::mapping::KeyFrame;
using kelvaro::odometry::ParametersSlam;
using kelvaro::reconstruction::Mesh;
using kelvaro::reconstruction::SyncReconstructionImpl;
using kelvaro::test::DenseKeyFrameOptions;
using kelvaro::test::RoomScene;

// Closest point of triangle abc to p (Ericson's region tests).
Eigen::Vector3f closestOnTriangle(const Eigen::Vector3f &p, const Eigen::Vector3f &a, const Eigen::Vector3f &b,
    const Eigen::Vector3f &c) {
    // The dot products of p's offset from each corner with the two edges at a tell which corner,
    // edge or interior region p projects into. The regions are tested in turn and the first match
    // returns, so later tests may rely on the earlier ones having failed.
    const Eigen::Vector3f ab = b - a, ac = c - a, ap = p - a;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Eigen::Vector3f bp = p - b;
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    // vc has the sign of c's barycentric weight, so vc <= 0 puts p outside edge ab. The divisor d1
    // - d3 equals the squared length of ab. With a = (0,0,0), b = (4,0,0), c = (0,4,0) and p =
    // (1,-1,0), d1 = 4 and d3 = -12, so the fraction is 4 / 16 and the result is (1,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const Eigen::Vector3f cp = p - c;
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // Here p projects inside the triangle, and va, vb and vc divided by their sum are the
    // barycentric weights. The weight of a is implied, because the result starts from a. With the
    // same triangle and p = (1,1,5), va = 128 and vb = vc = 64, which gives 0.25 for b and c and
    // the point (1,1,0).
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// Distance from points to a mesh through a hash grid of triangle boxes.
class MeshDistance {
public:
    // Keeps a reference to the mesh and stores face numbers in the grid, so the mesh must outlive
    // this object and must not change after construction.
    MeshDistance(const Mesh &mesh, float cell) : mesh(mesh), cell(cell) {
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            Eigen::Vector3f lo = mesh.vertices[mesh.faces[f][0]], hi = lo;
            for (int j = 1; j < 3; ++j) {
                lo = lo.cwiseMin(mesh.vertices[mesh.faces[f][j]]);
                hi = hi.cwiseMax(mesh.vertices[mesh.faces[f][j]]);
            }
            // Both ends of the index range are included, so a face is listed in each cell its
            // bounding box touches. That is more cells than the triangle itself crosses, and a
            // query may test the same face several times, which costs time but cannot change a
            // minimum.
            const Eigen::Vector3i a = index(lo), b = index(hi);
            for (int x = a.x(); x <= b.x(); ++x)
                for (int y = a.y(); y <= b.y(); ++y)
                    for (int z = a.z(); z <= b.z(); ++z) grid[key({x, y, z})].push_back(f);
        }
    }

    // Distance to the nearest face, or more than `cell` when none is that near.
    float operator()(const Eigen::Vector3f &p) const {
        // This value comes back unchanged when the 27 cells around p hold no face, so callers
        // should compare the result with a threshold and not average it.
        float best = 1e9f;
        const Eigen::Vector3i c = index(p);
        // A point within `cell` of p differs from it by at most one cell index along each axis, so
        // these 27 cells hold every face that near. A result above `cell` may miss a nearer face
        // further out, so thresholds must not exceed `cell`.
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) {
                    const auto it = grid.find(key(c + Eigen::Vector3i(x, y, z)));
                    if (it == grid.end()) continue;
                    for (std::size_t f : it->second) {
                        const auto &face = mesh.faces[f];
                        const Eigen::Vector3f q = closestOnTriangle(
                            p, mesh.vertices[face[0]], mesh.vertices[face[1]], mesh.vertices[face[2]]);
                        best = std::min(best, (q - p).norm());
                    }
                }
        return best;
    }

private:
    // The floor is needed for negative coordinates: -0.3 goes to cell -1, while a bare cast would
    // give 0 and make the cell around zero twice as wide, which breaks the one-cell neighbourhood
    // of the query.
    Eigen::Vector3i index(const Eigen::Vector3f &p) const { return (p / cell).array().floor().cast<int>(); }
    static std::int64_t key(const Eigen::Vector3i &i) {
        // Packs the three indices into 13-bit fields after shifting them by 4096 to make them
        // non-negative. The index (-1, 0, 2) becomes the fields 4095, 4096 and 4098. Keys are
        // unique as long as each index lies in -4096..4095; beyond that the fields would run into
        // each other.
        return (static_cast<std::int64_t>(i.x() + 4096) << 26) | (static_cast<std::int64_t>(i.y() + 4096) << 13)
            | (i.z() + 4096);
    }
    const Mesh &mesh;
    float cell;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> grid;
};

// Renders the scene and its key frames once for the whole suite and shares them through static
// pointers. Tests must treat both as read-only, since a change would carry over into any test that
// runs later.
class DenseSceneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scene = new RoomScene(kelvaro::test::denseSceneSettings());
        keyFrames = new std::vector<KeyFrame>();
        DenseKeyFrameOptions options;
        options.pixelStep = 2;
        const int count = 12;
        for (int i = 0; i < count; ++i) {
            // Ids run from 1 to 12. Id 0 is left out because a sample carries it when it names no
            // texture key frame.
            keyFrames->push_back(kelvaro::test::denseKeyFrame(*scene, kelvaro::test::denseScenePose(i, count), i + 1, options));
        }
    }
    static void TearDownTestSuite() {
        delete keyFrames;
        delete scene;
    }

    static RoomScene *scene;
    static std::vector<KeyFrame> *keyFrames;
};

RoomScene *DenseSceneTest::scene = nullptr;
std::vector<KeyFrame> *DenseSceneTest::keyFrames = nullptr;

// Checks the mesh in both directions. Distances from mesh corners to the true surface catch stray
// geometry, and distances from observed points to the mesh catch holes. Either check alone could
// pass on a bad mesh: a tiny correct fragment passes the first, a mesh with extra sheets the
// second.
TEST_F(DenseSceneTest, MeshLiesOnAndCoversTheObservedSurfaceWithItsColours) {
    // The default settings (every face kept): the field is negative in a band
    // behind every observed surface, and unobserved space beyond that band
    // once made a second surface there, a third of the mesh.
    const ParametersSlam parameters;
    const float voxel = parameters.reconstructionVoxelSize;
    auto reconstruction = kelvaro::reconstruction::createSyncReconstruction(parameters);
    Mesh mesh;
    reconstruction->reconstruct(*keyFrames, mesh);
    // These assertions stop the test early because the code below divides by vertex counts and
    // indexes the colours by vertex number.
    ASSERT_GT(mesh.vertices.size(), 1000u);
    ASSERT_EQ(mesh.colors.size(), mesh.vertices.size());
    ASSERT_EQ(mesh.faceQuality.size(), mesh.faces.size());

    // Vertices of kept faces on the true surface.
    std::vector<bool> used(mesh.vertices.size(), false);
    // Marks the corners that some face uses, so vertices left without a face count neither for nor
    // against the accuracy figures.
    for (const auto &face : mesh.faces)
        for (auto v : face) used[v] = true;
    std::size_t within1 = 0, within2 = 0, usedCount = 0;
    double colorError = 0;
    std::size_t colored = 0;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        if (!used[i]) continue;
        ++usedCount;
        const Eigen::Vector3d v = mesh.vertices[i].cast<double>();
        const double d = scene->surfaceDistance(v);
        // The two counts are cumulative: a corner within one voxel also counts as within two.
        within1 += d <= voxel ? 1 : 0;
        within2 += d <= 2 * voxel ? 1 : 0;
        // The scene's colour averaged over the vertex's voxel footprint.
        Eigen::Vector3d expected = Eigen::Vector3d::Zero();
        int n = 0;
        // Samples 27 positions at -0.5, 0 and +0.5 voxels along each axis, a cube one voxel wide.
        // Near a colour edge the mesh colour is a mixture, so comparing it with the scene colour
        // at a single position would overstate the error.
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) {
                    Eigen::Vector3d c;
                    scene->surfaceDistance(v + Eigen::Vector3d(x, y, z) * (0.5 * voxel), &c);
                    expected += c;
                    ++n;
                }
        expected /= n;
        std::uint8_t rgb[3];
        mesh.colors.getRgb(rgb, i);
        // Pure black is taken as a vertex that got no colour. It is left out of the colour error
        // but lowers the coloured share, which must reach 99 % below, so missing colours cannot
        // hide.
        if (rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) continue;
        ++colored;
        // Averages the absolute error over the three channels, so the limit of 10 below is in
        // steps of the 0 to 255 scale.
        for (int a = 0; a < 3; ++a) colorError += std::fabs(rgb[a] - expected(a)) / 3.0;
    }
    const double n = static_cast<double>(usedCount);
    std::printf("mesh: %.1f %% of corners within one voxel, %.1f %% within two, %zu vertices\n", 100 * within1 / n,
        100 * within2 / n, usedCount);
    EXPECT_GE(within1 / n, 0.95);
    EXPECT_GE(within2 / n, 0.99);
    EXPECT_GE(colored / n, 0.99);
    EXPECT_LE(colorError / static_cast<double>(colored), 10.0);

    // Coverage: observed surface points within one voxel of the mesh.
    const MeshDistance distance(mesh, 2 * voxel);
    // The fixed seed makes the picked points repeat from run to run, so a coverage failure can be
    // reproduced.
    std::mt19937 random(3);
    std::size_t covered = 0, observed = 0;
    for (const KeyFrame &keyFrame : *keyFrames) {
        const auto &pose = keyFrame.frameSet->primaryFrame->cameraPose;
        const auto m = pose.getCameraToWorldMatrix();
        Eigen::Matrix4d M;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) M(r, c) = m[r][c];
        std::uniform_int_distribution<std::size_t> pick(0, keyFrame.pointCloud->size() - 1);
        for (int s = 0; s < 300; ++s) {
            const auto p = keyFrame.pointCloud->getPosition(pick(random));
            // Cloud positions are in camera coordinates, and the key frame's camera-to-world
            // matrix brings them into the frame of the mesh.
            const Eigen::Vector4d w = M * Eigen::Vector4d(p.x, p.y, p.z, 1.0);
            const double range = Eigen::Vector3d(p.x, p.y, p.z).norm();
            // Points outside the depth limits are dropped by the reconstruction, so a hole there
            // is expected and must not count against coverage. The distance is the length of the
            // camera-space vector, not its z coordinate.
            if (range < parameters.reconstructionMinDepth || range > parameters.reconstructionMaxDepth) continue;
            ++observed;
            covered += distance(w.head<3>().cast<float>()) <= voxel ? 1 : 0;
        }
    }
    // Up to 12 * 300 = 3600 points are drawn. Requiring more than 1000 in range keeps the
    // percentage meaningful and its divisor away from zero.
    ASSERT_GT(observed, 1000u);
    std::printf("coverage %.1f %%\n", 100.0 * covered / observed);
    EXPECT_GE(static_cast<double>(covered) / observed, 0.90);
}

// Builds a key frame with its points on the camera's z axis, so the distance from the camera and
// the depth are both exactly the given number. Colours, when given, are matched to the points by
// position in the list.
KeyFrame lineKeyFrame(std::int64_t id, const std::vector<float> &distances,
    const std::vector<std::array<std::uint8_t, 3>> &colors = {}) {
    std::vector<Eigen::Vector3f> points;
    for (float d : distances) points.emplace_back(0.0f, 0.0f, d);
    return kelvaro::test::pointKeyFrame(id, kelvaro::util::SE3(), points, colors);
}

TEST(SyncReconstruction, PointsAtTheDistanceLimitsAreKept) {
    const ParametersSlam parameters; // 0.5 to 4.0
    SyncReconstructionImpl impl(parameters);
    // One value lies just outside each limit and one exactly on it: 0.49 and 4.01 go, while 0.5,
    // 2.0 and 4.0 stay in input order. The exact comparisons below work because 0.5 and 4.0 have
    // exact float representations.
    impl.collectSamples({lineKeyFrame(1, {0.49f, 0.5f, 2.0f, 4.0f, 4.01f})});
    ASSERT_EQ(impl.samples().size(), 3u);
    EXPECT_EQ(impl.samples()[0].distance, 0.5f);
    EXPECT_EQ(impl.samples()[2].distance, 4.0f);
    // Without cloud normals the normal is the viewing direction.
    EXPECT_EQ(impl.samples()[1].normal, (kelvaro::reconstruction::Vec3{0, 0, 1}));
    EXPECT_EQ(impl.samples()[1].viewDirection, (kelvaro::reconstruction::Vec3{0, 0, 1}));
}

TEST(SyncReconstruction, ColoursWithoutTexturingAndDroppingBlackPoints) {
    ParametersSlam parameters;
    const std::vector<std::array<std::uint8_t, 3>> colors = {{{255, 0, 51}}, {{0, 0, 0}}};
    {
        SyncReconstructionImpl impl(parameters);
        // The key frame id is 7, so the 0 expected below can only mean that no texture key frame
        // was recorded and not that the id happened to match.
        impl.collectSamples({lineKeyFrame(7, {1.0f, 2.0f}, colors)});
        ASSERT_EQ(impl.samples().size(), 2u);
        // Colours are scaled from bytes to 0..1: 51 / 255 = 0.2.
        EXPECT_FLOAT_EQ(impl.samples()[0].color[2], 0.2f);
        // Without texturing no point names a texture key frame.
        EXPECT_EQ(impl.samples()[0].keyFrameId, 0);
    }
    parameters.reconstructionSkipUncolored = true;
    SyncReconstructionImpl impl(parameters);
    // With the skip setting on, the black point at 2 m is dropped, and the sample that remains is
    // the red one at 1 m.
    impl.collectSamples({lineKeyFrame(7, {1.0f, 2.0f}, colors)});
    ASSERT_EQ(impl.samples().size(), 1u);
    EXPECT_EQ(impl.samples()[0].distance, 1.0f);
}

TEST(SyncReconstruction, EmptyListAndLeavingKeyFrames) {
    const ParametersSlam parameters;
    SyncReconstructionImpl impl(parameters);
    std::vector<float> distances;
    // The distances run from 1.00 to 2.99 m, inside the default limits, so none of the points is
    // filtered out.
    for (int i = 0; i < 200; ++i) distances.push_back(1.0f + 0.01f * i);
    Mesh mesh;
    impl.reconstruct({lineKeyFrame(1, distances), lineKeyFrame(2, distances)}, mesh);
    EXPECT_EQ(impl.worldToCamera().size(), 2u);

    // An empty list: empty mesh, tables untouched.
    mesh.vertices.emplace_back(1.0f, 2.0f, 3.0f);
    // The vertex added just before stands for an old result. The call has to clear it even though
    // there is nothing to reconstruct, while the pose table keeps both key frames.
    impl.reconstruct({}, mesh);
    EXPECT_TRUE(mesh.empty());
    EXPECT_EQ(impl.worldToCamera().size(), 2u);

    // Key frame 1 left the input: its pose goes at the end of the call.
    impl.reconstruct({lineKeyFrame(2, distances)}, mesh);
    ASSERT_EQ(impl.worldToCamera().size(), 1u);
    EXPECT_EQ(impl.worldToCamera().begin()->first, 2);
}

TEST(SyncReconstruction, BrokenPointsAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        Eigen::Vector3f point;
        Eigen::Vector3f normal;
    };
    const std::vector<Case> cases = {
        {"NaN point", {nan, 0, 1}, {0, 0, -1}},
        {"infinite point", {0, inf, 1}, {0, 0, -1}},
        {"NaN normal", {0, 0, 1}, {nan, 0, -1}},
        {"infinite normal", {0, 0, 1}, {0, -inf, -1}},
        {"too near", {0, 0, 0.1f}, {0, 0, -1}},
    };
    const ParametersSlam parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A good patch of wall around the broken point.
        std::vector<Eigen::Vector3f> points, normals;
        // A 20 x 20 patch with 1 cm spacing, 1 m ahead and with normals facing the camera, so all
        // 400 of its points are valid.
        for (int i = 0; i < 400; ++i) {
            points.emplace_back(0.01f * (i % 20), 0.01f * (i / 20), 1.0f);
            normals.emplace_back(0.0f, 0.0f, -1.0f);
        }
        // The broken point goes into the middle, with 200 good points on either side, so the count
        // of 400 shows that it is skipped and does not end the loop. Point and normal are inserted
        // at the same index to keep the two lists aligned.
        points.insert(points.begin() + 200, c.point);
        normals.insert(normals.begin() + 200, c.normal);
        SyncReconstructionImpl impl(parameters);
        Mesh mesh;
        impl.reconstruct({kelvaro::test::pointKeyFrame(1, kelvaro::util::SE3(), points, {}, normals)}, mesh);
        EXPECT_EQ(impl.samples().size(), 400u);
        for (const auto &v : mesh.vertices) EXPECT_TRUE(v.allFinite());
    }
    // Nothing usable at all: an empty mesh, no failure.
    SyncReconstructionImpl impl(parameters);
    Mesh mesh;
    impl.reconstruct({lineKeyFrame(1, {0.1f, 9.0f, nan})}, mesh);
    EXPECT_TRUE(mesh.faces.empty());
}

TEST(SyncReconstruction, KeyFrameWithoutPointCloudFailsWithAnEmptyMesh) {
    const ParametersSlam parameters;
    auto reconstruction = kelvaro::reconstruction::createSyncReconstruction(parameters);
    KeyFrame broken = lineKeyFrame(3, {1.0f});
    broken.pointCloud.reset();
    Mesh mesh;
    mesh.vertices.emplace_back(1.0f, 2.0f, 3.0f);
    try {
        // A usable key frame comes before the broken one, so the error must also discard what the
        // call had to work with by then. The vertex already in the mesh shows that the output is
        // emptied on failure as well.
        reconstruction->reconstruct({lineKeyFrame(2, {1.0f}), broken}, mesh);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("Kelvaro error: x:"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(mesh.empty());
    // The next good call works as if the bad one never came.
    std::vector<float> distances;
    for (int i = 0; i < 100; ++i) distances.push_back(1.0f + 0.01f * i);
    // Uses the same object that just threw, which shows that the failed call leaves no state
    // behind that blocks the next one.
    EXPECT_NO_THROW(reconstruction->reconstruct({lineKeyFrame(2, distances)}, mesh));
}

} // namespace
} // namespace sync_reconstruction_test

namespace sync_reconstruction_test {
namespace {

TEST(SyncReconstructionSettings, UnusableValuesAreRefusedByName) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *key;
        // A plain function pointer is enough because the lambdas capture nothing. Values travel as
        // float even for the unsigned settings, which is exact for the numbers used: 4e9 fits an
        // unsigned 32-bit integer but would be negative as a signed one, so it also tests the
        // width of the range check.
        void (*set)(ParametersSlam &, float);
        float value;
    };
    // Each entry spoils one setting and leaves the rest at their defaults. A maximum depth of 0.4
    // is refused although it is positive, because it lies below the default minimum of 0.5.
    const std::vector<Case> cases = {
        {"reconstructionVoxelSize", [](ParametersSlam &p, float v) { p.reconstructionVoxelSize = v; }, 0.0f},
        {"reconstructionVoxelSize", [](ParametersSlam &p, float v) { p.reconstructionVoxelSize = v; }, nan},
        {"reconstructionVoxelSize", [](ParametersSlam &p, float v) { p.reconstructionVoxelSize = v; }, inf},
        {"reconstructionMinDepth", [](ParametersSlam &p, float v) { p.reconstructionMinDepth = v; }, -1.0f},
        {"reconstructionMaxDepth", [](ParametersSlam &p, float v) { p.reconstructionMaxDepth = v; }, 0.4f},
        {"reconstructionMaxDepth", [](ParametersSlam &p, float v) { p.reconstructionMaxDepth = v; }, inf},
        {"reconstructionInteriorSpread", [](ParametersSlam &p, float v) { p.reconstructionInteriorSpread = v; }, -0.5f},
        {"reconstructionFreeSpaceMargin", [](ParametersSlam &p, float v) { p.reconstructionFreeSpaceMargin = v; }, 1.5f},
        {"reconstructionCoarseCellFactor", [](ParametersSlam &p, float v) { p.reconstructionCoarseCellFactor = v; }, 0.0f},
        {"meshUvChartFraction", [](ParametersSlam &p, float v) { p.meshUvChartFraction = v; }, nan},
        {"meshMinTriangleConfidence", [](ParametersSlam &p, float v) { p.meshMinTriangleConfidence = v; }, nan},
        {"meshMaxTextureSize", [](ParametersSlam &p, float v) { p.meshMaxTextureSize = static_cast<unsigned>(v); }, 0.0f},
        {"meshMaxTextureSize", [](ParametersSlam &p, float v) { p.meshMaxTextureSize = static_cast<unsigned>(v); },
            16385.0f},
        {"meshMaxTextureSize", [](ParametersSlam &p, float v) { p.meshMaxTextureSize = static_cast<unsigned>(v); },
            4e9f},
        {"reconstructionFreeSpaceSamples",
            [](ParametersSlam &p, float v) { p.reconstructionFreeSpaceSamples = static_cast<unsigned>(v); }, 4e9f},
        {"reconstructionInteriorSamples",
            [](ParametersSlam &p, float v) { p.reconstructionInteriorSamples = static_cast<unsigned>(v); }, 1001.0f},
    };
    for (const Case &c : cases) {
        ParametersSlam parameters;
        c.set(parameters, c.value);
        try {
            // The settings are checked on creation, so the error has to come from this call,
            // before any key frame is passed.
            kelvaro::reconstruction::createSyncReconstruction(parameters);
            ADD_FAILURE() << c.key << " " << c.value << " accepted";
        } catch (const std::runtime_error &e) {
            const std::string text = e.what();
            // rfind with start position 0 can match only at the beginning, so the message must
            // start with the name of the refused setting and not merely mention it.
            EXPECT_EQ(text.rfind(std::string("Kelvaro error: ") + c.key, 0), 0u) << text;
        }
    }
    // The edges of the ranges are fine.
    ParametersSlam edges;
    // Equal depth limits are accepted, even both at zero. Likewise minus infinity is a legal
    // confidence threshold while NaN is not, and 16384 passes where 16385 is refused above.
    edges.reconstructionMinDepth = 0.0f;
    edges.reconstructionMaxDepth = 0.0f;
    edges.reconstructionFreeSpaceMargin = 1.0f;
    edges.meshMinTriangleConfidence = -inf;
    edges.meshMaxTextureSize = 16384;
    edges.reconstructionFreeSpaceSamples = 1000;
    edges.reconstructionInteriorSamples = 1000;
    EXPECT_NO_THROW(kelvaro::reconstruction::createSyncReconstruction(edges));
}

} // namespace
} // namespace sync_reconstruction_test

namespace sync_reconstruction_test {
namespace {

TEST(SyncReconstruction, RandomSpacingIsSeededOnceAndCarriesOver) {
    ParametersSlam parameters;
    parameters.reconstructionRandomSampleOffsets = true;
    std::vector<Eigen::Vector3f> points;
    for (int i = 0; i < 3000; ++i) points.emplace_back(0.02f * (i % 60) - 0.6f, 0.02f * (i / 60) - 0.5f, 1.5f);
    const std::vector<KeyFrame> keyFrames = {kelvaro::test::pointKeyFrame(1, kelvaro::util::SE3(), points)};
    const auto meshOf = [&](SyncReconstructionImpl &impl) {
        Mesh mesh;
        impl.reconstruct(keyFrames, mesh);
        return mesh.vertices;
    };
    SyncReconstructionImpl first(parameters), second(parameters);
    // The order of the calls matters: the first call on each object must give the same mesh, and a
    // second call on the same object a different one. The vertices are compared exactly, so the
    // reconstruction has to be deterministic for a given random state.
    const auto a = meshOf(first);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(meshOf(second), a); // same seed, same draws
    EXPECT_NE(meshOf(first), a);  // the generator went on
}

} // namespace
} // namespace sync_reconstruction_test

namespace sync_reconstruction_test {
namespace {

// Sums half the cross product of two edges over the faces. Corners are widened to double before
// subtracting, so the sum adds no float rounding of its own, but the rounding in the stored
// vertices stays: near 100 km neighbouring floats are about 0.008 m apart.
double meshArea(const Mesh &mesh) {
    double area = 0;
    for (const auto &f : mesh.faces) {
        const Eigen::Vector3d a = mesh.vertices[f[0]].cast<double>(), b = mesh.vertices[f[1]].cast<double>(),
                              c = mesh.vertices[f[2]].cast<double>();
        area += 0.5 * (b - a).cross(c - a).norm();
    }
    return area;
}

// The grid's finest corners lie closer together than floats resolve when the
// cloud is far from the origin (a map in a projected frame) or is a single
// point: the mesh must not depend on where the cloud lies.
TEST(SyncReconstruction, CloudsFarFromTheOriginOrOfOnePointMeshAsNearIt) {
    struct Case {
        const char *name;
        double offset; // metres along each axis
        int side;      // points along each side of a square wall patch 1 m ahead
    };
    const std::vector<Case> cases = {
        {"wall at the origin", 0, 40},
        {"wall 1 km away", 1e3, 40},
        {"wall 100 km away", 1e5, 40},
        {"one point", 0, 1},
        {"one point 100 km away", 1e5, 1},
    };
    const ParametersSlam parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Eigen::Vector3f> points, normals;
        for (int i = 0; i < c.side * c.side; ++i) {
            points.emplace_back(0.01f * static_cast<float>(i % c.side), 0.01f * static_cast<float>(i / c.side), 1.0f);
            normals.emplace_back(0.0f, 0.0f, -1.0f);
        }
        // The offset sits in the pose, in double precision, while the points stay small
        // camera-space numbers. The input patch is therefore identical in all wall cases, and the
        // y axis covers negative world coordinates.
        const kelvaro::util::SE3 pose(Eigen::Vector3d(c.offset, -c.offset, c.offset), Eigen::Quaterniond::Identity());
        SyncReconstructionImpl impl(parameters);
        Mesh mesh;
        // Captures what the call prints, because an internal inconsistency is reported on stderr
        // and not by an exception. Each capture must be closed by GetCapturedStderr before the
        // next one starts.
        testing::internal::CaptureStderr();
        impl.reconstruct({kelvaro::test::pointKeyFrame(1, pose, points, {}, normals)}, mesh);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("should not happen"), std::string::npos) << err;
        if (c.side == 1) {
            EXPECT_TRUE(mesh.faces.empty());
            continue;
        }
        // The patch is 0.39 m square: meshed on its plane, most of it.
        const double area = meshArea(mesh);
        // Forty points at 1 cm spacing span 39 gaps, so the patch measures about 0.152 square
        // metres and the bounds are about 0.076 and 0.228. A second sheet behind the wall would
        // double the area and break the upper bound.
        EXPECT_GT(area, 0.5 * 0.39 * 0.39);
        EXPECT_LT(area, 1.5 * 0.39 * 0.39);
        for (const auto &v : mesh.vertices)
            EXPECT_LE(std::fabs(static_cast<double>(v.z()) - (c.offset + 1.0)), parameters.reconstructionVoxelSize);
    }
}

} // namespace
} // namespace sync_reconstruction_test

namespace sync_reconstruction_test {
namespace {

// One key frame whose pose ran far from the others stretches the grid
// beyond what the octree's depth resolves at the voxel size: the mesh comes
// out coarse or empty, which one warning names.
TEST(SyncReconstruction, KeyFramesSpreadBeyondTheGridsReachAreNamed) {
    struct Case {
        const char *name;
        double distance; // of the second key frame from the first, metres
        bool warned;
    };
    const std::vector<Case> cases = {
        {"10 m apart", 10, false},
        {"10 km apart", 1e4, false},
        {"10 000 km apart", 1e7, true},
        {"1e12 m apart", 1e12, true},
    };
    const ParametersSlam parameters;
    std::vector<Eigen::Vector3f> points, normals;
    for (int i = 0; i < 1600; ++i) {
        points.emplace_back(0.01f * static_cast<float>(i % 40), 0.01f * static_cast<float>(i / 40), 1.0f);
        normals.emplace_back(0.0f, 0.0f, -1.0f);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncReconstructionImpl impl(parameters);
        const std::vector<KeyFrame> keyFrames = {kelvaro::test::pointKeyFrame(1, kelvaro::util::SE3(), points, {}, normals),
            kelvaro::test::pointKeyFrame(2,
                kelvaro::util::SE3(Eigen::Vector3d(c.distance, 0, 0), Eigen::Quaterniond::Identity()), points, {}, normals)};
        std::size_t warnings = 0;
        // Rebuilds twice with the same object and adds up the warnings, so a warning repeated on
        // the second call would give 2 and fail.
        for (int call = 0; call < 2; ++call) {
            Mesh mesh;
            testing::internal::CaptureStderr();
            impl.reconstruct(keyFrames, mesh);
            const std::string err = testing::internal::GetCapturedStderr();
            warnings += err.find("too wide for cells of reconstructionVoxelSize") != std::string::npos ? 1 : 0;
        }
        // Once while it lasts, not at every rebuild.
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    }
}

} // namespace
} // namespace sync_reconstruction_test
