// Pooled colour and grey copies: channel conversions, BGR handling and the
// pools' reuse of their bitmaps.

#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "../error_text.hpp"
#include "api/frame_copies.hpp"

namespace kelvaro {
namespace test {
namespace frame_copies {

std::unique_ptr<util::Bitmap> image(int channels, std::initializer_list<int> pixel) {
    cv::Mat mat(2, 3, CV_8UC(channels), cv::Scalar::all(0));
    int c = 0;
    for (int value : pixel) {
        for (int y = 0; y < mat.rows; ++y) {
            for (int x = 0; x < mat.cols; ++x) mat.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(value);
        }
        ++c;
    }
    std::unique_ptr<util::Bitmap> out = util::Bitmap::createLike(mat);
    mat.copyTo(out->asMat());
    return out;
}

cv::Vec3b first3(const util::Bitmap &b) { return b.asMat().at<cv::Vec3b>(0, 0); }

TEST(FrameCopies, ColourCopiesAreRgb) {
    std::unique_ptr<api::BitmapPool> pool;
    auto grey = api::copyAsColorFrame(pool, *image(1, {77}), ColorFormat::GRAY);
    EXPECT_EQ(grey->getChannelCount(), 3);
    EXPECT_EQ(first3(*grey), cv::Vec3b(77, 77, 77));
    auto bgr = api::copyAsColorFrame(pool, *image(3, {10, 20, 30}), ColorFormat::BGR);
    EXPECT_EQ(first3(*bgr), cv::Vec3b(30, 20, 10));
    auto rgb = api::copyAsColorFrame(pool, *image(3, {10, 20, 30}), ColorFormat::RGB);
    EXPECT_EQ(first3(*rgb), cv::Vec3b(10, 20, 30));
    auto bgra = api::copyAsColorFrame(pool, *image(4, {10, 20, 30, 40}), ColorFormat::BGRA);
    EXPECT_EQ(bgra->getChannelCount(), 3);
    EXPECT_EQ(first3(*bgra), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(errorText([&] { api::copyAsColorFrame(pool, *image(2, {1, 2}), ColorFormat::YUYV); }),
        "Kelvaro error: unsuppored number of channels 2");
}

TEST(FrameCopies, GreyCopiesWeighChannelsAsRgb) {
    std::unique_ptr<api::BitmapPool> pool;
    EXPECT_EQ(api::copyAsGrayFrame(pool, *image(1, {77}))->asMat().at<std::uint8_t>(0, 0), 77);
    // Two channels: the luma of YUYV.
    EXPECT_EQ(api::copyAsGrayFrame(pool, *image(2, {90, 200}))->asMat().at<std::uint8_t>(1, 2), 90);
    // Pure red and blue differ in weight (0.299 and 0.114), so the order shows.
    EXPECT_EQ(api::copyAsGrayFrame(pool, *image(3, {255, 0, 0}))->asMat().at<std::uint8_t>(0, 0), 76);
    EXPECT_EQ(api::copyAsGrayFrame(pool, *image(4, {0, 0, 255, 255}))->asMat().at<std::uint8_t>(0, 0), 29);
    EXPECT_EQ(errorText([&] { api::copyAsGrayFrame(pool, *image(5, {1})); }),
        "Kelvaro error: unsuppored number of channels 5");
}

TEST(FrameCopies, ReleasedCopiesAreReused) {
    std::unique_ptr<api::BitmapPool> pool;
    std::unique_ptr<util::Bitmap> source = image(1, {5});
    const std::uint8_t *firstPixels = nullptr;
    {
        auto copy = api::copyAsGrayFrame(pool, *source);
        firstPixels = copy->getConstData();
    }
    // A pool that cycles round-robin comes back to the same bitmap and writes
    // into its pixels without reallocating them.
    bool reused = false;
    for (int i = 0; i < 10 && !reused; ++i) reused = api::copyAsGrayFrame(pool, *source)->getConstData() == firstPixels;
    EXPECT_TRUE(reused);
}

} // namespace frame_copies
} // namespace test
} // namespace kelvaro
