// View selection per mesh triangle (see texture_selection.hpp).

#include "reconstruction/texture_selection.hpp"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kelvaro/camera.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

Eigen::Vector3f vec(const Vec3 &v) { return Eigen::Vector3f(v[0], v[1], v[2]); }

// The division by w leaves a rigid pose unchanged, where w is 1, and also handles a matrix with
// another last row.
Eigen::Vector3f transformPoint(const Eigen::Matrix4f &m, const Eigen::Vector3f &p) {
    const Eigen::Vector4f h = m * p.homogeneous();
    return h.head<3>() / h.w();
}

} // namespace

TextureViewSource::~TextureViewSource() = default;

TextureSelector::TextureSelector(const odometry::ParametersSlam &parameters) : parameters(parameters) {}

// The faces are walked twice because the mapper weighs a view by the region it covers over the
// whole mesh. The candidates of all faces have to be in the mapper before weightCandidates runs,
// and the lists can be read back only after it.
void TextureSelector::select(const TextureSelectionInput &input, TextureViewSource &views, UVMapper &uvMapper,
    std::vector<FaceTexture> &faceTextures) {
    const isoOctree::TriangleMesh &mesh = *input.mesh;
    // Candidates are filed by triangle index, so those of an earlier mesh would be taken for faces
    // of this one.
    uvMapper.clear();
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const auto &triangle = mesh.triangles[t];
        const Vec3 corners[3] = {mesh.vertices.at(triangle[0]), mesh.vertices.at(triangle[1]), mesh.vertices.at(triangle[2])};
        faceCandidates.clear();
        // The fold test gets the normal of the first corner only, not a mean of the three.
        candidatesOfFace(input, views, corners, input.attributes->at(triangle[0]).normal);
        for (const ViewCandidate &candidate : faceCandidates) {
            uvMapper.addCandidate(static_cast<std::uint32_t>(t), candidate);
        }
    }
    uvMapper.weightCandidates(mesh);

    faceTextures.clear();
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        uvMapper.candidates(static_cast<std::uint32_t>(t), faceCandidates);
        if (faceCandidates.empty()) {
            // Without the coarse-cell limit a face that no view paints gets no entry at all, so
            // the output can hold fewer faces than the mesh. With it, the face gets one patch made
            // from its three vertex colours.
            if (!parameters.reconstructionCoarseCellLimit) continue;
            FaceTexture &patch = faceTextures.emplace_back();
            patch.face = t;
            for (int k = 0; k < 3; ++k) patch.candidate.patchColors[k] = input.attributes->at(mesh.triangles[t][k]).color;
            patch.candidate.isColorPatch = true;
            patch.candidate.weight = 1.0f;
            continue;
        }
        // The mapper leaves each list best first, so the front is the winner. As the face's sole
        // source it gets weight 1 whatever its score was.
        if (!parameters.meshTextureBlending || faceCandidates.front().isColorPatch) {
            FaceTexture &single = faceTextures.emplace_back();
            single.face = t;
            single.candidate = faceCandidates.front();
            single.candidate.weight = 1.0f;
            continue;
        }
        float sum = 0.0f;
        for (const ViewCandidate &candidate : faceCandidates) sum += candidate.weight;
        // The weights of a face are scaled to add up to 1: 0.3 and 0.1 become 0.75 and 0.25. The
        // floor keeps the divisor away from zero when the scores are tiny.
        const float divisor = std::max(sum, 1e-10f);
        for (const ViewCandidate &candidate : faceCandidates) {
            FaceTexture &blended = faceTextures.emplace_back();
            blended.face = t;
            blended.candidate = candidate;
            blended.candidate.weight = candidate.weight / divisor;
        }
    }
}

