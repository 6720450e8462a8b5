#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "odometry/control/control.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_presets.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::test::ImuSample;
using kelvaro::test::SequenceSettings;
using kelvaro::test::SyntheticSequence;

constexpr int FRAMES = 150; // 5 s at 30 Hz, rendered once per program run

// The rendered room sequence with its images, one per camera count.
struct Recording {
    Parameters parameters;
    std::unique_ptr<SyntheticSequence> sequence;
    std::vector<std::vector<cv::Mat>> images;

    // With factorGraph, the "factor-graph" preset without its SLAM side
    // and its smoothing front end (part of neither back end).
    explicit Recording(int cameras, bool factorGraph = false) {
        if (factorGraph) {
            for (const kelvaro::odometry::ParameterPreset &preset : kelvaro::odometry::parameterPresets()) {
                if (kelvaro::digestMatches(preset.nameDigest, "factor-graph")) preset.apply(parameters);
            }
            parameters.slam.useSlam = false;
            parameters.odometry.useFrontEnd = false;
        }
        parameters.tracker.useStereo = cameras == 2;
        parameters.odometry.vioThread = false; // process on the calling thread
        SequenceSettings settings;
        settings.cameraCount = cameras;
        settings.duration = FRAMES / settings.frameRate;
        sequence = std::make_unique<SyntheticSequence>(settings, parameters);
        for (int k = 0; k < sequence->frameCount(); ++k) images.push_back(sequence->render(k));
    }

    static Recording &get(int cameras) {
        static Recording mono(1);
        static Recording stereo(2);
        return cameras == 2 ? stereo : mono;
    }

    static Recording &factorGraphStereo() {
        static Recording stereo(2, true);
        return stereo;
    }
};

// Whole odometry (synchronisation, tracker, back end; with `slam`, SLAM on
// its own thread beside it) per frame: each iteration feeds one frame set and
// the IMU samples up to it. The run restarts with a fresh control at the end
// of the sequence.
void perFrame(benchmark::State &state, Recording &recording, bool slam) {
    SyntheticSequence &sequence = *recording.sequence;
    Parameters parameters = recording.parameters;
    parameters.slam.useSlam = slam;
    parameters.slam.loopClosureDetection = false;
    const auto &imu = sequence.imu();
    std::unique_ptr<kelvaro::odometry::Control> control;
    std::size_t outputs = 0, tracking = 0;
    int k = sequence.frameCount();
    std::size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (k >= sequence.frameCount()) {
            control.reset();
            control = kelvaro::odometry::createControl(
                parameters,
                [&](const kelvaro::odometry::Output &out) {
                    ++outputs;
                    tracking += out.status == 2 ? 1 : 0;
                },
                nullptr);
            k = 0;
            i = 0;
        }
        auto frameSet = sequence.frameSet(k, recording.images[static_cast<std::size_t>(k)], recording.parameters);
        state.ResumeTiming();
        for (; i < imu.size() && imu[i].time <= sequence.frameTime(k); ++i) {
            control->addGyro(imu[i].time, imu[i].gyroscope);
            control->addAcc(imu[i].time, imu[i].accelerometer);
        }
        control->addFrameSet(frameSet);
        ++k;
    }
    control.reset(); // after the timed loop
    state.counters["trackingShare"] = outputs ? static_cast<double>(tracking) / static_cast<double>(outputs) : 0.0;
}

// With the EKF back end (filter and visual update), SLAM on or off.
void odometryPerFrame(benchmark::State &state) {
    perFrame(state, Recording::get(static_cast<int>(state.range(0))), state.range(1) != 0);
}

// With the factor-graph back end (keyframe creation, culling, VIO bundle
// adjustment, output), stereo, beside the EKF's figure above; with `slam`
// the preset's SLAM side runs behind it on the channel's worker.
void factorGraphPerFrame(benchmark::State &state) {
    perFrame(state, Recording::factorGraphStereo(), state.range(0) != 0);
}

// The tracker alone on the same frames, for its share of the time above.
void trackerPerFrame(benchmark::State &state) {
    Recording &recording = Recording::get(static_cast<int>(state.range(0)));
    SyntheticSequence &sequence = *recording.sequence;
    const kelvaro::tracker::FlowPredictor predictor =
        [](const std::vector<kelvaro::tracker::Feature::Point> &points, const std::vector<int> &,
            const kelvaro::tracker::Frame &, const kelvaro::tracker::Frame &, int, int,
            std::vector<kelvaro::tracker::Feature::Point> &out) { out = points; };
    std::unique_ptr<kelvaro::tracker::Tracker> tracker;
    std::vector<kelvaro::tracker::OverlapRect> overlaps;
    std::vector<kelvaro::tracker::Feature> tracks;
    std::size_t trackCount = 0, calls = 0;
    int k = sequence.frameCount();
    for (auto _ : state) {
        state.PauseTiming();
        if (k >= sequence.frameCount()) {
            tracker = kelvaro::tracker::Tracker::build(recording.parameters);
            tracks.clear();
            k = 0;
        }
        auto frameSet = sequence.frameSet(k, recording.images[static_cast<std::size_t>(k)], recording.parameters);
        if (overlaps.empty()) {
            for (std::size_t c = 0; c < frameSet->config->getCameraCount(); ++c) {
                for (const auto &r : frameSet->config->getCameraEntry(c).overlaps) overlaps.push_back(r);
            }
        }
        state.ResumeTiming();
        kelvaro::tracker::Tracker::Input input;
        input.frameSet = frameSet;
        input.overlapRectangles = &overlaps;
        input.predictor = &predictor;
        tracker->process(input, tracks);
        trackCount += tracks.size();
        ++calls;
        ++k;
    }
    state.counters["tracks"] = calls ? static_cast<double>(trackCount) / static_cast<double>(calls) : 0.0;
}

// CPU is the whole process's (SLAM workers included), so that a back end
// with a SLAM thread is charged for it.
BENCHMARK(odometryPerFrame)->Args({2, 0})->ArgNames({"cameras", "slam"})->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES)->MeasureProcessCPUTime();
BENCHMARK(odometryPerFrame)->Args({2, 1})->ArgNames({"cameras", "slam"})->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES)->MeasureProcessCPUTime();
BENCHMARK(odometryPerFrame)->Args({1, 0})->ArgNames({"cameras", "slam"})->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES)->MeasureProcessCPUTime();
BENCHMARK(factorGraphPerFrame)->Arg(0)->ArgName("slam")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES)->MeasureProcessCPUTime();
BENCHMARK(factorGraphPerFrame)->Arg(1)->ArgName("slam")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES)->MeasureProcessCPUTime();
BENCHMARK(trackerPerFrame)->Arg(2)->ArgName("cameras")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES);
BENCHMARK(trackerPerFrame)->Arg(1)->ArgName("cameras")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES);

} // namespace
