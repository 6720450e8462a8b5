#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_transform.hpp"
#include "support/synthetic_map.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_transform_test {

using slam::Map;
using slam_test::makePose;

// The rendered room's map, built once and copied whole for each use.
std::unique_ptr<Map> roomMap() {
    static const std::unique_ptr<Map> reference = test::renderedMap();
    slam::MapSlice whole;
    whole.addWholeMap(*reference, nullptr);
    auto copy = Map::create();
    slam::MapSlice::copyBetweenMaps(whole, *reference, *copy);
    return copy;
}

// Same rotation up to the quaternion's sign.
bool sameQuaternion(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b, double tolerance) {
    return (a.coeffs() - b.coeffs()).norm() < tolerance || (a.coeffs() + b.coeffs()).norm() < tolerance;
}

TEST(MapTransform, RigidTransformMovesTheMapAndNotTheOdometry) {
    auto map = roomMap();
    ASSERT_EQ(10u, map->keyFrameCount());
    ASSERT_GT(map->mapPointCount(), 300u);
    const util::SE3 transform = makePose(Eigen::Vector3d(0.5, -1, 2), Eigen::Vector3d(1, 2, 3), 0.5);
    std::map<std::int32_t, Eigen::Vector3d> velocities;
    for (const auto &entry : map->keyFrames()) {
        map->velocityAndBiases(entry.first).gyroscopeBias() = Eigen::Vector3d(0.01, 0.02, 0.03);
        velocities[entry.first] = map->velocityAndBiases(entry.first).velocity();
    }
    std::map<std::int32_t, slam::KeyFrame> keyFrames;
    for (const auto &entry : map->keyFrames()) keyFrames[entry.first] = entry.second;
    std::map<std::int32_t, Eigen::Vector3d> points;
    for (const auto &entry : map->mapPoints()) points[entry.first] = entry.second.position;

    slam::transformMap(*map, transform);

    const Eigen::Matrix3d rotation = transform.rotationMatrix();
    for (const auto &entry : map->keyFrames()) {
        const slam::KeyFrame &original = keyFrames.at(entry.first);
        const util::SE3 expected = transform * original.pose;
        EXPECT_LT((entry.second.pose.translation() - expected.translation()).norm(), 1e-9);
        EXPECT_TRUE(sameQuaternion(entry.second.pose.quaternion(), expected.quaternion(), 1e-9));
        EXPECT_NEAR(1, entry.second.pose.quaternion().norm(), 1e-12);
        // The odometry's poses are not the map's to move.
        EXPECT_EQ(original.vioPose.translation(), entry.second.vioPose.translation());
        EXPECT_EQ(original.vioPose.quaternion().coeffs(), entry.second.vioPose.quaternion().coeffs());
        const slam::VelocityAndBiases &state = map->velocityAndBiases(entry.first);
        EXPECT_LT((state.velocity() - rotation * velocities.at(entry.first)).norm(), 1e-9);
        EXPECT_EQ(Eigen::Vector3d(0.01, 0.02, 0.03), Eigen::Vector3d(state.values[3], state.values[4], state.values[5]));
    }
    for (const auto &entry : map->mapPoints()) {
        EXPECT_LT((entry.second.position - (rotation * points.at(entry.first) + transform.translation())).norm(), 1e-9);
    }
    // Observations seen from the moved keyframes still agree with the moved points.
    const slam::KeyFrame &keyFrame = map->keyFrame(5, false);
    for (const slam::KeyFrameObservation &observation : map->observationsOf(5)) {
        Eigen::Vector3d point;
        ASSERT_TRUE(slam::computeMapPointFromDepth(observation, *map, keyFrame.pose, point));
        EXPECT_LT((point - map->mapPoint(static_cast<std::int32_t>(observation.mapPointId)).position).norm(), 1e-5);
    }
}

// After a whole-map adjustment moved the map as a whole (turned about the
// vertical, shifted and tilted a little), one keyframe is put back: position
// and heading as before, the adjustment's tilt and the map's shape kept.
TEST(MapTransform, RestoringAKeyFramesPlaceKeepsTheTiltAndTheShape) {
    auto map = roomMap();
    const util::SE3 place = map->keyFrame(10, false).pose;
    const double tiltAngle = 0.02;
    const Eigen::Quaterniond move = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())) *
        Eigen::Quaterniond(Eigen::AngleAxisd(tiltAngle, Eigen::Vector3d(1, -1, 0).normalized()));
    slam::transformMap(*map, util::SE3(Eigen::Vector3d(0.3, -0.2, 0.1), move));
    const Eigen::Vector3d upSeenBefore = map->keyFrame(10, false).pose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    const double spanBefore = (map->mapPoint(1).position - map->mapPoint(7).position).norm();

    ASSERT_TRUE(slam::restorePositionAndHeading(*map, 10, place));
    const util::SE3 &now = map->keyFrame(10, false).pose;
    EXPECT_LT((now.translation() - place.translation()).norm(), 1e-9);
    // What is left of the move is the tilt alone: the heading is back.
    EXPECT_NEAR(tiltAngle, now.quaternion().angularDistance(place.quaternion()), 1e-3);
    // A turn about the vertical: the keyframe sees the map's up where it did.
    EXPECT_LT((now.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ() - upSeenBefore).norm(), 1e-9);
    EXPECT_NEAR(spanBefore, (map->mapPoint(1).position - map->mapPoint(7).position).norm(), 1e-9);
}

