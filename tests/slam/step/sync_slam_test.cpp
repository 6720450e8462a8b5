// The SLAM step of the EKF path: the keyframe redundancy rule, the result of
// a step on rendered stereo flight, and the inputs and settings it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map_files/map_saving.hpp"
#include "slam/step/sync_slam.hpp"
#include "support/rendered_rig.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace sync_slam_test {

using rendered_rig::RenderedRig;

// An older keyframe at the origin looking along +z and a newer one `distance`
// metres away along x with its optical axis turned by `angleDegrees`.
struct RedundancyCase {
    double distance;
    double angleDegrees;
    bool loopClosure;
    bool redundant;
};

TEST(KeyFrameRedundancy, DistanceAngleAndLoopClosuresDecide) {
    const RedundancyCase cases[] = {
        {0.10, 20.0, false, true},
        {0.20, 20.0, false, false},
        {0.10, 40.0, false, false},
        {0.10, 20.0, true, false},
        {0.00, 0.0, false, true},
    };
    for (const RedundancyCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " m, " + std::to_string(c.angleDegrees) + " deg");
        std::unique_ptr<slam::Map> map = slam::Map::create();
        map->addKeyFrame(1);
        slam::KeyFrame &newer = map->addKeyFrame(2);
        newer.pose.translation() = Eigen::Vector3d(c.distance, 0, 0);
        newer.pose.quaternion() =
            Eigen::Quaterniond(Eigen::AngleAxisd(c.angleDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX()));
        map->setPreviousKeyFrame(2, 1);
        if (c.loopClosure) map->addLoopClosure(2, 1);
        EXPECT_EQ(c.redundant, slam::keyFrameIsRedundant(*map, 2, false, 0.15f, 30.0f));
        // The oldest keyframe has nothing older to be redundant with.
        EXPECT_FALSE(slam::keyFrameIsRedundant(*map, 1, false, 0.15f, 30.0f));
    }
}

odometry::Parameters slamParameters(const RenderedRig &rig) {
    odometry::Parameters p = rig.parameters;
    p.slam.useSlam = true;
    p.slam.loopClosureDetection = false;
    return p;
}

// Every 8th frame of a second and a half of stereo flight through one SLAM:
// each result leads with the keyframe of its input, chains back through the
// kept keyframes, reports map points tied to tracks that lie on the scene,
// and the SLAM counts itself localised once tracking succeeded.
TEST(SyncSlamStep, StereoFlightBuildsAndReportsTheMap) {
    RenderedRig rig(2, 1.6);
    const odometry::Parameters parameters = slamParameters(rig);
    std::unique_ptr<slam::SyncSlam> slam;
    slam::Slam::Result result;
    std::vector<tracker::Feature> tracks;
    int localizedResults = 0;
    std::size_t sharedPoints = 0;
    std::vector<double> errors;
    for (int k = 0; k <= 42; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if ((k - 2) % 8 != 0 || k < 2) continue;
        SCOPED_TRACE(k);
        rig.addStereoDepth(*set, tracks);
        const slam::Slam::Input input = rig.input(k, set, tracks);
        if (!slam) slam = slam::SyncSlam::create(parameters, input, nullptr, nullptr);
        ASSERT_TRUE(slam->process(input, result));
        ASSERT_FALSE(result.keyFrames.empty());
        EXPECT_EQ(k, result.keyFrames.front().frameNumber);
        EXPECT_FALSE(result.numericalFailure);
        EXPECT_EQ(nullptr, result.mesh);
        ASSERT_LE(result.keyFrames.size(), 5u);
        for (std::size_t i = 1; i < result.keyFrames.size(); ++i) {
            EXPECT_LT(result.keyFrames[i].frameNumber, result.keyFrames[i - 1].frameNumber);
        }
        // The newest keyframe stays at the odometry pose it was given.
        const Eigen::Matrix4d difference = result.keyFrames.front().worldToCamera - rig.worldToCamera(k);
        EXPECT_LT(difference.block(0, 3, 3, 1).norm(), 0.02);
        if (result.isLocalized) ++localizedResults;
        sharedPoints = 0;
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) {
            errors.push_back(rig.depthError(rig.cameraCentre(k), point.position));
            sharedPoints += point.observations.size() >= 2;
            // Every reference points back at this map point.
            for (const auto &reference : point.observations) {
                ASSERT_LT(reference.keyFrameIndex, result.keyFrames.size());
                const auto &observations = result.keyFrames[reference.keyFrameIndex].observations;
                ASSERT_LT(reference.observationIndex, observations.size());
                EXPECT_EQ(&point - result.mapPoints.data(),
                    static_cast<std::ptrdiff_t>(observations[reference.observationIndex].mapPointIndex));
            }
        }
    }
    // Tracking the local map needs keyframes that share map points: the
    // newest keyframe's points are seen again by the older ones reported.
    EXPECT_GE(sharedPoints, 50u);
    EXPECT_GE(localizedResults, 3);
    ASSERT_GT(errors.size(), 100u);
    EXPECT_LT(rendered_rig::median(errors), 0.02);
}

