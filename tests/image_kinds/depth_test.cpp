#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace depth_tests {

using tracker::Camera;
using tracker::DepthFrame;

constexpr double MM = 0.001; // depth scale of the raw bitmaps

std::shared_ptr<const Camera> pinholeCamera(int width, int height, double f) {
    tracker::CameraModelParameters p;
    p.focalLengthX = p.focalLengthY = f;
    p.principalPointX = width / 2.0;
    p.principalPointY = height / 2.0;
    return Camera::build(p, width, height);
}

std::shared_ptr<util::Bitmap> depthBitmap(int width, int height, int raw) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createZeroed(width, height, 1, util::ChannelDataType::UINT16);
    b->asMat().setTo(cv::Scalar(raw));
    return b;
}

TEST(DepthFrame, AlignedSamplingAndMissingDepth) {
    odometry::Parameters p;
    auto frame = DepthFrame::build(p);
    auto imageCamera = pinholeCamera(640, 480, 400);
    auto depthCamera = pinholeCamera(320, 240, 200);
    frame->initialize(640, 480, MM, true, imageCamera, depthCamera, Eigen::Matrix4d::Identity(), nullptr);
    EXPECT_FALSE(frame->hasDepthBitmap());
    Eigen::Vector3f point(1, 2, 3);
    EXPECT_LT(frame->getPointAtPixel(100, 51, point), 0);

    auto depth = depthBitmap(320, 240, 0);
    depth->asMat().at<std::uint16_t>(25, 50) = 2000;
    frame->setDepthBitmap(depth, nullptr);
    ASSERT_TRUE(frame->hasDepthBitmap());
    // Image pixel (100, 51) is depth pixel (50, 25).
    const float s = frame->getPointAtPixel(100, 51, point);
    EXPECT_NEAR(2.0, point.z(), 1e-6);
    EXPECT_NEAR(point.squaredNorm(), s, 1e-5);
    EXPECT_NEAR((50 - 160) / 200.0 * 2.0, point.x(), 1e-6);
    Eigen::Vector3d exact;
    EXPECT_GT(frame->getPoint(100.7f, 51.9f, exact), 0);
    EXPECT_GT(frame->getDistance(100.7f, 51.9f), 2.0f);

    // No depth: every query is negative and leaves the point alone.
    const Eigen::Vector3f before(7, 8, 9);
    point = before;
    EXPECT_LT(frame->getPointAtPixel(10, 10, point), 0);
    EXPECT_LT(frame->getPointAtDepthPixel(5, 5, point), 0);
    EXPECT_LT(frame->getPointAtDepthPixel(-1, 400, point), 0);
    EXPECT_LT(frame->getDistance(10, 10), 0);
    EXPECT_EQ(before, point);

    // A depth bitmap of another layout has no raw depth instead of being
    // read past its rows.
    frame->setDepthBitmap(util::Bitmap::createZeroed(320, 240, 1, util::ChannelDataType::UINT8), nullptr);
    EXPECT_LT(frame->getPointAtDepthPixel(50, 25, point), 0);
}