TEST(MapTransform, RestoringAKeyFramesPlaceRefusesWhatItCannotUse) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        std::int32_t id;
        util::SE3 place;
    } cases[] = {
        {"missing keyframe", 999, util::SE3()},
        {"place not finite", 10, util::SE3(Eigen::Vector3d(nan, 0, 0), Eigen::Quaterniond::Identity())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = roomMap();
        const Eigen::Vector3d pointBefore = map->mapPoint(1).position;
        EXPECT_FALSE(slam::restorePositionAndHeading(*map, c.id, c.place));
        EXPECT_EQ(pointBefore, map->mapPoint(1).position);
    }
}

// The map of the rendered room with its map frame tilted (or turned) by
// `error` against the odometry's frame.
std::unique_ptr<Map> misalignedMap(const Eigen::Quaterniond &error) {
    auto map = roomMap();
    slam::transformMap(*map, util::SE3(Eigen::Vector3d::Zero(), error));
    return map;
}

// The tilt between the map's and the odometry's vertical at a keyframe.
double tiltDegrees(const slam::KeyFrame &keyFrame) {
    const Eigen::Vector3d up =
        keyFrame.vioPose.rotationMatrix() * keyFrame.pose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    return slam_test::degrees(std::acos(std::min(1.0, up.z())));
}

TEST(MapTransform, VerticalAlignmentRemovesAKnownTilt) {
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(5 * M_PI / 180, Eigen::Vector3d(1, 1, 0).normalized()));
    for (bool newestOnly : {true, false}) {
        SCOPED_TRACE(newestOnly ? "newest keyframe" : "all keyframes");
        auto map = misalignedMap(tilt);
        ASSERT_NEAR(5, tiltDegrees(map->keyFrame(10, false)), 1e-6);
        // Below the threshold nothing moves.
        const Eigen::Vector3d pointBefore = map->mapPoint(1).position;
        EXPECT_FALSE(slam::alignMapVertical(*map, newestOnly, 5.5));
        EXPECT_EQ(pointBefore, map->mapPoint(1).position);

        EXPECT_TRUE(slam::alignMapVertical(*map, newestOnly, 1.0));
        for (const auto &entry : map->keyFrames()) EXPECT_LT(tiltDegrees(entry.second), 0.01) << entry.first;
        // Points went with the keyframes: back where the untilted map has them.
        const auto reference = roomMap();
        EXPECT_LT((map->mapPoint(1).position - reference->mapPoint(1).position).norm(), 1e-6);
    }
}

TEST(MapTransform, VerticalAlignmentLeavesHeadingAlone) {
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
    for (bool newestOnly : {true, false}) {
        SCOPED_TRACE(newestOnly ? "newest keyframe" : "all keyframes");
        auto map = misalignedMap(heading);
        const Eigen::Vector3d pointBefore = map->mapPoint(7).position;
        EXPECT_FALSE(slam::alignMapVertical(*map, newestOnly, 0.5));
        // With threshold 0 the identity is applied: nothing moves.
        EXPECT_TRUE(slam::alignMapVertical(*map, newestOnly, 0.0));
        EXPECT_LT((map->mapPoint(7).position - pointBefore).norm(), 1e-12);
    }
    // A heading difference near 180° leaves no horizontal part to normalise.
    auto turned = misalignedMap(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ())));
    EXPECT_FALSE(slam::alignMapVertical(*turned, true, 0.0));
    // Agreeing poses: the identity, applied with threshold 0.
    auto agreeing = roomMap();
    EXPECT_TRUE(slam::alignMapVertical(*agreeing, true, 0.0));
}

TEST(MapTransform, VerticalAlignmentRefusesWhatItCannotEstimate) {
    auto empty = Map::create();
    EXPECT_FALSE(slam::alignMapVertical(*empty, true, 0));
    EXPECT_FALSE(slam::alignMapVertical(*empty, false, 0));
    // A non-finite pose gives no rotation to apply.
    for (bool newestOnly : {true, false}) {
        auto map = roomMap();
        map->keyFrame(10, false).pose.quaternion().coeffs().setConstant(std::numeric_limits<double>::quiet_NaN());
        const Eigen::Vector3d pointBefore = map->mapPoint(3).position;
        EXPECT_FALSE(slam::alignMapVertical(*map, newestOnly, 0)) << newestOnly;
        EXPECT_EQ(pointBefore, map->mapPoint(3).position);
    }
    // One keyframe is enough for the all-keyframes estimate.
    test::SyntheticMapSettings one;
    one.keyFrames = 1;
    auto single = test::renderedMap(one);
    slam::transformMap(*single, util::SE3(Eigen::Vector3d::Zero(),
                                    Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()))));
    EXPECT_TRUE(slam::alignMapVertical(*single, false, 0));
    EXPECT_LT(tiltDegrees(single->keyFrame(1, false)), 0.01);
}

} // namespace map_transform_test
} // namespace kelvaro