// Walks from the deepest cell level towards the root and stops at the first level that yields a
// candidate, so views that sampled close to the face win over those from wider cells. It appends
// to faceCandidates, which the caller has to empty first.
void TextureSelector::candidatesOfFace(const TextureSelectionInput &input, TextureViewSource &views,
    const Vec3 cornerArrays[3], const Vec3 &vertexNormal) {
    const Eigen::Vector3f corners[3] = {vec(cornerArrays[0]), vec(cornerArrays[1]), vec(cornerArrays[2])};
    Eigen::Vector3f n = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
    // A face without area keeps a zero normal. It passes the fold test, since 0 is not below 0,
    // but then scores 0 in each view and so gets no candidate.
    if (n.norm() != 0.0f) n.normalize();
    const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    // A face turned away from its own vertex normal is a fold of the
    // surface: no view paints it.
    if (n.dot(vec(vertexNormal)) < 0.0f) return;
    const float width = static_cast<float>(input.imageWidth), height = static_cast<float>(input.imageHeight);
    for (int level = views.maxDepth(); level >= 0; --level) {
        // nearbyViews may add to the set without emptying it, so the ids of a deeper level would
        // otherwise stay in.
        nearby.clear();
        if (!views.nearbyViews(Vec3{centroid.x(), centroid.y(), centroid.z()}, level, nearby)) continue;
        // Coarse cells mix far-apart surfaces; past the limit the face keeps
        // its vertex colours instead.
        if (parameters.reconstructionCoarseCellLimit &&
            views.gridWidth() / std::ldexp(1.0f, level) >
                parameters.reconstructionCoarseCellFactor * parameters.reconstructionVoxelSize) {
            // Cells double in width with each level up, so no later level could pass either. For
            // example, a grid 16 wide has cells of 16 / 8 = 2 at level 3 and of 4 at level 2.
            break;
        }
        for (const std::int32_t id : nearby) {
            const auto pose = input.worldToCamera->find(id);
            const auto camera = input.textureCameras->find(id);
            // An id lacking a pose or a camera cannot be projected and is passed over.
            if (pose == input.worldToCamera->end() || camera == input.textureCameras->end() || !camera->second) continue;
            const Eigen::Matrix4f worldToCamera = Eigen::Map<const Eigen::Matrix4f>(pose->second.data());
            const Eigen::Vector3f gc = transformPoint(worldToCamera, centroid);
            if (gc.z() < 0.0f) continue;
            const float dist = gc.norm();
            const Eigen::Vector3f r = gc / dist;
            const Eigen::Vector3f nc = worldToCamera.topLeftCorner<3, 3>() * n;
            // Squarely seen faces score high, edge-on ones not at all.
            const float f = -nc.dot(r) * r.z();
            // Written as a negation so that NaN is rejected too, which arises when the centroid
            // lies in the camera centre and dist is 0.
            if (!(f > 0.0f)) continue;
            ViewCandidate candidate;
            candidate.viewId = id;
            // Nearness scales the score by 1 / (dist + 1): 0.5 at distance 1 and 0.25 at distance
            // 3. The added 1 keeps it finite close to the camera.
            candidate.weight = f * static_cast<float>(1.0 / (static_cast<double>(dist) + 1.0));
            bool inside = true;
            // All three corners have to land in the image; the first one outside ends the loop and
            // the view is dropped for this face.
            for (int k = 0; k < 3 && inside; ++k) {
                const Eigen::Vector3f pc = transformPoint(worldToCamera, corners[k]);
                const Vector3d ray{static_cast<double>(pc.x()), static_cast<double>(pc.y()), static_cast<double>(pc.z())};
                PixelCoordinates pixel;
                inside = camera->second->rayToPixel(ray, pixel) && pixel.x >= 0.0f && pixel.x < width &&
                    pixel.y >= 0.0f && pixel.y < height;
                // Image rows count downwards and v grows upwards: row 120 of 480 becomes v = 0.75.
                candidate.imageUv[k] = {pixel.x / width, 1.0f - pixel.y / height};
            }
            if (inside) faceCandidates.push_back(candidate);
        }
        if (!faceCandidates.empty()) break;
    }
}

namespace {

// The views of the samples in the cells around a corner of the cell tree.
class CellTreeViews : public TextureViewSource {
public:
    // Keeps references only, so the tree, the grid and the view sets have to outlive this object.
    CellTreeViews(const isoOctree::RootCube &root, const GridCube &grid, const isoOctree::FlatKeyMap<std::int32_t> &corners,
        const absl::flat_hash_map<CellKey, absl::flat_hash_set<std::int32_t>> &cellViews)
        : root(root), grid(grid), corners(corners), cellViews(cellViews) {}

    int maxDepth() const override { return root.maxDepth; }
    float gridWidth() const override { return grid.width; }
    bool nearbyViews(const Vec3 &point, int level, std::unordered_set<std::int32_t> &views) override {
        const std::uint64_t corner = grid.cornerKey(point, level);
        const std::int32_t *deepest = corners.find(corner);
        // A corner stored with 5 answers for levels 0 to 5 and is refused for level 6.
        if (!deepest || *deepest < level) return false;
        std::array<CellKey, 8> around;
        const int count = cellsAroundCorner(corner, level, around);
        for (int i = 0; i < count; ++i) {
            const auto found = cellViews.find(around[i]);
            // The cells' sets are merged, so a view present in several of the cells counts once.
            if (found != cellViews.end()) views.insert(found->second.begin(), found->second.end());
        }
        return true;
    }

private:
    const isoOctree::RootCube &root;
    const GridCube &grid;
    const isoOctree::FlatKeyMap<std::int32_t> &corners;
    const absl::flat_hash_map<CellKey, absl::flat_hash_set<std::int32_t>> &cellViews;
};

} // namespace

void SyncReconstructionImpl::selectTextures(const isoOctree::TriangleMesh &mesh,
    const std::vector<VertexAttributes> &attributes, std::vector<FaceTexture> &faceTextures) {
    // Which keyframes saw samples in each cell.
    for (auto &entry : cellViews_) entry.second.clear();
    for (const auto &entry : cells_) {
        // The sets were emptied, not erased, so a cell that is gone from cells_ keeps an empty set
        // and adds no view.
        absl::flat_hash_set<std::int32_t> &views = cellViews_[entry.first];
        for (std::uint64_t j = entry.second.sampleBegin; j < entry.second.sampleEnd; ++j) {
            // A cell's range counts positions in pointIndex_, which leads to the sample itself. Id
            // 0 is left out because a ViewCandidate uses it for a colour patch.
            const std::int32_t id = samples_[pointIndex_.sampleAt(j)].keyFrameId;
            if (id != 0) views.insert(id);
        }
    }
    TextureSelectionInput input;
    input.mesh = &mesh;
    input.attributes = &attributes;
    input.worldToCamera = &worldToCamera_;
    input.textureCameras = &textureCameras_;
    input.imageWidth = imageWidth_;
    input.imageHeight = imageHeight_;
    CellTreeViews views(rootCube_, gridCube_, corners_, cellViews_);
    TextureSelector selector(parameters_);
    selector.select(input, views, *uvMapper_, faceTextures);
}

} // namespace reconstruction
} // namespace kelvaro
