// Frame sets of lens cameras prepared for tracking: rectified stereo pairs
// with their disparity-to-depth matrix (and the depth it gives), input
// declared rectified, the cameras outputs report, and depth maps registered
// to an image that is undistorted, resampled with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "api/calibration_access.hpp"
#include "api/frame_set_rectification.hpp"
#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/depth_undistorter.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace frame_set_rectification_test {

using lens_fixtures::Lens;

// Depth from rectified lens images, and read through a resampled depth map,
// must be this close to the truth (relative).
constexpr double DEPTH_TOLERANCE = 0.02;
constexpr int W = 640;
constexpr int H = 480;
constexpr double RAW_DEPTH_SCALE = 0.001; // metres per raw unit

// Camera 1 sits 10 cm to the right of camera 0, turned by half a degree.
std::vector<Eigen::Matrix4d> stereoRig() {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5 * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
    second.block<3, 1>(0, 3) = second.block<3, 3>(0, 0) * Eigen::Vector3d(-0.1, 0, 0);
    return {Eigen::Matrix4d::Identity(), second};
}

std::unique_ptr<api::Calibration> calibrationOf(
    Lens lens, const std::vector<Eigen::Matrix4d> &imuToCamera, odometry::Parameters &parameters) {
    api::CameraCalibrationList cameras;
    for (const Eigen::Matrix4d &m : imuToCamera) {
        api::CameraCalibration c;
        c.imuToCamera = m;
        c.cameraModel = lens_fixtures::lensParameters(lens, W, H, 420);
        c.imageWidth = W;
        c.imageHeight = H;
        cameras.push_back(c);
    }
    return api::buildCalibration(cameras, std::vector<double>(cameras.size(), 1.0), parameters);
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &pixels) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->asMat());
    return bitmap;
}

void addFrame(tracker::FrameSet &frameSet, const cv::Mat &pixels, std::shared_ptr<const tracker::Camera> camera) {
    frameSet.resizeFrames(frameSet.frames.size() + 1);
    tracker::FrameImpl &frame = *frameSet.frames.back();
    frame.hasData = true;
    frame.bitmap = bitmapOf(pixels);
    frame.camera = std::move(camera);
    frame.setWidth(pixels.cols);
    frame.setHeight(pixels.rows);
}

TEST(FrameSetRectification, StereoLensPairsGetRectifiedFramesWhoseDepthIsRight) {
    odometry::Parameters parameters;
    parameters.tracker.undistortImages = true;
    const std::vector<Eigen::Matrix4d> imuToCamera = stereoRig();
    auto calibration = calibrationOf(Lens::RADTAN, imuToCamera, parameters);
    std::shared_ptr<const tracker::Camera> lens = lens_fixtures::lensCamera(Lens::RADTAN, W, H, 420);
    lens_fixtures::PlaneWorld world;
    world.depth = 1.6;
    world.scale = 0.0015;
    const Eigen::Matrix4d T = imuToCamera[1];
    tracker::FrameSet frameSet;
    addFrame(frameSet, world.render(*lens, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()), lens);
    addFrame(frameSet, world.render(*lens, T.block<3, 3>(0, 0), T.block<3, 1>(0, 3)), lens);

    api::FrameSetRectification rectification(parameters, *calibration);
    rectification.rectify(frameSet);
    ASSERT_EQ(frameSet.frames.size(), 4u);
    tracker::FrameImpl &first = *frameSet.frames[2];
    EXPECT_TRUE(first.undistorted);
    EXPECT_EQ(first.sourceIndex, 0);
    EXPECT_FALSE(first.disparityToDepth.isZero(0));
    EXPECT_EQ(frameSet.frames[3]->sourceIndex, 1);

    // Block-matching depth of the rectified pair against the plane, along the
    // rectified camera's rays (in the first camera's own frame).
    frameSet.config = tracker::FrameSetConfig::buildEmpty();
    frameSet.config->update(frameSet, calibration->getFrameToCamera(), calibration->getAllExtrinsics(),
        calibration->getRollingShutter(), parameters);
    auto depthFactory = tracker::DepthFrameFactory::build(parameters);
    depthFactory->computeStereoDepth({&first, frameSet.frames[3].get()});
    ASSERT_NE(first.depthFrame, nullptr);
    std::vector<double> errors;
    for (int y = 100; y < H - 100; y += 20) {
        for (int x = 150; x < W - 100; x += 20) {
            const float distance = first.depthFrame->getDistance(static_cast<float>(x), static_cast<float>(y));
            Eigen::Vector3d ray;
            if (distance <= 0 || !first.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            const double truth = world.depth / ray.normalized().z();
            errors.push_back(std::abs(distance - truth) / truth);
        }
    }
    ASSERT_GT(errors.size(), 100u);
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], DEPTH_TOLERANCE);

    // Outputs report the rectified cameras in their own frames: the pose
    // takes the rectifying rotation, so that both give the same pixel.
    api::FrameSetRectification::OutputCameras base;
    for (const Eigen::Matrix4d &m : imuToCamera) {
        base.cameras.push_back(lens);
        base.cameraToOutput.push_back(m.inverse());
    }
    ASSERT_TRUE(rectification.updateOutputCameras(frameSet, base));
    EXPECT_FALSE(rectification.updateOutputCameras(frameSet, base)); // fixed by the first frame set
    const api::FrameSetRectification::OutputCameras &outputs = rectification.outputs();
    ASSERT_EQ(outputs.cameras.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const tracker::Camera &rectified = *frameSet.frames[static_cast<std::size_t>(2 + i)]->camera;
        const Eigen::Vector3d pointInOutput(0.2, -0.1, 1.5);
        const Eigen::Matrix4d outputToOwn = base.cameraToOutput[static_cast<std::size_t>(i)].inverse();
        const Eigen::Vector3d inCamera = outputToOwn.topLeftCorner<3, 3>() * pointInOutput + outputToOwn.block<3, 1>(0, 3);
        const Eigen::Matrix4d outputToReported = outputs.cameraToOutput[static_cast<std::size_t>(i)].inverse();
        const Eigen::Vector3d inReported =
            outputToReported.topLeftCorner<3, 3>() * pointInOutput + outputToReported.block<3, 1>(0, 3);
        Eigen::Vector2d expected, reported;
        ASSERT_TRUE(rectified.rayToPixel(inCamera, expected));
        ASSERT_TRUE(outputs.cameras[static_cast<std::size_t>(i)]->rayToPixel(inReported, reported));
        EXPECT_LT((expected - reported).norm(), 1e-6) << i;
        EXPECT_TRUE(outputs.cameras[static_cast<std::size_t>(i)]->getRotation().isIdentity(0));
    }
}

