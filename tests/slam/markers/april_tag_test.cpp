// AprilTag markers detected in images of the rendered room: the pose of a
// tag seen by a stereo or a mono rig, the landmarks and sightings it gives
// the map, the default marker without a marker file, the module's refusals,
// and the landmark localiser placing a map by real detections.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/markers/april_tag.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "support/marker_rig.hpp"
#include "support/synthetic_map.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"
#include "tracker/frame_set.hpp"

namespace april_tag_test {

using namespace kelvaro;
using test::errorText;

constexpr double kPositionTolerance = 0.01;      // metres
constexpr double kAngleTolerance = M_PI / 180.0; // radians
const std::string kFamily = "tagStandard41h12"; // the default family

util::SE3 pose(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    return util::SE3(t, Eigen::Quaterniond(R));
}

using test::Tag;

// A 0.2 m tag 3 on the wall ahead, a few centimetres off its centre line.
const Tag kWallTag{3, 0.2, pose(test::facingPlusX(), Eigen::Vector3d(2.999, 0.3, 1.4))};

// A camera at `centre` looking at `target`, rolled a little: image x
// right, y down.
util::SE3 lookAt(const Eigen::Vector3d &centre, const Eigen::Vector3d &target, double roll) {
    Eigen::Matrix3d R;
    R.col(2) = (target - centre).normalized();
    R.col(0) = R.col(2).cross(Eigen::Vector3d::UnitZ()).normalized();
    R.col(1) = R.col(2).cross(R.col(0));
    return pose(R * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix(), centre);
}

// About 1.5 m from the tag, 30 degrees to its side and 15 above its centre
// (seen straight on, a small tag's tilt is hardly visible).
util::SE3 viewpoint() {
    const Eigen::Vector3d tag = kWallTag.toWorld.translation();
    const Eigen::Vector3d direction(-std::cos(0.52) * std::cos(0.26), std::sin(0.52) * std::cos(0.26), std::sin(0.26));
    return lookAt(tag + 1.5 * direction, tag + Eigen::Vector3d(0, -0.05, 0.03), 0.05);
}

std::string markerFile(const std::vector<Tag> &tags) { return test::markerFileJson(tags); }

double angleBetween(const util::SE3 &a, const util::SE3 &b) {
    return a.quaternion().angularDistance(b.quaternion());
}

void expectNear(const util::SE3 &estimate, const util::SE3 &truth) {
    EXPECT_LT((estimate.translation() - truth.translation()).norm(), kPositionTolerance);
    EXPECT_LT(angleBetween(estimate, truth), kAngleTolerance);
}

odometry::Parameters markerParameters(const std::string &path) {
    odometry::Parameters parameters;
    parameters.slam.markerDetection = true;
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagPath = path;
    // As the marker preset has it: the marker sightings replace that prior.
    parameters.slam.useVioAbsolutePrior = false;
    return parameters;
}

TEST(AprilTag, StereoAndMonoSightingsGiveTheTagPoseAndALandmark) {
    kelvaro_test::TempDir dir;
    dir.write("tags.json", markerFile({kWallTag}));
    for (bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        odometry::Parameters parameters = markerParameters(dir / "tags.json");
        parameters.tracker.useStereo = stereo;
        test::MarkerRig rig({kWallTag});
        auto map = slam::Map::create();
        rig.addCameras(*map);
        map->beginKeyFrame(4);
        auto markers = slam::AprilTag::create(parameters, nullptr);
        markers->detect(*rig.view(viewpoint(), parameters), *map);
        EXPECT_EQ(stereo ? slam::MarkerDetectionMode::TwoCameras : slam::MarkerDetectionMode::SingleCamera,
            markers->lastMode());

        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            SCOPED_TRACE(c);
            const slam::MarkerDetections &detections = markers->detections(c);
            ASSERT_EQ(1u, detections.count(kWallTag.id));
            const slam::MarkerDetection &d = detections.at(kWallTag.id);
            EXPECT_TRUE(d.valid);
            EXPECT_TRUE(d.hasPose);
            const util::SE3 cameraToWorld = viewpoint() * map->camera(c).pose.inverse();
            expectNear(kWallTag.toWorld * d.pose, cameraToWorld);
            // Corners in the model's (normalised) coordinates, in corner order.
            for (int i = 0; i < 4; ++i) {
                const Eigen::Vector3d p = cameraToWorld.inverse().transformPoint(
                    kWallTag.toWorld.transformPoint(slam::markerCorner(0.2f, i)));
                EXPECT_LT((d.corners[static_cast<std::size_t>(i)].cast<double>() - p.head<2>() / p.z()).norm(),
                    1.0 / 400);
            }
            const slam::LandmarkObservation &observation = map->landmarkObservation(4, kWallTag.id, c);
            EXPECT_TRUE(observation.valid && observation.hasPose);
            EXPECT_FLOAT_EQ(0.2f, observation.markerSize);
            EXPECT_EQ(4u, observation.corners.size());
            EXPECT_TRUE(observation.pose.translation().isApprox(d.pose.translation()));
        }
        ASSERT_TRUE(map->hasLandmark(kWallTag.id));
        const slam::Landmark &landmark = *map->findLandmark(kWallTag.id);
        expectNear(landmark.pose, kWallTag.toWorld);
        ASSERT_EQ(4u, landmark.corners.size());
        EXPECT_TRUE(landmark.corners[2].isApprox(Eigen::Vector3d(2.999, 0.2, 1.5), 1e-6));
    }
}

