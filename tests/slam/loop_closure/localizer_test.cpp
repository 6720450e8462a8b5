// The landmark localiser with marker sightings injected into keyframes, and
// the single-shot localiser placing a keyframe that odometry put far off.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <algorithm>
#include <array>
#include <random>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/step/sync_slam_relocalization.hpp"
#include "support/synthetic_map.hpp"

namespace localizer_test {

using namespace kelvaro;

constexpr double kFocalLength = 400.0; // of the rendered camera, pixels
constexpr double kCornerNoise = 0.3;   // pixels
constexpr std::int32_t kMarker = 1;
constexpr std::int32_t kPending = 11;

// Where the odometry's frame lies in the world: 2 m off, turned 90 degrees.
const util::SE3 kOdometryToWorld(
    Eigen::Vector3d(2.0, -0.5, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));

// A 1 m marker on the wall ahead of the walk's start (x = 3 m), facing it.
const Eigen::Vector3d kMarkerCentre(2.99, 1.5, 1.5);
util::SE3 markerToWorld() {
    Eigen::Matrix3d R;
    R.col(0) = Eigen::Vector3d(0, 1, 0);
    R.col(1) = Eigen::Vector3d(0, 0, -1);
    R.col(2) = R.col(0).cross(R.col(1));
    return util::SE3(kMarkerCentre, Eigen::Quaterniond(R));
}

std::vector<Eigen::Vector3d> markerCorners() {
    const util::SE3 toWorld = markerToWorld();
    std::vector<Eigen::Vector3d> corners;
    for (const Eigen::Vector2d c : {Eigen::Vector2d(-0.5, 0.5), Eigen::Vector2d(0.5, 0.5),
             Eigen::Vector2d(0.5, -0.5), Eigen::Vector2d(-0.5, -0.5)}) {
        corners.push_back(toWorld.transformPoint(Eigen::Vector3d(c.x(), c.y(), 0)));
    }
    return corners;
}

// The keyframe's sighting of `landmark` as a detector gives it: corners from
// the true camera pose with pixel noise, the camera's pose in the marker
// frame a centimetre and a few tenths of a degree off. False when a corner
// is out of sight.
bool injectSighting(slam::Map &map, std::int32_t keyFrameId, std::int32_t landmark, const util::SE3 &trueCameraToWorld,
    std::mt19937 &random) {
    std::normal_distribution<double> pixel(0.0, kCornerNoise / kFocalLength);
    std::normal_distribution<double> small(0.0, 1.0);
    std::vector<Eigen::Vector2f> corners;
    for (const Eigen::Vector3d &corner : markerCorners()) {
        const Eigen::Vector3d c = trueCameraToWorld.inverse().transformPoint(corner);
        if (c.z() < 0.2 || std::abs(c.x() / c.z()) > 0.8 || std::abs(c.y() / c.z()) > 0.5) return false;
        corners.emplace_back(c.x() / c.z() + pixel(random), c.y() / c.z() + pixel(random));
    }
    slam::LandmarkObservation &observation = map.addLandmarkObservation(keyFrameId, landmark, 0);
    observation.corners = corners;
    const util::SE3 truth = markerToWorld().inverse() * trueCameraToWorld;
    const Eigen::Vector3d axis = Eigen::Vector3d(small(random), small(random), 1).normalized();
    const Eigen::Vector3d shift = 0.01 * Eigen::Vector3d(small(random), small(random), small(random)).normalized();
    observation.pose = util::SE3(
        truth.translation() + shift, Eigen::Quaterniond(Eigen::AngleAxisd(0.005, axis)) * truth.quaternion());
    observation.valid = true;
    observation.hasPose = true;
    observation.markerSize = 1.0f;
    return true;
}

struct LandmarkScene {
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::Map> truth;
    int sightings = 0; // by committed keyframes
};

// The hand-held walk as the odometry maps it (in its own frame), keyframe 11
// still pending; every keyframe that sees the marker has its sighting.
LandmarkScene landmarkScene(bool unknownLandmarkFirst) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = kPending;
    settings.velocities = false;
    settings.linkInformation = 1e3f;
    LandmarkScene scene;
    scene.truth = test::renderedMap(settings);
    scene.map = test::renderedMap(settings);
    slam::Map &map = *scene.map;
    const util::SE3 worldToOdometry = kOdometryToWorld.inverse();
    for (auto &entry : map.keyFrames()) {
        entry.second.pose = worldToOdometry * entry.second.pose;
        entry.second.vioPose = entry.second.pose;
    }
    for (auto &entry : map.mapPoints()) entry.second.position = worldToOdometry.transformPoint(entry.second.position);