TEST(FrameSetRectification, InputDeclaredRectifiedIsUsedAsGiven) {
    odometry::Parameters parameters;
    parameters.tracker.alreadyRectified = true;
    const std::vector<Eigen::Matrix4d> imuToCamera = stereoRig();
    auto calibration = calibrationOf(Lens::PINHOLE, imuToCamera, parameters);
    std::shared_ptr<const tracker::Camera> camera = lens_fixtures::lensCamera(Lens::PINHOLE, W, H, 420);
    const cv::Mat image(H, W, CV_8UC1, cv::Scalar(50));
    tracker::FrameSet frameSet;
    addFrame(frameSet, image, camera);
    addFrame(frameSet, image, camera);
    api::FrameSetRectification rectification(parameters, *calibration);
    rectification.rectify(frameSet);
    ASSERT_EQ(frameSet.frames.size(), 2u);
    EXPECT_TRUE(frameSet.frames[0]->undistorted && frameSet.frames[1]->undistorted);
    EXPECT_EQ(frameSet.frames[0]->bitmap->asMat().data[0], 50); // the given pixels
    EXPECT_FALSE(frameSet.frames[0]->disparityToDepth.isZero(0));
    EXPECT_TRUE(frameSet.frames[1]->disparityToDepth.isZero(0));

    EXPECT_TRUE(api::FrameSetRectification::wanted(parameters));
    EXPECT_FALSE(api::FrameSetRectification::wanted(odometry::Parameters()));

    // Frames that keep the calibration's camera report it as it is; a frame
    // with a camera of its own (as an image factory gives) reports that one.
    api::FrameSetRectification::OutputCameras base;
    base.cameras = {camera, lens_fixtures::lensCamera(Lens::PINHOLE, W, H, 420)};
    base.cameraToOutput = {imuToCamera[0].inverse(), imuToCamera[1].inverse()};
    ASSERT_TRUE(rectification.updateOutputCameras(frameSet, base));
    const api::FrameSetRectification::OutputCameras &outputs = rectification.outputs();
    EXPECT_EQ(outputs.cameras[0], camera);
    EXPECT_NE(outputs.cameras[1], base.cameras[1]);
    EXPECT_EQ(outputs.cameras[1]->getParameters().focalLengthX, 420);
    EXPECT_TRUE(outputs.cameraToOutput[1].isApprox(base.cameraToOutput[1]));
}

// A plane tilted about the vertical axis, z = z0 + slope x in the camera
// frame, so that reading depth at the wrong pixel gives the wrong depth.
struct TiltedPlane {
    double z0 = 1.5;
    double slope = 0.6;
    // The camera-frame point on the ray, or false.
    bool along(const Eigen::Vector3d &ray, Eigen::Vector3d &point) const {
        const double denominator = ray.z() - slope * ray.x();
        if (!(denominator > 1e-6)) return false;
        point = ray * (z0 / denominator);
        return true;
    }
    // Raw 16-bit z-depth registered to the camera's image.
    cv::Mat depthMap(const tracker::Camera &camera) const {
        cv::Mat depth(H, W, CV_16UC1, cv::Scalar(0));
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                Eigen::Vector3d ray, point;
                if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray) || !along(ray, point)) continue;
                depth.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(point.z() / RAW_DEPTH_SCALE);
            }
        }
        return depth;
    }
};

