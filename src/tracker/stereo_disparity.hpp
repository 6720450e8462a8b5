#ifndef KELVARO_TRACKER_STEREO_DISPARITY_HPP
#define KELVARO_TRACKER_STEREO_DISPARITY_HPP

#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace util {
class Bitmap;
}
namespace tracker {

// Dense disparity of a rectified stereo pair by block matching, and the
// conversion of disparities into 3D points of the first camera. Disparity
// bitmaps hold signed 16-bit values in 1/16 pixel; below one pixel counts as
// no disparity. One thread at a time.
class StereoDisparity {
public:
    virtual ~StereoDisparity();
    // Width x height, 4 channels of 8 bits, for the drawing operations.
    virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() = 0;
    // Both images 8-bit grey of the rectified size (OpenCV errors otherwise).
    // The result comes from a pool.
    virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap &first, const util::Bitmap &second) = 0;
    // Distance from the first camera of the point at the pixel; negative
    // when there is none.
    virtual float getDistance(const util::Bitmap &disparity, const float pixel[2]) = 0;
    // The point and its squared distance; -1 (point untouched) when none.
    virtual float getPoint(const util::Bitmap &disparity, const float pixel[2], Eigen::Vector3f &point) = 0;
    virtual void drawDisparity(const util::Bitmap &disparity, util::Bitmap &output) = 0;
    virtual void drawDepth(const util::Bitmap &disparity, util::Bitmap &output) = 0;

    // Number of disparities searched for an image width: the smallest
    // multiple of 32 of at least a tenth of the width.
    static int disparityCount(int width);

    // disparityToDepth maps (x, y, disparity, 1) of the first rectified image
    // to homogeneous coordinates in the first camera's frame.
    static std::unique_ptr<StereoDisparity> build(int width, int height, const Eigen::Matrix4d &disparityToDepth);
};

} // namespace tracker
} // namespace kelvaro

#endif
