// A map saved by one Vio session is loaded by the next, which starts in
// motion 2 m and 90 degrees of heading away from where the first began: its
// SLAM keyframes must land on the first session's map within a few seconds.
// Both sessions see a rendered room through a stereo rig on a circle, with a
// datasheet-level IMU that has initial biases.

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "rendered_vio_run.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace test {
namespace map_relocalization {

using namespace rendered_run;
using Output = std::shared_ptr<const mapping::MapperOutput>;

// A circle of radius sqrt(2) m: a quarter turn later the rig is 2 m away
// and heads 90 degrees further round.
SequenceSettings circleSettings(double motionStart, double duration, unsigned seed) {
    SequenceSettings s;
    s.motion = SequenceMotion::loop;
    s.loopRadius = std::sqrt(2.0);
    s.loopPeriod = 12.0;
    s.movingStart = true;
    s.motionStart = motionStart;
    s.duration = duration;
    s.frameRate = 20.0;
    s.seed = seed;
    s.room.supersampling = 1;
    return s;
}

// The IMU as its datasheet describes it.
std::string imuConfiguration(const SyntheticSequence &sequence) {
    odometry::Parameters p;
    sequence.configureImu(p);
    const auto line = [](const char *key, double value) {
        char text[128];
        std::snprintf(text, sizeof text, "%s: %.10g\n", key, value);
        return std::string(text);
    };
    return line("gyroscopeNoise", p.odometry.gyroscopeNoise) +
        line("accelerometerNoise", p.odometry.accelerometerNoise) +
        line("gyroscopeBiasRandomWalk", p.odometry.gyroscopeBiasRandomWalk) +
        line("accelerometerBiasRandomWalk", p.odometry.accelerometerBiasRandomWalk) +
        line("initialGyroscopeBiasStd", p.odometry.initialGyroscopeBiasStd) +
        line("initialAccelerometerBiasStd", p.odometry.initialAccelerometerBiasStd);
}

// Runs the sequence through a stereo Vio with SLAM and keeps every mapper
// output; the Vio is gone (its files written) on return.
std::vector<Output> runSession(const SyntheticSequence &sequence, const std::string &configuration) {
    std::mutex mutex;
    std::vector<Output> outputs;
    std::unique_ptr<Vio> vio =
        Vio::builder()
            .setConfigurationYAML("vioThread: false\nuseStereo: true\nuseSlam: true\nloopClosureDetection: false\n"
                                  "slamLimitQueuedInputs: false\ndiscardOldOutputs: false\n" +
                imuConfiguration(sequence) + configuration + "openCvThreadCount: " +
                std::to_string(openCvThreadsFromEnvironment()) + "\n")
            .setCalibrationJSON(sequence.calibrationJson())
            .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                std::lock_guard<std::mutex> lock(mutex);
                outputs.push_back(output);
            })
            .build();
    playStereo(*vio, sequence, [&](int k) { return sequence.render(k); });
    vio.reset();
    std::lock_guard<std::mutex> lock(mutex);
    return outputs;
}

Eigen::Matrix4d toEigen(const Matrix4x4 &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    }
    return out;
}

struct KeyFramePose {
    double time = 0;
    Eigen::Matrix4d cameraToMap = Eigen::Matrix4d::Identity(); // primary camera
};

KeyFramePose keyFramePose(const mapping::KeyFrame &keyFrame) {
    KeyFramePose pose;
    const Pose &camera = keyFrame.frameSet->primaryFrame->cameraPose.pose;
    pose.time = camera.time;
    pose.cameraToMap = toEigen(camera.asMatrix());
    return pose;
}

Eigen::Matrix4d trueCameraToWorld(const SyntheticSequence &sequence, double time) {
    Eigen::Matrix3d R;
    Eigen::Vector3d centre;
    sequence.cameraPose(0, time, R, centre);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = centre;
    return m;
}

