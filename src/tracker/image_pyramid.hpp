#ifndef KELVARO_TRACKER_IMAGE_PYRAMID_HPP
#define KELVARO_TRACKER_IMAGE_PYRAMID_HPP

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct ParametersTracker;
}
namespace util {
class Bitmap;
}
namespace tracker {

// The optical-flow pyramid of one image: for each level from full
// resolution down, the level image followed by its derivative image (two
// signed 16-bit channels), bordered for the flow window.
class ImagePyramid {
public:
    // Device-side copies of the levels, for pyramids kept on an
    // accelerator. In-memory pyramids have none: both throw
    // "Kelvaro error: TODO".
    virtual void uploadLevels();
    virtual void downloadLevels();
    virtual const std::vector<cv::Mat> &levels() const = 0;
    virtual ~ImagePyramid() = default;

    // Hands out pooled pyramids, so that per-frame pyramid memory is reused.
    class Factory {
    public:
        virtual ~Factory() = default;
        // Level 0 may share the image's pixels: they must stay alive and
        // unchanged while the pyramid is used. Throws when the pool is full.
        virtual std::shared_ptr<ImagePyramid> create(const cv::Mat &image) = 0;
        virtual std::shared_ptr<ImagePyramid> create(const util::Bitmap &image) = 0;

        // Keeps a reference to `parameters`, read at every build (level count
        // and window size); the block must outlive the factory.
        static std::unique_ptr<Factory> build(const odometry::ParametersTracker &parameters);
    };
};

} // namespace tracker
} // namespace kelvaro

#endif
