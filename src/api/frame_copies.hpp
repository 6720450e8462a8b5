#ifndef KELVARO_API_FRAME_COPIES_HPP
#define KELVARO_API_FRAME_COPIES_HPP

// Pooled copies of caller images that the odometry may keep after the input
// call returns: plain copies, colour (RGB) copies and grey copies. Once a pool
// has warmed up, copies of same-sized images allocate nothing.

#include <memory>
#include <string>

#include "kelvaro/bitmap.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace api {

using BitmapPool = util::Allocator<util::Bitmap>;

// A pool of zero-filled bitmaps of one shape.
std::unique_ptr<BitmapPool> makeBitmapPool(const std::string &name, int width, int height, ColorFormat colorFormat);
std::unique_ptr<BitmapPool> makeBitmapPool(
    const std::string &name, int width, int height, int channels, util::ChannelDataType dataType);

// Copies the pixels into `target`, which takes the source's size and type
// when they differ.
void copyPixels(const cv::Mat &source, util::Bitmap &target);

// Three-channel RGB copy: grey is expanded, BGR and BGRA are reordered, RGB
// and RGBA are copied as they are. Creates the pool ("API copy as color
// frame") on first use.
std::shared_ptr<util::Bitmap> copyAsColorFrame(
    std::unique_ptr<BitmapPool> &pool, const util::Bitmap &source, ColorFormat colorFormat);
// One-channel 8-bit copy: channel 0 of two-channel (YUYV) images, RGB and
// RGBA weights for three and four channels. Creates the pool ("API copy as
// gray frame") on first use.
std::shared_ptr<util::Bitmap> copyAsGrayFrame(std::unique_ptr<BitmapPool> &pool, const util::Bitmap &source);

} // namespace api
} // namespace kelvaro

#endif
