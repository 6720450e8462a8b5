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
// Keyframes 1..(pendingId - 1) of `full` with their points in a map of
// their own, and keyframe `pendingId` begun in it (time and frame number).
slam::KeyFrame &beginPending(Map &full, std::int32_t pendingId, PendingMap &out) {
    out.map = Map::create();
    auto builder = slam::makeMapSliceBuilder();
    builder->reset(full);
    builder->addAllCameras(false);
    for (std::int32_t k = 1; k < pendingId; ++k) builder->addKeyFrame(k);
    builder->addAllMapPoints(slam::MapSlice::Builder::Filter());
    slam::MapSlice slice;
    builder->build(slice);
    slam::MapSlice::copyBetweenMaps(slice, full, *out.map);
    const slam::KeyFrame &source = full.keyFrame(pendingId, false);
    slam::KeyFrame &pending = out.map->beginKeyFrame(pendingId);
    pending.time = source.time;
    pending.frameNumber = source.frameNumber;
    return pending;
}

PendingMap pendingMap(std::int32_t withDescriptors) {
    test::SyntheticMapSettings settings = ba_test::stereoSettings(kPending);
    const auto full = test::renderedMap(settings);
    PendingMap out;
    slam::KeyFrame &pending = beginPending(*full, kPending, out);
    const slam::KeyFrame &source = full->keyFrame(kPending, false);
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

// One camera on the loop walk: keyframes 1..(n-1) with their points, and
// keyframe n pending at its true pose, with its exact odometry link, a VIO
// pose prior at the truth, and its sightings of the older points with
// `pixelNoise`.
PendingMap monoPendingMap(int keyFrames, double pixelNoise, unsigned seed) {
    test::SyntheticMapSettings settings = test::loopMapSettings(keyFrames);
    settings.observationWindow = 0;
    settings.pixelNoise = pixelNoise;
    settings.seed = seed;
    const auto full = test::renderedMap(settings);
    const std::int32_t pendingId = keyFrames;
    PendingMap out;
    slam::KeyFrame &pending = beginPending(*full, pendingId, out);
    const slam::KeyFrame &source = full->keyFrame(pendingId, false);
    pending.vioPose = source.pose;
    pending.pose = source.pose;
    out.truePose = source.pose;
    out.map->setPreviousKeyFrame(pendingId, pendingId - 1);
    const slam::KeyFrameLink &link = full->link(pendingId - 1, pendingId);
    slam::KeyFrameLink &copy = out.map->addLink(pendingId - 1, pendingId);
    copy.kind = link.kind;
    copy.relativePose = link.relativePose;
    copy.statistics = link.statistics;
    out.map->addPrior(pendingId).kind = slam::KeyFramePrior::Kind::VioPose;
    for (const slam::KeyFrameObservation &observation : full->observationsOf(pendingId)) {
        if (!out.map->hasMapPoint(static_cast<std::int32_t>(observation.mapPointId))) continue;
        slam::copyKeyFrameObservation(observation,
            out.map->addObservation(pendingId, static_cast<std::int32_t>(observation.mapPointId)));
    }
    return out;
}

// The odometry's motion since the previous keyframe says the keyframe
// turned 6 mrad more than it did; its VIO pose and the points are right. The
// covariance handed over with the motion is as loose as the filter's trail
// gives it. A keyframe of one camera stays where the odometry's motion puts
// it (its points' depths are the odometry's own); with points of measured
// depth, or with the map's points in the filter (the motion then came from
// the map itself), the points and the VIO pose place it.
TEST(PoseOptimizer, OdometryMotionHoldsAKeyFrameOfOneCamera) {
    struct Case {
        const char *name;
        bool stereo;
        bool mapPointsInVio;
        double maxTurn; // radians off the odometry's motion
        double minTurn;
    };
    const Case cases[] = {
        {"one camera", false, false, 3e-3, 0.0},
        {"one camera, map points in the filter", false, true, 1.0, 4.5e-3},
        {"measured depth", true, false, 1.0, 4.5e-3},
    };
    const double offYaw = 6e-3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PendingMap scene = c.stereo ? pendingMap(1 << 30) : monoPendingMap(20, 2.0, 1);
        slam::Map &map = *scene.map;
        slam::KeyFrame &pending = *map.pendingKeyFrame();
        const std::int32_t id = static_cast<std::int32_t>(pending.id);
        pending.vioPose = scene.truePose;
        if (c.stereo) map.addPrior(id).kind = slam::KeyFramePrior::Kind::VioPose;
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(offYaw, Eigen::Vector3d::UnitZ()));
        const util::SE3 odometryPose(scene.truePose.translation(), turn * scene.truePose.quaternion());
        pending.pose = odometryPose;
        slam::KeyFrameLink &link = c.stereo ? map.addLink(id - 1, id) : map.link(id - 1, id);
        link.kind = slam::KeyFrameLink::Kind::RelativePose;
        link.relativePose = odometryPose.inverse() * map.keyFrame(id - 1, false).pose;
        // As the filter's trail gives it: centimetres and tens of milliradians.
        link.statistics.fill(0.0f);
        for (int i = 0; i < 3; ++i) {
            link.statistics[i * 4] = 6e-4f;
            link.statistics[9 + i * 4] = 1e-3f;
        }
        odometry::Parameters parameters = c.stereo ? ba_test::noiseMatchedParameters() : odometry::Parameters();
        parameters.slam.useSlamMapPointsInVio = c.mapPointsInVio;
        auto optimizer = slam::makePoseOptimizer(parameters);
        ASSERT_TRUE(optimizer->optimize(map, pending, false));
        const double offLink = pending.pose.quaternion().angularDistance(odometryPose.quaternion());
        EXPECT_LE(offLink, c.maxTurn);
        EXPECT_GE(offLink, c.minTurn);
    }
}

} // namespace pose_optimizer_test
} // namespace kelvaro