    // Keyframe 11 becomes the pending keyframe, still linked to 10.
    slam::KeyFrame pending;
    slam::copyKeyFrameRecord(map.keyFrame(kPending, false), pending);
    const slam::KeyFrameLink link = map.link(kPending - 1, kPending);
    map.removeKeyFrame(kPending, false);
    slam::KeyFrame &k = map.beginKeyFrame(kPending);
    slam::copyKeyFrameRecord(pending, k);
    map.setPreviousKeyFrame(kPending, kPending - 1);
    slam::KeyFrameLink copy = link;
    slam::swapKeyFrameLink(copy, map.addLink(kPending - 1, kPending));

    slam::Landmark &landmark = map.addLandmark(kMarker);
    landmark.pose = markerToWorld();
    landmark.corners = markerCorners();
    std::mt19937 random(5);
    for (std::int32_t id = 1; id < kPending; ++id) {
        if (injectSighting(map, id, kMarker, scene.truth->keyFrame(id, false).pose, random)) ++scene.sightings;
    }
    // A valid-looking sighting of a marker the map does not know, listed
    // first: it must neither move the map nor be optimised.
    if (unknownLandmarkFirst) injectSighting(map, kPending, 99, scene.truth->keyFrame(kPending, false).pose, random);
    EXPECT_TRUE(injectSighting(map, kPending, kMarker, scene.truth->keyFrame(kPending, false).pose, random));
    return scene;
}

double worstPositionError(const slam::Map &map, const slam::Map &truth) {
    const auto error = [&](const slam::KeyFrame &keyFrame) {
        const slam::KeyFrame &reference = truth.keyFrame(static_cast<std::int32_t>(keyFrame.id), false);
        return (keyFrame.pose.translation() - reference.pose.translation()).norm();
    };
    double worst = error(*map.pendingKeyFrame());
    for (const auto &entry : map.keyFrames()) {
        worst = std::max(worst, error(entry.second));
    }
    return worst;
}

TEST(LandmarkLocalizer, PlacesTheMapInTheWorldFromMarkerSightings) {
    for (bool unknownFirst : {false, true}) {
        SCOPED_TRACE(unknownFirst);
        LandmarkScene scene = landmarkScene(unknownFirst);
        ASSERT_GE(scene.sightings, 3);
        odometry::Parameters parameters;
        parameters.slam.useLandmarks = true;
        auto deduplicator = slam::Deduplicator::create();
        auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);
        auto localizer = slam::LandmarkLocalizer::create(parameters.slam, *optimizer);
        EXPECT_GT(worstPositionError(*scene.map, *scene.truth), 1.0);
        slam::ReRecognition::Result result;
        ASSERT_TRUE(localizer->localize(*scene.map, result));
        EXPECT_TRUE(localizer->isLocalized());
        EXPECT_LT(worstPositionError(*scene.map, *scene.truth), 0.03);
        // The map points came along with their keyframes.
        double worstPoint = 0;
        for (const auto &entry : scene.map->mapPoints()) {
            const Eigen::Vector3d truth = scene.truth->mapPoint(entry.first).position;
            worstPoint = std::max(worstPoint, (entry.second.position - truth).norm());
        }
        EXPECT_LT(worstPoint, 0.03);
    }
}

