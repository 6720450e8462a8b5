#ifndef KELVARO_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP
#define KELVARO_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP

// The dense reconstruction's internals, shared by its source files (samples,
// cell tree, signed-distance field, mesh finishing, texture selection) and
// by their tests. One call of `reconstruct`:
//   samples from key-frame depth -> point index -> adaptive cell tree ->
//   truncated signed-distance field along viewing rays -> iso-surface (this
//   object is the octree's Traverser) -> smoothing and vertex attributes ->
//   optionally view selection and texture -> the output mesh.
// Geometry is rebuilt by every call; only per-key-frame texture state, the
// key-frame poses and the random generator carry over.
//
// Threads: the reconstruction worker only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "reconstruction/flat_key_map.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/point_index.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace kelvaro {
class Camera;
namespace reconstruction {

class TextureRenderer;

// Per-cell statistics of the cell tree. Values are positive outside
// (towards the cameras), negative inside; normals point into the surface.
struct Cell {
    // A cell no observation has reached keeps this weight (and value 1.0).
    static constexpr float UNOBSERVED_WEIGHT = 1e-6f;

    CellKey key;
    std::uint64_t sampleBegin = 0; // positions in the point index's sorted order
    std::uint64_t sampleEnd = 0;
    bool split = false;
    bool noEstimate = true; // too few samples for the means
    float value = 1.0f;
    float weight = UNOBSERVED_WEIGHT;
    Vec3 meanNormal{};
    Vec3 meanPosition{};
    std::array<std::uint8_t, 3> color{};

    std::uint64_t sampleCount() const { return sampleEnd - sampleBegin; }
};

struct VertexAttributes {
    Vec3 normal{}; // unit, out of the surface
    float confidence = 0.0f;
    std::array<std::uint8_t, 3> color{};
};

struct FaceTexture {
    std::uint64_t face = 0;
    ViewCandidate candidate;
};

// Deepest cell level. Beyond the octree's supported depth its corner keys
// would collide, so larger scenes are meshed coarser instead.
constexpr int MAX_CELL_LEVEL = isoOctree::MAX_SUPPORTED_DEPTH < GRID_LEVELS ? isoOctree::MAX_SUPPORTED_DEPTH : GRID_LEVELS;

class SyncReconstructionImpl : public SyncReconstruction, public isoOctree::Octree<float>::Traverser {
public:
    explicit SyncReconstructionImpl(const odometry::ParametersSlam &parameters);
    ~SyncReconstructionImpl() override;

    void reconstruct(const std::vector<mapping::KeyFrame> &keyFrames, Mesh &mesh) override;

    // Samples (step 1): appends the key frames' depth points.
    void collectSamples(const std::vector<mapping::KeyFrame> &keyFrames);
    void forgetKeyFrames(const std::vector<mapping::KeyFrame> &keyFrames);

    // Smoothing over the k nearest samples (k = neighbour count).
    bool smoothedSurfacePoint(const Vec3 &point, float cellWidth, Vec3 &outPoint, Vec3 &outNormal);

    // Cell tree.
    Cell cellStatistics(const CellKey &key);
    void createCell(const CellKey &key, bool recursive);
    bool shouldSplit(const CellKey &key, const Cell &statistics) const;
    void buildCells();
    void balanceCells(std::vector<CellKey> &cellList);
    const Cell *findCell(const CellKey &key) const;

    // Signed-distance field.
    void integrate(const Vec3 &point, float signedDistance, float weight);
    void integrateSamples();
    float cornerValue(std::uint64_t cornerKey, int level);

    // Traverser of the iso-octree; valid while a mesh is extracted.
    const isoOctree::RootCube &rootCube() override { return rootCube_; }
    bool shouldRefine(const isoOctree::NodeCube &cube, const std::array<float, 8> &values) override;
    float value(const std::array<float, 3> &point) override;
    float cornerValue(const isoOctree::NodeIndex &index, int corner, const std::array<float, 3> &point) override;