TEST(MapRelocalization, SecondSessionLandsOnTheSavedMapFromAnotherStart) {
    kelvaro_test::TempDir folder;
    const std::string mapPath = folder / "room.bin";
    // A little more than one turn: the whole room is mapped.
    SyntheticSequence first(circleSettings(0.0, 12.5, 7), odometry::Parameters());
    const std::vector<Output> mapped = runSession(first, "mapSavePath: " + mapPath + "\n");
    ASSERT_FALSE(mapped.empty());
    ASSERT_TRUE(mapped.back()->finalMap);

    // The saved map's frame against the truth: the rigid alignment of its
    // keyframes (the final map output is the saved map).
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const auto &entry : mapped.back()->map->keyFrames) {
        const KeyFramePose pose = keyFramePose(*entry.second);
        estimate.push_back(pose.cameraToMap.topRightCorner<3, 1>());
        truth.push_back(trueCameraToWorld(first, pose.time).topRightCorner<3, 1>());
    }
    ASSERT_GE(estimate.size(), 10u);
    const Eigen::Matrix4d mapToWorld = rigidAlignment(estimate, truth);
    std::int64_t newestSavedId = mapped.back()->map->keyFrames.rbegin()->first;

    // A quarter turn on: 2 m from the first start, heading 90 degrees away.
    SyntheticSequence second(circleSettings(3.0, 4.0, 8), odometry::Parameters());
    const TrajectoryState firstStart = first.truth(0.0);
    const TrajectoryState secondStart = second.truth(0.0);
    ASSERT_NEAR(2.0, (secondStart.position - firstStart.position).norm(), 0.01);
    const double turn = Eigen::AngleAxisd(firstStart.imuToWorld.transpose() * secondStart.imuToWorld).angle();
    ASSERT_NEAR(90.0, turn * 180 / M_PI, 3.0);
    const std::vector<Output> relocated =
        runSession(second, "mapLoadPath: " + mapPath + "\nfixedMap: true\n");
    ASSERT_FALSE(relocated.empty());

    // Keyframes of the second session appear in the outputs once placed in
    // the map; each must sit where the truth says, in the map's frame.
    double firstPlaced = -1;
    int placed = 0;
    double worstPosition = 0, worstAngle = 0;
    for (const Output &output : relocated) {
        for (std::int64_t id : output->updatedKeyFrames) {
            if (id <= newestSavedId || !output->map->keyFrames.count(id)) continue;
            newestSavedId = id;
            const KeyFramePose pose = keyFramePose(*output->map->keyFrames.at(id));
            const Eigen::Matrix4d estimated = mapToWorld * pose.cameraToMap;
            const Eigen::Matrix4d expected = trueCameraToWorld(second, pose.time);
            const double position = (estimated - expected).topRightCorner<3, 1>().norm();
            const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(expected.topLeftCorner<3, 3>().transpose() *
                                                       estimated.topLeftCorner<3, 3>()))
                                     .angle() *
                180.0 / M_PI;
            worstPosition = std::max(worstPosition, position);
            worstAngle = std::max(worstAngle, angle);
            if (firstPlaced < 0) firstPlaced = pose.time - second.frameTime(0);
            ++placed;
        }
    }
    std::printf("second session: first keyframe placed after %.2f s; %d placed, worst %.4f m, %.3f deg\n",
        firstPlaced, placed, worstPosition, worstAngle);
    ASSERT_GE(firstPlaced, 0.0);
    EXPECT_LE(firstPlaced, 3.0);
    EXPECT_LT(worstPosition, 0.05);
    EXPECT_LT(worstAngle, 1.0);
    // Every SLAM step gives one output, also those before the first
    // placement: there are more outputs than placed keyframes.
    EXPECT_GT(relocated.size(), static_cast<std::size_t>(placed));
    EXPECT_TRUE(relocated.back()->finalMap);
}

} // namespace map_relocalization
} // namespace test
} // namespace kelvaro
