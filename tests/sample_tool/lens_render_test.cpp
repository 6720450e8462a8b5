#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "support/camera_rays.hpp"
#include "support/camera_rig.hpp"
#include "support/room_scene.hpp"

namespace lens_render_test {

using namespace kelvaro::test;

// Float rays against the double-precision pinhole path: a grey level at most.
constexpr double PINHOLE_AGREEMENT = 1.0;
constexpr double DEPTH_AGREEMENT = 1e-4; // metres

// Rendering through a pinhole camera's ray table matches the pinhole
// renderer, and the depth and face maps name what the ray of each pixel
// centre hits.
TEST(LensRender, PinholeRaysMatchThePinholeRenderer) {
    RoomSettings settings;
    settings.supersampling = 2;
    const RoomScene room(settings);
    PinholeIntrinsics intrinsics;
    intrinsics.width = 96;
    intrinsics.height = 64;
    intrinsics.focalLength = 60;
    intrinsics.principalPointX = 47.5;
    intrinsics.principalPointY = 31.5;
    const CameraRays rays = CameraRays::fromCamera(*pinholeCamera(intrinsics), 2);
    // Looking along world +x, tilted and rolled a little, off the room's centre.
    Eigen::Matrix3d forward;
    forward << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    const Eigen::Matrix3d cameraToWorld = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix()
        * forward * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix()
        * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d centre(0.5, -0.7, 1.2);

    cv::Mat depth, faces;
    const cv::Mat viaRays = room.renderRays(rays, cameraToWorld, centre, &depth, &faces);
    const cv::Mat direct = room.render(intrinsics, cameraToWorld, centre);
    cv::Mat difference;
    cv::absdiff(viaRays, direct, difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    EXPECT_LE(largest, PINHOLE_AGREEMENT);

    for (int y = 0; y < intrinsics.height; y += 5) {
        for (int x = 0; x < intrinsics.width; x += 5) {
            const Eigen::Vector3d ray(
                (x - intrinsics.principalPointX) / intrinsics.focalLength,
                (y - intrinsics.principalPointY) / intrinsics.focalLength, 1.0);
            double t;
            int face;
            ASSERT_TRUE(room.intersect(centre, cameraToWorld * ray, t, face));
            // With the ray's z at 1, t is the depth along the optical axis.
            EXPECT_NEAR(depth.at<float>(y, x), t, DEPTH_AGREEMENT) << x << "," << y;
            EXPECT_EQ(faces.at<signed char>(y, x), face) << x << "," << y;
        }
    }
}

} // namespace lens_render_test
