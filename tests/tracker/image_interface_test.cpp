/*
 * Calls a fake image through references to its base types, to check that calls reach the derived
 * class and that the base supplies defaults for the rest. Those defaults come in two sorts:
 * queries answer false or null, while access to data the image lacks throws with a fixed message.
 * The colour frame is the one thing these tests store in an image and read back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "frame_test_util.hpp"
#include "tracker/image.hpp"

namespace {

using kelvaro::testing::FakeImage;
using kelvaro::testing::messageOf;
using kelvaro::tracker::CpuImage;
using kelvaro::tracker::Feature;
using kelvaro::tracker::Image;

TEST(ImageInterface, CallsThroughTheBaseReachTheImageKind) {
    FakeImage first(4, 3, 0);
    FakeImage second(4, 3, 1);
    Image &image = second;
    EXPECT_EQ(4, image.width);
    EXPECT_EQ(3, image.height);
    EXPECT_EQ(1, image.cameraIndex);

    std::vector<Feature::Point> points{{1, 2}, {3, 4}}, out;
    std::vector<int> status;
    // The fake returns its input points unmoved with status 1, so out[1].x stays 3.
    image.trackFeatures(first, points, out, status, false, 0);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(3.0f, out[1].x);
    EXPECT_EQ(std::vector<int>({1, 1}), status);
    EXPECT_TRUE(image.differsFrom(first));
    EXPECT_FALSE(image.differsFrom(image));

    const CpuImage &cpu = second;
    // Row 2, column 3 is the last pixel of an image 4 wide and 3 high: at() takes the row first.
    EXPECT_EQ(7, cpu.getMat().at<std::uint8_t>(2, 3));
    Eigen::Vector3f point;
    EXPECT_EQ(14.0f, second.getPointAtPixel(2, 3, point));
}

TEST(ImageInterface, KindsWithoutDepthOrBitmapAnswerByDefault) {
    FakeImage fake(4, 3, 0);
    Image &image = fake;
    EXPECT_FALSE(image.hasDepth());
    EXPECT_EQ(nullptr, image.getSharedDepthBitmap());
    EXPECT_EQ(nullptr, image.getDepthCamera());
    image.computeStereoDepth(image); // no depth computation by default
    EXPECT_FALSE(image.hasDepth());

    EXPECT_EQ("Kelvaro error: x:380", messageOf([&] { image.getPointCloud(); }));
    EXPECT_EQ("Kelvaro error: This image type doesn't support bitmap!", messageOf([&] { image.getSharedBitmap(); }));
    EXPECT_EQ("Kelvaro error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
        messageOf([&] { image.getDepthScale(); }));
}

TEST(ImageInterface, KeepsTheColourFrameItIsGiven) {
    FakeImage image(4, 3, 0);
    EXPECT_EQ(nullptr, image.getColorFrame());
    const auto color = kelvaro::testing::grayBitmap(4, 3);
    image.setColorFrame(color);
    // Equal pointers: the image keeps the frame itself, not a copy of its pixels.
    EXPECT_EQ(color, image.getColorFrame());
}

} // namespace
