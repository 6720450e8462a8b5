// One camera on room walks that keep coming back, as users run it: started
// in full motion, a datasheet IMU with initial biases drawn per seed,
// configured as a user would. An RGB-D camera whose depth is registered to
// the colour image (the colour camera listed twice in the calibration) must
// track as well as the colour images alone; a mono SLAM map must keep the
// true size, also with its points correcting the filter, and every keyframe
// must be linked to the one before it.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kelvaro/mapping.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "rendered_vio_run.hpp"
#include "status_run.hpp"
#include "support/camera_rig.hpp"
#include "support/depth_frames.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace kelvaro {
namespace test {
namespace slam_link {

using rendered_run::openCvThreadsFromEnvironment;
using rendered_run::toApi;

// An output farther than this from the truth (after the gravity-keeping
// alignment) must not be TRACKING.
constexpr double FAR_DISTANCE = 0.3; // metres
const std::string MISSING_KEY_FRAME = "Kelvaro WARN: missing key frame in pose trail";

SequenceSettings roomWalk(unsigned seed, double seconds) {
    SequenceSettings s;
    s.cameraCount = 1;
    s.motion = SequenceMotion::roomLoop;
    s.loopPeriod = 10.0;
    s.duration = seconds;
    s.frameRate = 20.0;
    s.movingStart = true;
    s.seed = seed;
    s.room.supersampling = 1;
    return s;
}

using status_run::imuConfiguration;

enum class Input { colour, rgbd };

struct WalkRun {
    EstimatesAndTruth outputs;
    EstimatesAndTruth keyFrames; // camera centres of the final map's keyframes
    int missingKeyFrameLines = 0;
};

int countLinesStartingWith(const std::string &text, const std::string &start) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) n += line.compare(0, start.size(), start) == 0 ? 1 : 0;
    return n;
}

// Feeds the sequence in time order on this thread (processing included, SLAM
// results applied when due, so that a run repeats) and keeps every output and
// the final map.
WalkRun runWalk(const SyntheticSequence &sequence, Input input, const std::string &configuration) {
    const PinholeIntrinsics &intrinsics = sequence.settings.intrinsics;
    const Eigen::Matrix4d &imuToCamera = sequence.imuToCamera.at(0);
    // RGB-D: the depth is registered to the colour image, so the depth
    // camera is the colour camera, listed a second time.
    const std::string calibration = input == Input::rgbd
        ? pinholeCalibrationJson({intrinsics, intrinsics}, {imuToCamera, imuToCamera})
        : pinholeCalibrationJson({intrinsics}, {imuToCamera});
    WalkRun run;
    std::mutex mutex;
    std::shared_ptr<const mapping::MapperOutput> finalMap;
    std::unique_ptr<Vio> vio =
        Vio::builder()
            .setConfigurationYAML("vioThread: false\npollVioOutputs: true\nslamLimitQueuedInputs: false\n" +
                configuration + imuConfiguration(sequence) +
                "openCvThreadCount: " + std::to_string(openCvThreadsFromEnvironment()) + "\n")
            .setCalibrationJSON(calibration)
            .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> out) {
                std::lock_guard<std::mutex> lock(mutex);
                if (out && out->finalMap) finalMap = out;
            })
            .build();
    const auto drain = [&] {
        while (std::shared_ptr<const VioOutput> out = vio->getOutput()) {
            EstimateAndTruth pose;
            pose.time = out->pose.time;
            pose.tracking = out->status == TrackingStatus::TRACKING;
            pose.position = Eigen::Vector3d(out->pose.position.x, out->pose.position.y, out->pose.position.z);
            const Quaternion &q = out->pose.orientation;
            pose.imuToWorld = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
            const TrajectoryState truth = sequence.truth(pose.time);
            pose.truePosition = truth.position;
            pose.trueImuToWorld = truth.imuToWorld;
            run.outputs.push_back(pose);
        }
    };
    testing::internal::CaptureStderr();
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, toApi(s.gyroscope));
            vio->addAcc(s.time, toApi(s.accelerometer));
            drain();
        },
        [&](int k) {
            const double t = sequence.frameTime(k);
            cv::Mat image = sequence.render(k).at(0);
            if (input == Input::rgbd) {
                Eigen::Matrix3d cameraToWorld;
                Eigen::Vector3d centre;
                sequence.cameraPose(0, t, cameraToWorld, centre);
                cv::Mat depth = renderDepthMillimetres(sequence.room, intrinsics, cameraToWorld, centre);
                vio->addFrameRGBD(t, image.cols, image.rows, image.data, depth.data, ColorFormat::GRAY,
                    ColorFormat::GRAY16, 0.001, k);
            } else {
                vio->addFrameMono(t, image.cols, image.rows, image.data, ColorFormat::GRAY, k);
            }
            drain();
        });
    drain();
    vio.reset();
    run.missingKeyFrameLines = countLinesStartingWith(testing::internal::GetCapturedStderr(), MISSING_KEY_FRAME);

    std::lock_guard<std::mutex> lock(mutex);
    if (!finalMap || !finalMap->map) return run;
    for (const auto &entry : finalMap->map->keyFrames) {
        const mapping::KeyFrame &keyFrame = *entry.second;
        if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) continue;
        const Pose &pose = keyFrame.frameSet->primaryFrame->cameraPose.pose;
        EstimateAndTruth centre;
        centre.time = pose.time;
        centre.tracking = true;
        centre.position = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
        Eigen::Matrix3d cameraToWorld;
        sequence.cameraPose(0, pose.time, cameraToWorld, centre.truePosition);
        run.keyFrames.push_back(centre);
    }
    return run;
}

