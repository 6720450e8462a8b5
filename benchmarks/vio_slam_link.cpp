// The factor-graph odometry with its SLAM side on the rendered 20 m loop:
// the odometry thread's time per frame without SLAM, with the blocking and
// the non-blocking exchange (SLAM on its worker), and with the SLAM step
// inline, whose extra time on the exchange frames is the SLAM step's time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "odometry/control/factor_graph_session.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/odometry/factor_graph/loop_scene.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::test::SyntheticSequence;

// Replays one pre-rendered recording through a new odometry session for each iteration, with the
// SlamMode taken from the benchmark argument. LoopRecording is built on first use and shared by
// the runs, so loopPerFrame changes only its own copy of the parameters. It merges IMU samples and
// frames in time order, clocks each process call and the session's destruction, and splits the
// frame times into exchange frames and others for the counters.
enum class SlamMode : int { Off = 0, Blocking = 1, NonBlocking = 2, Inline = 3 };

// The loop of the end-to-end test, rendered once per program run.
struct LoopRecording {
    Parameters parameters;
    std::unique_ptr<SyntheticSequence> sequence;
    // Indexed by frame number: images[k] must stay the rendering of frame k, because the feeding
    // loop looks it up with the same k as frameTime.
    std::vector<std::vector<cv::Mat>> images;

    LoopRecording() : parameters(kelvaro::vio_slam_link_test::factorGraphSlamParameters()) {
        sequence = std::make_unique<SyntheticSequence>(kelvaro::vio_slam_link_test::loopSettings(), parameters);
        sequence->configureImu(parameters);
        for (int k = 0; k < sequence->frameCount(); ++k) images.push_back(sequence->render(k));
    }

    static LoopRecording &get() {
        // A function-local static, so the rendering is paid for on the first call, before the
        // timed loop starts.
        static LoopRecording recording;
        return recording;
    }
};

// One whole loop per iteration; only the frames' processing is timed.
void loopPerFrame(benchmark::State &state) {
    LoopRecording &recording = LoopRecording::get();
    SyntheticSequence &sequence = *recording.sequence;
    Parameters parameters = recording.parameters;
    const SlamMode mode = static_cast<SlamMode>(state.range(0));
    parameters.slam.useSlam = mode != SlamMode::Off;
    parameters.slam.slamLimitQueuedInputs = mode == SlamMode::NonBlocking;
    parameters.slam.slamOwnThread = mode != SlamMode::Inline;
    // At least 1, since the interval is the divisor of the modulo below.
    const unsigned interval = std::max(1u, parameters.slam.keyframeCandidateInterval);
    const auto &imu = sequence.imu();
    const std::vector<kelvaro::slam::PoseSample> noPoses;
    const std::optional<kelvaro::util::GnssConverter> noGnss;

    double frameSeconds = 0, exchangeSeconds = 0, otherSeconds = 0;
    std::size_t frames = 0, exchangeFrames = 0;
    for (auto _ : state) {
        std::unique_ptr<kelvaro::odometry::BackEnd> session = kelvaro::odometry::createAftSession(parameters, nullptr);
        double iterationSeconds = 0;
        int k = 0;
        // Captures k by reference and reads it before the caller advances it, so k is still the
        // zero-based index of the frame being fed. With an interval of 6, k = 5 is the first
        // exchange frame.
        const auto feed = [&](kelvaro::odometry::SyncedSample &sample) {
            kelvaro::odometry::Output out;
            const auto start = std::chrono::steady_clock::now();
            session->process(sample, noPoses, nullptr, noGnss, nullptr, out);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            iterationSeconds += seconds;
            // IMU-only samples count towards the iteration's time but not towards the per-frame
            // means.
            if (!sample.frameSet) return;
            ++frames;
            frameSeconds += seconds;
            // Frames count from 1 on the odometry side: every interval-th exchanges.
            if ((k + 1) % interval == 0) {
                ++exchangeFrames;
                exchangeSeconds += seconds;
            } else {
                otherSeconds += seconds;
            }
        };
        // Starts at 1 because each step needs the pair i - 1 and i; imu[0] is used only for
        // interpolation. Stops once the frames run out, or earlier if the IMU data does.
        for (std::size_t i = 1; i < imu.size() && k < sequence.frameCount(); ++i) {
            while (k < sequence.frameCount() && sequence.frameTime(k) < imu[i].time) {
                // Linear interpolation of the IMU at the frame's time. With samples at 0.100 s and
                // 0.105 s and a frame at 0.102 s, w is 0.4, giving 0.6 of the earlier reading plus
                // 0.4 of the later.
                const double w = (sequence.frameTime(k) - imu[i - 1].time) / (imu[i].time - imu[i - 1].time);
                kelvaro::odometry::SyncedSample sample;
                sample.time = sequence.frameTime(k);
                sample.accelerometerTime = sample.time;
                sample.gyroscope = (1 - w) * imu[i - 1].gyroscope + w * imu[i].gyroscope;
                sample.accelerometer = (1 - w) * imu[i - 1].accelerometer + w * imu[i].accelerometer;
                // Built before feed starts its clock, so preparing the images is not timed.
                sample.frameSet =
                    sequence.frameSet(k, recording.images[static_cast<std::size_t>(k)], recording.parameters);
                feed(sample);
                ++k;
            }
            // Fed after the frames that precede it, which keeps the sample times from going
            // backwards. A frame at exactly this time follows in the next step with w = 0.
            kelvaro::odometry::SyncedSample sample;
            sample.time = imu[i].time;
            sample.accelerometerTime = imu[i].time;
            sample.gyroscope = imu[i].gyroscope;
            sample.accelerometer = imu[i].accelerometer;
            feed(sample);
        }
        const auto start = std::chrono::steady_clock::now();
        session.reset(); // joins the SLAM worker and runs its end-of-run work
        // Added to the iteration only, so the per-frame counters leave out the shutdown.
        iterationSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(iterationSeconds);
    }
    // Cannot wrap below zero, as an exchange frame is also counted in frames.
    const std::size_t otherFrames = frames - exchangeFrames;
    state.counters["msPerFrame"] = frames ? 1e3 * frameSeconds / static_cast<double>(frames) : 0.0;
    state.counters["msPerExchangeFrame"] = exchangeFrames ? 1e3 * exchangeSeconds / static_cast<double>(exchangeFrames) : 0.0;
    state.counters["msPerOtherFrame"] = otherFrames ? 1e3 * otherSeconds / static_cast<double>(otherFrames) : 0.0;
    // Only inline does the step run within process on the calling thread, so only there does the
    // difference of the means measure it: 30 ms against 12 ms gives 18 ms.
    if (mode == SlamMode::Inline && exchangeFrames && otherFrames) {
        state.counters["slamStepMs"] = state.counters["msPerExchangeFrame"] - state.counters["msPerOtherFrame"];
    }
}

// Manual time makes the reported time the one passed to SetIterationTime, which leaves out
// interpolation and frame-set building.
BENCHMARK(loopPerFrame)
    ->Arg(static_cast<int>(SlamMode::Off))
    ->Arg(static_cast<int>(SlamMode::Blocking))
    ->Arg(static_cast<int>(SlamMode::NonBlocking))
    ->Arg(static_cast<int>(SlamMode::Inline))
    ->ArgName("slamMode")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
