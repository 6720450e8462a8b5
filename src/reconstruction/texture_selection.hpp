#ifndef KELVARO_RECONSTRUCTION_TEXTURE_SELECTION_HPP
#define KELVARO_RECONSTRUCTION_TEXTURE_SELECTION_HPP

// Which keyframe images paint each triangle of the reconstructed mesh: the
// views that saw samples near the triangle, scored by how squarely and how
// closely they see it, re-weighted over the whole mesh by the UV mapper, and
// turned into the face texture list (several views per face when blending,
// a colour patch of the vertex colours where no view sees the face and the
// fallback is on).
//
// Threads: not synchronised; the reconstruction uses it from its one worker.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "reconstruction/sync_reconstruction_impl.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

// What the selection needs of the reconstruction's cell tree.
class TextureViewSource {
public:
    virtual ~TextureViewSource();
    // The deepest cell level.
    virtual int maxDepth() const = 0;
    // Width of the whole grid (world units).
    virtual float gridWidth() const = 0;
    // Fills `views` with the keyframe ids (never 0) of the samples in the
    // cells around the level-`level` corner nearest `point`; false when that
    // corner does not exist at this level, so the level is skipped.
    virtual bool nearbyViews(const Vec3 &point, int level, std::unordered_set<std::int32_t> &views) = 0;
};

struct TextureSelectionInput {
    const isoOctree::TriangleMesh *mesh = nullptr; // after smoothing
    // Per mesh vertex: the smoothed normal (out of the surface) and colour.
    const std::vector<VertexAttributes> *attributes = nullptr;
    // By keyframe id; column-major 4 x 4.
    const std::map<std::int32_t, std::array<float, 16>> *worldToCamera = nullptr;
    const std::map<std::int32_t, std::shared_ptr<const Camera>> *textureCameras = nullptr;
    int imageWidth = 0; // of the keyframe colour images
    int imageHeight = 0;
};

class TextureSelector {
public:
    // The parameters must outlive the selector.
    explicit TextureSelector(const odometry::ParametersSlam &parameters);

    // Fills `faceTextures` (by increasing face index) through `uvMapper`.
    // Throws std::out_of_range when the per-vertex lists are shorter than the
    // mesh's vertex indices need.
    void select(const TextureSelectionInput &input, TextureViewSource &views, UVMapper &uvMapper,
        std::vector<FaceTexture> &faceTextures);

private:
    void candidatesOfFace(const TextureSelectionInput &input, TextureViewSource &views, const Vec3 corners[3],
        const Vec3 &vertexNormal);

    const odometry::ParametersSlam &parameters;
    // Emptied, not freed, at each use.
    std::unordered_set<std::int32_t> nearby;
    std::vector<ViewCandidate> faceCandidates;
};

} // namespace reconstruction
} // namespace kelvaro

#endif