double lastTrackingTime(const EstimatesAndTruth &outputs) {
    double last = -1;
    for (const EstimateAndTruth &pose : outputs) {
        if (pose.tracking) last = pose.time;
    }
    return last;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Registered depth, the colour camera listed twice: the depth gives every
// feature its distance from the first frame on. It tracks to the end, as
// accurately as the colour images alone, and claims nothing it does not
// have.
TEST(SlamLink, RgbdWithRegisteredDepthTracksAsWellAsTheColourImagesAlone) {
    std::vector<double> colourErrors, rgbdErrors;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SyntheticSequence sequence(roomWalk(seed, 20.0), odometry::Parameters());
        const double end = sequence.frameTime(sequence.frameCount() - 1);
        const WalkRun colour = runWalk(sequence, Input::colour, "");
        const WalkRun rgbd = runWalk(sequence, Input::rgbd, "");
        const TrajectoryErrors c = trajectoryErrors(colour.outputs, 0.0, 0.0, FAR_DISTANCE);
        const TrajectoryErrors d = trajectoryErrors(rgbd.outputs, 0.0, 0.0, FAR_DISTANCE);
        std::printf("seed %u: colour alone %zu of %zu outputs tracking, ATE %.2f cm; RGB-D %zu of %zu, ATE %.2f cm; "
                    "far TRACKING %zu / %zu\n",
            seed, c.poses, colour.outputs.size(), 100 * c.gravityKeepingAte, d.poses, rgbd.outputs.size(),
            100 * d.gravityKeepingAte, c.farTracking, d.farTracking);
        EXPECT_GT(lastTrackingTime(rgbd.outputs), end - 0.5);
        EXPECT_GT(d.poses, 0.9 * static_cast<double>(sequence.frameCount()));
        EXPECT_EQ(0u, d.farTracking);
        colourErrors.push_back(c.gravityKeepingAte);
        rgbdErrors.push_back(d.gravityKeepingAte);
    }
    EXPECT_LE(medianOf(rgbdErrors), medianOf(colourErrors) + 0.005);
}

// A minute of laps with one camera: the map keeps the size the odometry
// measures with its IMU, and every keyframe is linked to the one before it
// (no "missing key frame"), also when the map's points correct the filter.
TEST(SlamLink, MonoMapKeepsTheTrueScaleAndLinksEveryKeyFrame) {
    const struct {
        const char *name;
        const char *yaml;
    } configurations[] = {
        {"SLAM", "useSlam: true\n"},
        // Map points taken as exact (0.05 px) pulled the filter to the map's
        // early errors: map scale 1.020, 1.011 and 1.026 over the seeds.
        {"SLAM map points in the filter", "useSlam: true\nuseSlamMapPointsInVio: true\n"},
    };
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SyntheticSequence sequence(roomWalk(seed, 60.0), odometry::Parameters());
        for (const auto &configuration : configurations) {
            SCOPED_TRACE(configuration.name);
            const WalkRun run = runWalk(sequence, Input::colour, configuration.yaml);
            const TrajectoryErrors map = trajectoryErrors(run.keyFrames, 0.0, 0.0, 1e9);
            const TrajectoryErrors outputs = trajectoryErrors(run.outputs, 0.0, 0.0, FAR_DISTANCE);
            std::printf("seed %u, %s: %zu keyframes, map scale %.4f; outputs ATE %.2f cm, scale %.4f, far TRACKING "
                        "%zu; missing keyframe warnings %d\n",
                seed, configuration.name, run.keyFrames.size(), map.scale, 100 * outputs.gravityKeepingAte,
                outputs.scale, outputs.farTracking, run.missingKeyFrameLines);
            EXPECT_EQ(0, run.missingKeyFrameLines);
            ASSERT_GE(run.keyFrames.size(), 20u);
            EXPECT_NEAR(1.0, map.scale, 0.02);
            EXPECT_EQ(0u, outputs.farTracking);
        }
    }
}

} // namespace slam_link
} // namespace test
} // namespace kelvaro
