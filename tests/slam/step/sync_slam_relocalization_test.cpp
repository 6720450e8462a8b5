// Relocalisation of the SLAM step in a map loaded from a file: a rendered
// stereo loop mapped by one SLAM is loaded as a fixed map by the next, whose
// odometry frame is 2 m and 90 degrees off the map's; a relocalisation that
// fails leaves the loaded map exactly as it was; and the tracking-failure
// rule of a fixed map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "api/output_processor.hpp"
#include "kelvaro/mapping.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map_files/map_saving.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/step/sync_slam.hpp"
#include "slam/step/sync_slam_publishing.hpp"
#include "slam/step/sync_slam_relocalization.hpp"
#include "util/point_cloud.hpp"
#include "support/depth_scenes.hpp"
#include "support/rendered_rig.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace sync_slam_relocalization_test {

using rendered_rig::RenderedRig;

// One turn of a 1.2 m circle facing out (12 s) and 3 s more, stereo at
// 10 Hz. The first SLAM maps the turn from every third frame; the second
// sees the frames in between of the extra 3 s, so it never gets a view the
// map was made of, on a clock of its own that starts at 0 again.
struct LoopFixture {
    LoopFixture() : rig(settings()) {
        odometry::Parameters p = parameters();
        p.slam.mapSavePath = mapPath();
        // The same map once more, its keyframes carrying what a depth
        // sensor saw.
        odometry::Parameters withClouds = parameters();
        withClouds.odometry.useLidar = true;
        withClouds.slam.mapSavePath = cloudMapPath();
        std::unique_ptr<slam::SyncSlam> slam;
        std::unique_ptr<slam::SyncSlam> cloudSlam;
        slam::Slam::Result result;
        // Frame sets hold pooled image pyramids: only the later inputs are
        // kept.
        for (int k = 0; k < rig.sequence->frameCount(); ++k) {
            std::vector<tracker::Feature> tracks;
            std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
            if (k < 2) continue;
            rig.addStereoDepth(*set, tracks);
            if (k < mappedFrames && k % 3 == 2) {
                slam::Slam::Input input = rig.input(k, set, tracks);
                if (!slam) slam = slam::SyncSlam::create(p, input, nullptr, nullptr);
                slam->process(input, result);
                input.pointCloud = depthCloud(k);
                if (!cloudSlam) cloudSlam = slam::SyncSlam::create(withClouds, input, nullptr, nullptr);
                cloudSlam->process(input, result);
            }
            if (k >= 121 && k % 3 == 1) {
                // The second session's clock starts anew: its times are
                // those of the map's first keyframes.
                set->time -= sessionGap;
                laterInputs.push_back(rig.input(k, set, tracks));
                for (slam::Slam::PoseTrailEntry &entry : laterInputs.back().poseTrail) entry.time -= sessionGap;
                laterInputs.back().pointCloud = depthCloud(k);
            }
            if (k == mappedFrames) {
                slam.reset();
                cloudSlam.reset();
            }
        }
    }

    static test::SequenceSettings settings() {
        test::SequenceSettings s;
        s.cameraCount = 2;
        s.motion = test::SequenceMotion::loop;
        s.duration = 15.0;
        s.frameRate = 10.0;
        s.rampDuration = 0.0;
        s.room.supersampling = 1;
        return s;
    }

    odometry::Parameters parameters() const {
        odometry::Parameters p = rig.parameters;
        p.slam.useSlam = true;
        p.slam.loopClosureDetection = false;
        p.slam.finalKeyframesDropped = 0;
        return p;
    }

    // The map of the first SLAM.
    std::string mapPath() const { return folder / "map.bin"; }
    // The same with the keyframes' depth clouds.
    std::string cloudMapPath() const { return folder / "cloud_map.bin"; }

    // What a small depth camera at camera 0's true pose sees (camera frame).
    util::PointCloud depthCloud(int k) const {
        const util::SE3 cameraToWorld = util::SE3::fromMatrix(rig.worldToCamera(k).inverse());
        return *test::depthCloud(rig.sequence->room, cameraToWorld, 80, 60);
    }

