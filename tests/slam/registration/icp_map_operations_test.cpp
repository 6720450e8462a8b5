// The ICP operations the SLAM step calls on a rendered depth path:
// consecutive refinement, loop-closure refinement and proximity detection.

#include <gtest/gtest.h>

#include "slam/registration/icp.hpp"
#include "slam/map/map_search.hpp"
#include "tests/slam/registration/icp_fixtures.hpp"

namespace icp_map_operations_test {

using namespace kelvaro;
using namespace icp_fixtures;

constexpr double kPositionTolerance = 0.01; // metres
constexpr double kAngleTolerance = 0.3;     // degrees

TEST(RefineVioTransform, CorrectsTheNewestKeyframeAgainstItsHistory) {
    odometry::Parameters parameters;
    const util::SE3 drift = offset(Eigen::Vector3d(0.03, -0.02, 0.01), Eigen::Vector3d::UnitZ(), 1.5);
    auto map = pathMap(10, 10, drift);
    auto search = slam::MapSearch::create();
    auto icp = slam::makeIcp(parameters, search.get());
    const slam::KeyFrame &previous = map->keyFrame(9, false);
    const slam::KeyFrame &current = map->keyFrame(10, false);
    const slam::ICP::Result result = icp->refineVioTransform(*map, previous, current);
    ASSERT_TRUE(result.success);
    const util::SE3 truth = pathPose(9).inverse() * pathPose(10);
    EXPECT_LT(distance(result.relativePose, truth), kPositionTolerance);
    EXPECT_LT(angleDegrees(result.relativePose, truth), kAngleTolerance);
    EXPECT_EQ(result.statistics, map->link(9, 10).statistics);

    // Without a link between them: nothing registered, the initial pose reported.
    const slam::ICP::Result unlinked = icp->refineVioTransform(*map, map->keyFrame(5, false), current);
    EXPECT_FALSE(unlinked.success);
    EXPECT_LT(distance(unlinked.initialRelativePose, map->keyFrame(5, false).pose.inverse() * current.pose), 1e-12);
}

TEST(RefineLoopClosureTransform, RegistersTheReturnOntoTheStart) {
    odometry::Parameters parameters;
    const util::SE3 drift = offset(Eigen::Vector3d(0.05, 0.04, 0), Eigen::Vector3d::UnitZ(), 2);
    auto map = pathMap(30, 16, drift);
    auto search = slam::MapSearch::create();
    auto icp = slam::makeIcp(parameters, search.get());
    const slam::KeyFrame &loop = map->keyFrame(1, false);
    const slam::KeyFrame &current = map->keyFrame(30, false);
    const slam::ICP::Result result = icp->refineLoopClosureTransform(*map, loop, current, current.pose);
    ASSERT_TRUE(result.success);
    const util::SE3 truth = pathPose(1).inverse() * pathPose(30);
    EXPECT_LT(distance(result.relativePose, truth), kPositionTolerance);
    EXPECT_LT(angleDegrees(result.relativePose, truth), kAngleTolerance);
}

TEST(ProximityDetection, FindsTheRevisitOnlyOutsideTheRecentChainAndInterval) {
    odometry::Parameters parameters;
    const util::SE3 drift = offset(Eigen::Vector3d(0.05, 0.04, 0), Eigen::Vector3d::UnitZ(), 2);
    auto map = pathMap(30, 16, drift);
    auto search = slam::MapSearch::create();
    slam::KeyFrame *const untouched = &map->keyFrame(2, false);

    // The default 30 excluded predecessors cover the whole path.
    {
        auto icp = slam::makeIcp(parameters, search.get());
        slam::KeyFrame *found = untouched;
        EXPECT_FALSE(icp->proximityDetection(*map, found, map->keyFrame(30, false)).success);
        EXPECT_EQ(found, nullptr);
    }
    parameters.slam.icpProximityExcludedKeyframes = 10;
    auto icp = slam::makeIcp(parameters, search.get());
    // Within the interval of the start (time 0): returns at once.
    slam::KeyFrame early = map->keyFrame(30, false);
    early.time = 3;
    slam::KeyFrame *found = untouched;
    EXPECT_FALSE(icp->proximityDetection(*map, found, early).success);
    EXPECT_EQ(found, untouched);

    const slam::ICP::Result result = icp->proximityDetection(*map, found, map->keyFrame(30, false));
    ASSERT_TRUE(result.success);
    ASSERT_NE(found, nullptr);
    // One of the first keyframes: the return's reference point, moved by the
    // drift, lies nearest to one of them.
    EXPECT_LE(found->id, 5u);
    const util::SE3 truth = pathPose(static_cast<int>(found->id)).inverse() * pathPose(30);
    EXPECT_LT(distance(result.relativePose, truth), kPositionTolerance);

    // A second detection within five seconds of keyframe time does not run.
    found = untouched;
    EXPECT_FALSE(icp->proximityDetection(*map, found, map->keyFrame(30, false)).success);
    EXPECT_EQ(found, untouched);
}

} // namespace icp_map_operations_test
