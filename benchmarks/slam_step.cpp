// Time of one SLAM step per keyframe on rendered stereo flight: keyframe
// creation, local-map tracking, map optimisation, culling and the result;
// with the defaults and with local bundle adjustment. And the step that
// relocalises a keyframe in a map loaded from a file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <unistd.h>

#include "slam/step/sync_slam.hpp"
#include "support/rendered_rig.hpp"

namespace {

using kelvaro::rendered_rig::RenderedRig;

constexpr int KEYFRAMES = 12; // every 8th frame of 3.3 s at 30 Hz

struct SlamInputs {
    RenderedRig rig{2, 3.4};
    std::vector<kelvaro::slam::Slam::Input> inputs;

    SlamInputs() {
        std::vector<kelvaro::tracker::Feature> tracks;
        for (int k = 0; k <= 2 + 8 * (KEYFRAMES - 1); ++k) {
            std::shared_ptr<kelvaro::tracker::FrameSet> set = rig.frame(k, tracks);
            if (k < 2 || (k - 2) % 8 != 0) continue;
            rig.addStereoDepth(*set, tracks);
            inputs.push_back(rig.input(k, set, tracks));
        }
    }

    static SlamInputs &get() {
        static SlamInputs inputs;
        return inputs;
    }
};

// Each iteration is one whole run over the keyframes with a fresh SLAM; the
// time is reported per keyframe.
void slamStepPerKeyFrame(benchmark::State &state) {
    SlamInputs &recording = SlamInputs::get();
    kelvaro::odometry::Parameters parameters = recording.rig.parameters;
    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    parameters.slam.localBundleAdjustmentEnabled = state.range(0) != 0;
    kelvaro::slam::Slam::Result result;
    for (auto _ : state) {
        std::unique_ptr<kelvaro::slam::SyncSlam> slam =
            kelvaro::slam::SyncSlam::create(parameters, recording.inputs.front(), nullptr, nullptr);
        for (const kelvaro::slam::Slam::Input &input : recording.inputs) slam->process(input, result);
        benchmark::DoNotOptimize(result.mapPoints.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * KEYFRAMES);
    // Seconds per keyframe: the inverse of keyframes per second.
    state.counters["secondsPerKeyFrame"] = benchmark::Counter(static_cast<double>(state.iterations()) * KEYFRAMES,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(slamStepPerKeyFrame)->Arg(0)->ArgName("localBA")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(slamStepPerKeyFrame)->Arg(1)->ArgName("localBA")->Unit(benchmark::kMillisecond)->Iterations(3);

// The map of the flight, saved once to a file that is removed at exit.
const std::string &savedMap() {
    static struct SavedMap {
        SavedMap() {
            path = (std::filesystem::temp_directory_path() /
                ("kelvaro_bench_slam_step_" + std::to_string(::getpid()) + ".bin")).string();
            SlamInputs &recording = SlamInputs::get();
            kelvaro::odometry::Parameters parameters = recording.rig.parameters;
            parameters.slam.useSlam = true;
            parameters.slam.loopClosureDetection = false;
            parameters.slam.finalKeyframesDropped = 0;
            parameters.slam.mapSavePath = path;
            kelvaro::slam::Slam::Result result;
            std::unique_ptr<kelvaro::slam::SyncSlam> slam =
                kelvaro::slam::SyncSlam::create(parameters, recording.inputs.front(), nullptr, nullptr);
            for (const kelvaro::slam::Slam::Input &input : recording.inputs) slam->process(input, result);
        }
        ~SavedMap() { std::remove(path.c_str()); }
        std::string path;
    } saved;
    return saved.path;
}

// The first step of a SLAM that loaded the map as a fixed map, fed an input
// of the middle of the flight whose odometry frame lies 2 m and 90 degrees
// off the map's: a single-shot relocalisation over the whole map, the merge
// of the matched points and local-map tracking. Construction and loading are
// not timed.
void slamStepRelocalization(benchmark::State &state) {
    SlamInputs &recording = SlamInputs::get();
    kelvaro::odometry::Parameters parameters = recording.rig.parameters;
    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    parameters.slam.mapLoadPath = savedMap();
    parameters.slam.fixedMap = true;
    kelvaro::slam::Slam::Input input = recording.inputs[KEYFRAMES / 2];
    Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
    offset.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    offset.topRightCorner<3, 1>() = Eigen::Vector3d(2.0, 0.0, 0.0);
    for (kelvaro::slam::Slam::PoseTrailEntry &entry : input.poseTrail) {
        entry.worldToCamera = (offset * entry.worldToCamera.inverse()).inverse();
    }
    kelvaro::slam::Slam::Result result;
    int relocalised = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<kelvaro::slam::SyncSlam> slam =
            kelvaro::slam::SyncSlam::create(parameters, input, nullptr, nullptr);
        state.ResumeTiming();
        slam->process(input, result);
        relocalised += result.isLocalized;
        state.PauseTiming();
        slam.reset();
        state.ResumeTiming();
    }
    state.counters["relocalised"] = static_cast<double>(relocalised) / static_cast<double>(state.iterations());
}

BENCHMARK(slamStepRelocalization)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
