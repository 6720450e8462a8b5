/*
 * Passes two constant-grey images through a front-end image factory and checks what reaches the
 * front end and how its answers come back as points and status codes. The factory takes ownership
 * of the scripted front end, so the test keeps a reference to it and reads the recorded values
 * after each call. The same reference is used to shorten later tracking answers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kelvaro/vio.hpp"
#include "parameters/parameters.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tracker/camera.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace frontend_image_tests {

using tracker::Feature;

// Records what it is given; tracks `answerCount` points (shifted by one
// column) with every other flag set.
class ScriptedFrontend : public Frontend {
public:
    void configure(const std::string &) override {}
    void detect(int width, int height, std::uint8_t *pixels, std::vector<Point> &points) override {
        seenWidth = width;
        seenHeight = height;
        seenValue = pixels[0];
        points = {{1, 2}, {3, 4}};
    }
    void track(int, int, const std::uint8_t *previous, const std::uint8_t *current,
        const std::vector<Point> &previousPoints, std::vector<Point> &points,
        std::vector<bool> &tracked, bool) override {
        // One pixel is enough to tell the images apart, because the test fills each of them with a
        // single value.
        seenPrevious = previous[0];
        seenCurrent = current[0];
        points.clear();
        tracked.clear();
        // Stopping at answerCount leaves both vectors shorter than the request: with 2 and four
        // points, the answer is two points flagged true and false.
        for (std::size_t i = 0; i < previousPoints.size() && i < answerCount; ++i) {
            points.push_back({previousPoints[i].x + 1, previousPoints[i].y});
            tracked.push_back(i % 2 == 0);
        }
    }

    std::size_t answerCount = 100;
    // No 8-bit pixel can be -1, so a value still at -1 means the call never happened.
    int seenWidth = 0, seenHeight = 0, seenValue = -1, seenPrevious = -1, seenCurrent = -1;
};

TEST(FrontendImages, PixelsGoToTheFrontEndAndShortAnswersAreChecked) {
    odometry::Parameters p;
    tracker::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 50;
    intrinsics.principalPointX = 20;
    intrinsics.principalPointY = 15;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, 40, 30);
    auto owned = std::make_unique<ScriptedFrontend>();
    // Must be taken before the move below, which leaves owned null; it stays usable only while the
    // front end lives.
    ScriptedFrontend &frontend = *owned;
    auto factory = tracker::Image::FrontendFactory::build(std::move(owned), p);
    const std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity()};
    // cv::Mat takes rows first, so 30, 40 matches the camera's width 40 and height 30.
    cv::Mat first(30, 40, CV_8UC1, cv::Scalar(11)), second(30, 40, CV_8UC1, cv::Scalar(22));
    auto firstBitmap = util::Bitmap::createReference(first);
    auto secondBitmap = util::Bitmap::createReference(second);
    auto a = factory->createFrontendImage(*firstBitmap, camera, 0, imuToCamera);
    auto b = factory->createFrontendImage(*secondBitmap, camera, 0, imuToCamera);

    std::vector<Feature::Point> detected;
    a->detectFeatures({{5, 5}}, 3, detected, nullptr);
    EXPECT_EQ(2u, detected.size());
    EXPECT_EQ(40, frontend.seenWidth);
    EXPECT_EQ(30, frontend.seenHeight);
    EXPECT_EQ(11, frontend.seenValue);

    const std::vector<Feature::Point> source = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    std::vector<Feature::Point> out;
    std::vector<int> status;
    b->trackFeatures(*a, source, out, status, false, -1);
    EXPECT_EQ(11, frontend.seenPrevious);
    EXPECT_EQ(22, frontend.seenCurrent);
    // Flags true, false, true, false become 1, 3, 1, 3.
    EXPECT_EQ((std::vector<int>{1, 3, 1, 3}), status);
    EXPECT_EQ(2.0f, out[0].x);

    // Two answers for four points: the rest are lost where they were.
    frontend.answerCount = 2;
    // out and status still hold the previous full answer, so leftovers would show: status[2] was 1
    // and out[3].x was 5.
    b->trackFeatures(*a, source, out, status, false, -1);
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ((std::vector<int>{1, 3, 3, 3}), status);
    EXPECT_EQ(4.0f, out[3].x);

    // Tracking an image against itself is refused, as are the depth queries below on an image
    // without depth.
    EXPECT_EQ("Kelvaro error: x:162", testing::messageOf([&] { b->trackFeatures(*b, source, out, status, false, -1); }));
    EXPECT_EQ("Kelvaro error: x:113", testing::messageOf([&] { a->getDistance({1, 1}); }));
    EXPECT_EQ("Kelvaro error: x:380", testing::messageOf([&] { a->getPointCloud(); }));
    EXPECT_EQ("Kelvaro error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
        testing::messageOf([&] { a->getDepthScale(); }));
    EXPECT_FALSE(a->hasDepth());
    EXPECT_EQ(camera, a->getCamera());
    EXPECT_TRUE(a->differsFrom(*b));
    EXPECT_THROW(tracker::Image::FrontendFactory::build(nullptr, p), std::runtime_error);
}

} // namespace frontend_image_tests
} // namespace kelvaro