// An RGB-D frame set: the corners' measured depth goes into the refinement
// and the sightings.
TEST(AprilTag, DepthAtTheCornersOfAnRgbdFrame) {
    kelvaro_test::TempDir dir;
    dir.write("tags.json", markerFile({kWallTag}));
    odometry::Parameters parameters = markerParameters(dir / "tags.json");
    test::MarkerRig rig({kWallTag}, 1);
    auto map = slam::Map::create();
    rig.addCameras(*map);
    map->beginKeyFrame(7);
    auto markers = slam::AprilTag::create(parameters, nullptr);
    markers->detect(*rig.depthView(viewpoint(), parameters), *map);
    EXPECT_EQ(slam::MarkerDetectionMode::Depth, markers->lastMode());
    ASSERT_EQ(1u, markers->detections(0).count(kWallTag.id));
    const slam::MarkerDetection &d = markers->detections(0).at(kWallTag.id);
    EXPECT_TRUE(d.valid && d.hasDepth);
    expectNear(kWallTag.toWorld * d.pose, viewpoint());
    for (int i = 0; i < 4; ++i) {
        const double distance =
            (kWallTag.toWorld.transformPoint(slam::markerCorner(0.2f, i)) - viewpoint().translation()).norm();
        EXPECT_NEAR(distance, d.cornerDepths[static_cast<std::size_t>(i)], 0.01);
    }
    const slam::LandmarkObservation &observation = map->landmarkObservation(7, kWallTag.id, 0);
    EXPECT_TRUE(observation.hasDepth);
    EXPECT_EQ(4u, observation.cornerDepths.size());
}