    static constexpr double sessionGap = 12.0; // seconds
    static constexpr int mappedFrames = 90;
    kelvaro_test::TempDir folder;
    RenderedRig rig;
    std::vector<slam::Slam::Input> laterInputs;
};

LoopFixture &loopFixture() {
    static LoopFixture fixture;
    return fixture;
}

// A SLAM that starts on the fixture's saved map, kept fixed.
odometry::Parameters fixedMapParameters(LoopFixture &fixture) {
    odometry::Parameters p = fixture.parameters();
    p.slam.mapLoadPath = fixture.mapPath();
    p.slam.fixedMap = true;
    return p;
}

// The odometry's world 2 m and 90 degrees of heading away from the map's.
Eigen::Matrix4d odometryOffset() {
    Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
    offset.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    offset.topRightCorner<3, 1>() = Eigen::Vector3d(2.0, 0.0, 0.0);
    return offset;
}

slam::Slam::Input offsetInput(slam::Slam::Input input) {
    for (slam::Slam::PoseTrailEntry &entry : input.poseTrail) {
        entry.worldToCamera = (odometryOffset() * entry.worldToCamera.inverse()).inverse();
    }
    return input;
}

// Counts what the steps show: publications, keyframes shown as not in the
// map, and recognitions with matches (a merge was made).
class RecognitionCounter : public slam::DebugPublisher {
public:
    void beginPublication() override { ++publications; }
    void publishKeyFrame(std::int32_t, double, const Eigen::Matrix4d &, std::bitset<11> flags) override {
        notInMap += flags.count() == 1 && flags.test(static_cast<std::size_t>(slam::DebugKeyFrameFlag::Uncommitted));
    }
    void publishReRecognition(const slam::ReRecognitionResult &result, bool) override {
        withMatches += !result.matches.empty();
    }
    int publications = 0;
    int notInMap = 0;
    int withMatches = 0;
};

// Every map point's position, observations (by keyframe, with pixels and
// depth) and descriptors, in an order that does not depend on the order of
// the map's lists.
std::string mapPointContents(const slam::Map &map) {
    std::ostringstream out;
    out.precision(17);
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t id = entry.first;
        out << id << ' ' << entry.second.position.transpose() << " |";
        std::vector<std::int32_t> observers(map.observers(id).begin(), map.observers(id).end());
        std::sort(observers.begin(), observers.end());
        for (std::int32_t k : observers) {
            const slam::KeyFrameObservation &observation = map.observation(k, id);
            out << ' ' << k << ':' << observation.depth;
            for (const slam::PixelObservation &pixel : observation.pixels) {
                out << ',' << pixel.cameraId << ',' << pixel.x << ',' << pixel.y;
            }
        }
        out << " |";
        std::vector<std::string> descriptors;
        if (map.hasDescriptors(id)) {
            for (const slam::DescriptorObservationView view : map.descriptors(id)) {
                descriptors.emplace_back(reinterpret_cast<const char *>(view.data()), map.descriptorLength());
            }
        }
        std::sort(descriptors.begin(), descriptors.end());
        for (const std::string &d : descriptors) out << ' ' << std::hash<std::string>()(d);
        out << '\n';
    }
    return out.str();
}

