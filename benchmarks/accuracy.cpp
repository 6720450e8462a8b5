// Accuracy per scenario, tracked like speed: sample recordings (640x400 at
// 30 Hz, 200 Hz IMU with datasheet-level noise and initial biases drawn per
// seed, the IMU's figures in each recording's configuration as a user would
// give them) are replayed through `kelvaro::Replay`, and the estimate is
// compared with the recording's ground truth. Each benchmark is one scenario
// over three seeds; its counters are medians over the seeds (worst seed for
// the first-output errors, which must hold in every start):
//   ate_cm      ATE RMSE after SE3 alignment of the TRACKING positions (cm)
//   rot_deg     RMS orientation error after that alignment (degrees)
//   tilt0_deg   first output: angle between estimated and true gravity
//               direction in the IMU frame (degrees)
//   speed0_err  first output: | |v| estimated - |v| true | (m/s)
//   vel0_err    first output: velocity error in the IMU frame (m/s)
//   first_s     time of the first output after the first frame (s)
//   tracked     share of frames with a TRACKING output
// Recordings are made once into $KELVARO_ACCURACY_RECORDINGS (default
// /tmp/kelvaro_accuracy_recordings) and reused; $KELVARO_ACCURACY_YAML, when
// set, is configuration text applied after the recording's own. One line per
// run goes to standard output. Run by hand (minutes per scenario on first use).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "sample_replay.hpp"
#include "support/sample_recording.hpp"
#include "support/trajectory.hpp"

