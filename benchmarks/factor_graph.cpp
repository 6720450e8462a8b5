// Time per frame of the two odometry back ends on the rendered stereo room
// sequence, one thread: the EKF session and the factor-graph window
// (keyframe creation, culling, VIO bundle adjustment, output), each with the
// tracker in front of it.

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

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::test::SequenceSettings;
using kelvaro::test::SyntheticSequence;

constexpr int FRAMES = 150; // 5 s at 30 Hz, rendered once per program run

Parameters backEndParameters(bool factorGraph) {
    Parameters parameters;
    if (factorGraph) {
        for (const kelvaro::odometry::ParameterPreset &preset : kelvaro::odometry::parameterPresets()) {
            if (kelvaro::digestMatches(preset.nameDigest, "factor-graph")) preset.apply(parameters);
        }
        parameters.slam.useSlam = false;
        // The preset's smoothing front end is not part of either back end.
        parameters.odometry.useFrontEnd = false;
    }
    parameters.tracker.useStereo = true;
    parameters.odometry.vioThread = false; // process on the calling thread
    return parameters;
}

struct Recording {
    Parameters parameters[2];
    std::unique_ptr<SyntheticSequence> sequence;
    std::vector<std::vector<cv::Mat>> images;

    Recording() {
        parameters[0] = backEndParameters(false);
        parameters[1] = backEndParameters(true);
        SequenceSettings settings;
        settings.cameraCount = 2;
        settings.duration = FRAMES / settings.frameRate;
        settings.movingStart = true;
        sequence = std::make_unique<SyntheticSequence>(settings, parameters[0]);
        sequence->configureImu(parameters[0]);
        sequence->configureImu(parameters[1]);
        for (int k = 0; k < sequence->frameCount(); ++k) images.push_back(sequence->render(k));
    }

    static Recording &get() {
        static Recording recording;
        return recording;
    }
};

// Arg 0: EKF; 1: factor graph. Each iteration feeds one frame set and the
// IMU samples up to it; a fresh control starts at the end of the sequence.
void backEndPerFrame(benchmark::State &state) {
    Recording &recording = Recording::get();
    const Parameters &parameters = recording.parameters[state.range(0)];
    SyntheticSequence &sequence = *recording.sequence;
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
        auto frameSet = sequence.frameSet(k, recording.images[static_cast<std::size_t>(k)], parameters);
        state.ResumeTiming();
        for (; i < imu.size() && imu[i].time <= sequence.frameTime(k); ++i) {
            control->addGyro(imu[i].time, imu[i].gyroscope);
            control->addAcc(imu[i].time, imu[i].accelerometer);
        }
        control->addFrameSet(frameSet);
        ++k;
    }
    control.reset();
    state.counters["trackingShare"] = outputs ? static_cast<double>(tracking) / static_cast<double>(outputs) : 0.0;
}

BENCHMARK(backEndPerFrame)->Arg(0)->ArgName("factorGraph")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES);
BENCHMARK(backEndPerFrame)->Arg(1)->ArgName("factorGraph")->Unit(benchmark::kMillisecond)->Iterations(2 * FRAMES);

} // namespace
