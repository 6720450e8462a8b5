#ifndef KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define KELVARO_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The texture image of the dense mesh: the current key frames' colour images
// tiled in one atlas, the mapping of image texture coordinates into it, and
// per mesh the texture drawn from the atlas with colour patches and blended
// faces on top.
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
    virtual void addKeyFrame(std::int32_t keyFrameId, const Bitmap &image) = 0;
    virtual void removeKeyFrame(std::int32_t keyFrameId) = 0;
    // Atlas texture coordinate of an image texture coordinate of a stored
    // key frame; (0, 0) for id 0.
    virtual std::array<float, 2> atlasUv(std::int32_t keyFrameId, const std::array<float, 2> &imageUv) const = 0;
    virtual void resetTexture() = 0;
    virtual void reserveColorPatches(std::uint32_t count) = 0;
    virtual void renderBlendedFace(const TexturedTriangle &target, const std::vector<ViewCandidate> &candidates) = 0;
    // Draws the candidate's corner colours; their three texture coordinates.
    virtual std::array<std::array<float, 2>, 3> addColorPatch(const ViewCandidate &candidate) = 0;
    virtual const cv::Mat &texture() const = 0;
};

// Keeps a reference to the parameters, which must outlive it.
std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
} // namespace kelvaro

#endif
