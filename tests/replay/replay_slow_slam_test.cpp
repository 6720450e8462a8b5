// A live-paced replay (threadedReplay, speed 1.0) whose real SLAM step takes
// four times as long as the keyframes it is given: the SLAM falls further and
// further behind. Each keyframe waiting for it holds its frame set, whose
// images come from bounded pools, so the odometry must skip keyframe
// candidates (warning once per run of skips) before any pool runs out. It
// once ended the session after about 14 seconds ("Allocator `...` reached max
// capacity: 100.").

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/vio_builder.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay_recordings.hpp"
#include "slam/step/sync_slam.hpp"

namespace kelvaro {
namespace replay_slow_slam {

// The real step, made to take `slowdown` times the data time between the
// keyframes it is given.
class SlowedSyncSlam : public slam::SyncSlam {
public:
    SlowedSyncSlam(std::unique_ptr<slam::SyncSlam> inner, double slowdown)
        : inner(std::move(inner)), slowdown(slowdown) {}

    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const auto start = std::chrono::steady_clock::now();
        const bool done = inner->process(input, result);
        const double time = input.poseTrail.empty() ? previousTime : input.poseTrail.front().time;
        const double interval = previousTime < 0 ? 0.0 : std::max(0.0, time - previousTime);
        previousTime = time;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(slowdown * interval));
        return done;
    }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    const double slowdown;
    double previousTime = -1;
};

struct LiveRun {
    int frames = 0; // recorded
    int outputs = 0;
    double lastOutputTime = 0;
    std::string errors;
};

LiveRun runLiveWithSlowSlam(double seconds, double slowdown, std::string &stderrText) {
    test::SampleRecordingOptions options;
    options.cameras = test::SampleCameras::stereo;
    options.width = 320;
    options.height = 200;
    options.supersampling = 1;
    options.duration = seconds;
    const test::SampleRecordingSummary recording = test::generateSampleRecording(
        replay_test::replayScratchFolder("slow_slam_" + std::to_string(static_cast<int>(seconds))), options);

    Vio::Builder vio = Vio::builder().setConfigurationYAML(
        "useSlam: true\nloopClosureDetection: false\nthreadedReplay: true\nopenCvThreadCount: 1\n");
    dynamic_cast<api::BuilderData &>(*vio.data).syncSlamFactory =
        [slowdown](const odometry::Parameters &parameters, const slam::Slam::Input &first,
            api::OutputProcessor *processor, slam::DebugPublisher *publisher) {
            return std::unique_ptr<slam::SyncSlam>(
                new SlowedSyncSlam(slam::SyncSlam::create(parameters, first, processor, publisher), slowdown));
        };
    std::unique_ptr<Replay> replay = Replay::builder(recording.folder, vio).build();
    std::mutex mutex;
    LiveRun run;
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        ++run.outputs;
        run.lastOutputTime = std::max(run.lastOutputTime, output->pose.time);
    });
    replay->setPlaybackSpeed(1.0);
    testing::internal::CaptureStderr();
    try {
        replay->runReplay();
        replay->close();
    } catch (const std::exception &e) {
        run.errors = e.what();
    }
    replay.reset();
    stderrText = testing::internal::GetCapturedStderr();
    run.lastOutputTime -= recording.firstFrameTime;
    run.frames = recording.frameCount;
    return run;
}

void expectOutputsToTheEndWithSkips(double seconds) {
    std::string stderrText;
    const LiveRun run = runLiveWithSlowSlam(seconds, 4.0, stderrText);
    int skipRuns = 0;
    const std::string skipping = "Kelvaro WARN: SLAM is behind by ";
    for (std::size_t at = stderrText.find(skipping); at != std::string::npos; at = stderrText.find(skipping, at + 1)) {
        ++skipRuns;
    }
    std::printf("%d outputs of %d frames, the last at %.2f s of %.0f s; %d runs of skipped keyframe candidates\n",
        run.outputs, run.frames, run.lastOutputTime, seconds, skipRuns);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(stderrText.find("reached max capacity"), std::string::npos) << stderrText;
    EXPECT_EQ(stderrText.find("Kelvaro ERROR"), std::string::npos) << stderrText;
    // Outputs to the end (fewer than frames on a busy machine or under a
    // sanitizer, where the live replay drops the frames it cannot process in
    // time and may stop waiting for the last ones): the session once died at
    // 14 s of 20.
    EXPECT_GT(run.outputs, static_cast<int>(seconds));
    EXPECT_GT(run.lastOutputTime, 0.85 * seconds);
    // Only an odometry that kept pace makes keyframes fast enough for the
    // backlog to reach a pool's share; one that drops most frames (a loaded
    // machine, a sanitizer) leaves the SLAM too little to fall that far.
    if (run.outputs > run.frames / 2) {
        EXPECT_GE(skipRuns, 1) << stderrText;
    }
}

// Long enough for the backlog to exhaust a pool without the skipping.
TEST(ReplaySlowSlam, LivePacedRunKeepsDeliveringWhileTheSlamFallsBehind) {
    expectOutputsToTheEndWithSkips(20.0);
}

// The same over three minutes, run by hand (--gtest_also_run_disabled_tests):
// too long for every CI run.
TEST(ReplaySlowSlam, DISABLED_ThreeMinutes) { expectOutputsToTheEndWithSkips(180.0); }

} // namespace replay_slow_slam
} // namespace kelvaro