double angleDegrees(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

TEST(SyncSlamRelocalization, KeyFramesFromAnOffsetOdometryLandOnTheLoadedMap) {
    LoopFixture &fixture = loopFixture();
    const odometry::Parameters p = fixedMapParameters(fixture);
    slam::Slam::Result result;
    std::unique_ptr<slam::SyncSlam> slam =
        slam::SyncSlam::create(p, offsetInput(fixture.laterInputs.front()), nullptr, nullptr);
    int firstLocalized = -1;
    int placed = 0;
    double worstPosition = 0, worstAngle = 0;
    for (std::size_t i = 0; i < fixture.laterInputs.size(); ++i) {
        SCOPED_TRACE(i);
        const slam::Slam::Input input = offsetInput(fixture.laterInputs[i]);
        ASSERT_TRUE(slam->process(input, result));
        ASSERT_FALSE(result.keyFrames.empty());
        if (!result.isLocalized) {
            // Not placed: the keyframe stays where the odometry put it.
            EXPECT_EQ(1u, result.keyFrames.size());
            EXPECT_TRUE(result.keyFrames.front().worldToCamera.isApprox(input.poseTrail.front().worldToCamera));
            continue;
        }
        if (firstLocalized < 0) firstLocalized = static_cast<int>(i);
        // The map's frame is the truth's: the first SLAM was given true poses.
        const Eigen::Matrix4d cameraToMap = result.keyFrames.front().worldToCamera.inverse();
        const Eigen::Matrix4d truth = fixture.rig.worldToCamera(input.frameNumber).inverse();
        const double position = (cameraToMap.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm();
        const double angle = angleDegrees(cameraToMap.topLeftCorner<3, 3>(), truth.topLeftCorner<3, 3>());
        EXPECT_LT(position, 0.05);
        EXPECT_LT(angle, 1.0);
        worstPosition = std::max(worstPosition, position);
        worstAngle = std::max(worstAngle, angle);
        ++placed;
    }
    ASSERT_GE(firstLocalized, 0);
    EXPECT_LE(firstLocalized, 2);
    std::printf("relocalised at input %d; %d of %zu inputs placed on the map, worst %.4f m, %.3f deg\n",
        firstLocalized, placed, fixture.laterInputs.size(), worstPosition, worstAngle);
}

// Writes the fixture's cloud map with every map point moved by `shift`:
// recognition then places a keyframe as far off, while the keyframes and
// their clouds stay where the truth has them.
void writeShiftedCloudMap(LoopFixture &fixture, const Eigen::Vector3d &shift, const std::string &path) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, fixture.cloudMapPath(), false);
    ASSERT_FALSE(map->mapPoints().empty());
    for (auto &entry : map->mapPoints()) entry.second.position += shift;
    slam::saveMap(*map, path);
}

// A flat patch 1.5 m ahead: no wall of the room is there, and a plane alone
// cannot fix a pose.
util::PointCloud planeCloud() {
    util::PointCloud cloud;
    for (int i = -30; i <= 30; ++i) {
        for (int j = -20; j <= 20; ++j) {
            cloud.points.emplace_back(0.02f * static_cast<float>(i), 0.02f * static_cast<float>(j), 1.5f);
            cloud.normals.emplace_back(0.0f, 0.0f, -1.0f);
        }
    }
    cloud.centroid = Eigen::Vector3f(0.0f, 0.0f, 1.5f);
    return cloud;
}