    // Surface queries and mesh finishing.
    bool surfaceAt(const Vec3 &position, Vec3 &outwardNormal, Vec3 &surfacePoint);
    VertexAttributes vertexAttributes(const Vec3 &position);
    void smoothMesh(isoOctree::TriangleMesh &mesh);

    // Texture selection: the face texture list, grouped by face in
    // increasing order.
    void selectTextures(const isoOctree::TriangleMesh &mesh, const std::vector<VertexAttributes> &attributes,
        std::vector<FaceTexture> &faceTextures);

    // Read access for checks.
    const std::vector<SurfaceSample> &samples() const { return samples_; }
    std::vector<SurfaceSample> &mutableSamples() { return samples_; }
    PointIndex &pointIndex() { return pointIndex_; }
    const GridCube &gridCube() const { return gridCube_; }
    const absl::flat_hash_map<CellKey, Cell> &cells() const { return cells_; }
    const isoOctree::FlatKeyMap<std::int32_t> &corners() const { return corners_; }
    const std::map<std::int32_t, std::shared_ptr<const Camera>> &textureCameras() const { return textureCameras_; }
    const std::map<std::int32_t, std::array<float, 16>> &worldToCamera() const { return worldToCamera_; }

private:
    // Finest existing cell containing the point, searched from the maximum
    // depth down; null when none (never once the root exists).
    const Cell *deepestCell(const Vec3 &point, int *level) const;
    Cell *deepestCellMutable(const Vec3 &point, int *level);
    // Steps 11 to 14 of a call: vertices with attributes, then the faces.
    void assembleMesh(Mesh &mesh);

    const odometry::ParametersSlam &parameters_;
    std::mt19937 random_;
    isoOctree::RootCube rootCube_;
    GridCube gridCube_;
    std::vector<SurfaceSample> samples_;
    std::unique_ptr<TextureRenderer> textureRenderer_;
    std::unique_ptr<UVMapper> uvMapper_;
    std::int32_t imageWidth_ = 0;
    std::int32_t imageHeight_ = 0;
    // Key frames whose colour image is in the texture atlas.
    std::map<std::int32_t, std::shared_ptr<const Camera>> textureCameras_;
    // Key frames whose colour image the atlas refused, and the reasons
    // already reported.
    std::set<std::int32_t> refusedTextures_;
    std::set<std::string> textureWarnings_;
    // Column-major 4 x 4 world-to-camera of each key frame seen.
    std::map<std::int32_t, std::array<float, 16>> worldToCamera_;

    PointIndex pointIndex_;
    // Warns once while the samples span more than the cells can resolve.
    void warnCoarseGrid();
    bool coarseGridWarned_ = false;
    absl::flat_hash_map<CellKey, Cell> cells_;
    isoOctree::FlatKeyMap<std::int32_t> corners_; // finest-level corner key -> deepest level touching it
    std::vector<CellKey> cellList_;

    isoOctree::TriangleMesh triangleMesh_;
    std::vector<VertexAttributes> vertexAttributes_;
    std::vector<std::uint64_t> adjacency_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adjacencyRanges_;
    std::vector<Vec3> initialVertices_;
    std::vector<Vec3> nextVertices_;

    // Texture selection tables, emptied (not freed) at each use.
    absl::flat_hash_map<CellKey, absl::flat_hash_set<std::int32_t>> cellViews_;
    absl::flat_hash_set<std::int32_t> nearbyViews_;
    std::vector<ViewCandidate> faceCandidates_;
    std::vector<FaceTexture> faceTextures_;
};

// Neighbour lists of every vertex (sorted, without duplicates): vertex u's
// neighbours are adjacency[ranges[u].first, ranges[u].second).
void meshAdjacency(const isoOctree::TriangleMesh &mesh, std::vector<std::uint64_t> &adjacency,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges);

// Components in [0, 1] to bytes: x 255, truncated, clamped.
std::array<std::uint8_t, 3> colorToBytes(const Vec3 &color);

} // namespace reconstruction
} // namespace kelvaro

#endif