// Relative errors of the depths read at grid pixels of the undistorted
// camera, and the largest of them.
double worstDepthError(const tracker::Camera &target, const std::function<double(int, int)> &depthAt) {
    const TiltedPlane plane;
    double worst = 0;
    int counted = 0;
    for (int y = 20; y < H - 20; y += 23) {
        for (int x = 20; x < W - 20; x += 23) {
            Eigen::Vector3d ray, point;
            if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) || !plane.along(ray, point)) continue;
            const double depth = depthAt(x, y);
            if (depth <= 0) continue;
            worst = std::max(worst, std::abs(depth - point.z()) / point.z());
            ++counted;
        }
    }
    EXPECT_GT(counted, 300);
    return worst;
}

// The colour image of an RGB-D pair is undistorted; its registered depth map
// must follow it, on the frame-set path and on the direct path alike.
TEST(FrameSetRectification, RegisteredDepthFollowsTheUndistortedImage) {
    for (const Lens lens : {Lens::RADTAN, Lens::FISHEYE}) {
        SCOPED_TRACE(lens_fixtures::lensName(lens));
        odometry::Parameters parameters;
        parameters.tracker.undistortImages = true;
        auto calibration = calibrationOf(lens, {Eigen::Matrix4d::Identity()}, parameters);
        std::shared_ptr<const tracker::Camera> camera = lens_fixtures::lensCamera(lens, W, H, 420);
        const TiltedPlane plane;
        const cv::Mat depth = plane.depthMap(*camera);
        const cv::Mat colour(H, W, CV_8UC3, cv::Scalar(40, 80, 120));

        // Frame-set path: the depth frame is resampled in place and takes the
        // undistorted camera.
        tracker::FrameSet frameSet;
        addFrame(frameSet, colour, camera);
        addFrame(frameSet, depth, camera);
        frameSet.frames[1]->isDepthMap = true;
        frameSet.frames[1]->depthScale = RAW_DEPTH_SCALE;
        api::FrameSetRectification rectification(parameters, *calibration);
        rectification.rectify(frameSet);
        ASSERT_EQ(frameSet.frames.size(), 3u);
        const tracker::FrameImpl &undistorted = *frameSet.frames[2];
        const tracker::FrameImpl &resampled = *frameSet.frames[1];
        EXPECT_EQ(resampled.camera, undistorted.camera);
        ASSERT_EQ(resampled.bitmap->asMat().type(), CV_16UC1); // 16 bits kept
        const cv::Mat &map = resampled.bitmap->asMat();
        const double resampledError = worstDepthError(
            *undistorted.camera, [&](int x, int y) { return map.at<std::uint16_t>(y, x) * RAW_DEPTH_SCALE; });
        EXPECT_LT(resampledError, DEPTH_TOLERANCE);
        // The raw map read at the undistorted pixels is what went wrong.
        const double rawError = worstDepthError(
            *undistorted.camera, [&](int x, int y) { return depth.at<std::uint16_t>(y, x) * RAW_DEPTH_SCALE; });
        EXPECT_GT(rawError, 3 * DEPTH_TOLERANCE);

        // Direct path: the RGB-D factory undistorts the colour image and
        // resamples the depth the same way.
        auto factory = tracker::Image::RGBDFactory::build(parameters, {Eigen::Matrix4d::Identity()});
        cv::Mat colourView = colour, depthView = depth;
        auto colourBitmap = util::Bitmap::createReference(colourView);
        auto depthBitmap = util::Bitmap::createReference(depthView);
        auto images = factory->createRGBDImages(
            camera, *colourBitmap, nullptr, *depthBitmap, RAW_DEPTH_SCALE, {Eigen::Matrix4d::Identity()});
        const std::shared_ptr<const tracker::Camera> imageCamera = images.first->getCamera();
        ASSERT_NE(imageCamera, camera); // undistorted
        const double directError = worstDepthError(*imageCamera, [&](int x, int y) {
            Eigen::Vector3d ray;
            const float distance = images.first->getDistance({static_cast<float>(x), static_cast<float>(y)});
            if (distance <= 0 || !imageCamera->pixelToRay(Eigen::Vector2d(x, y), ray)) return -1.0;
            return distance * ray.normalized().z();
        });
        EXPECT_LT(directError, DEPTH_TOLERANCE);
    }
}

} // namespace frame_set_rectification_test
} // namespace kelvaro