TEST(LandmarkLocalizer, WaitsForSightingsAndGivesUpAfterRepeatedFailures) {
    LandmarkScene scene = landmarkScene(false);
    odometry::Parameters parameters;
    parameters.slam.useLandmarks = true;
    parameters.slam.landmarkMinObservations = static_cast<unsigned>(scene.sightings + 1);
    parameters.slam.landmarkMaxFailures = 2;
    auto deduplicator = slam::Deduplicator::create();
    slam::DebugPublisher publisher; // for the optimiser's statistics
    auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, &publisher);
    auto localizer = slam::LandmarkLocalizer::create(parameters.slam, *optimizer);
    slam::ReRecognition::Result result;
    const util::SE3 before = scene.map->pendingKeyFrame()->pose;
    EXPECT_FALSE(localizer->localize(*scene.map, result)); // too few sightings yet: nothing moves
    EXPECT_EQ(before.translation(), scene.map->pendingKeyFrame()->pose.translation());
    EXPECT_FALSE(localizer->shouldGiveUp(*scene.map)); // waiting is no failure

    parameters.slam.landmarkMinObservations = 3;
    ASSERT_TRUE(localizer->localize(*scene.map, result));
    // A marker that turned 10 degrees tilts the map (here beyond a lowered
    // limit): rejected, twice.
    parameters.slam.loopClosureMaxTiltChange = 0.1f;
    slam::Landmark &landmark = *scene.map->findLandmark(kMarker);
    const Eigen::AngleAxisd tilt(0.17, Eigen::Vector3d::UnitY());
    for (Eigen::Vector3d &corner : landmark.corners) corner = tilt * (corner - kMarkerCentre) + kMarkerCentre;
    EXPECT_FALSE(localizer->localize(*scene.map, result));
    EXPECT_GT(result.statistics.gravityChange, 0.1);
    EXPECT_FALSE(localizer->shouldGiveUp(*scene.map));
    EXPECT_FALSE(localizer->localize(*scene.map, result));
    EXPECT_TRUE(localizer->isLocalized());
    EXPECT_TRUE(localizer->shouldGiveUp(*scene.map));
    // The caller clears the map: an empty map is not localised.
    EXPECT_FALSE(localizer->isLocalized());
    EXPECT_FALSE(localizer->shouldGiveUp(*scene.map)); // the count starts again

    // With no limit it never gives up.
    parameters.slam.landmarkMaxFailures = 0;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(localizer->localize(*scene.map, result));
    EXPECT_FALSE(localizer->shouldGiveUp(*scene.map));
}

// The SLAM step's view in landmark mode: lost until the landmark localiser
// has placed the map, whatever re-recognition would say; the result then
// follows the landmark localiser.
TEST(LandmarkLocalizer, DecidesWhetherTheSlamStepIsLost) {
    LandmarkScene scene = landmarkScene(true);
    odometry::Parameters parameters;
    parameters.slam.useLandmarks = true;
    auto deduplicator = slam::Deduplicator::create();
    auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto localization = slam::SlamLocalization::create(
        parameters.slam, *reRecognition, *deduplicator, *optimizer, nullptr, false);
    EXPECT_TRUE(localization->lost());
    EXPECT_FALSE(localization->landmarkLocalized());
    slam::ReRecognition::Result result;
    ASSERT_TRUE(localization->localizeWithLandmarks(*scene.map, result));
    EXPECT_FALSE(localization->lost());
    EXPECT_TRUE(localization->landmarkLocalized());
    EXPECT_LT(worstPositionError(*scene.map, *scene.truth), 0.03);
    EXPECT_FALSE(localization->landmarksGiveUp(*scene.map));
}

