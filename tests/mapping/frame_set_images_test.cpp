// Depth alignment and undistortion through the public frame-set operations:
// the splat of a depth image into a larger view, the pinhole that replaces a
// lens, the errors and the per-camera, per-size tables.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api/camera.hpp"
#include "api/mapping/frame_set_wrapper.hpp"
#include "tests/error_text.hpp"
#include "tracker/camera.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace frame_set_images_test {

using test::errorText;

std::shared_ptr<const kelvaro::Camera> pinhole(double f, double cx, double cy, int width, int height,
    std::vector<double> distortion = {}) {
    tracker::CameraModelParameters p;
    p.focalLengthX = p.focalLengthY = f;
    p.principalPointX = cx;
    p.principalPointY = cy;
    p.distortionCoefficients = std::move(distortion);
    return std::make_shared<api::CameraImpl>(tracker::Camera::build(p, width, height));
}

std::shared_ptr<mapping::Frame> frameOf(
    std::shared_ptr<const kelvaro::Camera> camera, int width, int height, ColorFormat format, double depthScale = -1) {
    auto frame = std::make_shared<mapping::Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = util::Bitmap::createForColorFormat(width, height, format);
    frame->depthScale = depthScale;
    return frame;
}

std::uint16_t &depthAt(mapping::Frame &frame, int x, int y) {
    auto *pixels = reinterpret_cast<std::uint16_t *>(frame.image->getData());
    return pixels[x + y * frame.image->getWidth()];
}

std::uint16_t depthAt(const mapping::Frame &frame, int x, int y) {
    const auto *pixels = reinterpret_cast<const std::uint16_t *>(frame.image->getConstData());
    return pixels[x + y * frame.image->getWidth()];
}

struct FrameSetFixture {
    std::shared_ptr<slam::AlignerCache> aligners = std::make_shared<slam::AlignerCache>();
    std::shared_ptr<slam::UndistorterCache> undistorters = std::make_shared<slam::UndistorterCache>();

    std::shared_ptr<slam::FrameSetWrapper> frameSet(bool depthInPrimary) {
        return std::make_shared<slam::FrameSetWrapper>(depthInPrimary, aligners, undistorters, slam::KeyFrameMotionRecord());
    }
};

// Exact binary scale: depths pass through metres and back unchanged.
constexpr double kDepthScale = 1.0 / 1024;

TEST(DepthAlignment, TargetTwiceTheSizeGetsBlocksNearestWinning) {
    FrameSetFixture f;
    auto frames = f.frameSet(false);
    // Depth pixel (x, y) lands on target pixel (2x, 2y).
    frames->depthFrame = frameOf(pinhole(2, 1.5, 1, 4, 3), 4, 3, ColorFormat::GRAY16, kDepthScale);
    depthAt(*frames->depthFrame, 1, 1) = 2000;
    depthAt(*frames->depthFrame, 2, 1) = 1000;
    depthAt(*frames->depthFrame, 0, 0) = 500; // its block is clipped by the image corner
    auto target = frameOf(pinhole(4, 3, 2, 8, 6), 8, 6, ColorFormat::RGB);
    target->cameraPose.pose.time = 7;

    std::shared_ptr<const mapping::Frame> aligned = frames->getAlignedDepthFrame(target);
    ASSERT_EQ(ColorFormat::GRAY16, aligned->image->getColorFormat());
    EXPECT_EQ(8, aligned->image->getWidth());
    EXPECT_EQ(6, aligned->image->getHeight());
    EXPECT_EQ(kDepthScale, aligned->depthScale);
    EXPECT_EQ(target->cameraPose.camera, aligned->cameraPose.camera);
    EXPECT_EQ(7, aligned->cameraPose.pose.time);
    const std::vector<std::vector<int>> expected = {
        {500, 500, 0, 0, 0, 0, 0, 0},
        {500, 500, 2000, 1000, 1000, 1000, 0, 0},
        {0, 2000, 2000, 1000, 1000, 1000, 0, 0},
        {0, 2000, 2000, 1000, 1000, 1000, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(expected[y][x], depthAt(*aligned, x, y)) << "at " << x << ", " << y;
    }
}

TEST(DepthAlignment, SameCameraSameSizeReproducesTheDepth) {
    FrameSetFixture f;
    auto camera = pinhole(3, 2, 1.5, 5, 4);
    for (bool depthInPrimary : {false, true}) {
        SCOPED_TRACE(depthInPrimary ? "registered depth" : "own depth camera");
        auto frames = f.frameSet(depthInPrimary);
        frames->depthFrame = frameOf(camera, 5, 4, ColorFormat::GRAY16, kDepthScale);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) depthAt(*frames->depthFrame, x, y) = static_cast<std::uint16_t>((x + y) % 3 * 700);
        auto target = frameOf(camera, 5, 4, ColorFormat::GRAY);
        std::shared_ptr<const mapping::Frame> aligned = frames->getAlignedDepthFrame(target);
        // A registered depth frame of the target's camera and size is already aligned.
        EXPECT_EQ(depthInPrimary, aligned == frames->depthFrame);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(depthAt(*frames->depthFrame, x, y), depthAt(*aligned, x, y));
    }
}