// On a loaded map whose points are 8 cm off its depth clouds: recognition
// alone relocalises that far off; with ICP the clouds put the keyframe back
// near the truth; with clouds that register with nothing (a plane where the
// room has none) ICP refuses every relocalisation that recognition offers,
// and the loaded map is kept as it was.
TEST(SyncSlamRelocalization, IcpRefinesARelocalisationAndRefusesOneItCannotConfirm) {
    LoopFixture &fixture = loopFixture();
    kelvaro_test::TempDir folder;
    const Eigen::Vector3d shift(0.06, -0.05, 0.02);
    const std::string shifted = folder / "shifted.bin";
    writeShiftedCloudMap(fixture, shift, shifted);
    struct Case {
        const char *name;
        bool icp;
        bool plane;
        bool placed;
        double minError; // metres, at the relocalisation
        double maxError;
    };
    const Case cases[] = {
        {"recognition alone", false, false, true, 0.6 * shift.norm(), 1.5 * shift.norm()},
        {"refined by ICP", true, false, true, 0.0, 0.25 * shift.norm()},
        {"ICP cannot confirm", true, true, false, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = fixedMapParameters(fixture);
        p.slam.mapLoadPath = shifted;
        p.odometry.useLidar = true;
        p.slam.icpEnabled = c.icp;
        const std::string kept = folder / (std::string(c.name) + ".bin");
        p.slam.mapSavePath = kept;
        std::vector<slam::Slam::Input> inputs;
        for (const slam::Slam::Input &input : fixture.laterInputs) {
            inputs.push_back(offsetInput(input));
            if (c.plane) inputs.back().pointCloud = planeCloud();
        }
        slam::Slam::Result result;
        std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(p, inputs.front(), nullptr, nullptr);
        bool placed = false;
        for (const slam::Slam::Input &input : inputs) {
            ASSERT_TRUE(slam->process(input, result));
            if (!result.isLocalized) {
                // Not placed: the keyframe stays where the odometry put it.
                EXPECT_TRUE(result.keyFrames.front().worldToCamera.isApprox(input.poseTrail.front().worldToCamera));
                continue;
            }
            const Eigen::Matrix4d cameraToMap = result.keyFrames.front().worldToCamera.inverse();
            const Eigen::Matrix4d truth = fixture.rig.worldToCamera(input.frameNumber).inverse();
            const double error = (cameraToMap.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm();
            const double angle = angleDegrees(cameraToMap.topLeftCorner<3, 3>(), truth.topLeftCorner<3, 3>());
            std::printf("%s: relocalised at frame %d, %.4f m, %.3f deg off the truth\n", c.name, input.frameNumber,
                error, angle);
            EXPECT_GE(error, c.minError);
            EXPECT_LE(error, c.maxError);
            EXPECT_LT(angle, 1.5);
            placed = true;
            break;
        }
        EXPECT_EQ(c.placed, placed);
        if (c.placed) continue;
        slam.reset();
        std::unique_ptr<slam::Map> loaded = slam::Map::create();
        slam::loadMap(*loaded, shifted, false);
        std::unique_ptr<slam::Map> after = slam::Map::create();
        slam::loadMap(*after, kept, false);
        EXPECT_EQ(loaded->keyFrameCount(), after->keyFrameCount());
        EXPECT_EQ(mapPointContents(*loaded), mapPointContents(*after));
    }
}

// After the SLAM was placed on a fixed map, inputs it cannot track (no tracks
// at all) make it lost again, and its results stop claiming the map.
TEST(SyncSlamRelocalization, LostAgainOnAFixedMapIsNotReportedLocalized) {
    LoopFixture &fixture = loopFixture();
    const odometry::Parameters p = fixedMapParameters(fixture);
    slam::Slam::Result result;
    std::unique_ptr<slam::SyncSlam> slam =
        slam::SyncSlam::create(p, offsetInput(fixture.laterInputs.front()), nullptr, nullptr);
    std::size_t next = 0;
    while (next < fixture.laterInputs.size() && !result.isLocalized) {
        ASSERT_TRUE(slam->process(offsetInput(fixture.laterInputs[next++]), result));
    }
    ASSERT_TRUE(result.isLocalized);
    ASSERT_LT(next + static_cast<std::size_t>(p.slam.maxTrackingFailures), fixture.laterInputs.size());
    for (unsigned k = 0; k < p.slam.maxTrackingFailures; ++k) {
        // The odometry jumps 3 m sideways and turns about: nothing of the
        // map is where the step looks for it.
        slam::Slam::Input blind = offsetInput(fixture.laterInputs[next++]);
        Eigen::Matrix4d jump = Eigen::Matrix4d::Identity();
        jump.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        jump.topRightCorner<3, 1>() = Eigen::Vector3d(0.0, 3.0, 0.0);
        Eigen::Matrix4d &newest = blind.poseTrail.front().worldToCamera;
        newest = (jump * newest.inverse()).inverse();
        ASSERT_TRUE(slam->process(blind, result));
    }
    EXPECT_FALSE(result.isLocalized);
}

// Every relocalisation is refused after its merge (no placement can track
// that many points): the map saved at the end is the map loaded.
TEST(SyncSlamRelocalization, ARefusedRelocalisationLeavesTheLoadedMapAsItWas) {
    LoopFixture &fixture = loopFixture();
    kelvaro_test::TempDir folder;
    odometry::Parameters p = fixedMapParameters(fixture);
    p.slam.relocalizationMinTrackedPoints = 1000000;
    p.slam.mapSavePath = folder / "kept.bin";
    RecognitionCounter counter;
    // A mapper callback, delivered inline.
    api::OutputProcessorSettings outputSettings;
    outputSettings.useThreads = false;
    std::unique_ptr<api::OutputProcessor> outputs = api::createOutputProcessor(outputSettings);
    std::vector<std::shared_ptr<const mapping::MapperOutput>> mapperOutputs;
    outputs->setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> o) { mapperOutputs.push_back(o); });
    {
        slam::Slam::Result result;
        std::unique_ptr<slam::SyncSlam> slam =
            slam::SyncSlam::create(p, offsetInput(fixture.laterInputs.front()), outputs.get(), &counter);
        for (const slam::Slam::Input &input : fixture.laterInputs) {
            ASSERT_TRUE(slam->process(offsetInput(input), result));
            EXPECT_FALSE(result.isLocalized);
            ASSERT_EQ(1u, result.keyFrames.size());
            EXPECT_EQ(input.frameNumber, result.keyFrames.front().frameNumber);
        }
    }
    // Every step gave its mapper output, though it kept no keyframe (the
    // loaded ones are not the mapper's), then came the final map.
    ASSERT_EQ(fixture.laterInputs.size() + 1, mapperOutputs.size());
    for (const auto &output : mapperOutputs) {
        EXPECT_TRUE(output->map->keyFrames.empty());
        EXPECT_TRUE(output->updatedKeyFrames.empty());
    }
    EXPECT_TRUE(mapperOutputs.back()->finalMap);
    // Each step showed its dropped keyframe; the map points were recognised
    // and merged before the refusal.
    EXPECT_EQ(static_cast<int>(fixture.laterInputs.size()), counter.publications);
    EXPECT_EQ(counter.publications, counter.notInMap);
    EXPECT_GE(counter.withMatches, 3);
    std::unique_ptr<slam::Map> loaded = slam::Map::create();
    slam::loadMap(*loaded, fixture.mapPath(), false);
    std::unique_ptr<slam::Map> kept = slam::Map::create();
    slam::loadMap(*kept, folder / "kept.bin", false);
    ASSERT_FALSE(loaded->mapPoints().empty());
    EXPECT_EQ(loaded->keyFrameCount(), kept->keyFrameCount());
    EXPECT_EQ(mapPointContents(*loaded), mapPointContents(*kept));
}