TEST(AprilTag, WithoutAFileTheFirstTagIsTheOnlyMarker) {
    const Tag second{5, 0.2, pose(test::facingPlusX(), Eigen::Vector3d(2.999, -0.22, 1.4))};
    test::MarkerRig rig({kWallTag, second}, 1);
    odometry::Parameters parameters = markerParameters("");
    auto map = slam::Map::create();
    rig.addCameras(*map);
    map->beginKeyFrame(2);

    // The default marker needs its size: refused when the module is built,
    // not at the first tag seen on the SLAM worker.
    for (float size : {-1.0f, 0.0f, std::nanf("")}) {
        parameters.slam.aprilTagSize = size;
        EXPECT_EQ("Kelvaro error: Invalid aprilTagSize: " + std::string(size == 0 ? "0.000000" : (std::isnan(size) ? "nan" : "-1.000000")),
            errorText<std::runtime_error>([&] { slam::AprilTag::create(parameters, nullptr); }));
    }

    parameters.slam.aprilTagSize = 0.2f;
    parameters.slam.defaultMarkerId = 5;
    auto markers = slam::AprilTag::create(parameters, nullptr);
    markers->detect(*rig.view(viewpoint(), parameters), *map);
    // Stereo is allowed, but a mono rig has no second camera to detect in.
    EXPECT_EQ(slam::MarkerDetectionMode::SingleCamera, markers->lastMode());
    const slam::MarkerDetections &d = markers->detections(0);
    ASSERT_EQ(2u, d.size());
    // Marker 5 sits at the world origin: the pose is relative to the tag.
    EXPECT_TRUE(d.at(5).hasPose && d.at(5).valid);
    expectNear(d.at(5).pose, second.toWorld.inverse() * viewpoint());
    EXPECT_FALSE(d.at(3).hasPose || d.at(3).valid);
    EXPECT_EQ(0.0f, map->landmarkObservation(2, 3, 0).markerSize);
    EXPECT_TRUE(map->findLandmark(3)->corners.empty());
    EXPECT_TRUE(map->findLandmark(5)->pose.translation().isZero());
}

TEST(AprilTag, StereoConsistencyNeedsTheTagInBothCameras) {
    kelvaro_test::TempDir dir;
    dir.write("tags.json", markerFile({kWallTag}));
    test::MarkerRig rig({kWallTag});
    const test::RoomScene bare{test::RoomSettings()};
    for (bool bothRequired : {true, false}) {
        SCOPED_TRACE(bothRequired);
        odometry::Parameters parameters = markerParameters(dir / "tags.json");
        parameters.slam.markerStereoConsistency = bothRequired;
        auto map = slam::Map::create();
        rig.addCameras(*map);
        map->beginKeyFrame(1);
        auto markers = slam::AprilTag::create(parameters, nullptr);
        markers->detect(*rig.view(viewpoint(), parameters, &bare), *map);
        ASSERT_EQ(1u, markers->detections(0).size());
        EXPECT_TRUE(markers->detections(1).empty());
        const slam::MarkerDetection &d = markers->detections(0).at(kWallTag.id);
        EXPECT_EQ(!bothRequired, d.valid);
        expectNear(kWallTag.toWorld * d.pose, viewpoint()); // the pose is refined all the same
    }
}

TEST(AprilTag, ATagSeenTwiceInOneImageCountsOnceWithAWarning) {
    const Tag copy{3, 0.2, pose(test::facingPlusX(), Eigen::Vector3d(2.999, 0.82, 1.4))};
    test::MarkerRig rig({kWallTag, copy}, 1);
    odometry::Parameters parameters = markerParameters("");
    parameters.slam.aprilTagSize = 0.2f;
    auto map = slam::Map::create();
    rig.addCameras(*map);
    map->beginKeyFrame(1);
    auto markers = slam::AprilTag::create(parameters, nullptr);
    testing::internal::CaptureStderr();
    markers->detect(*rig.view(viewpoint(), parameters), *map);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Kelvaro WARN: Detected AprilTag with id=3 multiple times in the same image!\n"));
    EXPECT_EQ(1u, markers->detections(0).size());
    EXPECT_EQ(1u, map->landmarkObserverCount(3));
}

// The check builds no detector, whatever the family: the decoder of
// tagCircle49h12 takes gigabytes and seconds to build, and the check once
// built it only to throw it away, before the SLAM built its own.
TEST(AprilTag, SettingsAreCheckedWithoutBuildingADetector) {
    odometry::Parameters parameters = markerParameters("");
    parameters.slam.aprilTagSize = 0.2f;
    for (const char *family : {"tag36h11", "tag25h9", "tag16h5", "tagCircle21h7", "tagCircle49h12",
             "tagStandard41h12", "tagStandard52h13", "tagCustom48h12"}) {
        SCOPED_TRACE(family);
        parameters.slam.markerTagFamily = family;
        const std::uint64_t before = slam::builtAprilTagDetectors();
        EXPECT_NO_THROW(slam::checkAprilTagSettings(parameters));
        EXPECT_EQ(slam::builtAprilTagDetectors(), before);
    }
    parameters.slam.markerTagFamily = "tag36h11";
    const std::uint64_t before = slam::builtAprilTagDetectors();
    slam::AprilTag::create(parameters, nullptr);
    EXPECT_EQ(slam::builtAprilTagDetectors(), before + 1);
}