TEST(DepthAlignment, PaddedDepthRowsAreReadAtTheirStride) {
    FrameSetFixture f;
    auto camera = pinhole(3, 2, 1.5, 5, 4);
    auto frames = f.frameSet(false);
    // Rows of 5 pixels, 16 bytes apart; the padding holds large depths.
    std::vector<std::uint16_t> memory(8 * 4, 0xFFFF);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) memory[static_cast<std::size_t>(8 * y + x)] = static_cast<std::uint16_t>(100 * (x + 1) + y);
    frames->depthFrame = frameOf(camera, 5, 4, ColorFormat::GRAY16, kDepthScale);
    frames->depthFrame->image = util::Bitmap::createReference(
        5, 4, ColorFormat::GRAY16, reinterpret_cast<std::uint8_t *>(memory.data()), 16);
    std::shared_ptr<const mapping::Frame> aligned = frames->getAlignedDepthFrame(frameOf(camera, 5, 4, ColorFormat::GRAY));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(100 * (x + 1) + y, depthAt(*aligned, x, y)) << x << ", " << y;
}

TEST(DepthAlignment, TheFirstTransformOfACameraServesLaterFrameSets) {
    FrameSetFixture f;
    auto depthCamera = pinhole(2, 1.5, 1, 4, 3);
    auto targetCamera = pinhole(2, 1.5, 1, 4, 3);
    auto align = [&](double targetX, std::shared_ptr<const kelvaro::Camera> camera) {
        auto frames = f.frameSet(false);
        frames->depthFrame = frameOf(depthCamera, 4, 3, ColorFormat::GRAY16, kDepthScale);
        depthAt(*frames->depthFrame, 1, 1) = 1024; // 1 m ahead
        auto target = frameOf(camera, 4, 3, ColorFormat::GRAY);
        target->cameraPose.pose.position.x = targetX;
        return frames->getAlignedDepthFrame(target);
    };
    // The target 0.5 m to the right sees the point one pixel to the left.
    std::shared_ptr<const mapping::Frame> first = align(0.5, targetCamera);
    EXPECT_EQ(1024, depthAt(*first, 0, 1));
    // Another keyframe of the same rig: the cached aligner keeps its transform.
    std::shared_ptr<const mapping::Frame> second = align(0.0, targetCamera);
    EXPECT_EQ(1024, depthAt(*second, 0, 1));
    EXPECT_EQ(1u, f.aligners->size());
    // Points that land outside the target change nothing.
    std::shared_ptr<const mapping::Frame> outside = align(5.0, pinhole(2, 1.5, 1, 4, 3));
    EXPECT_EQ(2u, f.aligners->size());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(0, depthAt(*outside, x, y));
}