// The localisation state alone: a SLAM on a loaded fixed map becomes lost at
// the third tracking failure in a row, and only there; without a loaded map
// or without `fixedMap` failures never make it lost.
TEST(SyncSlamRelocalization, FixedMapTrackingFailuresMakeTheSlamLost) {
    struct Case {
        const char *name;
        bool mapLoaded;
        bool fixedMap;
        std::vector<bool> tracked;
        std::vector<bool> lostAfter;
    };
    const Case cases[] = {
        {"three failures", true, true, {true, false, false, false}, {false, false, false, true}},
        {"a success resets the count", true, true, {false, false, true, false, false},
            {false, false, false, false, false}},
        {"no loaded map", false, true, {false, false, false, false}, {false, false, false, false}},
        {"map not fixed", true, false, {true, false, false, false}, {false, false, false, false}},
    };
    odometry::Parameters parameters;
    std::unique_ptr<slam::ReRecognition> reRecognition = slam::ReRecognition::create(parameters, nullptr);
    std::unique_ptr<slam::Deduplicator> deduplicator = slam::Deduplicator::create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parameters.slam.fixedMap = c.fixedMap;
        std::unique_ptr<slam::LoopClosureOptimizer> optimizer =
            slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);
        std::unique_ptr<slam::SlamLocalization> localization = slam::SlamLocalization::create(
            parameters.slam, *reRecognition, *deduplicator, *optimizer, nullptr, c.mapLoaded);
        EXPECT_EQ(c.mapLoaded, localization->lost());
        if (c.mapLoaded) EXPECT_FALSE(localization->trackingDecided(true));
        for (std::size_t i = 0; i < c.tracked.size(); ++i) {
            EXPECT_EQ(c.lostAfter[i], localization->trackingDecided(c.tracked[i])) << i;
            EXPECT_EQ(c.lostAfter[i], localization->lost()) << i;
        }
        const bool anyTracked = std::find(c.tracked.begin(), c.tracked.end(), true) != c.tracked.end();
        EXPECT_EQ(c.mapLoaded || anyTracked, localization->everLocalized());
    }
}

} // namespace sync_slam_relocalization_test
} // namespace kelvaro
