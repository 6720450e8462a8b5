/*
 * Gives images their default answers for optional data and forwards depth queries to a depth frame
 * where there is one. In the base class, missing optional bitmaps and cameras come back as empty
 * pointers, while asking for a point cloud, a shared bitmap or a depth scale fails outright. The
 * depth-carrying class takes one depth frame from the shared data in its constructor and hands
 * later queries to it. Without that frame, each query falls back to a base failure, an empty
 * pointer or a negative number.
 */
#include "tracker/image.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

Image::Image(int width, int height, int cameraIndex) : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

void Image::computeStereoDepth(Image &) {}

bool Image::hasDepth() const { return false; }

std::shared_ptr<util::PointCloud> Image::getPointCloud() { KELVARO_FAIL(380); }

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    util::throwError("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getColorFrame() const { return colorFrame; }

void Image::setColorFrame(std::shared_ptr<util::Bitmap> frame) { colorFrame = std::move(frame); }

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
    util::throwError("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

} // namespace tracker
} // namespace kelvaro

#include <stdexcept>

#include "tracker/depth_frame.hpp"
#include "tracker/image_shared_data.hpp"

namespace kelvaro {
namespace tracker {

ImageWithDepthMap::ImageWithDepthMap(SharedDataBase &shared, int width, int height, int cameraIndex,
    double depthScale, bool aligned, std::shared_ptr<const Camera> imageCamera,
    std::shared_ptr<const Camera> depthCamera)
    : CpuImage(width, height, cameraIndex), sharedBase(&shared) {
    // Checked before a depth frame is requested, so a failed construction takes none. Element 0 is
    // read unconditionally below.
    if (shared.imuToCamera.empty()) throw std::out_of_range("invalid vector subscript");
    depthFrame = shared.nextDepthFrame();
    // The second transform is optional: one matrix gives null here, two or more give element 1,
    // and further elements are ignored.
    const Eigen::Matrix4d *second = shared.imuToCamera.size() >= 2 ? &shared.imuToCamera[1] : nullptr;
    depthFrame->initialize(width, height, depthScale, aligned, std::move(imageCamera), std::move(depthCamera),
        shared.imuToCamera[0], second);
}

ImageWithDepthMap::~ImageWithDepthMap() = default;

// Having a depth frame is not enough. A standard image owns one from construction, but its bitmap
// arrives only with computeStereoDepth.
bool ImageWithDepthMap::hasDepth() const { return depthFrame && depthFrame->hasDepthBitmap(); }

std::shared_ptr<util::PointCloud> ImageWithDepthMap::getPointCloud() {
    if (!depthFrame) return Image::getPointCloud();
    return depthFrame->getPointCloud();
}

float ImageWithDepthMap::getDistance(const Feature::Point &pixel) {
    if (!depthFrame) return -1.0f;
    return depthFrame->getDistance(pixel.x, pixel.y);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame ? depthFrame->getDepthBitmap() : nullptr;
}

double ImageWithDepthMap::getDepthScale() const {
    if (!depthFrame) return Image::getDepthScale();
    return depthFrame->getDepthScale();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const {
    return depthFrame ? depthFrame->getCamera() : nullptr;
}

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
    return depthFrame ? depthFrame->getDepthCamera() : nullptr;
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    // An existing frame without a bitmap is also reported as empty, unlike depthFrameObject(),
    // which returns it as it is.
    return depthFrame && depthFrame->hasDepthBitmap() ? depthFrame : nullptr;
}

float ImageWithDepthMap::getPointAtPixel(int x, int y, Eigen::Vector3f &point) {
    return depthFrame ? depthFrame->getPointAtPixel(x, y, point) : -1.0f;
}

float ImageWithDepthMap::getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) {
    return depthFrame ? depthFrame->getPointAtDepthPixel(x, y, point) : -1.0f;
}

} // namespace tracker
} // namespace kelvaro