TEST(DepthAlignment, RefusedInputs) {
    FrameSetFixture f;
    auto frames = f.frameSet(false);
    auto camera = pinhole(2, 1.5, 1, 4, 3);
    auto target = frameOf(camera, 4, 3, ColorFormat::GRAY);
    auto withoutImage = std::make_shared<mapping::Frame>(*target);
    withoutImage->image.reset();
    auto call = [&](std::shared_ptr<const mapping::Frame> t) {
        return errorText<std::runtime_error>([&] { frames->getAlignedDepthFrame(t); });
    };
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame called with null depth frame", call(target));
    frames->depthFrame = frameOf(camera, 4, 3, ColorFormat::GRAY16, kDepthScale);
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame called with null target", call(nullptr));
    const std::string noImage =
        ": the frame has no image (a keyframe's images come only with the first mapper output that reports it)";
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame called with null target" + noImage, call(withoutImage));
    frames->depthFrame->depthScale = 0;
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame needs a positive depth scale, got 0", call(target));
    frames->depthFrame = frameOf(camera, 4, 3, ColorFormat::GRAY, kDepthScale);
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame needs a GRAY16 depth image, got color format 1", call(target));
    frames->depthFrame->image.reset();
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame called with null depth frame" + noImage, call(target));
    frames->depthFrame = frameOf(nullptr, 4, 3, ColorFormat::GRAY16, kDepthScale);
    EXPECT_EQ("Kelvaro error: getAlignedDepthFrame called with a frame without camera", call(target));
    // Refusals cache nothing.
    EXPECT_EQ(0u, f.aligners->size());
}

// A barrel lens on a 639 x 479 image.
std::shared_ptr<const kelvaro::Camera> lens() { return pinhole(300, 318.7, 240.2, 639, 479, {-0.25, 0.06, 0}); }

TEST(Undistortion, PinholeReplacesTheLens) {
    FrameSetFixture f;
    auto frames = f.frameSet(false);
    auto frame = frameOf(lens(), 639, 479, ColorFormat::GRAY);
    cv::Mat &pixels = static_cast<util::Bitmap &>(*frame->image).asMat();
    for (int y = 0; y < 479; ++y)
        for (int x = 0; x < 639; ++x) pixels.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 * 200 + 20);
    FeaturePoint feature;
    feature.id = 4;
    feature.pixelCoordinates = {600, 30};
    frame->sparseFeatures = {feature, feature};
    frame->sparseFeatures[1].pixelCoordinates = {NAN, 10};
    mapping::VisualMarker marker;
    marker.center = {300, 200};
    marker.corners = {{{290, 210}, {310, 210}, {310, 190}, {290, 190}}};
    frame->visualMarkers = {marker, marker};
    frame->visualMarkers[1].corners[3] = {NAN, 0};

    std::shared_ptr<const mapping::Frame> undistorted = frames->getUndistortedFrame(frame);
    ASSERT_NE(frame, undistorted);
    const Matrix3x3 k = undistorted->cameraPose.camera->getIntrinsicMatrix();
    // Integer halves of the size.
    EXPECT_EQ(319, k[0][2]);
    EXPECT_EQ(239, k[1][2]);
    EXPECT_EQ(k[0][0], k[1][1]);
    EXPECT_EQ(ColorFormat::GRAY, undistorted->image->getColorFormat());
    EXPECT_EQ(639, undistorted->image->getWidth());
    // The percentile border points fall on or outside the new image: its
    // corners see the old image, not black.
    const cv::Mat &result = static_cast<const util::Bitmap &>(*undistorted->image).asMat();
    EXPECT_NE(0, result.at<std::uint8_t>(5, 5));
    EXPECT_NE(0, result.at<std::uint8_t>(473, 633));
    // Only the feature and the marker whose points convert remain; the
    // feature moves away from the centre (barrel distortion undone).
    ASSERT_EQ(1u, undistorted->sparseFeatures.size());
    EXPECT_EQ(4, undistorted->sparseFeatures[0].id);
    PixelCoordinates expected;
    Vector3d ray;
    ASSERT_TRUE(frame->cameraPose.camera->pixelToRay(feature.pixelCoordinates, ray));
    ASSERT_TRUE(undistorted->cameraPose.camera->rayToPixel(ray, expected));
    EXPECT_FLOAT_EQ(expected.x, undistorted->sparseFeatures[0].pixelCoordinates.x);
    EXPECT_EQ(1u, undistorted->visualMarkers.size());
    // The table is kept for the camera: a second frame reuses it.
    frames->getUndistortedFrame(frameOf(frame->cameraPose.camera, 639, 479, ColorFormat::RGB));
    EXPECT_EQ(1u, f.undistorters->size());
}

