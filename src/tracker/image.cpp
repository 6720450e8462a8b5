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