// A depth camera 8 cm beside the image camera looks at a wall 2 m away: the
// ray search finds the wall along each image ray.
TEST(DepthFrame, UnalignedRaySearch) {
    odometry::Parameters p;
    auto frame = DepthFrame::build(p);
    auto imageCamera = pinholeCamera(320, 240, 300);
    auto depthCamera = pinholeCamera(320, 240, 280);
    Eigen::Matrix4d toDepth = Eigen::Matrix4d::Identity();
    toDepth(0, 3) = -0.08;
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    frame->initialize(320, 240, MM, false, imageCamera, depthCamera, identity, &toDepth);
    frame->setDepthBitmap(depthBitmap(320, 240, 2000), nullptr);

    for (const Eigen::Vector2d pixel : {Eigen::Vector2d(160, 120), Eigen::Vector2d(40.5, 200.2), Eigen::Vector2d(300, 10)}) {
        Eigen::Vector3d ray;
        ASSERT_TRUE(imageCamera->pixelToRay(pixel, ray));
        const double truth = 2.0 / ray.normalized().z();
        const float distance = frame->getDistance(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
        EXPECT_NEAR(truth, distance, 0.01 * truth) << pixel.transpose();
    }
    // Integer-pixel queries read the depth bitmap directly.
    Eigen::Vector3f direct;
    EXPECT_GT(frame->getPointAtPixel(160, 120, direct), 0);
    EXPECT_NEAR(0.08, direct.x(), 1e-6); // the depth camera's centre, moved into the image camera

    // Nothing to find: no depth, not a distance of 0.
    frame->setDepthBitmap(depthBitmap(320, 240, 0), nullptr);
    Eigen::Vector3d untouched(4, 5, 6);
    EXPECT_LT(frame->getPoint(160, 120, untouched), 0);
    EXPECT_EQ(Eigen::Vector3d(4, 5, 6), untouched);
    EXPECT_LT(frame->getDistance(160, 120), 0);

    // A depth camera that cannot see the ray's segment at all.
    Eigen::Matrix4d behind = Eigen::Matrix4d::Identity();
    behind.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    frame->initialize(320, 240, MM, false, imageCamera, depthCamera, identity, &behind);
    frame->setDepthBitmap(depthBitmap(320, 240, 2000), nullptr);
    EXPECT_LT(frame->getDistance(160, 120), 0);
}

TEST(DepthFrame, PointCloudLimitsNormalsAndReuse) {
    odometry::Parameters p;
    p.tracker.depthPointCloudStride = 1;
    p.tracker.pointCloudMinDistance = 1.0f;
    p.tracker.pointCloudMaxDistance = 3.0f;
    auto frame = DepthFrame::build(p);
    // A 1 x 3 strip straight ahead: distances exactly 1 and 3 are out, 2 in.
    tracker::CameraModelParameters c;
    c.focalLengthX = c.focalLengthY = 100;
    c.principalPointX = 1;
    c.principalPointY = 0;
    std::shared_ptr<const Camera> strip = Camera::build(c, 3, 1);
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::createZeroed(3, 1, 1, util::ChannelDataType::UINT16);
    // Pixel 1 is on the axis; its neighbours are slightly off it.
    depth->asMat().at<std::uint16_t>(0, 0) = 1000;
    depth->asMat().at<std::uint16_t>(0, 1) = 2000;
    depth->asMat().at<std::uint16_t>(0, 2) = 3000;
    frame->initialize(3, 1, MM, true, strip, strip, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depth, nullptr);
    std::shared_ptr<util::PointCloud> cloud = frame->getPointCloud();
    // Pixel 0 at 1 m depth lies a little farther than 1 m: it stays.
    ASSERT_EQ(2u, cloud->points.size());
    EXPECT_NEAR(2.0f, cloud->points[1].z(), 1e-6);
    EXPECT_EQ(cloud.get(), frame->getPointCloud().get());
    depth->asMat().setTo(cv::Scalar(0));
    EXPECT_EQ(2u, frame->getPointCloud()->points.size()); // built once per initialisation

    // On a flat wall every pixel has enough neighbours for a normal facing
    // the camera, except an isolated one.
    p.tracker.computePointCloudNormals = true;
    p.tracker.pointCloudMaxDistance = 20.0f;
    p.tracker.depthPointCloudStride = 2;
    auto wallCamera = pinholeCamera(20, 20, 30);
    auto wall = depthBitmap(20, 20, 2000);
    auto lonely = depthBitmap(20, 20, 0);
    lonely->asMat().at<std::uint16_t>(10, 10) = 2000;
    frame->initialize(20, 20, MM, true, wallCamera, wallCamera, Eigen::Matrix4d::Identity(), nullptr);
    EXPECT_TRUE(cloud->points.empty()); // emptied for reuse
    frame->setDepthBitmap(wall, nullptr);
    cloud = frame->getPointCloud();
    // Samples on the first row or column have fewer than four neighbours.
    ASSERT_EQ(81u, cloud->points.size());
    ASSERT_EQ(cloud->points.size(), cloud->normals.size());
    for (const Eigen::Vector3f &n : cloud->normals) EXPECT_NEAR(-1.0f, n.z(), 1e-4);
    EXPECT_NEAR(2.0f, cloud->centroid.z(), 1e-5);
    frame->initialize(20, 20, MM, true, wallCamera, wallCamera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(lonely, nullptr);
    EXPECT_TRUE(frame->getPointCloud()->points.empty());
    EXPECT_EQ(Eigen::Vector3f::Zero(), frame->getPointCloud()->centroid);
}

TEST(RGBDImages, PrimaryCarriesDepthAndSecondaryProjectsIt) {
    const int W = 160, H = 120;
    odometry::Parameters p;
    auto camera = pinholeCamera(W, H, 150);
    std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    imuToCamera[1](0, 3) = -0.05;
    auto factory = tracker::Image::RGBDFactory::build(p, imuToCamera);
    cv::Mat colour(H, W, CV_8UC3, cv::Scalar(40, 80, 120));
    auto image = util::Bitmap::createReference(colour);
    auto depth = depthBitmap(W, H, 1500);
    depth->asMat().at<std::uint16_t>(5, 5) = 0;

    auto pair = factory->createRGBDImages(camera, *image, nullptr, *depth, MM, imuToCamera);
    tracker::Image &primary = *pair.first;
    tracker::Image &secondary = *pair.second;
    EXPECT_EQ(camera, primary.getCamera());
    EXPECT_EQ(camera, primary.getDepthCamera());
    EXPECT_EQ(camera, secondary.getCamera());
    EXPECT_TRUE(primary.hasDepth());
    EXPECT_FALSE(secondary.hasDepth());
    EXPECT_DOUBLE_EQ(MM, primary.getDepthScale());
    EXPECT_NE(depth, primary.getSharedDepthBitmap()); // a pooled copy
    EXPECT_NEAR(1.5f, primary.getDistance({80, 60}), 1e-4);
    EXPECT_EQ(1, primary.getBitmap().getChannelCount());
    EXPECT_FALSE(primary.allowsEpipolarCheck());
    EXPECT_FALSE(secondary.hasBitmap());
    EXPECT_EQ("Kelvaro error: x:82", testing::messageOf([&] {
        std::vector<tracker::Feature::Point> out;
        secondary.detectFeatures({}, 0, out, nullptr);
    }));

    // Second views: the point 1.5 m ahead seen from 5 cm to the right.
    std::vector<tracker::Feature::Point> points = {{80, 60}, {5, 5}}, out;
    std::vector<int> status;
    secondary.trackFeatures(primary, points, out, status, false, -1);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(1, status[0]);
    EXPECT_NEAR(80 - 150 * 0.05 / 1.5, out[0].x, 1e-3);
    EXPECT_NEAR(60, out[0].y, 1e-3);
    EXPECT_EQ(3, status[1]); // no depth: unchanged
    EXPECT_EQ(5.0f, out[1].x);

    // A separate depth camera: the primary is not aligned and searches rays.
    auto depthCamera = pinholeCamera(W, H, 140);
    auto unaligned = factory->createRGBDImages(camera, *image, depthCamera, *depth, MM, imuToCamera);
    EXPECT_EQ(depthCamera, unaligned.first->getDepthCamera());
    EXPECT_EQ(depthCamera, unaligned.second->getCamera());
    EXPECT_NEAR(1.5f, unaligned.first->getDistance({80, 60}), 0.02);

    // The secondary keeps the pixels alive after the primary is gone.
    const cv::Mat before = static_cast<tracker::CpuImage &>(secondary).getMat().clone();
    pair.first.reset();
    EXPECT_EQ(0, cv::norm(before, static_cast<tracker::CpuImage &>(*pair.second).getMat(), cv::NORM_INF));
}

} // namespace depth_tests
} // namespace kelvaro
