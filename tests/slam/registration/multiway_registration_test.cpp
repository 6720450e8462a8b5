// Multiway registration: grouping of the keyframes, which pairs are
// registered, and a drifted return of a rendered depth path corrected.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "slam/registration/multiway_registration.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/registration/icp_fixtures.hpp"

namespace multiway_registration_test {

using namespace kelvaro;
using namespace icp_fixtures;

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
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { slam::makeMultiwayRegistration(parameters); }),
        "Kelvaro error: multiwayRegistrationSegmentKeyframes must be at least 1, got 0");
}

TEST(Correction, DriftedReturnIsBroughtBackAndTheFirstKeyframeKept) {
    odometry::Parameters parameters;
    const util::SE3 drift = offset(Eigen::Vector3d(0.06, -0.08, 0), Eigen::Vector3d::UnitZ(), 0); // 10 cm
    auto map = pathMap(30, 21, drift);
    const util::SE3 first = map->keyFrame(1, false).pose;
    ASSERT_GT(distance(map->keyFrame(25, false).pose, pathPose(25)), 0.099);
    auto multiway = slam::makeMultiwayRegistration(parameters);
    ASSERT_TRUE(multiway->registerAndOptimize(*map));
    EXPECT_LT(distance(map->keyFrame(1, false).pose, first), 1e-9);
    for (int i = 21; i <= 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(distance(map->keyFrame(i, false).pose, pathPose(i)), 0.02);
    }
}

// Each call registers the map as it is then. The group clouds were once
// kept by the registration's cloud cache under their first keyframe's id,
// so a later call (after the keyframes had moved, or with other clouds)
// registered the clouds of an earlier one.
TEST(Correction, ALaterCallRegistersTheMapAsItIsThen) {
    odometry::Parameters parameters;
    ASSERT_TRUE(parameters.slam.icpCacheKeyframeClouds);
    const util::SE3 drift = offset(Eigen::Vector3d(0.06, -0.08, 0), Eigen::Vector3d::UnitZ(), 0);
    auto multiway = slam::makeMultiwayRegistration(parameters);
    // First a map whose last group looked the other way.
    auto elsewhere = pathMap(30, 21, drift);
    for (int i = 21; i <= 30; ++i) {
        elsewhere->keyFrame(i, false).pointCloud =
            test::depthCloud(room(), pathPose(i) * offset(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY(), 150));
    }
    multiway->registerAndOptimize(*elsewhere);
    // Then the drifted return of the test above, with the same ids.
    auto map = pathMap(30, 21, drift);
    ASSERT_TRUE(multiway->registerAndOptimize(*map));
    for (int i = 21; i <= 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(distance(map->keyFrame(i, false).pose, pathPose(i)), 0.02);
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
