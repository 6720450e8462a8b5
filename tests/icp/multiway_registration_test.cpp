// Multiway registration: grouping of the keyframes, which pairs are
// registered, and a drifted return of a rendered depth path corrected.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "slam/map.hpp"
#include "slam/multiway_registration.hpp"
#include "tests/error_text.hpp"
#include "tests/icp/icp_fixtures.hpp"

namespace multiway_registration_test {

using namespace kelvaro;
using namespace icp_fixtures;

// Keyframe i (1-based) of a path that goes out along x for 15 keyframes and
// comes back, always facing the room corner (-3, -3, 0): keyframes 21..30
// stand where keyframes 10..1 stood.
util::SE3 truePose(int i) {
    const int step = i <= 15 ? i - 1 : 29 - (i - 1);
    const double s = 0.1 * step;
    const Eigen::Vector3d centre(0.2 + s, 0.5 + 0.3 * s, 1.5 + 0.05 * std::sin(i));
    const Eigen::Vector3d forward(-1, -1 + 0.05 * std::cos(0.7 * i), -0.5);
    return lookingAlong(centre, forward);
}

// count keyframes with linked odometry; keyframes from `driftFrom` on are
// placed with `drift` applied (the odometry jumped there).
std::unique_ptr<slam::Map> pathMap(int count, int driftFrom, const util::SE3 &drift, bool clouds = true) {
    auto map = slam::Map::create();
    for (int i = 1; i <= count; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(i);
        keyFrame.time = i;
        keyFrame.pose = i >= driftFrom ? drift * truePose(i) : truePose(i);
        keyFrame.vioPose = keyFrame.pose;
        if (clouds) keyFrame.pointCloud = depthCloud(room(), truePose(i), 80, 60);
        if (i > 1) {
            map->setPreviousKeyFrame(i, i - 1);
            slam::LinkStatistics statistics{};
            for (std::size_t a = 0; a < 3; ++a) {
                statistics[4 * a] = 1e4f;
                statistics[9 + 4 * a] = 1e4f;
            }
            slam::KeyFrameLink link = slam::makeKeyFrameLinkKind1(
                keyFrame.pose.inverse() * map->keyFrame(i - 1, false).pose, statistics);
            slam::swapKeyFrameLink(link, map->addLink(i - 1, i));
        }
    }
    return map;
}

TEST(Grouping, TooFewGroupsOrOnlyNeighboursGiveFalse) {
    odometry::Parameters parameters;
    for (int count : {19, 29}) {
        SCOPED_TRACE(count);
        // With a drift there would be something to correct if any pair were registered.
        auto map = pathMap(count, 11, offset(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d::UnitZ(), 0));
        const util::SE3 before = map->keyFrame(count, false).pose;
        auto multiway = slam::makeMultiwayRegistration(parameters);
        EXPECT_FALSE(multiway->registerAndOptimize(*map));
        EXPECT_EQ(distance(map->keyFrame(count, false).pose, before), 0.0);
    }
}

TEST(Grouping, GroupSizeBelowOneIsRefusedNamingTheKey) {
    odometry::Parameters parameters;
    parameters.slam.multiwayRegistrationSegmentKeyframes = 0;
    EXPECT_EQ(test::errorText<std::invalid_argument>([&] { slam::makeMultiwayRegistration(parameters); }),
        "Kelvaro error: multiwayRegistrationSegmentKeyframes must be at least 1, got 0");
}

TEST(Correction, DriftedReturnIsBroughtBackAndTheFirstKeyframeKept) {
    odometry::Parameters parameters;
    const util::SE3 drift = offset(Eigen::Vector3d(0.06, -0.08, 0), Eigen::Vector3d::UnitZ(), 0); // 10 cm
    auto map = pathMap(30, 21, drift);
    const util::SE3 first = map->keyFrame(1, false).pose;
    ASSERT_GT(distance(map->keyFrame(25, false).pose, truePose(25)), 0.099);
    auto multiway = slam::makeMultiwayRegistration(parameters);
    ASSERT_TRUE(multiway->registerAndOptimize(*map));
    EXPECT_LT(distance(map->keyFrame(1, false).pose, first), 1e-9);
    for (int i = 21; i <= 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(distance(map->keyFrame(i, false).pose, truePose(i)), 0.02);
    }
}

TEST(Correction, FarGroupsAreNotRegistered) {
    odometry::Parameters parameters;
    // The drift of the test above, which registers, but with the groups'
    // reference points farther apart than the limit.
    parameters.slam.multiwayRegistrationMaxDistance = 0.01f;
    auto map = pathMap(30, 21, offset(Eigen::Vector3d(0.06, -0.08, 0), Eigen::Vector3d::UnitZ(), 0));
    const util::SE3 before = map->keyFrame(25, false).pose;
    auto multiway = slam::makeMultiwayRegistration(parameters);
    EXPECT_FALSE(multiway->registerAndOptimize(*map));
    EXPECT_EQ(distance(map->keyFrame(25, false).pose, before), 0.0);
}

} // namespace multiway_registration_test
