#ifndef KELVARO_TESTS_IMAGE_KINDS_RGBD_FIXTURES_HPP
#define KELVARO_TESTS_IMAGE_KINDS_RGBD_FIXTURES_HPP

// (image, depth) frame sets of the textured-plane scene: camera 0's image
// and a depth map registered to it, whose frame has camera 1's pose.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tests/tracker/tracker_scene.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace rgbd_fixtures {

// The plane seen from camera 0 at step k of a PlaneScene with the default
// motion, as raw depth (metres = raw x scale) along the optical axis.
inline cv::Mat planeDepth(const testing::PlaneScene &scene, int k, double scale) {
    const double angle = 0.15 * k * M_PI / 180.0;
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(0.5 * angle, Eigen::Vector3d::UnitZ())).toRotationMatrix();
    const Eigen::Vector3d t = Eigen::Vector3d(0.01, -0.005, 0.005) * static_cast<double>(k);
    const Eigen::Vector3d n = R * Eigen::Vector3d::UnitZ();
    cv::Mat depth(testing::PlaneScene::HEIGHT, testing::PlaneScene::WIDTH, CV_16UC1);
    const Eigen::Matrix3d Kinv = scene.K.inverse();
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
            const Eigen::Vector3d r = Kinv * Eigen::Vector3d(x, y, 1);
            const double z = (scene.plane.depth + n.dot(t)) / n.dot(r);
            depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(z / scale));
        }
    }
    return depth;
}

// Frame set of step k: frame 0 the image, frame 1 the depth map with its
// depth frame. `depth` must outlive the frame set.
inline std::shared_ptr<tracker::FrameSet> rgbdFrameSet(testing::PlaneScene &scene, int k, cv::Mat &depth, double scale,
    const std::shared_ptr<tracker::FrameSetConfig> &config, const odometry::Parameters &parameters) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resizeFrames(2);
    set->config = config;
    set->time = 0.1 * k;
    set->inputIndex = k;
    set->frames[0]->bitmap = util::Bitmap::createReference(scene.renders[static_cast<std::size_t>(k)][0]);
    set->frames[1]->bitmap = util::Bitmap::createReference(depth);
    set->frames[1]->isDepthMap = true;
    set->frames[1]->depthScale = scale;
    for (auto &frame : set->frames) {
        frame->camera = scene.camera;
        frame->hasData = true;
    }
    config->update(*set, {0, 1}, scene.imuToCamera, {}, parameters);
    std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::build(parameters);
    depthFrame->initialize(testing::PlaneScene::WIDTH, testing::PlaneScene::HEIGHT, scale, true, scene.camera,
        scene.camera, Eigen::Matrix4d::Identity(), nullptr);
    depthFrame->setDepthBitmap(set->frames[1]->bitmap, nullptr);
    set->frames[1]->depthFrame = depthFrame;
    return set;
}

} // namespace rgbd_fixtures
} // namespace kelvaro

#endif
