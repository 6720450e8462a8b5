// Map points projected into the frames of a frame set, and the colour
// sampling used for coloured clouds.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/sensors/point_cloud_handler.hpp"
#include "support/camera_rig.hpp"
#include "support/pose_inputs.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

namespace kelvaro {
namespace test {
namespace point_projection_cases {

// One pinhole camera is listed twice with a null between, so the output must keep the list's
// indexing: an empty slot for the null and a pixel for each point in the other two.
TEST(PointProjection, EveryPointGetsAPixelOrMinusOnePerPresentFrame) {
    const PinholeIntrinsics intrinsics;
    tracker::FrameSetConfig::CameraEntry entry;
    entry.imuToCamera = Eigen::Matrix4d::Identity();
    tracker::FrameImpl frame;
    // The frame keeps a pointer to the local entry, so entry has to outlive it.
    frame.cameraEntry = &entry;
    frame.camera = pinholeCamera(intrinsics);
    // The IMU (and camera) at the origin looking along +z.
    const ScriptedPoseTrail trail = ScriptedPoseTrail::fromTimes({1.0}, [](double) { return Eigen::Vector3d::Zero(); });

    // On the axis, behind the camera, and off axis. The last is expected 400 * 0.5 = 200 px right
    // of the first and 400 * 0.25 = 100 px above it.
    const std::vector<Eigen::Vector3d> points = {{0, 0, 2}, {0, 0, -2}, {0.5, -0.25, 1}};
    // Begins with a stale pixel in slot 0, which the call has to replace rather than append to.
    std::vector<std::vector<Eigen::Vector2f>> out = {{{9, 9}}};
    odometry::projectPointsToFrames(trail, {&frame, nullptr, &frame}, points, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[1].empty());
    for (std::size_t f : {0u, 2u}) {
        ASSERT_EQ(out[f].size(), points.size()) << f;
        EXPECT_TRUE(out[f][0].isApprox(Eigen::Vector2f(319.5f, 199.5f)));
        EXPECT_EQ(out[f][1], Eigen::Vector2f(-1, -1)); // behind the camera
        EXPECT_TRUE(out[f][2].isApprox(Eigen::Vector2f(519.5f, 99.5f)));
    }
}

// The return value is the image's channel count, or 0 outside the image. Grey returns 1 although
// it fills three bytes.
TEST(PointProjection, ImageSamplingByChannelCount) {
    struct Case {
        const char *name;
        cv::Mat image;
        int x, y;
        bool swap;
        int channels;
        std::vector<std::uint8_t> bytes;
    };
    // cv::Mat takes rows before columns: these images are 3 wide and 2 high, so x = 3 and y = 2
    // are the first positions outside.
    const std::vector<Case> cases = {
        {"grey repeats its byte", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), 2, 1, false, 1, {9, 9, 9}},
        {"colour as stored", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), 0, 0, false, 3, {1, 2, 3}},
        {"colour swapped", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), 0, 0, true, 3, {3, 2, 1}},
        {"four channels", cv::Mat(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 1, 1, false, 4, {1, 2, 3, 4}},
        {"just right of the image", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), 3, 0, false, 0, {}},
        {"just below the image", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), 0, 2, false, 0, {}},
        {"negative x", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), -1, 0, false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t out[4] = {0, 0, 0, 0};
        EXPECT_EQ(odometry::sampleImageColor(c.image, c.x, c.y, out, c.swap), c.channels);
        // For positions outside the image the expected list is empty, so only the returned 0 is
        // checked there.
        for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << i;
    }
    std::uint8_t out[4];
    try {
        // Pixel (0, 0) lies inside the image, so the two channels alone cause the error.
        odometry::sampleImageColor(cv::Mat(2, 3, CV_8UC2, cv::Scalar(1, 2)), 0, 0, out, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Kelvaro error: invalid number of channels");
    }
}

} // namespace point_projection_cases
} // namespace test
} // namespace kelvaro
