/*
 * Feeds small OpenCV matrices, wrapped as bitmaps, to an image factory and checks what comes out:
 * grey 8-bit pixels, copied rather than shared. A factory remembers the size of its first image
 * and refuses another one, so calls that share a factory also share a size. The stereo test goes
 * on to detect corners in the left image and track them into the right one, where the true
 * displacement is known. Refusals are compared by their full message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tests/tracker/synthetic_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace {

using kelvaro::ColorFormat;
using kelvaro::odometry::Parameters;
using kelvaro::testing::messageOf;
using kelvaro::tracker::Camera;
using kelvaro::tracker::CameraModelParameters;
using kelvaro::tracker::CpuImage;
using kelvaro::tracker::Feature;
using kelvaro::tracker::Image;
using kelvaro::util::Bitmap;

// The principal point is the exact image centre, so 64 x 48 gives (32, 24), and both focal lengths
// are 300 pixels.
std::shared_ptr<const Camera> pinhole(int width, int height, std::vector<double> distortion = {}) {
    CameraModelParameters p;
    p.focalLengthX = p.focalLengthY = 300;
    p.principalPointX = width / 2.0;
    p.principalPointY = height / 2.0;
    p.distortionCoefficients = distortion;
    return Camera::build(p, width, height);
}

// A rectified pair: the second camera 10 cm to the right of the first.
std::vector<Eigen::Matrix4d> stereoRig() {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    // The matrix maps points into the camera's frame, so a camera standing at x = +0.1 sees
    // everything moved by -0.1.
    second(0, 3) = -0.1;
    return {Eigen::Matrix4d::Identity(), second};
}
const std::vector<Eigen::Matrix4d> IMU_TO_CAMERA = stereoRig();

TEST(ImageFactory, ConvertsEightBitInputToGreyOfTheSameSize) {
    Parameters p;
    cv::Mat rgb(48, 64, CV_8UC3, cv::Scalar(10, 100, 200));
    cv::Mat rgba(48, 64, CV_8UC4, cv::Scalar(10, 100, 200, 255));
    cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(77));
    // With weights 0.299, 0.587 and 0.114 the colour (10, 100, 200) gives 2.99 + 58.7 + 22.8 =
    // 84.49, so 84. Reading the channels in reverse order would give about 120, far outside the
    // tolerance of 1 below.
    const struct {
        const char *name;
        cv::Mat *pixels;
        int expected;
    } cases[] = {
        {"grey", &grey, 77},
        {"rgb", &rgb, static_cast<int>(std::lround(0.299 * 10 + 0.587 * 100 + 0.114 * 200))},
        {"rgba", &rgba, static_cast<int>(std::lround(0.299 * 10 + 0.587 * 100 + 0.114 * 200))},
    };
    auto factory = Image::Factory::build(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto bitmap = Bitmap::createReference(*c.pixels);
        auto image = factory->createImage(*bitmap, pinhole(64, 48), 0, IMU_TO_CAMERA);
        // The cast throws std::bad_cast if the factory returns another kind of image. The type
        // check further down has to stop the test, since at<unsigned char> is meaningful for 8-bit
        // pixels only.
        const cv::Mat &mat = dynamic_cast<const CpuImage &>(*image).getMat();
        EXPECT_EQ(64, image->width);
        EXPECT_EQ(48, image->height);
        ASSERT_EQ(CV_8UC1, mat.type());
        EXPECT_NEAR(c.expected, mat.at<unsigned char>(10, 10), 1);
        // The image owns a copy: the input may change afterwards.
        c.pixels->setTo(0);
        EXPECT_NEAR(c.expected, mat.at<unsigned char>(10, 10), 1);
        EXPECT_TRUE(image->hasBitmap());
        EXPECT_FALSE(image->isPreTracked());
        EXPECT_FALSE(image->hasDepth());
        EXPECT_EQ(nullptr, image->getDepthFrame());
    }
}

TEST(ImageFactory, RefusesInputItCannotTrack) {
    Parameters p;
    cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(1));
    cv::Mat deep(48, 64, CV_16UC1, cv::Scalar(1));
    cv::Mat yuv(48, 64, CV_8UC2, cv::Scalar(1));
    cv::Mat wide(48, 80, CV_8UC1, cv::Scalar(1));
    cv::Mat floats(48, 64, CV_32FC1, cv::Scalar(1));
    auto factory = Image::Factory::build(p);
    auto first = Bitmap::createReference(grey);
    // This first image fixes the factory's size at 64 x 48, which the 80 x 48 case below depends
    // on.
    factory->createImage(*first, pinhole(64, 48), 0, IMU_TO_CAMERA);
    const struct {
        cv::Mat *pixels;
        const char *message;
    } cases[] = {
        {&deep, "Kelvaro error: (Legacy) Tracker does not support 16 bit images."},
        {&yuv, "Kelvaro error: Legacy tracker does not support YUV images"},
        {&wide, "Kelvaro error: Image size changed from 64 x 48 to 80 x 48"},
        {&floats, "Kelvaro error: Tracker supports 8-bit images only"},
    };
    for (const auto &c : cases) {
        auto bitmap = Bitmap::createReference(*c.pixels);
        EXPECT_EQ(c.message, messageOf([&] { factory->createImage(*bitmap, pinhole(64, 48), 0, IMU_TO_CAMERA); }));
    }
    // A failed conversion leaves the factory usable.
    EXPECT_NE(nullptr, factory->createImage(*first, pinhole(64, 48), 0, IMU_TO_CAMERA));

    // Camera index 0 needs an entry in the transform list, so an empty list ends in
    // std::out_of_range instead of an image.
    auto noTransforms = Image::Factory::build(p);
    EXPECT_THROW(noTransforms->createImage(*first, pinhole(64, 48), 0, {}), std::out_of_range);
}

TEST(ImageFactory, StereoImagesDetectAndTrack) {
    using namespace kelvaro::testing;
    Parameters p;
    // The texture is 40 pixels larger than the view in both directions. Starting 20 pixels in, the
    // right view can move by 6.5 and still sample real texture at its edges: its column 0 reads
    // texture column 13.5.
    const cv::Mat texture = makeNoiseTexture(360, 280, 5);
    cv::Mat left = renderHomographyView(texture, translation(-20, -20), 320, 240);
    cv::Mat right = renderHomographyView(texture, translation(-20 + 6.5, -20), 320, 240);
    auto factory = Image::Factory::build(p);
    auto leftBitmap = Bitmap::createReference(left);
    auto rightBitmap = Bitmap::createReference(right);
    auto images = factory->createStereoImages(*leftBitmap, *rightBitmap, pinhole(320, 240), pinhole(320, 240),
        IMU_TO_CAMERA);
    EXPECT_EQ(0, images.first->cameraIndex);
    EXPECT_EQ(1, images.second->cameraIndex);

    std::vector<Feature::Point> corners;
    images.first->detectFeatures({}, 20, corners, nullptr);
    ASSERT_GT(corners.size(), 20u);
    std::vector<Feature::Point> interior;
    for (const auto &c : corners) {
        if (c.x > 20 && c.x < 290 && c.y > 20 && c.y < 220) interior.push_back(c);
    }
    std::vector<Feature::Point> matched;
    std::vector<int> status;
    images.second->trackFeatures(*images.first, interior, matched, status, false, -1);
    ASSERT_EQ(interior.size(), matched.size());
    for (std::size_t i = 0; i < interior.size(); ++i) {
        EXPECT_EQ(1, status[i]);
        EXPECT_NEAR(interior[i].x + 6.5, matched[i].x, 0.15);
        EXPECT_NEAR(interior[i].y, matched[i].y, 0.15);
    }

    EXPECT_TRUE(images.second->differsFrom(*images.first));
    // A new object made from the same pixels does not count as different, so the comparison goes
    // by content and not by identity.
    auto again = factory->createImage(*leftBitmap, pinhole(320, 240), 0, IMU_TO_CAMERA);
    EXPECT_FALSE(again->differsFrom(*images.first));

    EXPECT_EQ("Kelvaro error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
        messageOf([&] { images.first->getDepthScale(); }));
    EXPECT_EQ("Kelvaro error: x:88", messageOf([&] { images.first->computeStereoDepth(*images.second); }));
}

} // namespace