TEST(Undistortion, TablesPerSizeAndByteSize) {
    FrameSetFixture f;
    auto frames = f.frameSet(false);
    auto camera = pinhole(50, 31.5, 23.5, 64, 48, {-0.1, 0, 0});
    // Another size or a 16-bit depth image of the same camera gets its own
    // table instead of being read with the first one's size or interpolation.
    std::shared_ptr<const mapping::Frame> grey = frames->getUndistortedFrame(frameOf(camera, 64, 48, ColorFormat::GRAY));
    std::shared_ptr<const mapping::Frame> larger = frames->getUndistortedFrame(frameOf(camera, 72, 54, ColorFormat::GRAY));
    auto depth = frameOf(camera, 64, 48, ColorFormat::GRAY16, kDepthScale);
    cv::Mat &pixels = static_cast<util::Bitmap &>(*depth->image).asMat();
    pixels.setTo(cv::Scalar(0));
    pixels(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(0x0102));
    pixels(cv::Rect(32, 0, 32, 48)).setTo(cv::Scalar(0x0A0B));
    std::shared_ptr<const mapping::Frame> undistortedDepth = frames->getUndistortedFrame(depth);
    EXPECT_EQ(3u, f.undistorters->size());
    EXPECT_EQ(72, larger->image->getWidth());
    EXPECT_EQ(kDepthScale, undistortedDepth->depthScale);
    // Nearest samples only: every depth is one of the two, or 0 where no
    // source pixel exists, never a blend.
    const cv::Mat &result = static_cast<const util::Bitmap &>(*undistortedDepth->image).asMat();
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const std::uint16_t d = result.at<std::uint16_t>(y, x);
            EXPECT_TRUE(d == 0 || d == 0x0102 || d == 0x0A0B) << d << " at " << x << ", " << y;
        }
    }
}

TEST(Undistortion, UndistortedInputsAndRefusals) {
    FrameSetFixture f;
    auto frames = f.frameSet(false);
    // No distortion: the very frame comes back.
    auto plain = frameOf(pinhole(50, 31.5, 23.5, 64, 48), 64, 48, ColorFormat::GRAY);
    EXPECT_EQ(plain, frames->getUndistortedFrame(plain));
    auto withoutImage = std::make_shared<mapping::Frame>(*plain);
    withoutImage->image.reset();
    const std::string message = "Kelvaro error: getUndistortedFrame called with null distortedFrame";
    EXPECT_EQ(message, errorText<std::runtime_error>([&] { frames->getUndistortedFrame(nullptr); }));
    EXPECT_EQ(message + ": the frame has no image (a keyframe's images come only with the first mapper output that "
                        "reports it)",
        errorText<std::runtime_error>([&] { frames->getUndistortedFrame(withoutImage); }));
    // An image far smaller than its lens camera leaves no valid undistorted
    // view: refused, nothing cached.
    auto lensCamera = pinhole(50, 31.5, 23.5, 64, 48, {-0.1, 0, 0});
    EXPECT_EQ("Kelvaro error: x:171032", errorText<std::runtime_error>([&] {
        frames->getUndistortedFrame(frameOf(lensCamera, 16, 12, ColorFormat::GRAY));
    }));
    EXPECT_EQ(1u, f.undistorters->size()); // the plain camera's only
}

} // namespace frame_set_images_test
} // namespace kelvaro
