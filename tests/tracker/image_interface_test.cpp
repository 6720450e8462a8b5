#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/image.hpp"

namespace {

using kelvaro::tracker::CpuImage;
using kelvaro::tracker::Feature;
using kelvaro::tracker::Image;
using kelvaro::tracker::ImageWithDepthMap;

// The smallest image kind: a constant matrix, flow that keeps every point,
// and a fixed depth.
class FakeImage : public ImageWithDepthMap {
public:
    FakeImage(int width, int height, int cameraIndex)
        : ImageWithDepthMap(width, height, cameraIndex), mat(height, width, CV_8UC1, cv::Scalar(7)) {}

    void detectFeatures(const std::vector<Feature::Point> &existing, int, std::vector<Feature::Point> &out,
        kelvaro::odometry::FrameVisualization *) override {
        out.assign(1, Feature::Point{float(existing.size()), 0});
    }
    void trackFeatures(Image &, const std::vector<Feature::Point> &sourcePoints, std::vector<Feature::Point> &out,
        std::vector<int> &status, bool, int) override {
        out = sourcePoints;
        status.assign(sourcePoints.size(), 1);
    }
    float getDistance(const Feature::Point &) override { return 2.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return true; }
    bool allowsEpipolarCheck() const override { return false; }
    bool differsFrom(Image &earlier) override { return &earlier != this; }
    const kelvaro::util::Bitmap &getBitmap() const override { throw std::logic_error("no bitmap"); }
    std::shared_ptr<const kelvaro::tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<kelvaro::tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawDebugImage(cv::Mat &out, int) override { out = mat.clone(); }
    const cv::Mat &getMat() const override { return mat; }
    float getPointAtPixel(int x, int y, Eigen::Vector3f &point) override {
        point = Eigen::Vector3f(float(x), float(y), 1.0f);
        return point.squaredNorm();
    }
    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) override { return getPointAtPixel(x, y, point); }

private:
    cv::Mat mat;
};

std::string messageOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(ImageInterface, CallsThroughTheBaseReachTheImageKind) {
    FakeImage first(4, 3, 0);
    FakeImage second(4, 3, 1);
    Image &image = second;
    EXPECT_EQ(4, image.width);
    EXPECT_EQ(3, image.height);
    EXPECT_EQ(1, image.cameraIndex);

    std::vector<Feature::Point> points{{1, 2}, {3, 4}}, out;
    std::vector<int> status;
    image.trackFeatures(first, points, out, status, false, 0);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(3.0f, out[1].x);
    EXPECT_EQ(std::vector<int>({1, 1}), status);
    EXPECT_TRUE(image.differsFrom(first));
    EXPECT_FALSE(image.differsFrom(image));

    const CpuImage &cpu = second;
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
    EXPECT_EQ(nullptr, image.getColorFrame());
    image.computeStereoDepth(image); // no depth computation by default

    EXPECT_EQ("Kelvaro error: x:380", messageOf([&] { image.getPointCloud(); }));
    EXPECT_EQ("Kelvaro error: This image type doesn't support bitmap!", messageOf([&] { image.getSharedBitmap(); }));
    EXPECT_EQ("Kelvaro error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
        messageOf([&] { image.getDepthScale(); }));
}

} // namespace