TEST(SyncSlamStep, RefusesAnInputWithoutPoseTrail) {
    RenderedRig rig(2, 0.2);
    std::vector<tracker::Feature> tracks;
    std::shared_ptr<tracker::FrameSet> set = rig.frame(0, tracks);
    slam::Slam::Input input = rig.input(0, set, tracks);
    std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(slamParameters(rig), input, nullptr, nullptr);
    input.poseTrail.clear();
    slam::Slam::Result result;
    result.keyFrames.resize(2);
    EXPECT_EQ("Kelvaro error: x:913", test::errorText([&] { slam->process(input, result); }));
    EXPECT_EQ(2u, result.keyFrames.size());
}

// What the SLAM writes when it goes away, after a few keyframes: the map and
// the trajectory of the keyframes kept; a map left without keyframes by the
// final dropping is written but named in a warning; a map replaced by a newer
// one (the odometry started again after a tracking loss) writes nothing, and
// a warning says what is dropped and which files will hold the newer map.
TEST(SyncSlamMapFiles, FilesAtTheEndAndTheirWarnings) {
    RenderedRig rig(2, 0.9);
    std::vector<slam::Slam::Input> inputs;
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k <= 26; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if (k % 8 != 2) continue;
        rig.addStereoDepth(*set, tracks);
        inputs.push_back(rig.input(k, set, tracks));
    }
    struct Case {
        const char *name;
        unsigned dropped; // finalKeyframesDropped
        bool replaced;
        bool written;
        bool keyFramesLeft;
        std::string warning; // empty: none
    };
    const Case cases[] = {
        {"kept", 0, false, true, true, ""},
        {"all dropped at the end", 100, false, true, false, "the SLAM map has no keyframe left"},
        {"replaced by a new map", 0, true, false, false, "SLAM started a new map after tracking was lost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro_test::TempDir folder;
        odometry::Parameters p = slamParameters(rig);
        p.slam.finalKeyframesDropped = c.dropped;
        p.slam.mapSavePath = folder / "map.bin";
        p.slam.trajectoryOutputFile = folder / "trajectory.jsonl";
        ::testing::internal::CaptureStderr();
        {
            slam::Slam::Result result;
            std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(p, inputs.front(), nullptr, nullptr);
            for (const slam::Slam::Input &input : inputs) ASSERT_TRUE(slam->process(input, result));
            if (c.replaced) slam->replaceByNewMap();
        }
        const std::string printed = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> warnings;
        std::istringstream stderrLines(printed);
        for (std::string line; std::getline(stderrLines, line);) {
            if (line.rfind("Kelvaro WARN: ", 0) == 0) warnings.push_back(line);
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << printed;
        } else {
            ASSERT_EQ(1u, warnings.size()) << printed;
            EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << printed;
            EXPECT_NE(std::string::npos, warnings[0].find(p.slam.mapSavePath)) << printed;
            EXPECT_NE(std::string::npos, warnings[0].find(p.slam.trajectoryOutputFile)) << printed;
        }
        EXPECT_EQ(c.written, std::ifstream(p.slam.mapSavePath).good());
        EXPECT_EQ(c.written, std::ifstream(p.slam.trajectoryOutputFile).good());
        if (!c.written) continue;
        std::unique_ptr<slam::Map> saved = slam::Map::create();
        slam::loadMap(*saved, p.slam.mapSavePath, false);
        std::ifstream trajectory(p.slam.trajectoryOutputFile);
        std::size_t lines = 0;
        for (std::string line; std::getline(trajectory, line);) ++lines;
        EXPECT_EQ(saved->keyFrameCount(), lines);
        EXPECT_EQ(c.keyFramesLeft, lines > 0);
    }
}

