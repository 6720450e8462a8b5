#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/flow_predictor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_rgbd.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace rgbd_tracking_tests {

using testing::PlaneScene;
using tracker::Feature;

// Depth-projected second views against the true projections.
constexpr double SECOND_VIEW_TOLERANCE_PX = 0.1;
constexpr double DEPTH_SCALE = 0.0001; // 0.1 mm per raw unit

const tracker::FlowPredictor keepPositions = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                 const tracker::Frame &, const tracker::Frame &, int, int,
                                                 std::vector<Feature::Point> &predicted) { predicted = points; };

// The scene's plane seen from camera 0 at step k as a 16-bit depth map,
// registered to camera 0's image. Uses the motion of PlaneScene's defaults.
cv::Mat planeDepth(const PlaneScene &scene, int k) {
    const double angle = 0.15 * k * M_PI / 180.0;
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(0.5 * angle, Eigen::Vector3d::UnitZ())).toRotationMatrix();
    const Eigen::Vector3d t = Eigen::Vector3d(0.01, -0.005, 0.005) * static_cast<double>(k);
    const Eigen::Vector3d n = R * Eigen::Vector3d::UnitZ();
    cv::Mat depth(PlaneScene::HEIGHT, PlaneScene::WIDTH, CV_16UC1);
    const Eigen::Matrix3d Kinv = scene.K.inverse();
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
            const Eigen::Vector3d r = Kinv * Eigen::Vector3d(x, y, 1);
            const double z = (scene.plane.depth + n.dot(t)) / n.dot(r);
            depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(z / DEPTH_SCALE));
        }
    }
    return depth;
}

// An (image, depth) sequence: camera 0's image and a depth frame whose
// depth is registered to it and whose own camera is camera 1.
TEST(RgbdTracking, SecondViewsComeFromDepth) {
    PlaneScene scene(2, 6);
    odometry::Parameters p;
    std::vector<cv::Mat> depths;
    for (int k = 0; k < 6; ++k) depths.push_back(planeDepth(scene, k));
    auto tracker = tracker::Tracker::build(p);
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::buildEmpty();
    double worstSecond = 0;
    std::size_t secondViews = 0;
    for (int k = 0; k < 6; ++k) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resizeFrames(2);
        set->config = config;
        set->time = 0.1 * k;
        set->inputIndex = k;
        cv::Mat &image = scene.renders[static_cast<std::size_t>(k)][0];
        set->frames[0]->bitmap = util::Bitmap::createReference(image);
        set->frames[1]->bitmap = util::Bitmap::createReference(depths[static_cast<std::size_t>(k)]);
        set->frames[1]->isDepthMap = true;
        set->frames[1]->depthScale = DEPTH_SCALE;
        for (auto &frame : set->frames) {
            frame->camera = scene.camera;
            frame->hasData = true;
        }
        config->update(*set, {0, 1}, scene.imuToCamera, {}, p);
        ASSERT_TRUE(set->hasSecondDepthPair());
        std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(p);
        depth->initialize(PlaneScene::WIDTH, PlaneScene::HEIGHT, DEPTH_SCALE, true, scene.camera, scene.camera,
            Eigen::Matrix4d::Identity(), nullptr);
        depth->setDepthBitmap(set->frames[1]->bitmap, nullptr);
        set->frames[1]->depthFrame = depth;

        tracker::Tracker::Input input;
        input.frameSet = set;
        input.predictor = &keepPositions;
        std::vector<Feature> tracks;
        tracker->process(input, tracks);
        for (const Feature &f : tracks) {
            EXPECT_EQ(-1.0f, f.depth);
            if (!tracker::isTracked(f.status[0])) continue;
            EXPECT_EQ(0, f.camera[0]);
            EXPECT_EQ(1, f.camera[1]);
            if (!tracker::isTracked(f.status[1])) continue;
            const Eigen::Vector2d first(f.point[0].x, f.point[0].y);
            const Eigen::Vector2d expected = scene.transfer(k, 0, k, 1, first);
            worstSecond = std::max(worstSecond, (expected - Eigen::Vector2d(f.point[1].x, f.point[1].y)).norm());
            ++secondViews;
        }
    }
    EXPECT_GT(secondViews, 500u);
    EXPECT_LT(worstSecond, SECOND_VIEW_TOLERANCE_PX);
    RecordProperty("worstSecondView", std::to_string(worstSecond));
}

// Points without depth get no second view; without mono tracks they are
// dropped.
TEST(RgbdTracking, ProjectionWithoutDepth) {
    odometry::Parameters p;
    auto frame = tracker::DepthFrame::build(p);
    PlaneScene scene(1, 1);
    std::shared_ptr<util::Bitmap> depth =
        util::Bitmap::createZeroed(PlaneScene::WIDTH, PlaneScene::HEIGHT, 1, util::ChannelDataType::UINT16);
    depth->asMat()(cv::Rect(0, 0, 100, 100)).setTo(cv::Scalar(20000));
    frame->initialize(PlaneScene::WIDTH, PlaneScene::HEIGHT, DEPTH_SCALE, true, scene.camera, scene.camera,
        Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depth, nullptr);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = -0.1;
    std::vector<Feature::Point> targets;
    std::vector<int> statuses;
    tracker::TrackerRgbd::projectThroughDepth({{50, 50}, {300, 300}}, targets, statuses, *frame, *scene.camera, T);
    ASSERT_EQ(2u, targets.size());
    EXPECT_EQ(1, statuses[0]);
    EXPECT_NEAR(50 - 400 * 0.1 / 2.0, targets[0].x, 1e-3);
    EXPECT_EQ(3, statuses[1]);
    EXPECT_EQ(300.0f, targets[1].x);
    EXPECT_EQ(300.0f, targets[1].y);
}

} // namespace rgbd_tracking_tests
} // namespace kelvaro