TEST(AprilTag, RefusesMarkerSetsAndFamiliesItCannotUse) {
    kelvaro_test::TempDir dir;
    const Tag other{4, 0.2, pose(test::facingPlusX(), Eigen::Vector3d(2.999, -0.3, 1.4)), "tag36h11"};
    dir.write("empty.json", "[]");
    dir.write("mixed.json", markerFile({kWallTag, other}));
    dir.write("broken.json", "[{\"id\": 1}]");
    struct Case {
        const char *name;
        std::string path;
        std::string family;
        std::string error;
        double maxCornerError = 0.01;
        int defaultMarkerId = -1;
    };
    const std::vector<Case> cases{
        {"no marker in the file", dir / "empty.json", kFamily,
            "Kelvaro error: AprilTag: 0 markers defined in " + (dir / "empty.json") + "!"},
        {"two families", dir / "mixed.json", kFamily, "Kelvaro error: All AprilTags must have the same family!"},
        {"unknown family", "", "tagFoo", "Kelvaro error: Unrecognized tag family name: tagFoo."},
        // Once printed up to the NUL: a valid family's name.
        {"family with a NUL byte", "", std::string("tag36h11\0x", 10),
            "Kelvaro error: Unrecognized tag family name: tag36h11\\x00x."},
        {"a path with a NUL byte", dir / std::string("empty.json\0x", 12), kFamily,
            "Kelvaro error: Cannot open file: " + (dir / "empty.json\\x00x") + " (the path holds a NUL byte)"},
        {"the file's own error", dir / "broken.json", kFamily,
            "Kelvaro error: An AprilTag in " + (dir / "broken.json") + " is missing field 'tagToWorld'"},
        // Squared in the test, a negative limit passed as its size; zero
        // refused every sighting.
        {"negative corner error", "", kFamily,
            "Kelvaro error: markerMaxCornerError must be a positive number (normalised image units), got -0.01",
            -0.01},
        {"zero corner error", "", kFamily,
            "Kelvaro error: markerMaxCornerError must be a positive number (normalised image units), got 0", 0.0},
        // A tag the family does not have is never seen: the map was never placed.
        {"negative default marker id", "", "tag36h11",
            "Kelvaro error: defaultMarkerId must be -1 (the first tag seen) or a tag id of tag36h11 (0 to 586), got -5",
            0.01, -5},
        {"default marker id beyond the family", "", "tag16h5",
            "Kelvaro error: defaultMarkerId must be -1 (the first tag seen) or a tag id of tag16h5 (0 to 29), got 30",
            0.01, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = markerParameters(c.path);
        parameters.slam.markerTagFamily = c.family;
        parameters.slam.aprilTagSize = 0.2f;
        parameters.slam.markerMaxCornerError = c.maxCornerError;
        parameters.slam.defaultMarkerId = c.defaultMarkerId;
        // The check the service runs when it is built gives the same errors.
        EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { slam::checkAprilTagSettings(parameters); }));
        EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { slam::AprilTag::create(parameters, nullptr); }));
    }
    // Off, the module reads nothing and detects nothing.
    odometry::Parameters off = markerParameters(dir / "empty.json");
    off.slam.markerDetection = false;
    off.slam.markerTagFamily = "tagFoo";
    auto idle = slam::AprilTag::create(off, nullptr);
    test::MarkerRig rig({kWallTag}, 1);
    auto map = slam::Map::create();
    rig.addCameras(*map);
    idle->detect(*rig.view(viewpoint(), off), *map);
    EXPECT_TRUE(idle->detections(0).empty());
    EXPECT_EQ(0u, map->landmarkCount());

    EXPECT_EQ("Kelvaro error: AprilTag: invalid corner id: 4",
        errorText<std::runtime_error>([] { slam::markerCorner(0.2f, 4); }));
    EXPECT_EQ("Kelvaro error: AprilTag: invalid corner id: -1",
        errorText<std::runtime_error>([] { slam::markerCorner(0.2f, -1); }));
}