// Map files the SLAM refuses at construction, with the loader's own error.
TEST(SyncSlamMapFiles, RefusesMapsItCannotUse) {
    RenderedRig rig(2, 0.2);
    kelvaro_test::TempDir folder;
    std::vector<tracker::Feature> tracks;
    std::shared_ptr<tracker::FrameSet> set = rig.frame(0, tracks);
    const slam::Slam::Input input = rig.input(0, set, tracks);

    std::unique_ptr<slam::Map> pointsOnly = slam::Map::create();
    pointsOnly->addMapPoint(1).position = Eigen::Vector3d(1, 2, 3);
    slam::saveMap(*pointsOnly, folder / "points-only.bin");
    // An empty map written by the previous version: "1.53.0" in the header.
    slam::saveMap(*slam::Map::create(), folder / "old.bin");
    {
        std::fstream old(folder / "old.bin", std::ios::in | std::ios::out | std::ios::binary);
        old.seekp(4 + 5 * 4);
        const std::uint32_t zero = '0';
        old.write(reinterpret_cast<const char *>(&zero), sizeof zero);
    }

    // One keyframe seeing one map point with an ORB descriptor (32 bytes).
    std::unique_ptr<slam::Map> orb = slam::Map::create();
    const double intrinsics[4] = {400, 400, 320, 200};
    orb->addCamera(0).model = slam::Camera::Model::create(1, intrinsics, 4);
    orb->addKeyFrame(1).time = 1.0;
    orb->addMapPoint(1).position = Eigen::Vector3d(0, 0, 2);
    orb->clearDescriptors(1);
    const std::uint8_t descriptor[32] = {1, 2, 3};
    orb->addDescriptor(1, slam::KeyPointRecord(), descriptor, sizeof descriptor);
    orb->addObservation(1, 1).pixels.push_back({0, 320.0f, 200.0f});
    slam::saveMap(*orb, folder / "orb.bin");

    const int orbSession = 0, siftSession = 2; // slamDescriptorType
    struct Case {
        const char *name;
        std::string path;
        bool fixedMap;
        bool skipVersionCheck;
        std::string error; // empty: the SLAM is made
        int descriptorType;
    };
    const std::string unreadable = "Kelvaro error: failed to read map from ";
    const Case cases[] = {
        {"without fixedMap", folder / "old.bin", false, true, "Kelvaro error: mapLoadPath requires: -fixedMap",
            orbSession},
        {"missing file", folder / "none.bin", true, false,
            "Kelvaro error: failed to open " + folder / "none.bin" + " for reading", orbSession},
        {"a folder", folder.path(), true, false, "Kelvaro error: failed to open " + folder.path() + " for reading",
            orbSession},
        {"map points without keyframes", folder / "points-only.bin", true, false,
            unreadable + folder / "points-only.bin" + ": it holds map points but no keyframes", orbSession},
        {"older version", folder / "old.bin", true, false,
            unreadable + folder / "old.bin" +
                ": Binary map version (1.53.0) must be the same as the SDK version (1.53.1)",
            orbSession},
        {"older version, check skipped", folder / "old.bin", true, true, "", orbSession},
        {"an ORB map in an ORB session", folder / "orb.bin", true, false, "", orbSession},
        {"an ORB map in a SIFT session", folder / "orb.bin", true, false,
            unreadable + folder / "orb.bin" +
                ": its descriptors are 32 bytes long, the 512-byte descriptors of this session's "
                "slamDescriptorType cannot be matched with them",
            siftSession},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = slamParameters(rig);
        p.slam.mapLoadPath = c.path;
        p.slam.fixedMap = c.fixedMap;
        p.slam.mapLoadSkipVersionCheck = c.skipVersionCheck;
        p.slam.slamDescriptorType = c.descriptorType;
        if (c.error.empty()) {
            std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(p, input, nullptr, nullptr);
            slam::Slam::Result result;
            EXPECT_TRUE(slam->process(input, result));
        } else {
            EXPECT_EQ(c.error, test::errorText([&] { slam::SyncSlam::create(p, input, nullptr, nullptr); }));
        }
    }
}

} // namespace sync_slam_test
} // namespace kelvaro
