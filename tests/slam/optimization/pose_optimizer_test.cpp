#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"

namespace kelvaro {
namespace pose_optimizer_test {

using slam::Map;

constexpr std::int32_t kPending = 11;

// The noisy stereo map of keyframes 1..10 and, pending, keyframe 11 with
// its observations, moved 10 cm and 5 degrees off its true pose. Map points
// up to `withDescriptors` (by id) hold a descriptor.
struct PendingMap {
    std::unique_ptr<Map> map;
    util::SE3 truePose;
};
PendingMap pendingMap(std::int32_t withDescriptors) {
    test::SyntheticMapSettings settings = ba_test::stereoSettings(kPending);
    const auto full = test::renderedMap(settings);
    PendingMap out;
    out.map = Map::create();
    auto builder = slam::makeMapSliceBuilder();
    builder->reset(*full);
    builder->addAllCameras(false);
    for (std::int32_t k = 1; k < kPending; ++k) builder->addKeyFrame(k);
    builder->addAllMapPoints(slam::MapSlice::Builder::Filter());
    slam::MapSlice slice;
    builder->build(slice);
    slam::MapSlice::copyBetweenMaps(slice, *full, *out.map);

    const slam::KeyFrame &source = full->keyFrame(kPending, false);
    slam::KeyFrame &pending = out.map->beginKeyFrame(kPending);
    pending.time = source.time;
    pending.frameNumber = source.frameNumber;
    pending.vioPose = source.vioPose;
    out.truePose = source.pose;
    const Eigen::Vector3d shift = 0.10 * Eigen::Vector3d(1, -1, 0.5).normalized();
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d(0.2, 1, -0.3).normalized()));
    pending.pose = util::SE3(source.pose.translation() + shift, (turn * source.pose.quaternion()).normalized());
    out.map->setPreviousKeyFrame(kPending, kPending - 1);
    for (const slam::KeyFrameObservation &observation : full->observationsOf(kPending)) {
        slam::copyKeyFrameObservation(observation,
            out.map->addObservation(kPending, static_cast<std::int32_t>(observation.mapPointId)));
    }
    const std::uint8_t bytes[1] = {1};
    for (const auto &entry : out.map->mapPoints()) {
        if (entry.first <= withDescriptors) out.map->addDescriptor(entry.first, slam::KeyPointRecord(), bytes, 1);
    }
    return out;
}

TEST(PoseOptimizer, PlacesAPerturbedKeyFrameAgainstTheMap) {
    PendingMap scene = pendingMap(1 << 30);
    slam::KeyFrame &pending = *scene.map->pendingKeyFrame();
    // One gross observation among them.
    const std::int32_t gross = static_cast<std::int32_t>(scene.map->observationsOf(kPending).begin()->mapPointId);
    scene.map->observation(kPending, gross).pixels[0].x += static_cast<float>(20.0 / ba_test::kFocalLength);
    ASSERT_GE(scene.map->observerCount(gross), 2u);

    auto optimizer = slam::makePoseOptimizer(ba_test::noiseMatchedParameters());
    ASSERT_TRUE(optimizer->optimize(*scene.map, pending, false));
    EXPECT_LT((pending.pose.translation() - scene.truePose.translation()).norm(), 0.005);
    EXPECT_LT(pending.pose.quaternion().angularDistance(scene.truePose.quaternion()) * 180.0 / M_PI, 0.1);
    EXPECT_FALSE(scene.map->hasObservation(kPending, gross));
    EXPECT_TRUE(optimizer->isOutlierMapPoint(gross));
    EXPECT_FALSE(optimizer->isDebugMarked(gross));
}

TEST(PoseOptimizer, TooFewMapPointsLeaveTheMapUnchanged) {
    // Five points hold descriptors; at least ten are needed.
    PendingMap scene = pendingMap(5);
    const std::vector<std::uint64_t> before = ba_test::valueBits(*scene.map);
    auto optimizer = slam::makePoseOptimizer(ba_test::noiseMatchedParameters());
    EXPECT_FALSE(optimizer->optimize(*scene.map, *scene.map->pendingKeyFrame(), false));
    EXPECT_TRUE(before == ba_test::valueBits(*scene.map));
}

} // namespace pose_optimizer_test
} // namespace kelvaro