// The hand-held walk of the synthetic map as the odometry maps it, 2 m and
// a quarter turn off the world; a 1 m tag hangs on the wall it faces. Each
// keyframe's sightings come from the module detecting the tag in the image
// rendered at the keyframe's true pose.
TEST(AprilTag, LandmarkLocalizerPlacesTheMapByDetectedTags) {
    const Tag big{1, 1.0, pose(test::facingPlusX(), Eigen::Vector3d(2.99, 1.5, 1.5))};
    kelvaro_test::TempDir dir;
    dir.write("tags.json", markerFile({big}));
    odometry::Parameters parameters = markerParameters(dir / "tags.json");
    parameters.tracker.useStereo = false;
    test::MarkerRig rig({big}, 1);
    auto markers = slam::AprilTag::create(parameters, nullptr);

    constexpr std::int32_t pendingId = 11;
    test::SyntheticMapSettings settings;
    settings.keyFrames = pendingId;
    settings.velocities = false;
    settings.linkInformation = 1e3f;
    auto truth = test::renderedMap(settings);
    auto map = test::renderedMap(settings);
    const util::SE3 odometryToWorld(
        Eigen::Vector3d(2.0, -0.5, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    for (auto &entry : map->keyFrames()) {
        entry.second.pose = odometryToWorld.inverse() * entry.second.pose;
        entry.second.vioPose = entry.second.pose;
    }
    for (auto &entry : map->mapPoints()) {
        entry.second.position = odometryToWorld.inverse().transformPoint(entry.second.position);
    }
    // Keyframe 11 becomes the pending keyframe, still linked to 10.
    slam::KeyFrame pending;
    slam::copyKeyFrameRecord(map->keyFrame(pendingId, false), pending);
    slam::KeyFrameLink link = map->link(pendingId - 1, pendingId);
    map->removeKeyFrame(pendingId, false);
    slam::copyKeyFrameRecord(pending, map->beginKeyFrame(pendingId));
    map->setPreviousKeyFrame(pendingId, pendingId - 1);
    slam::swapKeyFrameLink(link, map->addLink(pendingId - 1, pendingId));

    int sightings = 0;
    for (std::int32_t id = 1; id <= pendingId; ++id) {
        auto detectionMap = slam::Map::create();
        rig.addCameras(*detectionMap);
        detectionMap->beginKeyFrame(id);
        markers->detect(*rig.view(truth->keyFrame(id, false).pose, parameters), *detectionMap);
        if (!detectionMap->hasLandmarkObservation(id, big.id, 0)) continue;
        const slam::LandmarkObservation &seen = detectionMap->landmarkObservation(id, big.id, 0);
        if (!seen.valid) continue;
        ++sightings;
        slam::copyLandmarkObservation(seen, map->addLandmarkObservation(id, big.id, 0));
        if (!map->hasLandmark(big.id)) slam::copyLandmark(*detectionMap->findLandmark(big.id), map->addLandmark(big.id));
    }
    ASSERT_GE(sightings, 4);
    ASSERT_TRUE(map->hasLandmarkObservation(pendingId, big.id, 0));

    auto deduplicator = slam::Deduplicator::create();
    auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);
    auto localizer = slam::LandmarkLocalizer::create(parameters.slam, *optimizer);
    slam::ReRecognition::Result result;
    ASSERT_TRUE(localizer->localize(*map, result));
    double worst = (map->pendingKeyFrame()->pose.translation() -
        truth->keyFrame(pendingId, false).pose.translation()).norm();
    for (const auto &entry : map->keyFrames()) {
        worst = std::max(worst,
            (entry.second.pose.translation() - truth->keyFrame(entry.first, false).pose.translation()).norm());
    }
    EXPECT_LT(worst, 0.03);
}

} // namespace april_tag_test
