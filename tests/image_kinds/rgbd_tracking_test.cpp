/*
 * Checks that a depth image registered to the first camera can supply the second view of tracked
 * points. The first test pushes six frames of a plane through one tracker and compares the
 * second-camera points it returns with the scene's exact transfer between the cameras. The second
 * test calls the projection step alone, on a depth frame filled only in one corner, so that it
 * sees both a point with depth and one without.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/rgbd_fixtures.hpp"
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

// Predicts no motion: each point's predicted position is the one it already has, whatever the
// frames and indices passed in.
const tracker::FlowPredictor keepPositions = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                 const tracker::Frame &, const tracker::Frame &, int, int,
                                                 std::vector<Feature::Point> &predicted) { predicted = points; };

// An (image, depth) sequence: camera 0's image and a depth frame whose
// depth is registered to it and whose own camera is camera 1.
TEST(RgbdTracking, SecondViewsComeFromDepth) {
    PlaneScene scene(2, 6);
    odometry::Parameters p;
    std::vector<cv::Mat> depths;
    for (int k = 0; k < 6; ++k) depths.push_back(rgbd_fixtures::planeDepth(scene, k, DEPTH_SCALE));
    auto tracker = tracker::Tracker::build(p);
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::buildEmpty();
    double worstSecond = 0;
    std::size_t secondViews = 0;
    for (int k = 0; k < 6; ++k) {
        auto set = rgbd_fixtures::rgbdFrameSet(scene, k, depths[static_cast<std::size_t>(k)], DEPTH_SCALE, config, p);
        ASSERT_TRUE(set->hasSecondDepthPair());

        tracker::Tracker::Input input;
        input.frameSet = set;
        input.predictor = &keepPositions;
        std::vector<Feature> tracks;
        tracker->process(input, tracks);
        for (const Feature &f : tracks) {
            // The feature's own depth field stays at -1 even when its second view was obtained
            // through the depth image.
            EXPECT_EQ(-1.0f, f.depth);
            // Without a tracked first point there is no position to transfer, so the second view
            // is not looked at.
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
    // Guards the maximum below: with no second views at all, worstSecond would still be 0 and
    // pass.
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
    // Raw 20000 times 0.0001 is 2 m. Only the top left 100 x 100 block gets it, so (50, 50) has
    // depth and (300, 300) reads 0.
    depth->asMat()(cv::Rect(0, 0, 100, 100)).setTo(cv::Scalar(20000));
    frame->initialize(PlaneScene::WIDTH, PlaneScene::HEIGHT, DEPTH_SCALE, true, scene.camera, scene.camera,
        Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depth, nullptr);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // A shift of -0.1 m along x moves a point at 2 m by 400 * 0.1 / 2 = 20 px, so x = 50 is
    // expected at 30.
    T(0, 3) = -0.1;
    std::vector<Feature::Point> targets;
    std::vector<int> statuses;
    tracker::TrackerRgbd::projectThroughDepth({{50, 50}, {300, 300}}, targets, statuses, *frame, *scene.camera, T);
    ASSERT_EQ(2u, targets.size());
    EXPECT_EQ(1, statuses[0]);
    EXPECT_NEAR(50 - 400 * 0.1 / 2.0, targets[0].x, 1e-3);
    // A point without depth gets status 3 instead of 1 and keeps its input position as target, so
    // the outputs stay index for index with the inputs.
    EXPECT_EQ(3, statuses[1]);
    EXPECT_EQ(300.0f, targets[1].x);
    EXPECT_EQ(300.0f, targets[1].y);
}

} // namespace rgbd_tracking_tests
} // namespace kelvaro
