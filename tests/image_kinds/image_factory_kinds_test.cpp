#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tracker/camera.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace image_factory_kinds_tests {

using lens_fixtures::Lens;
using tracker::Image;

const std::vector<Eigen::Matrix4d> ONE_CAMERA = {Eigen::Matrix4d::Identity()};

cv::Mat texturedImage(int width, int height, int seed = 4) {
    return testing::makeNoiseTexture(width, height, static_cast<unsigned>(seed));
}

// What the factory does with the first bitmap decides copying and
// undistortion for good.
TEST(ImageFactoryKinds, CopyAndUndistortionDecisions) {
    const int W = 160, H = 120;
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    p.tracker.undistortedWidth = 80;
    cv::Mat grey = texturedImage(W, H);
    auto greyBitmap = util::Bitmap::createReference(grey);

    // Pinhole without coefficients: copied into a pooled buffer, input size.
    auto plain = Image::Factory::build(p);
    auto pinholeCamera = lens_fixtures::lensCamera(Lens::PINHOLE, W, H, 100);
    auto a = plain->createImage(*greyBitmap, pinholeCamera, 0, ONE_CAMERA);
    EXPECT_EQ(W, a->width);
    EXPECT_EQ(H, a->height);
    EXPECT_NE(grey.data, a->getBitmap().asMat().data);
    EXPECT_EQ(pinholeCamera, a->getCamera());

    // A lens: the undistorter reads the input directly; the image follows
    // the undistorted camera and its size.
    auto lensFactory = Image::Factory::build(p);
    auto lens = lens_fixtures::lensCamera(Lens::FISHEYE, W, H, 100);
    auto b = lensFactory->createImage(*greyBitmap, lens, 0, ONE_CAMERA);
    EXPECT_EQ(80, b->width);
    EXPECT_EQ(60, b->height);
    EXPECT_NE(lens, b->getCamera());
    EXPECT_EQ(0, b->getCamera()->getParameters().model);
    int w = 0, h = 0;
    b->getCamera()->getImageSize(w, h);
    EXPECT_EQ(80, w);
    EXPECT_FALSE(b->hasDepth());
    EXPECT_EQ(nullptr, b->getDepthFrame());

    // A later colour bitmap would overrun the grey outputs: refused clearly.
    cv::Mat colour(H, W, CV_8UC3, cv::Scalar(1, 2, 3));
    auto colourBitmap = util::Bitmap::createReference(colour);
    const std::string message = testing::messageOf([&] { lensFactory->createImage(*colourBitmap, lens, 0, ONE_CAMERA); });
    EXPECT_EQ(0u, message.find("Kelvaro error: Undistorter input changed")) << message;
    EXPECT_NE(nullptr, lensFactory->createImage(*greyBitmap, lens, 0, ONE_CAMERA));

    // 16-bit and YUV input fail before anything else.
    cv::Mat deep(H, W, CV_16UC1, cv::Scalar(1)), yuv(H, W, CV_8UC2, cv::Scalar(1));
    auto deepBitmap = util::Bitmap::createReference(deep);
    auto yuvBitmap = util::Bitmap::createReference(yuv);
    EXPECT_EQ("Kelvaro error: (Legacy) Tracker does not support 16 bit images.",
        testing::messageOf([&] { lensFactory->createImage(*deepBitmap, lens, 0, ONE_CAMERA); }));
    EXPECT_EQ("Kelvaro error: Legacy tracker does not support YUV images",
        testing::messageOf([&] { lensFactory->createImage(*yuvBitmap, lens, 0, ONE_CAMERA); }));

    // Colour first: converted to grey (input size), then undistorted.
    auto colourFactory = Image::Factory::build(p);
    cv::Mat rgba(H, W, CV_8UC4, cv::Scalar(200, 100, 50, 255));
    auto rgbaBitmap = util::Bitmap::createReference(rgba);
    auto c = colourFactory->createImage(*rgbaBitmap, lens, 0, ONE_CAMERA);
    EXPECT_EQ(1, c->getBitmap().getChannelCount());
    EXPECT_EQ(80, c->width);
    EXPECT_NEAR(0.299 * 200 + 0.587 * 100 + 0.114 * 50, c->getBitmap().asMat().at<std::uint8_t>(30, 40), 1.0);

    // The second slot of a mono factory whose first bitmap needed no copy
    // has no pixels: no image is made of nothing.
    auto secondSlot = lensFactory->prepareBitmap(*greyBitmap, lens, 1, ONE_CAMERA);
    EXPECT_EQ(nullptr, secondSlot.bitmap);
    EXPECT_EQ(lens, secondSlot.camera);
}

TEST(ImageFactoryKinds, DuplicatesAndTexture) {
    const int W = 160, H = 120;
    odometry::Parameters p;
    auto camera = lens_fixtures::lensCamera(Lens::PINHOLE, W, H, 100);
    cv::Mat first = texturedImage(W, H, 1), other = texturedImage(W, H, 2), flat(H, W, CV_8UC1, cv::Scalar(80));
    auto factory = Image::Factory::build(p);
    auto firstBitmap = util::Bitmap::createReference(first);
    auto otherBitmap = util::Bitmap::createReference(other);
    auto flatBitmap = util::Bitmap::createReference(flat);
    auto a = factory->createImage(*firstBitmap, camera, 0, ONE_CAMERA);
    auto again = factory->createImage(*firstBitmap, camera, 0, ONE_CAMERA);
    auto b = factory->createImage(*otherBitmap, camera, 0, ONE_CAMERA);
    auto uniform = factory->createImage(*flatBitmap, camera, 0, ONE_CAMERA);
    EXPECT_FALSE(again->differsFrom(*a));
    EXPECT_TRUE(b->differsFrom(*a));
    EXPECT_TRUE(uniform->differsFrom(*a));
    p.tracker.duplicateCheckTexture = true;
    EXPECT_FALSE(uniform->differsFrom(*a)); // no texture counts as a duplicate
    EXPECT_TRUE(b->differsFrom(*a));
}

} // namespace image_factory_kinds_tests
} // namespace kelvaro
