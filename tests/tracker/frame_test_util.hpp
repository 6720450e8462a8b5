/*
 * Helpers for tracker tests: one turns a thrown runtime error into text that can be compared, one
 * makes a uniform grey bitmap, and FakeImage stands in for a real image with fixed, predictable
 * answers. FakeImage derives its results from its arguments or from constants, so a test can work
 * out beforehand what the code under test receives.
 */
#ifndef KELVARO_TESTS_TRACKER_FRAME_TEST_UTIL_HPP
#define KELVARO_TESTS_TRACKER_FRAME_TEST_UTIL_HPP

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace testing {

// The text of the runtime error a call throws, or "(no exception)".
inline std::string messageOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::runtime_error &e) {
        // Other exception types, std::logic_error among them, are not caught and reach the test
        // framework.
        return e.what();
    }
    return "(no exception)";
}

inline std::shared_ptr<util::Bitmap> grayBitmap(int width, int height, int value = 0) {
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createZeroed(width, height, 1, util::ChannelDataType::UINT8);
    // The fill relies on asMat() sharing the bitmap's pixels; OpenCV clamps the value to 0..255.
    bitmap->asMat().setTo(cv::Scalar(value));
    return bitmap;
}

// The smallest image kind: a constant matrix, flow that keeps every point and
// a fixed distance.
class FakeImage : public tracker::ImageWithDepthMap {
public:
    FakeImage(int width, int height, int cameraIndex)
        : ImageWithDepthMap(width, height, cameraIndex), mat(height, width, CV_8UC1, cv::Scalar(7)) {}

    void detectFeatures(const std::vector<tracker::Feature::Point> &existing, int,
        std::vector<tracker::Feature::Point> &out, odometry::FrameVisualization *) override {
        // The x coordinate encodes how many existing points were passed: with 5 of them the result
        // is the single point (5, 0).
        out.assign(1, tracker::Feature::Point{float(existing.size()), 0});
    }
    void trackFeatures(Image &, const std::vector<tracker::Feature::Point> &sourcePoints,
        std::vector<tracker::Feature::Point> &out, std::vector<int> &status, bool, int) override {
        out = sourcePoints;
        // One status per source point keeps both output lists equally long.
        status.assign(sourcePoints.size(), 1);
    }
    float getDistance(const tracker::Feature::Point &) override { return 2.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return true; }
    bool allowsEpipolarCheck() const override { return false; }
    // Compares identity, not pixels, so the image differs from every image but itself.
    bool differsFrom(Image &earlier) override { return &earlier != this; }
    // Agrees with hasBitmap() being false; callers have to ask that first.
    const util::Bitmap &getBitmap() const override { throw std::logic_error("no bitmap"); }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    // A clone lets the caller draw on the result without changing this image.
    void drawDebugImage(cv::Mat &out, int) override { out = mat.clone(); }
    const cv::Mat &getMat() const override { return mat; }
    float getPointAtPixel(int x, int y, Eigen::Vector3f &point) override {
        point = Eigen::Vector3f(float(x), float(y), 1.0f);
        // Pixel (2, 3) gives the point (2, 3, 1) and returns 4 + 9 + 1 = 14.
        return point.squaredNorm();
    }
    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) override {
        return getPointAtPixel(x, y, point);
    }

private:
    cv::Mat mat;
};

} // namespace testing
} // namespace kelvaro

#endif