// A keyframe of a second visit to a mapped loop, which odometry placed 2 m
// and 90 degrees off: it sees the map's points near its view again as new
// points (their descriptors with a few bits changed), and ten of the old
// points directly.
TEST(SingleShotLocalizer, PlacesAKeyFrameFarOffAndRePlacesOnlyItsOwnPoints) {
    test::SyntheticMapSettings settings = test::loopMapSettings(30);
    settings.descriptorNoiseBits = 0;
    auto map = test::renderedMap(settings);
    const util::SE3 truePose = map->keyFrame(8, false).pose *
        util::SE3(Eigen::Vector3d(0.05, 0.02, -0.03),
            Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY())));
    const util::SE3 odometryPose = kOdometryToWorld.inverse() * truePose;

    slam::KeyFrame &k = map->beginKeyFrame(100);
    k.time = 100;
    k.pose = odometryPose;
    k.vioPose = odometryPose;
    std::vector<std::int32_t> seenAgain, ownPoints;
    std::vector<Eigen::Vector3d> ownTruth;
    std::vector<std::int32_t> oldIds;
    for (const auto &entry : map->mapPoints()) oldIds.push_back(entry.first);
    std::mt19937 random(3);
    for (std::int32_t id : oldIds) {
        const Eigen::Vector3d truth = map->mapPoint(id).position;
        const Eigen::Vector3d c = truePose.inverse().transformPoint(truth);
        if (c.z() < 0.5 || std::abs(c.x() / c.z()) > 0.8 || std::abs(c.y() / c.z()) > 0.5) continue;
        slam::KeyFrameObservation observed;
        observed.depth = static_cast<float>(c.norm());
        observed.pixels.push_back({0, static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z())});
        if (seenAgain.size() < 10) {
            seenAgain.push_back(id);
            slam::copyKeyFrameObservation(observed, map->addObservation(100, id));
            map->observation(100, id).mapPointId = static_cast<std::uint32_t>(id);
            continue;
        }
        const std::int32_t own = 100000 + id;
        // Where the odometry would triangulate it: off with the keyframe.
        map->addMapPoint(own).position = kOdometryToWorld.inverse().transformPoint(truth);
        slam::copyKeyFrameObservation(observed, map->addObservation(100, own));
        map->observation(100, own).mapPointId = static_cast<std::uint32_t>(own);
        const slam::DescriptorObservationView old = *map->descriptors(id).begin();
        std::array<std::uint8_t, 32> bytes;
        std::copy(old.data(), old.data() + 32, bytes.begin());
        for (int flip = 0; flip < 6; ++flip) bytes[random() % 32] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        slam::KeyPointRecord record;
        const Eigen::Vector3f direction = (truth - truePose.translation()).normalized().cast<float>();
        for (int i = 0; i < 3; ++i) record.direction[i] = direction[i];
        map->addDescriptor(own, record, bytes.data(), bytes.size());
        ownPoints.push_back(own);
        ownTruth.push_back(truth);
    }
    ASSERT_GE(ownPoints.size(), 100u);
    std::vector<Eigen::Vector3d> seenAgainBefore;
    for (std::int32_t id : seenAgain) seenAgainBefore.push_back(map->mapPoint(id).position);

    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto localizer = slam::Localizer::create(*reRecognition);
    slam::ReRecognition::Result result;
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    const slam::KeyFrame &placed = *map->pendingKeyFrame();
    EXPECT_LT((placed.pose.translation() - truePose.translation()).norm(), 0.05);
    EXPECT_LT(placed.pose.quaternion().angularDistance(truePose.quaternion()) * 180 / M_PI, 1.0);
    EXPECT_EQ(placed.pose.translation(), placed.vioPose.translation());
    for (std::size_t i = 0; i < ownPoints.size(); ++i) {
        EXPECT_LT((map->mapPoint(ownPoints[i]).position - ownTruth[i]).norm(), 0.01) << ownPoints[i];
    }
    for (std::size_t i = 0; i < seenAgain.size(); ++i) {
        EXPECT_EQ(seenAgainBefore[i], map->mapPoint(seenAgain[i]).position);
    }
    // One prior on the recognised pose, however often it is placed.
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    int priors = 0;
    for (const slam::KeyFramePrior &prior : map->priors(100)) {
        priors += prior.kind == slam::KeyFramePrior::Kind::VioPose;
    }
    EXPECT_EQ(1, priors);
}

TEST(SingleShotLocalizer, NothingRecognisedLeavesTheKeyFrameAlone) {
    auto map = test::renderedMap(test::loopMapSettings(30));
    const util::SE3 odometryPose = kOdometryToWorld.inverse() * map->keyFrame(8, false).pose;
    slam::KeyFrame &k = map->beginKeyFrame(100);
    k.time = 100;
    k.pose = odometryPose;
    k.vioPose = odometryPose;
    // Points of a texture the map has never seen.
    for (std::int32_t i = 0; i < 120; ++i) {
        const Eigen::Vector3d position(0.01 * i, 0.5, 3.0);
        map->addMapPoint(200000 + i).position = odometryPose.transformPoint(position);
        slam::KeyFrameObservation &observation = map->addObservation(100, 200000 + i);
        observation.depth = static_cast<float>(position.norm());
        observation.pixels.push_back({0, static_cast<float>(position.x() / 3.0), static_cast<float>(0.5 / 3.0)});
        const auto bytes = test::textureDescriptor(900000 + i, 0, 1);
        map->addDescriptor(200000 + i, slam::KeyPointRecord(), bytes.data(), bytes.size());
    }
    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto localizer = slam::Localizer::create(*reRecognition);
    slam::ReRecognition::Result result;
    EXPECT_FALSE(localizer->localize(*map, map->camera(0), result));
    EXPECT_EQ(odometryPose.translation(), map->pendingKeyFrame()->pose.translation());
    EXPECT_EQ(odometryPose.translation(), map->pendingKeyFrame()->vioPose.translation());
    EXPECT_TRUE(map->priors(100).empty());
}

} // namespace localizer_test
