#ifndef KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The texture atlas of the dense reconstruction: the colour images of the
// current keyframes, one per cell of a square grid in one image, and for
// each textured mesh a copy of it on which colour patches and blended faces
// are drawn.
//
// Threads: not synchronised; the reconstruction uses it from its one worker.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/view_candidate.hpp"

namespace kelvaro {
class Bitmap;
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

class TextureRenderer {
public:
    using Uv = std::array<float, 2>;

    virtual ~TextureRenderer();
    // Stores the keyframe's colour image in a cell: a freed cell first, else
    // a new one, doubling the grid (and halving every stored image) when the
    // atlas is full. The first image fixes the cell size. Throws, storing
    // nothing, for an empty image, an image of another size than the first
    // (both sizes named), channels other than 1, 3 or 4 ("invalid
    // channels"), channels that are not 8-bit, and a first image whose
    // larger side is at least the maximum texture size (internal check).
    virtual void addKeyFrame(std::int32_t id, Bitmap &image) = 0;
    // Frees the keyframe's cell for reuse; its pixels stay until then.
    virtual void removeKeyFrame(std::int32_t id) = 0;
    // An image-normalised coordinate of keyframe `id` in the atlas; (0, 0)
    // for id 0; std::out_of_range for an id without a cell.
    virtual Uv atlasUv(std::int32_t id, const Uv &imageUv) const = 0;
    // Starts the texture of a new mesh: a copy of the atlas, no patches.
    virtual void resetTexture() = 0;
    // Grows the atlas when the free cells cannot hold `count` 2 x 2 patches.
    virtual void reserveColorPatches(std::uint32_t count) = 0;
    // Redraws the target face in the texture as the weighted sum of its
    // candidates (views or a colour patch).
    virtual void renderBlendedFace(const TexturedTriangle &target, const std::vector<ViewCandidate> &candidates) = 0;
    // Paints the candidate's three colours into the next free 2 x 2 patch
    // and returns the texture coordinates of the corners.
    virtual std::array<Uv, 3> addColorPatch(const ViewCandidate &candidate) = 0;
    // 8-bit BGR; empty before the first image.
    virtual const cv::Mat &texture() const = 0;
};

// Reads the maximum texture size; the parameters must outlive the renderer.
std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
} // namespace kelvaro

#endif