namespace {

using namespace kelvaro;
using test::SampleCameras;
using test::SampleLens;
using test::SampleMotion;

constexpr double GRAVITY = 9.819;
const unsigned SEEDS[] = {1, 2, 3};

struct Scenario {
    SampleCameras cameras;
    SampleMotion motion;
    bool movingStart;
    double duration;
};

struct Estimate {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // IMU to world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    bool tracking = false;
};

struct RunFigures {
    double ate = 0;             // metres
    double rotation = 0;        // radians
    double firstTilt = 0;       // radians
    double firstSpeedError = 0; // m/s
    double firstVelocityError = 0;
    double firstTime = 0;
    double tracked = 0;
    bool valid = false;
};

std::string recordingName(const Scenario &s, SampleLens lens, unsigned seed) {
    std::ostringstream name;
    name << test::sampleCamerasName(s.cameras) << "_" << test::sampleMotionName(s.motion) << "_"
         << test::sampleLensName(lens) << (s.movingStart ? "_moving" : "") << "_" << s.duration << "s_seed" << seed;
    return name.str();
}

// The recording of a scenario, made on first use.
std::string recording(const Scenario &s, SampleLens lens, unsigned seed) {
    test::SampleRecordingOptions options;
    options.cameras = s.cameras;
    options.lens = lens;
    options.motion = s.motion;
    options.movingStart = s.movingStart;
    options.duration = s.duration;
    options.seed = seed;
    return bench::cachedRecording(recordingName(s, lens, seed), options);
}

RunFigures replayAndCompare(const std::string &folder) {
    std::vector<Estimate> estimates;
    std::mutex mutex;
    Vio::Builder vioBuilder = Vio::builder();
    if (const char *yaml = std::getenv("KELVARO_ACCURACY_YAML")) vioBuilder = vioBuilder.setConfigurationYAML(yaml);
    std::unique_ptr<Replay> replay = Replay::builder(folder, vioBuilder).build();
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        Estimate p;
        p.time = out->pose.time;
        p.position = Eigen::Vector3d(out->pose.position.x, out->pose.position.y, out->pose.position.z);
        const Quaternion &q = out->pose.orientation;
        p.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
        p.velocity = Eigen::Vector3d(out->velocity.x, out->velocity.y, out->velocity.z);
        p.tracking = out->status == TrackingStatus::TRACKING;
        std::lock_guard<std::mutex> lock(mutex);
        estimates.push_back(p);
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay.reset();

    RunFigures figures;
    const bench::TruePoses truth = bench::readTruth(folder);
    if (truth.empty() || estimates.empty()) return figures;
    std::vector<Eigen::Vector3d> estimated, reference;
    std::vector<std::pair<const Estimate *, const bench::TruePose *>> pairs;
    for (const Estimate &e : estimates) {
        const bench::TruePose *t = bench::nearestTruth(truth, e.time);
        if (!t || !e.tracking) continue;
        estimated.push_back(e.position);
        reference.push_back(t->position);
        pairs.emplace_back(&e, t);
    }
    if (estimated.size() < 3) return figures;
    const Eigen::Matrix4d align = test::rigidAlignment(estimated, reference);
    const Eigen::Matrix3d R = align.topLeftCorner<3, 3>();
    double squares = 0, angles = 0;
    for (const auto &pair : pairs) {
        const Eigen::Vector3d mapped = R * pair.first->position + align.topRightCorner<3, 1>();
        squares += (mapped - pair.second->position).squaredNorm();
        const Eigen::Matrix3d estimatedToWorld = R * pair.first->orientation.toRotationMatrix();
        angles += std::pow(
            Eigen::AngleAxisd(pair.second->orientation.toRotationMatrix().transpose() * estimatedToWorld).angle(), 2);
    }
    const double n = static_cast<double>(pairs.size());
    figures.ate = std::sqrt(squares / n);
    figures.rotation = std::sqrt(angles / n);
    figures.tracked = n / static_cast<double>(truth.size());

    const Estimate &first = estimates.front();
    const bench::TruePose *firstTruth = bench::nearestTruth(truth, first.time);
    if (!firstTruth) return figures;
    const Eigen::Vector3d up = first.orientation.conjugate() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d trueUp = firstTruth->orientation.conjugate() * Eigen::Vector3d::UnitZ();
    figures.firstTilt = std::acos(std::clamp(up.dot(trueUp), -1.0, 1.0));
    figures.firstSpeedError = std::abs(first.velocity.norm() - firstTruth->velocity.norm());
    figures.firstVelocityError =
        (first.orientation.conjugate() * first.velocity - firstTruth->orientation.conjugate() * firstTruth->velocity)
            .norm();
    figures.firstTime = first.time - truth.front().time;
    figures.valid = true;
    return figures;
}

void accuracy(benchmark::State &state, Scenario scenario, SampleLens lens) {
    std::vector<RunFigures> runs;
    for (auto _ : state) {
        runs.clear();
        for (unsigned seed : SEEDS) {
            state.PauseTiming();
            const std::string folder = recording(scenario, lens, seed);
            state.ResumeTiming();
            const RunFigures f = replayAndCompare(folder);
            std::printf("%-48s ATE %7.2f cm  rot %6.2f deg  first: %.3f s tilt %5.2f deg speed err %.3f m/s "
                        "vel err %.3f m/s  tracked %.3f%s\n",
                recordingName(scenario, lens, seed).c_str(), 100 * f.ate, f.rotation * 180 / M_PI, f.firstTime,
                f.firstTilt * 180 / M_PI, f.firstSpeedError, f.firstVelocityError, f.tracked,
                f.valid ? "" : "  (no usable output)");
            std::fflush(stdout);
            runs.push_back(f);
        }
    }
    std::vector<double> ate, rotation, tracked, firstTime;
    double worstTilt = 0, worstSpeed = 0, worstVelocity = 0;
    for (const RunFigures &f : runs) {
        ate.push_back(f.valid ? 100 * f.ate : 1e9);
        rotation.push_back(f.valid ? f.rotation * 180 / M_PI : 1e9);
        tracked.push_back(f.tracked);
        firstTime.push_back(f.firstTime);
        worstTilt = std::max(worstTilt, f.valid ? f.firstTilt * 180 / M_PI : 1e9);
        worstSpeed = std::max(worstSpeed, f.valid ? f.firstSpeedError : 1e9);
        worstVelocity = std::max(worstVelocity, f.valid ? f.firstVelocityError : 1e9);
    }
    state.counters["ate_cm"] = bench::median(ate);
    state.counters["rot_deg"] = bench::median(rotation);
    state.counters["tilt0_deg"] = worstTilt;
    state.counters["speed0_err"] = worstSpeed;
    state.counters["vel0_err"] = worstVelocity;
    state.counters["first_s"] = bench::median(firstTime);
    state.counters["tracked"] = bench::median(tracked);
}

void registerScenarios() {
    struct Named {
        const char *name;
        Scenario scenario;
    };
    const Named scenarios[] = {
        {"stereo_walk_60s_moving", {SampleCameras::stereo, SampleMotion::walk, true, 60.0}},
        {"mono_walk_60s_moving", {SampleCameras::mono, SampleMotion::walk, true, 60.0}},
        {"stereo_fast_30s_moving", {SampleCameras::stereo, SampleMotion::fast, true, 30.0}},
        {"stereo_walk_20s_rest", {SampleCameras::stereo, SampleMotion::stillStart, false, 20.0}},
        {"mono_walk_20s_rest", {SampleCameras::mono, SampleMotion::stillStart, false, 20.0}},
    };
    for (const Named &n : scenarios) {
        for (SampleLens lens : {SampleLens::radialTangential, SampleLens::fisheye}) {
            const std::string name = std::string(n.name) + "/" + test::sampleLensName(lens);
            benchmark::RegisterBenchmark(name.c_str(), accuracy, n.scenario, lens)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    }
}

const bool registered = (registerScenarios(), true);

} // namespace
