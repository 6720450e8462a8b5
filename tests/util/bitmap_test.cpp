/*
 * Checks bitmaps through both of their faces: the public Bitmap interface and the internal
 * util::Bitmap behind it, which adds access to the OpenCV matrix, strides and PNG output. The
 * tests go from creation and format mapping to access, conversion, references to outside memory,
 * and encoding. Two questions run through them: who owns the pixels, and whether a result shares
 * them or is a copy. Failures are compared by message text through errorText().
 */
#include "util/bitmap.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/core.hpp>

#include "tests/error_text.hpp"

namespace kelvaro {
namespace {

using util::ChannelDataType;

// Kelvaro errors are runtime errors; any other exception is a fault here.
std::string errorText(const std::function<void()> &f) {
    return kelvaro::test::errorText<std::runtime_error>(f);
}

// The reported format can differ from the requested one. It follows from the channel count and
// data type, which do not record the order of the colours, so BGR comes back as RGB and BGRA as
// RGBA.
struct FormatCase {
    ColorFormat format;
    int channels;
    ChannelDataType dataType;
    int bytesPerPixel;
    ColorFormat reported;
};

TEST(Bitmap, CreateGivesEachFormatsLayout) {
    const FormatCase cases[] = {
        {ColorFormat::GRAY, 1, ChannelDataType::UINT8, 1, ColorFormat::GRAY},
        {ColorFormat::RGB, 3, ChannelDataType::UINT8, 3, ColorFormat::RGB},
        {ColorFormat::RGBA, 4, ChannelDataType::UINT8, 4, ColorFormat::RGBA},
        {ColorFormat::BGR, 3, ChannelDataType::UINT8, 3, ColorFormat::RGB},
        {ColorFormat::BGRA, 4, ChannelDataType::UINT8, 4, ColorFormat::RGBA},
        {ColorFormat::GRAY16, 1, ChannelDataType::UINT16, 2, ColorFormat::GRAY16},
        {ColorFormat::GRAY32F, 1, ChannelDataType::FLOAT32, 4, ColorFormat::GRAY32F},
        {ColorFormat::YUYV, 2, ChannelDataType::UINT8, 2, ColorFormat::YUYV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        auto publicBitmap = Bitmap::create(640, 480, c.format);
        // The cast to a reference throws if the public factory returns some other implementation,
        // so a mismatch cannot go on as a null pointer.
        auto &bitmap = dynamic_cast<util::Bitmap &>(*publicBitmap);
        EXPECT_EQ(bitmap.getWidth(), 640);
        EXPECT_EQ(bitmap.getHeight(), 480);
        EXPECT_EQ(bitmap.getChannelCount(), c.channels);
        EXPECT_EQ(bitmap.getChannelDataType(), c.dataType);
        // Strides are in bytes and new bitmaps have no padding: an RGB row takes 640 x 3 = 1920.
        EXPECT_EQ(bitmap.getStride(), 640 * c.bytesPerPixel);
        EXPECT_EQ(bitmap.getColorFormat(), c.reported);

        auto zeroed = util::Bitmap::createForColorFormat(7, 3, c.format);
        EXPECT_EQ(zeroed->getColorFormat(), c.reported);
        // countNonZero() accepts single-channel matrices, so the channels are first laid out side
        // by side as extra columns.
        EXPECT_EQ(cv::countNonZero(zeroed->asMat().reshape(1)), 0);
    }
}

TEST(Bitmap, FormatsWithoutLayoutAreRejected) {
    // Numbers with no pixel layout, among them gaps between valid ones. The three ways of creating
    // a bitmap from a format must refuse them with the same message.
    for (int value : {0, 4, 9, 11, -1}) {
        SCOPED_TRACE(value);
        const auto format = static_cast<ColorFormat>(value);
        EXPECT_EQ(errorText([&] { Bitmap::create(4, 4, format); }), "Kelvaro error: unsupported colorFormat");
        EXPECT_EQ(errorText([&] { util::Bitmap::createForColorFormat(4, 4, format); }),
            "Kelvaro error: unsupported colorFormat");
        std::vector<std::uint8_t> pixels(16);
        EXPECT_EQ(errorText([&] { Bitmap::createReference(4, 4, format, pixels.data(), 0); }),
            "Kelvaro error: unsupported colorFormat");
    }
}

TEST(Bitmap, BytesPerChannelAndDataTypeCodes) {
    // Pairs of type code and bytes per channel. The codes are written as numbers, so renumbering
    // the enum fails here even if the names stay the same. For code 1 a row of 3 pixels with 2
    // channels takes 3 x 2 x 4 = 24 bytes.
    const std::pair<int, int> cases[] = {{1, 4}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 4}};
    for (const auto &c : cases) {
        const auto type = static_cast<ChannelDataType>(c.first);
        EXPECT_EQ(util::Bitmap::bytesPerChannel(type), c.second) << c.first;
        auto bitmap = util::Bitmap::createZeroed(3, 2, 2, type);
        EXPECT_EQ(bitmap->getChannelDataType(), type);
        EXPECT_EQ(static_cast<int>(bitmap->asMat().elemSize1()), c.second);
        EXPECT_EQ(bitmap->getStride(), 3 * 2 * c.second);
    }
    for (int code : {0, 7, -3}) {
        const auto type = static_cast<ChannelDataType>(code);
        EXPECT_EQ(errorText([&] { util::Bitmap::bytesPerChannel(type); }), "Kelvaro error: Invalid data type");
        EXPECT_EQ(errorText([&] { util::Bitmap::create(2, 2, 1, type); }), "Kelvaro error: Unsupported datatype");
    }
}

TEST(Bitmap, MatrixTypesWithoutCodeOrFormatFail) {
    cv::Mat doubles(2, 2, CV_64FC1);
    // A matrix of doubles can be wrapped, although no type code exists for it; the error comes
    // when the type or format is asked for.
    auto bitmap = util::Bitmap::createReference(doubles);
    EXPECT_EQ(errorText([&] { bitmap->getChannelDataType(); }), "Kelvaro error: Unsupported datatype");
    for (int type : {CV_64FC1, CV_8UC(5), CV_16UC3, CV_16SC1, CV_32SC1}) {
        cv::Mat mat(2, 2, type);
        auto b = util::Bitmap::createReference(mat);
        EXPECT_EQ(errorText([&] { b->getColorFormat(); }), "Kelvaro error: unsupported image type") << type;
    }
    cv::Mat floats3(2, 2, CV_32FC3);
    // For 32-bit floats the channel count plays no part in the reported format, so three channels
    // still give GRAY32F.
    EXPECT_EQ(util::Bitmap::createReference(floats3)->getColorFormat(), ColorFormat::GRAY32F);
}

TEST(Bitmap, SizeAndChannelChecks) {
    EXPECT_EQ(errorText([] { util::Bitmap::create(-1, 4, 1, ChannelDataType::UINT8); }),
        "Kelvaro error: invalid bitmap size -1x4");
    EXPECT_EQ(errorText([] { Bitmap::create(4, -2, ColorFormat::GRAY); }), "Kelvaro error: invalid bitmap size 4x-2");
    EXPECT_EQ(errorText([] { util::Bitmap::create(4, 4, 0, ChannelDataType::UINT8); }),
        "Kelvaro error: invalid bitmap channel count 0");
    // Zero is a valid size and gives an empty bitmap; negative sizes and a channel count of zero
    // are errors.
    auto empty = util::Bitmap::create(0, 0, 1, ChannelDataType::UINT8);
    EXPECT_TRUE(empty->empty());
}

// Asking an empty bitmap for its data throws instead of returning null, whether it was created
// empty or emptied by clear(). The test fixes just the start of the message.
TEST(Bitmap, EmptyBitmapDataAccessIsAnInternalError) {
    auto bitmap = util::Bitmap::createEmpty();
    EXPECT_TRUE(bitmap->empty());
    EXPECT_THAT(errorText([&] { bitmap->getData(); }), ::testing::StartsWith("Kelvaro error: x:"));
    EXPECT_THAT(errorText([&] { bitmap->getConstData(); }), ::testing::StartsWith("Kelvaro error: x:"));

    auto full = util::Bitmap::create(2, 2, 1, ChannelDataType::UINT8);
    EXPECT_FALSE(full->empty());
    full->clear();
    EXPECT_TRUE(full->empty());
    EXPECT_THAT(errorText([&] { full->getData(); }), ::testing::StartsWith("Kelvaro error: x:"));
}

TEST(Bitmap, AsOpenCvSwapsRedAndBlueOnlyInCopies) {
    auto bitmap = Bitmap::create(2, 1, ColorFormat::RGB);
    std::uint8_t *data = bitmap->getData();
    const std::uint8_t pixel[6] = {10, 20, 30, 40, 50, 60};
    std::memcpy(data, pixel, sizeof(pixel));

    // Asking for the OpenCV order gives a copy with red and blue exchanged: 10, 20, 30 becomes 30,
    // 20, 10, while the bitmap keeps its own order. Alpha, tested further down, stays in fourth
    // place.
    cv::Mat copy = bitmap->asOpenCV(true);
    EXPECT_EQ(copy.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(copy.at<cv::Vec3b>(0, 1), cv::Vec3b(60, 50, 40));
    EXPECT_EQ(data[0], 10);
    EXPECT_NE(copy.data, data);

    cv::Mat shared = bitmap->asOpenCV(false);
    EXPECT_EQ(shared.data, data);
    // Row 0, column 1, channel 0 is byte 1 x 3 + 0 = 3. The write shows up in the bitmap, so a
    // matrix obtained with false must not be changed unless the bitmap may change too.
    shared.at<cv::Vec3b>(0, 1)[0] = 99;
    EXPECT_EQ(data[3], 99);

    auto rgba = Bitmap::create(1, 1, ColorFormat::RGBA);
    const std::uint8_t p4[4] = {1, 2, 3, 4};
    std::memcpy(rgba->getData(), p4, 4);
    EXPECT_EQ(rgba->asOpenCV(true).at<cv::Vec4b>(0, 0), cv::Vec4b(3, 2, 1, 4));

    auto floats = Bitmap::create(3, 2, ColorFormat::GRAY32F);
    // Even with true the matrix shares the bitmap's memory here, so a caller who wants to modify
    // it has to clone it. 16-bit grey, by contrast, is copied although it has no channels to swap.
    EXPECT_EQ(floats->asOpenCV(true).data, floats->getData()) << "float bitmaps are never copied";

    auto gray16 = Bitmap::create(3, 2, ColorFormat::GRAY16);
    cv::Mat g16 = gray16->asOpenCV(true);
    EXPECT_EQ(g16.type(), CV_16UC1);
    EXPECT_NE(g16.data, gray16->getData());
}

TEST(Bitmap, ReferenceToCallerMemoryHonoursStride) {
    const int width = 5, height = 3, stride = 8;
    // Rows of 5 visible bytes followed by 3 bytes of padding. The memory belongs to the test and
    // has to outlive the bitmaps that refer to it.
    std::vector<std::uint8_t> memory(stride * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) memory[y * stride + x] = static_cast<std::uint8_t>(10 * y + x);

    auto bitmap = Bitmap::createReference(width, height, ColorFormat::GRAY, memory.data(), stride);
    auto &internal = dynamic_cast<util::Bitmap &>(*bitmap);
    EXPECT_EQ(internal.getStride(), stride);
    EXPECT_EQ(bitmap->getConstData(), memory.data());
    cv::Mat view = bitmap->asOpenCV(false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) EXPECT_EQ(view.at<std::uint8_t>(y, x), 10 * y + x);

    // Stride 0 means rows without gaps, so the bitmap works out the stride itself, here 5.
    auto packed = util::Bitmap::createReference(width, height, ColorFormat::GRAY, memory.data(), 0);
    EXPECT_EQ(packed->getStride(), width);
}

TEST(Bitmap, ReferenceRejectsUnsafeLayouts) {
    std::vector<std::uint8_t> memory(64);
    struct Case {
        int width, height;
        ColorFormat format;
        std::uint8_t *data;
        int stride;
        const char *text;
    };
    // A stride must cover one row (RGB needs 4 x 3 = 12 bytes, so 11 fails) and be a multiple of
    // the channel size: 7 is enough for three 16-bit pixels but would put the next row at an odd
    // offset. A width of 1 << 30 with four bytes per pixel makes a row of 2^32 bytes, more than an
    // int can hold, and is refused as a size.
    const Case cases[] = {
        {5, 2, ColorFormat::GRAY, memory.data(), 4, "Kelvaro error: bitmap row stride 4 is smaller than a row of 5 bytes"},
        {4, 2, ColorFormat::RGB, memory.data(), 11, "Kelvaro error: bitmap row stride 11 is smaller than a row of 12 bytes"},
        {3, 2, ColorFormat::GRAY16, memory.data(), 7, "Kelvaro error: bitmap row stride 7 is not a multiple of 2 bytes"},
        {3, 2, ColorFormat::GRAY, nullptr, 0, "Kelvaro error: bitmap pixel data is null"},
        {-3, 2, ColorFormat::GRAY, memory.data(), 0, "Kelvaro error: invalid bitmap size -3x2"},
        {1 << 30, 1, ColorFormat::RGBA, memory.data(), 0, "Kelvaro error: invalid bitmap size 1073741824x1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(errorText([&] { Bitmap::createReference(c.width, c.height, c.format, c.data, c.stride); }), c.text);
        EXPECT_EQ(errorText([&] { util::Bitmap::createReference(c.width, c.height, c.format, c.data, c.stride); }),
            c.text);
    }
    // An exactly fitting stride is fine.
    EXPECT_NO_THROW(Bitmap::createReference(4, 2, ColorFormat::RGB, memory.data(), 12));
}

TEST(Bitmap, ReferenceToMatrixSharesPixelsAndOwnership) {
    std::unique_ptr<util::Bitmap> bitmap;
    std::uint8_t *pixels = nullptr;
    {
        cv::Mat mat(4, 6, CV_8UC1, cv::Scalar(7));
        pixels = mat.data;
        bitmap = util::Bitmap::createReference(mat);
        // Written after the reference was made, so finding 42 below proves that the pixels are
        // shared and not copied at creation.
        mat.at<std::uint8_t>(1, 2) = 42;
    }
    // The matrix is gone; the bitmap keeps OpenCV's reference to the pixels.
    EXPECT_EQ(bitmap->getConstData(), pixels);
    EXPECT_EQ(bitmap->asMat().at<std::uint8_t>(1, 2), 42);
    EXPECT_EQ(bitmap->asMat().at<std::uint8_t>(0, 0), 7);

    // A clone has its own pixels, so writing to it leaves the original at 7. createLike() takes
    // over size and type, again with separate memory.
    auto copy = bitmap->clone();
    EXPECT_NE(copy->getConstData(), pixels);
    copy->asMat().at<std::uint8_t>(0, 0) = 1;
    EXPECT_EQ(bitmap->asMat().at<std::uint8_t>(0, 0), 7);

    auto like = util::Bitmap::createLike(bitmap->asMat());
    EXPECT_EQ(like->getWidth(), 6);
    EXPECT_EQ(like->getHeight(), 4);
    EXPECT_EQ(like->asMat().type(), CV_8UC1);
    EXPECT_NE(like->getConstData(), pixels);
}

TEST(Bitmap, Gray16SamplesAndOutOfBounds) {
    auto bitmap = util::Bitmap::createZeroed(4, 3, 1, ChannelDataType::UINT16);
    bitmap->asMat().at<std::uint16_t>(2, 3) = 65535;
    bitmap->asMat().at<std::uint16_t>(0, 1) = 1234;
    // Coordinates are given as x, y here but as row, column in the matrix: (3, 2) reads the
    // element at (2, 3). The sample comes back as a float, which holds all 16-bit values exactly.
    EXPECT_EQ(bitmap->getGray16(3, 2, 0), 65535.0f);
    EXPECT_EQ(bitmap->getGray16(1, 0, 0), 1234.0f);

    const std::pair<int, int> outside[] = {{-1, 0}, {4, 0}, {0, -1}, {0, 3}};
    for (const auto &p : outside) {
        EXPECT_FALSE(bitmap->inBounds(p.first, p.second));
        // The last argument decides what happens outside the image: with 1 the sample is 0, with 0
        // the call throws. It does not excuse a wrong pixel type, as the 8-bit bitmap below shows.
        EXPECT_EQ(bitmap->getGray16(p.first, p.second, 1), 0.0f);
        EXPECT_EQ(errorText([&] { bitmap->getGray16(p.first, p.second, 0); }), "Kelvaro error: Out of bounds!");
    }
    auto gray8 = util::Bitmap::create(4, 3, 1, ChannelDataType::UINT8);
    EXPECT_THAT(errorText([&] { gray8->getGray16(0, 0, 1); }), ::testing::StartsWith("Kelvaro error: x:"));
}

std::vector<unsigned char> decodePng(const std::vector<std::uint8_t> &png, unsigned &w, unsigned &h, LodePNGColorType type) {
    std::vector<unsigned char> pixels;
    EXPECT_EQ(lodepng::decode(pixels, w, h, png, type, 8), 0u);
    return pixels;
}

TEST(Bitmap, PngEncodingPerFormat) {
    // A padded reference must encode its visible pixels only.
    const int width = 3, height = 2, stride = 12;
    // The filler differs from every pixel value written next, so padding that slipped into the PNG
    // would show up. A row has 9 visible bytes out of 12.
    std::vector<std::uint8_t> memory(stride * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * 3; ++i) memory[y * stride + i] = static_cast<std::uint8_t>(y * 20 + i);
    auto rgb = util::Bitmap::createReference(width, height, ColorFormat::RGB, memory.data(), stride);
    // Starts with leftover bytes. The encoder has to replace them, since a PNG that begins with 1,
    // 2, 3 cannot be decoded.
    std::vector<std::uint8_t> png{1, 2, 3};
    ASSERT_TRUE(rgb->encodePng(png));
    unsigned w = 0, h = 0;
    auto decoded = decodePng(png, w, h, LCT_RGB);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * 3; ++i) EXPECT_EQ(decoded[y * width * 3 + i], y * 20 + i);

    auto floats = util::Bitmap::create(2, 2, 1, ChannelDataType::FLOAT32);
    const float values[4] = {1.5f, -2.0f, 3.25f, 1e9f};
    for (int i = 0; i < 4; ++i) floats->asMat().at<float>(i / 2, i % 2) = values[i];
    ASSERT_TRUE(floats->encodePng(png));
    // Each 32-bit float travels as the four bytes of one RGBA pixel, so decoding as RGBA gives 4 x
    // 4 = 16 bytes that match the floats bit for bit. Negative and very large values survive
    // because nothing is scaled.
    decoded = decodePng(png, w, h, LCT_RGBA);
    ASSERT_EQ(decoded.size(), 16u);
    EXPECT_EQ(std::memcmp(decoded.data(), values, 16), 0);

    auto gray16 = util::Bitmap::create(2, 2, 1, ChannelDataType::UINT16);
    EXPECT_EQ(errorText([&] { gray16->encodePng(png); }),
        "Kelvaro error: Unsupported color format in png encoding (7)");
    auto yuyv = util::Bitmap::create(2, 2, 2, ChannelDataType::UINT8);
    EXPECT_EQ(errorText([&] { yuyv->encodePng(png); }),
        "Kelvaro error: Unsupported color format in png encoding (10)");
    // Two float channels are refused although one is accepted, since a pixel of eight bytes does
    // not fit into one RGBA pixel.
    auto floats2 = util::Bitmap::create(2, 2, 2, ChannelDataType::FLOAT32);
    EXPECT_EQ(errorText([&] { floats2->encodePng(png); }),
        "Kelvaro error: Unsupported color format in png encoding (8)");
}

TEST(Bitmap, SavePngWritesFileOrReportsFailure) {
    auto gray = util::Bitmap::createZeroed(4, 4, 1, ChannelDataType::UINT8);
    gray->asMat().at<std::uint8_t>(3, 3) = 200;
    // A file that cannot be written is reported by the return value, not by an exception.
    EXPECT_FALSE(gray->savePng(::testing::TempDir() + "/no/such/folder/image.png"));

    const std::string path = ::testing::TempDir() + "/kelvaro_bitmap_test.png";
    ASSERT_TRUE(gray->savePng(path));
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng::decode(pixels, w, h, path, LCT_GREY, 8), 0u);
    EXPECT_EQ(w, 4u);
    // Index 15 is row 3, column 3 of the 4 x 4 image, the pixel set above.
    EXPECT_EQ(pixels[15], 200);
    std::remove(path.c_str());
}

} // namespace
} // namespace kelvaro
