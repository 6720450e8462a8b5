// One bad input among good ones in a Vio with SLAM, fed from three threads
// (gyroscope, accelerometer, camera) while the processing thread runs the
// odometry and the SLAM steps: the bad input is refused or survived, the SLAM side keeps making
// keyframes after it and delivers its final map, and no TRACKING output is
// far from the truth.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "rendered_vio_run.hpp"
#include "three_thread_feeder.hpp"

namespace kelvaro {
namespace test {
namespace slam_hostile_input {

using namespace rendered_run;

const double INJECTION_TIME = 2.0; // seconds
// No TRACKING output may lie farther than this from the truth (after the
// alignment of all TRACKING outputs).
const double LARGEST_TRACKING_ERROR = 0.1; // metres

struct Injection {
    const char *name;
    Stream stream;
    // Hands the bad input over in place of the clean one at `time`.
    std::function<void(Vio &, const ImuSample &, double time, const std::vector<cv::Mat> &, int tag)> feed;
    bool refused; // the input call throws
};

struct SlamRun {
    std::vector<Seen> outputs;
    std::vector<std::string> errors;
    double newestKeyFrameTime = -1; // of the mapper outputs
    bool finalMap = false;
};

SlamRun runWith(const Injection *injection, const BackEndChoice &backEnd) {
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    SlamRun run;
    std::mutex mutex;
    std::unique_ptr<Vio> vio =
        Vio::builder()
            // SLAM steps on the processing thread, every keyframe candidate
            // taken: which keyframes exist does not depend on timing.
            .setConfigurationYAML("useSlam: true\nloopClosureDetection: false\nblockingReplay: true\n"
                                  "slamOwnThread: false\nslamLimitQueuedInputs: false\n"
                                  "discardOldOutputs: false\nopenCvThreadCount: " +
                std::to_string(openCvThreadsFromEnvironment()) + "\n" + backEnd.configuration)
            .setCalibrationJSON(sequence.calibrationJson())
            .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                std::lock_guard<std::mutex> lock(mutex);
                run.finalMap = run.finalMap || output->finalMap;
                for (const auto &entry : output->map->keyFrames) {
                    const Pose &pose = entry.second->frameSet->primaryFrame->cameraPose.pose;
                    run.newestKeyFrameTime = std::max(run.newestKeyFrameTime, pose.time);
                }
            })
            .build();
    std::condition_variable changed;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        run.outputs.push_back(seen(*out));
        changed.notify_all();
    });
    ThreeThreadFeeder feeder(rendered, Order{"in step", 0.0, 0.0, false, ""});
    bool injected = false; // touched only by the injection's own stream thread
    feeder.replace = [&](Vio &v, Stream stream, std::size_t i) {
        if (!injection || stream != injection->stream || injected) return false;
        const bool camera = stream == CAMERA;
        const double time = camera ? sequence.frameTime(static_cast<int>(i)) : sequence.imu()[i].time;
        if (time < INJECTION_TIME) return false;
        injected = true;
        const ImuSample &sample = sequence.imu()[camera ? 0 : i];
        const std::vector<cv::Mat> &images = rendered.images[camera ? i : 0];
        try {
            injection->feed(v, sample, time, images, static_cast<int>(i));
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> lock(mutex);
            run.errors.push_back(e.what());
        }
        return true;
    };
    feeder.run(*vio);
    {
        // Generous: only a broken run waits this long.
        const int lastTag = sequence.frameCount() - 1;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(5),
            [&] { return !run.outputs.empty() && run.outputs.back().tag == lastTag; });
    }
    vio.reset();
    return run;
}

// SLAM on the filter and on the factor-graph window (not with its preset,
// whose IMU-rate front end hands the last frames' outputs over only at an
// input call after them).
class SlamHostileInput : public testing::TestWithParam<BackEndChoice> {};

TEST_P(SlamHostileInput, OneBadInputAmongThreeThreadsLeavesTheSlamAlive) {
    const Injection injections[] = {
        {"accelerometer 1e200 m/s^2", ACCELEROMETER,
            [](Vio &vio, const ImuSample &s, double, const std::vector<cv::Mat> &, int) {
                vio.addAcc(s.time, {1e200, s.accelerometer.y(), s.accelerometer.z()});
            },
            true},
        {"gyroscope time +1e6 s", GYROSCOPE,
            [](Vio &vio, const ImuSample &s, double, const std::vector<cv::Mat> &, int) {
                vio.addGyro(s.time + 1e6, toApi(s.gyroscope));
            },
            false},
        {"frame 320x200", CAMERA,
            [](Vio &vio, const ImuSample &, double time, const std::vector<cv::Mat> &images, int tag) {
                cv::Mat left, right;
                cv::resize(images[0], left, cv::Size(320, 200));
                cv::resize(images[1], right, cv::Size(320, 200));
                vio.addFrameStereo(time, 320, 200, left.data, right.data, ColorFormat::GRAY, tag);
            },
            true},
        {"black frame", CAMERA,
            [](Vio &vio, const ImuSample &, double time, const std::vector<cv::Mat> &images, int tag) {
                const cv::Mat black = cv::Mat::zeros(images[0].size(), images[0].type());
                vio.addFrameStereo(time, black.cols, black.rows, black.data, black.data, ColorFormat::GRAY, tag);
            },
            false},
    };
    const SyntheticSequence &sequence = renderedSequence().sequence;
    const bool mapperOutputs = std::string(GetParam().name) == EKF_BACK_END.name;
    const double lastFrameTime = sequence.frameTime(sequence.frameCount() - 1);
    const double clean = alignedError(sequence, runWith(nullptr, GetParam()).outputs);
    ASSERT_GT(clean, 0.0);
    for (const Injection &injection : injections) {
        SCOPED_TRACE(injection.name);
        const SlamRun run = runWith(&injection, GetParam());
        const std::vector<Seen> kept = tracking(run.outputs);
        const double error = alignedError(sequence, run.outputs);
        std::printf("%s: %zu outputs, %zu tracking, aligned RMSE %.4f m (clean %.4f), newest keyframe %.2f s\n",
            injection.name, run.outputs.size(), kept.size(), error, clean, run.newestKeyFrameTime);
        EXPECT_EQ(injection.refused ? 1u : 0u, run.errors.size());
        // The session went on to the end and tracks there.
        ASSERT_FALSE(run.outputs.empty());
        EXPECT_EQ(sequence.frameCount() - 1, run.outputs.back().tag);
        EXPECT_EQ(TrackingStatus::TRACKING, run.outputs.back().status);
        // The SLAM side went on too: keyframes well after the bad input, and
        // the final map. The factor graph's SLAM side gives no mapper outputs.
        if (mapperOutputs) EXPECT_GT(run.newestKeyFrameTime, INJECTION_TIME + 0.5 * (lastFrameTime - INJECTION_TIME));
        if (mapperOutputs) EXPECT_TRUE(run.finalMap);
        // No output claims more than its estimate supports.
        ASSERT_GT(error, 0.0);
        EXPECT_LT(error, errorLimit(clean));
        const Eigen::Matrix4d align = alignment(sequence, kept);
        for (const Seen &s : kept) EXPECT_LT(positionError(sequence, align, s), LARGEST_TRACKING_ERROR) << s.time;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, SlamHostileInput, testing::Values(EKF_BACK_END, FACTOR_GRAPH_BACK_END), backEndTestName);

} // namespace slam_hostile_input
} // namespace test
} // namespace kelvaro
