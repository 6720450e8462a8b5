#ifndef KELVARO_TESTS_SUPPORT_TEXTURE_HPP
#define KELVARO_TESTS_SUPPORT_TEXTURE_HPP

// Deterministic grey textures for synthetic scenes, and the view of a
// textured plane through a known homography.

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace kelvaro {
namespace test {

// Smooth random grey texture with many corners (8-bit): coarse uniform noise
// of one value per `cell` pixels scaled up with cubic interpolation. The same
// seed gives the same texture.
cv::Mat makeNoiseTexture(int width, int height, unsigned seed, int cell = 6);

// Multi-scale texture (32-bit float, grey levels 0..255): fine, middle and
// coarse noise layers, so that corners exist at every pyramid level and
// optical flow has gradients at every scale. Mean about 128, contrast
// stretched to a standard deviation of about 50.
cv::Mat makeLayeredTexture(int width, int height, unsigned seed);

// A texture as hard to track as real surfaces (32-bit float, grey levels
// 0..255): printed-looking shapes (rectangles, discs, bars, some turned) in
// near-black and near-white with sharp edges, over a mid-grey ground with
// fine grain of one texel. Edges alias and the grain changes with the view,
// so optical flow meets the errors it meets on camera images.
cv::Mat makeSharpTexture(int width, int height, unsigned seed);

cv::Mat toCvMatrix(const Eigen::Matrix3d &m);

// The view of an 8-bit texture through `textureToImage` (texture pixels to
// image pixels), rendered at twice the resolution and averaged down so that
// interpolation errors stay small. An output pixel x averages the fine
// pixels 2x and 2x + 1, whose centre is at 2x + 0.5.
cv::Mat renderHomographyView(const cv::Mat &texture, const Eigen::Matrix3d &textureToImage, int width, int height);

} // namespace test
} // namespace kelvaro

#endif
