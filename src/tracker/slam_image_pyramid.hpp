#ifndef KELVARO_TRACKER_SLAM_IMAGE_PYRAMID_HPP
#define KELVARO_TRACKER_SLAM_IMAGE_PYRAMID_HPP

#include <cstddef>
#include <memory>

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

// Scale pyramid of 8-bit grey images for the ORB detector: level i is level
// i - 1 shrunk by the scale factor. Level buffers are allocated once.
class ImagePyramid {
public:
    virtual ~ImagePyramid() = default;
    // Level 0 becomes a copy of the image, every further level is resampled
    // from the one before.
    virtual void compute(const cv::Mat &image) = 0;
    virtual std::size_t size() const = 0;
    // Throws std::out_of_range beyond the last level.
    virtual const cv::Mat &level(std::size_t i) const = 0;
    // One image of level 0's size with every smaller level drawn over its
    // top-left corner, the smallest last.
    virtual cv::Mat pyramidImage() const = 0;

    // Levels for images of the given size, with the SLAM block's ORB level
    // count and scale factor. Throws on a size, level count or scale factor
    // that cannot make a pyramid.
    static std::unique_ptr<ImagePyramid> build(int width, int height, const odometry::ParametersSlam &parameters);
};

} // namespace slam
} // namespace kelvaro

#endif
