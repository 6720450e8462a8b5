// Loop-closure RANSAC: the inlier count at its threshold, the one-to-one
// rule, and matches whose sighting lies in another camera.

#include <gtest/gtest.h>

#include <algorithm>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "slam/map/map.hpp"
#include "tests/slam/recognition_fixtures.hpp"

namespace loop_closure_ransac_test {

using namespace kelvaro;
using namespace kelvaro::recognition_test;

const util::SE3 kTrueCurrentPose(Eigen::Vector3d(0.1, -0.05, 0.02),
    Eigen::Quaterniond(Eigen::AngleAxisd(0.04, Eigen::Vector3d(0.2, 1, 0.1).normalized())));
// Where the map believes the current keyframe is: off by centimetres.
const util::SE3 kMapCurrentPose(Eigen::Vector3d(0.13, -0.02, 0.0),
    Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized())));

// Old keyframe 1 sees points 1..100; current keyframe 2 sees points
// 1001..1100 at the same places (its map positions as its map pose puts
// them), and 1201..1300 at other places.
std::unique_ptr<slam::Map> scene() {
    auto map = makeMap();
    addKeyFrame(*map, 1, 0.0, util::SE3());
    addKeyFrame(*map, 2, 10.0, kMapCurrentPose);
    const util::SE3 toMap = kMapCurrentPose * kTrueCurrentPose.inverse();
    for (int i = 1; i <= 100; ++i) {
        const Eigen::Vector3d p = scenePoint(i);
        addPoint(*map, 1, i, p, util::SE3(), p, i);
        addPoint(*map, 2, 1000 + i, toMap.transformPoint(p), kTrueCurrentPose, p, i);
        const Eigen::Vector3d elsewhere = scenePoint(500 + i);
        addPoint(*map, 2, 1200 + i, toMap.transformPoint(elsewhere), kTrueCurrentPose, elsewhere, 500 + i);
    }
    return map;
}

TEST(LoopClosureRansac, KeepsOneToOneInliersOnlyFromTheMinimumInlierCount) {
    struct Case {
        int correct;
        int wrong;
        std::size_t kept;
    };
    // loopClosureRansacMinInliers = 15. One solver for all cases: a refusal
    // after a success must not report the earlier success.
    odometry::Parameters parameters;
    auto ransac = slam::LoopClosureRansac::create(parameters, nullptr);
    for (const Case &c : {Case{40, 40, 40}, Case{10, 0, 0}, Case{15, 20, 15}, Case{14, 20, 0}}) {
        SCOPED_TRACE(c.correct);
        auto map = scene();
        std::vector<cv::DMatch> matches;
        for (int i = 1; i <= c.correct; ++i) matches.emplace_back(1000 + i, i, -1, 10.0f + i);
        // Wrong pairs: a current point tied to an old point somewhere else.
        for (int k = 1; k <= c.wrong; ++k) matches.emplace_back(1200 + k, 50 + k, -1, 5.0f + k);
        slam::LoopClosureRansac::Result result;
        ransac->run(*map, map->keyFrame(2, false), map->camera(0), matches, result);
        ASSERT_EQ(c.kept, matches.size());
        if (c.kept == 0) {
            if (c.correct + c.wrong < 15) EXPECT_FALSE(result.success); // too few to try
            continue;
        }
        EXPECT_TRUE(result.success);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            EXPECT_EQ(matches[i].queryIdx, 1000 + matches[i].trainIdx);
            if (i > 0) EXPECT_LE(matches[i - 1].distance, matches[i].distance); // best first
        }
        // The old side is the truth, so the solved camera is the true one.
        const util::SE3 solvedCamera = result.pose.inverse();
        EXPECT_LT((solvedCamera.translation() - kTrueCurrentPose.translation()).norm(), 1e-6);
        EXPECT_LT(solvedCamera.quaternion().angularDistance(kTrueCurrentPose.quaternion()), 1e-6);
        EXPECT_TRUE(result.matchGeometry.empty()); // debug parts only with a publisher
    }
}

TEST(LoopClosureRansac, SecondMatchOfAnOldPointAndOtherCameraSightingsAreDropped) {
    auto map = scene();
    slam::Camera &second = map->addCamera(1);
    const double unitPinhole[4] = {1, 1, 0, 0};
    second.model = slam::Camera::Model::create(1, unitPinhole, 4);
    // Point 1401 sits where old point 1 is but is seen by camera 1 only.
    const util::SE3 toMap = kMapCurrentPose * kTrueCurrentPose.inverse();
    map->addMapPoint(1401).position = toMap.transformPoint(scenePoint(1));
    observeAt(*map, 2, 1401, kTrueCurrentPose, scenePoint(1), 1);
    // Doubles that fit the geometry: old 601 where old 2 is, current 1501
    // where old 3 is.
    addPoint(*map, 1, 601, scenePoint(2), util::SE3(), scenePoint(2), 2);
    addPoint(*map, 2, 1501, toMap.transformPoint(scenePoint(3)), kTrueCurrentPose, scenePoint(3), 3);

    odometry::Parameters parameters;
    StageRecorder publisher;
    auto ransac = slam::LoopClosureRansac::create(parameters, &publisher);
    std::vector<cv::DMatch> matches;
    for (int i = 1; i <= 30; ++i) matches.emplace_back(1000 + i, i, -1, 10.0f);
    matches.emplace_back(1002, 601, -1, 30.0f); // current 1002 again, worse
    matches.emplace_back(1501, 3, -1, 40.0f);   // old 3 again, worse
    matches.emplace_back(1401, 1, -1, 1.0f);    // the best distance, but seen in camera 1
    slam::LoopClosureRansac::Result result;
    ransac->run(*map, map->keyFrame(2, false), map->camera(0), matches, result);
    ASSERT_EQ(30u, matches.size());
    for (const cv::DMatch &match : matches) EXPECT_EQ(match.queryIdx, 1000 + match.trainIdx);
    // With a publisher the geometry of every usable match is kept: the
    // doubles are inliers, dropped only by the one-to-one rule.
    EXPECT_EQ(32u, result.matchGeometry.size());
    EXPECT_EQ(32, std::count_if(result.matchGeometry.begin(), result.matchGeometry.end(),
                      [](const slam::LoopClosureRansac::MatchGeometry &g) { return g.inlier; }));
}

} // namespace loop_closure_ransac_test
