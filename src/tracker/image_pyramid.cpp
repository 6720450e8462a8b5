#include "tracker/image_pyramid.hpp"

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

void ImagePyramid::uploadLevels() { util::throwError("TODO"); }
void ImagePyramid::downloadLevels() { util::throwError("TODO"); }

namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat> &levels() const override { return levelMats; }

    // Rebuilt in place: a reused pyramid keeps its level buffers, so OpenCV
    // writes into them when the size is unchanged.
    std::vector<cv::Mat> levelMats;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
        : parameters(&parameters),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> create(const cv::Mat &image) override {
        // OpenCV's builder does not return on an empty image; fail as it does
        // for its other argument errors.
        CV_Assert(!image.empty());
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        const int windowSize = parameters->opticalFlowWindow;
        const int maxLevel = parameters->opticalFlowPyramidLevels;
        // Level 0 may become a view of `image` (input reuse allowed).
        cv::buildOpticalFlowPyramid(image, pyramid->levelMats, cv::Size(windowSize, windowSize), maxLevel, true,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> create(const util::Bitmap &image) override { return create(image.asMat()); }

private:
    const odometry::ParametersTracker *parameters;
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

} // namespace tracker
} // namespace kelvaro
