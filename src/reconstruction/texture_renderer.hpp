#ifndef KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The texture image of the dense mesh: the current key frames' colour images
// tiled in one atlas (one cell each in a square grid), the mapping of image
// texture coordinates into it, and per mesh the texture drawn from the atlas
// with colour patches and blended faces on top.
//
// Threads: used only by the reconstruction worker.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/uv_mapper.hpp"

namespace kelvaro {
class Bitmap;
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

// A face to draw from one key frame: its id and the image texture
// coordinates of the three corners.
struct TexturedTriangle {
    std::uint32_t keyFrameId = 0;
    std::array<std::array<float, 2>, 3> imageUv{};
};

class TextureRenderer {
public:
    virtual ~TextureRenderer() = default;
    // Stores the key frame's colour image in a cell: a freed cell first, else
    // a new one, doubling the grid (and halving every stored image) when the
    // atlas is full. The first image fixes the cell size. Throws, storing
    // nothing, for an empty image, an image of another size than the first
    // (both sizes named), channels other than 1, 3 or 4 ("invalid
    // channels"), channels that are not 8-bit, and a first image whose
    // larger side is at least the maximum texture size (internal check).
    virtual void addKeyFrame(std::int32_t keyFrameId, const Bitmap &image) = 0;
    // Frees the key frame's cell for reuse; its pixels stay until then.
    virtual void removeKeyFrame(std::int32_t keyFrameId) = 0;
    // Atlas texture coordinate of an image texture coordinate of a stored
    // key frame; (0, 0) for id 0; std::out_of_range for an id without a cell.
    virtual std::array<float, 2> atlasUv(std::int32_t keyFrameId, const std::array<float, 2> &imageUv) const = 0;
    // Starts the texture of a new mesh: a copy of the atlas, no patches.
    virtual void resetTexture() = 0;
    // Grows the atlas when the free cells cannot hold `count` 2 x 2 patches.
    virtual void reserveColorPatches(std::uint32_t count) = 0;
    // Redraws the target face in the texture as the weighted sum of its
    // candidates (views or a colour patch).
    virtual void renderBlendedFace(const TexturedTriangle &target, const std::vector<ViewCandidate> &candidates) = 0;
    // Draws the candidate's corner colours into the next free 2 x 2 patch;
    // their three texture coordinates.
    virtual std::array<std::array<float, 2>, 3> addColorPatch(const ViewCandidate &candidate) = 0;
    // 8-bit BGR; empty before the first image.
    virtual const cv::Mat &texture() const = 0;
};

// Keeps a reference to the parameters, which must outlive it.
std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
} // namespace kelvaro

#endif
