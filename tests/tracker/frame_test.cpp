/*
 * Exercises FrameImpl through its life: filling it from an InputFrame record, resetting, copying,
 * reading through a camera entry and building a pyramid. PaddedImage supplies a valid record with
 * padded rows, and dirty() loads a frame with recognisable values, so that a test can tell what an
 * operation cleared, replaced or left alone. expectEmptyMetadata() checks the fields that a reset
 * and a fill must both clear, while error texts are compared through messageOf(). A record only
 * points at its pixels, features and extra data, so the tests keep those alive in local variables
 * across the call that reads them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "frame_test_util.hpp"
#include "kelvaro/input_frame_set.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/image_pyramid.hpp"

namespace {

using kelvaro::ColorFormat;
using kelvaro::InputFrame;
using kelvaro::InputFreakFeature;
using kelvaro::InputFreakFeatures;
using kelvaro::MonocularFeature;
using kelvaro::testing::grayBitmap;
using kelvaro::testing::messageOf;
using kelvaro::tracker::FrameImpl;

// A 4x3 grey image in rows of 6 bytes, with a marker in the padding that a
// packed read would pick up.
struct PaddedImage {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(6 * 3, 0);
    PaddedImage() {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) bytes[y * 6 + x] = std::uint8_t(10 * y + x);
            // Pixel (x, y) holds 10 * y + x, so a value names its own position: 23 is column 3 of
            // row 2. The marker sits at column 4, exactly where a reader assuming 4-byte rows
            // would look for the start of row 1.
            bytes[y * 6 + 4] = 255;
        }
    }
    // The record borrows the pixels of this object, which therefore has to outlive both the record
    // and a frame filled from it.
    InputFrame frame() const {
        InputFrame f;
        f.data = bytes.data();
        f.width = 4;
        f.height = 3;
        f.stride = 6;
        f.colorFormat = ColorFormat::GRAY;
        return f;
    }
};

// A frame with something in every field that the fill operations overwrite.
void dirty(FrameImpl &frame) {
    frame.hasData = true;
    frame.bitmap = grayBitmap(2, 2);
    frame.colorBitmap = grayBitmap(2, 2);
    frame.monoFeatures.push_back({1, 2.0f, 3.0f});
    frame.orbFeatures.resize(1);
    frame.freakFeatures.resize(1);
    frame.disparityToDepth.setIdentity();
    // The size is deliberately unlike the 2x2 bitmap, so a later 9 can only be this stored value
    // and not one derived from the pixels.
    frame.setWidth(9);
    frame.setHeight(9);
    frame.setImuToCamera(Eigen::Matrix4d::Identity());
    frame.setExtraValue(1.5);
    frame.setUndistorted(true);
    frame.setSourceIndex(3);
    frame.setIsDepth(true);
    frame.setDepthScale(0.001);
    frame.setExtraList({4, 5});
    frame.setExposureTime(0.01f);
    frame.setGain(2.0f);
}

// Covers only what reset() and setFromInput() have in common; hasData, bitmap, size, features of
// the record, depth and exposure are left to the calling test, because a fill may set them. The
// fields are read directly since a getter such as getImuToCamera() throws while cameraEntry is
// null.
void expectEmptyMetadata(const FrameImpl &frame) {
    EXPECT_EQ(nullptr, frame.cameraEntry);
    EXPECT_EQ(nullptr, frame.camera);
    EXPECT_EQ(nullptr, frame.depthFrame);
    EXPECT_EQ(nullptr, frame.pyramid);
    EXPECT_EQ(nullptr, frame.colorBitmap);
    EXPECT_TRUE(frame.disparityToDepth.isZero());
    EXPECT_TRUE(frame.orbFeatures.empty());
    EXPECT_TRUE(frame.imuToCamera.isZero());
    EXPECT_FALSE(frame.extraValue.has_value());
    EXPECT_FALSE(frame.undistorted);
    EXPECT_EQ(-1, frame.sourceIndex);
    EXPECT_TRUE(frame.extraList.empty());
}

TEST(Frame, ResetForgetsEverythingOfTheLastFill) {
    FrameImpl frame;
    dirty(frame);
    frame.reset();
    expectEmptyMetadata(frame);
    EXPECT_FALSE(frame.hasData);
    EXPECT_EQ(nullptr, frame.bitmap);
    EXPECT_TRUE(frame.monoFeatures.empty());
    EXPECT_TRUE(frame.freakFeatures.empty());
    // Width, height and depth scale go back to -1 as their "not set" value, whereas exposure time
    // and gain become empty optionals.
    EXPECT_EQ(-1, frame.getWidth());
    EXPECT_EQ(-1, frame.getHeight());
    EXPECT_FALSE(frame.isDepth());
    EXPECT_EQ(-1.0, frame.getDepthScale());
    EXPECT_FALSE(frame.getExposureTime().has_value());
    EXPECT_FALSE(frame.getGain().has_value());
}

TEST(Frame, SetFromInputWrapsTheCallersPixelsWithTheirStride) {
    PaddedImage image;
    FrameImpl frame;
    // Filling a used frame instead of a new one shows that nothing of the earlier content survives
    // next to the new record.
    dirty(frame);
    frame.setFromInput(image.frame());
    expectEmptyMetadata(frame);
    EXPECT_TRUE(frame.hasData);
    ASSERT_NE(nullptr, frame.bitmap);
    EXPECT_EQ(image.bytes.data(), frame.bitmap->getConstData()); // no copy
    EXPECT_EQ(4, frame.bitmap->getWidth());
    EXPECT_EQ(3, frame.bitmap->getHeight());
    // Row 2, column 3 is byte 2 * 6 + 3 = 15, which holds 23. With packed rows it would be byte 2
    // * 4 + 3 = 11, a padding byte of row 1 that holds 0.
    EXPECT_EQ(23, frame.bitmap->asMat().at<std::uint8_t>(2, 3));
    EXPECT_EQ(4, frame.getWidth());
    EXPECT_EQ(3, frame.getHeight());
    EXPECT_TRUE(frame.monoFeatures.empty());
    EXPECT_TRUE(frame.freakFeatures.empty());
}

TEST(Frame, SetFromInputTakesTheRecordsMetadata) {
    const MonocularFeature features[2] = {{7, 1.5f, 2.5f}, {8, 3.5f, 4.5f}};
    // Exposure and gain are judged separately, as the "gain only" row shows: an exposure of 0
    // stays absent while a gain of 1 is taken.
    const struct {
        const char *name;
        float exposure;
        float gain;
        bool hasExposure;
        bool hasGain;
    } cases[] = {
        {"both given", 0.02f, 3.0f, true, true},
        {"zero means absent", 0.0f, 0.0f, false, false},
        {"negative means absent", -1.0f, -2.0f, false, false},
        {"gain only", 0.0f, 1.0f, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InputFrame input;
        input.width = 640; // no pixels: the size comes from the record
        input.height = 480;
        input.hasDepth = true;
        input.depthScale = 0.25f;
        input.exposureTimeSeconds = c.exposure;
        input.gain = c.gain;
        input.features = features;
        input.featureCount = 2;
        FrameImpl frame;
        frame.setFromInput(input);
        EXPECT_TRUE(frame.hasData);
        EXPECT_EQ(nullptr, frame.bitmap);
        EXPECT_EQ(640, frame.getWidth());
        EXPECT_EQ(480, frame.getHeight());
        EXPECT_TRUE(frame.isDepth());
        // 0.25 has an exact binary form, so the float in the record and the double from the getter
        // can be compared without a tolerance.
        EXPECT_EQ(0.25, frame.getDepthScale());
        ASSERT_EQ(2u, frame.monoFeatures.size());
        EXPECT_EQ(8, frame.monoFeatures[1].id);
        EXPECT_EQ(4.5f, frame.monoFeatures[1].y);
        EXPECT_EQ(c.hasExposure, frame.getExposureTime().has_value());
        if (c.hasExposure) EXPECT_EQ(c.exposure, *frame.getExposureTime());
        EXPECT_EQ(c.hasGain, frame.getGain().has_value());
        if (c.hasGain) EXPECT_EQ(c.gain, *frame.getGain());
    }
}

TEST(Frame, SetFromInputConvertsFreakFeatures) {
    InputFreakFeature source[2];
    // Zeroing the whole records first gives the fields that are not assigned below a known value.
    std::memset(source, 0, sizeof(source));
    for (int k = 0; k < 2; ++k) {
        // Byte b of record k holds b + k, so the second descriptor runs from 1 to 64. Checking its
        // first and last byte catches a wrong record offset as well as a copy that stops short.
        for (int b = 0; b < 64; ++b) source[k].descriptor[b] = std::uint8_t(b + k);
        source[k].x = 10.5f + k;
        source[k].y = 20.5f;
        source[k].attribute1 = 0.75f;
        source[k].attributeBytes[1] = 200;
        source[k].size = 31;
    }
    // The record carries this list as an untyped pointer, and extraDataType alone tells the frame
    // how to read it.
    const InputFreakFeatures list{source, 2};
    InputFrame input;
    input.width = 8;
    input.height = 8;
    input.extraData = &list;
    input.extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
    FrameImpl frame;
    frame.setFromInput(input);
    ASSERT_EQ(2u, frame.freakFeatures.size());
    const auto &f = frame.freakFeatures[1];
    EXPECT_EQ(1, f.descriptor[0]);
    EXPECT_EQ(64, f.descriptor[63]);
    EXPECT_EQ(11.5f, f.x);
    EXPECT_EQ(20.5f, f.y);
    EXPECT_EQ(0.75f, f.attribute1);
    EXPECT_EQ(31.0f, f.attribute2); // the integer size
    // This stays -1 although attributeBytes[1] was set to 200 in the source record.
    EXPECT_EQ(-1.0f, f.attribute3);
}

TEST(Frame, SetFromInputIgnoresUnknownExtraDataWithAWarning) {
    const int unknown = 42;
    InputFrame input;
    input.width = 8;
    input.height = 8;
    input.extraData = &unknown;
    input.extraDataType = 3;
    FrameImpl frame;
    // Four leftover features make the final check meaningful: unknown extra data must still clear
    // the old list, not merely add nothing to it.
    frame.freakFeatures.resize(4);
    ::testing::internal::CaptureStderr();
    frame.setFromInput(input);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The whole text is compared, so the type number and the closing line break are part of what
    // is fixed here. Any other output on stderr during the call would fail the test too.
    EXPECT_EQ("Kelvaro WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (3)! "
              "Ignoring it\n",
        err);
    EXPECT_TRUE(frame.freakFeatures.empty());
}

TEST(Frame, SetFromInputRejectsInconsistentRecordsAndKeepsTheFrame) {
    PaddedImage image;
    const MonocularFeature feature{1, 0, 0};
    const InputFreakFeatures noFreak{nullptr, 3};
    // Only a non-null pointer matters here. There are no 2^40 elements behind it, so the count has
    // to be refused before an element is read.
    const InputFreakFeatures tooManyFreak{reinterpret_cast<const InputFreakFeature *>(&feature), std::size_t(1) << 40};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *name;
        // A lambda converts to a plain function pointer only if it captures nothing, so values
        // from the surrounding test reach it through the untyped argument.
        void (*change)(InputFrame &, const void *);
        const void *argument;
    } cases[] = {
        {"stride shorter than a row", [](InputFrame &f, const void *) { f.stride = 3; }, nullptr},
        {"negative stride", [](InputFrame &f, const void *) { f.stride = -6; }, nullptr},
        {"stride short for three channels", [](InputFrame &f, const void *) { f.colorFormat = ColorFormat::RGB; },
            nullptr},
        {"zero width", [](InputFrame &f, const void *) { f.width = 0; }, nullptr},
        {"negative height", [](InputFrame &f, const void *) { f.height = -3; }, nullptr},
        {"colour format without layout", [](InputFrame &f, const void *) { f.colorFormat = ColorFormat::H264; },
            nullptr},
        {"unknown colour format", [](InputFrame &f, const void *) { f.colorFormat = ColorFormat(77); }, nullptr},
        {"negative feature count", [](InputFrame &f, const void *) { f.featureCount = -1; }, nullptr},
        {"features without pointer", [](InputFrame &f, const void *) { f.featureCount = 2; }, nullptr},
        {"too many features",
            [](InputFrame &f, const void *a) {
                f.features = static_cast<const MonocularFeature *>(a);
                // One more than 2^20, with a pointer to a single feature: the limit has to be
                // checked before the features are copied.
                f.featureCount = (1 << 20) + 1;
            },
            &feature},
        {"FREAK count without pointer",
            [](InputFrame &f, const void *a) {
                f.extraData = a;
                f.extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
            },
            &noFreak},
        {"too many FREAK features",
            [](InputFrame &f, const void *a) {
                f.extraData = a;
                f.extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
            },
            &tooManyFreak},
        {"NaN depth scale", [](InputFrame &f, const void *a) { f.depthScale = *static_cast<const float *>(a); },
            &nan},
        {"NaN exposure", [](InputFrame &f, const void *a) { f.exposureTimeSeconds = *static_cast<const float *>(a); },
            &nan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same valid record and alters one aspect, so the rejection can
        // be traced to that change. RGB, for example, needs 4 * 3 = 12 bytes per row, but the
        // stride is still 6.
        InputFrame input = image.frame();
        c.change(input, c.argument);
        FrameImpl frame;
        dirty(frame);
        // Keeping a reference prevents the old bitmap from being freed, so an equal pointer below
        // really means the same bitmap.
        const auto bitmap = frame.bitmap;
        // A result of 0 means the message starts with this prefix; what follows may differ from
        // case to case. If nothing is thrown, "(no exception)" does not contain the prefix and the
        // check fails.
        EXPECT_EQ(0u, messageOf([&] { frame.setFromInput(input); }).find("Kelvaro error: Invalid input frame: "));
        EXPECT_EQ(bitmap, frame.bitmap);
        // The old width and bitmap show that the record is checked before the frame is changed.
        EXPECT_EQ(9, frame.getWidth());
    }
}

TEST(Frame, StrideZeroMeansPackedRows) {
    std::vector<std::uint8_t> rgb(4 * 2 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i);
    InputFrame input;
    input.data = rgb.data();
    input.width = 4;
    input.height = 2;
    input.colorFormat = ColorFormat::RGB;
    FrameImpl frame;
    frame.setFromInput(input);
    ASSERT_NE(nullptr, frame.bitmap);
    // The stride is not set in the record, so it comes from the width: 4 pixels * 3 channels = 12
    // bytes.
    EXPECT_EQ(12, frame.bitmap->getStride());
    EXPECT_EQ(3, frame.bitmap->getChannelCount());
    // Each byte holds its own index, and pixel (1, 1) begins after one row of 12 bytes and one
    // pixel of 3, at byte 15.
    EXPECT_EQ(12 + 3, frame.bitmap->asMat().at<cv::Vec3b>(1, 1)[0]);
}

TEST(Frame, CopyFromSharesTheBitmapButNotTheCamera) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto pyramids = kelvaro::tracker::ImagePyramid::Factory::build(parameters);
    FrameImpl source;
    dirty(source);
    // Source and copy both own a pyramid before the copy, so the null pointer expected afterwards
    // rules out keeping the old one as well as sharing the source's.
    source.ensurePyramid(*pyramids);
    FrameImpl copy;
    copy.bitmap = grayBitmap(8, 8);
    copy.ensurePyramid(*pyramids); // of the copy's old bitmap: must go
    kelvaro::tracker::FrameSetConfig::CameraEntry entry;
    copy.cameraEntry = &entry;
    copy.copyFrom(source);
    EXPECT_TRUE(copy.hasData);
    EXPECT_EQ(source.bitmap, copy.bitmap);
    EXPECT_EQ(nullptr, copy.pyramid);
    EXPECT_EQ(nullptr, copy.cameraEntry);
    // The source has the identity here, so a zero matrix shows that this field is not carried
    // over, unlike imuToCamera below.
    EXPECT_TRUE(copy.disparityToDepth.isZero());
    EXPECT_EQ(source.monoFeatures.size(), copy.monoFeatures.size());
    EXPECT_EQ(1u, copy.freakFeatures.size());
    EXPECT_EQ(9, copy.getWidth());
    // Read as a field because the getter would throw: the copy has no camera entry any more.
    EXPECT_TRUE(copy.imuToCamera.isIdentity());
    EXPECT_EQ(1.5, copy.extraValue.value_or(0));
    EXPECT_TRUE(copy.undistorted);
    EXPECT_EQ(3, copy.sourceIndex);
    EXPECT_TRUE(copy.isDepth());
    EXPECT_EQ(0.001, copy.getDepthScale());
    EXPECT_EQ(std::vector<std::int64_t>({4, 5}), copy.extraList);
    EXPECT_EQ(0.01f, copy.getExposureTime().value_or(0));
    EXPECT_EQ(2.0f, copy.getGain().value_or(0));

    // A frame without a bitmap makes the copy lose its own.
    FrameImpl empty;
    copy.copyFrom(empty);
    EXPECT_EQ(nullptr, copy.bitmap);
    EXPECT_FALSE(copy.getExposureTime().has_value());
}

TEST(Frame, CopyOntoItselfKeepsFeaturesAndBitmap) {
    FrameImpl frame;
    dirty(frame);
    const auto bitmap = frame.bitmap;
    // An implementation that clears the target before reading the source would lose everything
    // here, since both are the same object.
    frame.copyFrom(frame);
    EXPECT_EQ(bitmap, frame.bitmap);
    EXPECT_EQ(1u, frame.monoFeatures.size());
    EXPECT_EQ(1u, frame.orbFeatures.size());
    EXPECT_EQ(1u, frame.freakFeatures.size());
    EXPECT_EQ(std::vector<std::int64_t>({4, 5}), frame.extraList);
}

TEST(Frame, CameraEntryGettersNeedTheConfigurationUpdate) {
    FrameImpl frame;
    // Without a camera entry these getters throw instead of falling back to the frame's own
    // values.
    EXPECT_EQ("Kelvaro error: x:1712", messageOf([&] { frame.getImageWidth(); }));
    EXPECT_EQ("Kelvaro error: x:1712", messageOf([&] { frame.getImuToCamera(); }));

    kelvaro::tracker::FrameSetConfig::CameraEntry entry;
    entry.index = 2;
    entry.width = 320;
    entry.height = 200;
    entry.imuToCamera(0, 3) = 1.0;
    entry.shutterRollTimeSeconds = 0.03;
    entry.rollingShutterLeftToRight = true;
    entry.undistorted = true;
    entry.sourceIndex = 1;
    // The frame stores a bare pointer, so the entry must stay alive for as long as the getters are
    // used.
    frame.cameraEntry = &entry;
    // The entry wins over the frame's own values.
    frame.setWidth(10);
    frame.setUndistorted(false);
    EXPECT_EQ(2, frame.getCameraIndex());
    EXPECT_EQ(320, frame.getImageWidth());
    EXPECT_EQ(200, frame.getImageHeight());
    // getWidth() still reports the frame's own value, while getImageWidth() reads 320 from the
    // entry; the two can differ and are not interchangeable.
    EXPECT_EQ(10, frame.getWidth());
    EXPECT_EQ(1.0, frame.getImuToCamera()(0, 3));
    EXPECT_EQ(std::make_pair(0.03, true), frame.getRollingShutter());
    EXPECT_TRUE(frame.isUndistorted());
    EXPECT_EQ(1, frame.getSourceIndex());
}

TEST(Frame, PyramidIsBuiltOnceFromTheBitmap) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto factory = kelvaro::tracker::ImagePyramid::Factory::build(parameters);
    FrameImpl frame;
    // A pyramid needs pixels, so asking for one on a frame without a bitmap is an error and not a
    // silent no-op.
    EXPECT_EQ("Kelvaro error: x:1713", messageOf([&] { frame.ensurePyramid(*factory); }));

    frame.bitmap = grayBitmap(64, 48, 9);
    frame.ensurePyramid(*factory);
    ASSERT_NE(nullptr, frame.pyramid);
    const auto first = frame.pyramid;
    EXPECT_EQ(64, first->levels().at(0).cols);
    frame.bitmap = grayBitmap(32, 24, 9);
    frame.ensurePyramid(*factory);
    // An existing pyramid is kept even though the bitmap is now 32x24, so level 0 is still 64
    // wide. Code that replaces the bitmap has to drop the pyramid itself if it wants a new one, as
    // copyFrom() does.
    EXPECT_EQ(first, frame.pyramid);
}

} // namespace
