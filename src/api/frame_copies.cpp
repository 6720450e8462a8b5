/*
 * Fills pooled bitmaps from caller images as plain, RGB or grey copies. The colour and grey
 * functions check the channel count, create the caller's pool on first use, take a bitmap from it
 * and convert straight into that bitmap's matrix. The pool belongs to the caller and must be kept
 * between calls for its bitmaps to be reused.
 */
#include "api/frame_copies.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

[[noreturn]] void unsupportedChannels(int channels) {
    util::throwErrorf("unsuppored number of channels %d", channels);
}

// Converts into the bitmap's own matrix; OpenCV reuses its pixels when size
// and type already match.
void convertInto(const cv::Mat &source, util::Bitmap &target, int code) {
    cv::Mat &out = target.asMat();
    cv::cvtColor(source, out, code);
}

} // namespace

std::unique_ptr<BitmapPool> makeBitmapPool(const std::string &name, int width, int height, ColorFormat colorFormat) {
    // The shape is captured by value because the pool calls the lambda after this function has
    // returned.
    return std::unique_ptr<BitmapPool>(new BitmapPool(
        [width, height, colorFormat]() { return util::Bitmap::createForColorFormat(width, height, colorFormat); },
        name, 0));
}

std::unique_ptr<BitmapPool> makeBitmapPool(
    const std::string &name, int width, int height, int channels, util::ChannelDataType dataType) {
    return std::unique_ptr<BitmapPool>(new BitmapPool(
        [width, height, channels, dataType]() {
            return util::Bitmap::createZeroed(width, height, channels, dataType);
        },
        name, 0));
}

void copyPixels(const cv::Mat &source, util::Bitmap &target) {
    source.copyTo(target.asMat());
}

std::shared_ptr<util::Bitmap> copyAsColorFrame(
    std::unique_ptr<BitmapPool> &pool, const util::Bitmap &source, ColorFormat colorFormat) {
    const int channels = source.getChannelCount();
    // Two-channel images are refused here, although copyAsGrayFrame takes them. The check comes
    // before the pool is created, so a refused image leaves it unset.
    if (channels != 1 && channels != 3 && channels != 4) unsupportedChannels(channels);
    // The first image fixes the pool's shape. A later image of another size still works, as OpenCV
    // then reallocates the target matrix, at the cost of an allocation.
    if (!pool) {
        pool = makeBitmapPool(
            "API copy as color frame", source.getWidth(), source.getHeight(), 3, util::ChannelDataType::UINT8);
    }
    std::shared_ptr<util::Bitmap> out = pool->next();
    const cv::Mat &in = source.asMat();
    if (channels == 1) {
        convertInto(in, *out, cv::COLOR_GRAY2RGB);
    } else if (colorFormat == ColorFormat::BGR) {
        convertInto(in, *out, cv::COLOR_BGR2RGB);
    } else if (colorFormat == ColorFormat::BGRA) {
        convertInto(in, *out, cv::COLOR_BGRA2RGB);
    } else {
        copyPixels(in, *out);
    }
    return out;
}

std::shared_ptr<util::Bitmap> copyAsGrayFrame(std::unique_ptr<BitmapPool> &pool, const util::Bitmap &source) {
    const int channels = source.getChannelCount();
    if (channels < 1 || channels > 4) unsupportedChannels(channels);
    if (!pool) {
        pool = makeBitmapPool(
            "API copy as gray frame", source.getWidth(), source.getHeight(), 1, util::ChannelDataType::UINT8);
    }
    std::shared_ptr<util::Bitmap> out = pool->next();
    const cv::Mat &in = source.asMat();
    switch (channels) {
    case 1:
        copyPixels(in, *out);
        break;
    case 2:
        cv::extractChannel(in, out->asMat(), 0);
        break;
    case 3:
        convertInto(in, *out, cv::COLOR_RGB2GRAY);
        break;
    // The range check above leaves four channels as the one case that gets here.
    default:
        convertInto(in, *out, cv::COLOR_RGBA2GRAY);
        break;
    }
    return out;
}

} // namespace api
} // namespace kelvaro
