// SLAM on the long loop: 120 s room walks of ten 12 s laps (support/
// room_walk.hpp), every place passed ten times, started in full motion,
// datasheet IMU noise and initial biases drawn per seed, replayed from
// sample recordings as a user replays a recording. Each benchmark is one
// camera setup and one configuration over three seeds:
//   odometry   `useSlam` off
//   slam       `useSlam` on with its defaults
//   slam_vio   and `useSlamMapPointsInVio`
// Counters are medians over the seeds:
//   ate_cm      ATE RMSE of the TRACKING positions after the alignment that
//               keeps gravity (a turn about the vertical and a translation)
//   se3_cm      the same after a full rigid alignment
//   end_cm      drift: the last output's error with the track aligned (the
//               same way) on its first 5 s
//   step_cm     the largest difference between an output's frame-to-frame
//               step and the true step (the gravity-keeping alignment's turn
//               applied): a jump of the output
//   far_cm      the largest error of a TRACKING output (aligned as ate_cm):
//               what the status claimed
//   tilt_deg    the slope of the track (aligned as ate_cm): the plane that
//               best fits the vertical errors over the true horizontal
//               positions, against the level; an alignment that keeps gravity
//               cannot take a tilted world away, so this part of ate_cm
//               comes from the vertical the estimate holds
//   loops       loop closures accepted (rejected ones in `rejected`)
//   scale       mono: the SLAM map's scale (keyframe camera centres of the
//               final map against the true ones; 1 is right)
//   warnings    "missing key frame in pose trail" lines on standard error
//   tracked     share of frames with a TRACKING output
// Recordings are made once into $KELVARO_ACCURACY_RECORDINGS (default
// /tmp/kelvaro_accuracy_recordings) and reused; $KELVARO_ACCURACY_YAML, when
// set, is configuration text applied after the benchmark's own, and
// $KELVARO_ACCURACY_SEEDS ("1,3") chooses the seeds. One line per
// run goes to standard output. Run by hand (several minutes per benchmark on
// first use, while the recordings are rendered).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kelvaro/mapping.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay/internal_replay.hpp"
#include "sample_replay.hpp"
#include "slam/map/debug_publisher.hpp"
#include "support/quiet_debug_api.hpp"
#include "support/sample_recording.hpp"
#include "support/trajectory.hpp"
#include "support/trajectory_errors.hpp"
#include "util/file_util.hpp"

namespace {

using namespace kelvaro;
using test::SampleCameras;
using test::SampleLens;

// Seeds 1, 2 and 3, or those listed in $KELVARO_ACCURACY_SEEDS ("2" or "1,3").
std::vector<unsigned> seeds() {
    const char *listed = std::getenv("KELVARO_ACCURACY_SEEDS");
    if (!listed || !*listed) return {1, 2, 3};
    std::vector<unsigned> out;
    std::stringstream list(listed);
    std::string item;
    while (std::getline(list, item, ',')) out.push_back(static_cast<unsigned>(std::stoul(item)));
    return out;
}
// Seconds: ten laps, long enough for the odometry alone to drift several
// centimetres; $KELVARO_SLAM_LOOP_SECONDS, when set, instead.
double duration() {
    const char *seconds = std::getenv("KELVARO_SLAM_LOOP_SECONDS");
    const double value = seconds ? std::atof(seconds) : 0.0;
    return value > 0 ? value : 120.0;
}
constexpr double DRIFT_WINDOW = 5.0;  // seconds of the start the drift is measured from

struct Setup {
    const char *name;
    SampleCameras cameras;
    SampleLens lens;
};

struct Configuration {
    const char *name;
    const char *yaml;
};

struct Output {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    bool tracking = false;
};

struct RunFigures {
    double ate = 0, se3 = 0, end = 0, step = 0, far = 0; // metres
    double tilt = 0; // radians
    double scale = 0;
    int loops = 0, rejected = 0, warnings = 0;
    std::string stages; // attempts ended at each stage, in stage order, then the SLAM steps
    double tracked = 0;
    bool valid = false;
};

Eigen::Vector3d apply(const Eigen::Matrix4d &T, const Eigen::Vector3d &p) {
    return T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>();
}

constexpr int STAGES = 8;

// Counts where the SLAM's loop-closure attempts end (by stage).
class LoopCounter : public slam::DebugPublisher {
public:
    explicit LoopCounter(std::atomic<int> *counts) : counts(counts) {}
    void beginPublication() override { ++counts[STAGES]; }
    void reportLoopClosureStage(slam::LoopClosureStage stage) override {
        const int s = static_cast<int>(stage);
        if (s >= 0 && s < STAGES) ++counts[s];
    }

private:
    std::atomic<int> *counts;
};

class LoopCountingApi : public test::QuietDebugApi {
public:
    odometry::DebugPublisher *publisher() override { return &silent; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int, int) override {
        return std::make_unique<LoopCounter>(counts);
    }
    std::atomic<int> counts[STAGES + 1] = {}; // the last: SLAM steps
    int count(slam::LoopClosureStage stage) const { return counts[static_cast<int>(stage)]; }

private:
    test::SilentOdometryPublisher silent;
};

// Standard error of the process goes to a file of its own while one lives
// (not into the shared recording folder, where two runs would write over
// each other's counts); the file is removed with it.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::fflush(stderr);
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvaro_slam_loop_stderr_XXXXXX";
        const int fd = mkstemp(&path[0]);
        if (fd < 0) {
            path.clear();
            return;
        }
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        if (!path.empty()) std::remove(path.c_str());
    }
    int count(const std::string &text) const {
        std::fflush(stderr);
        std::ifstream file(path);
        std::string line;
        int n = 0;
        while (std::getline(file, line)) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::string path;
    int saved = -1;
};

std::string recordingName(const Setup &setup, unsigned seed) {
    std::ostringstream name;
    name << "slam_loop_" << setup.name << "_" << duration() << "s_seed" << seed;
    return name.str();
}

std::string recording(const Setup &setup, unsigned seed) {
    test::SampleRecordingOptions options;
    options.cameras = setup.cameras;
    options.lens = setup.lens;
    options.motion = test::SampleMotion::roomLoop;
    options.movingStart = true;
    options.duration = duration();
    options.seed = seed;
    options.imuNoiseScale = 2.0;
    options.imageNoise = 2.0;
    return bench::cachedRecording(recordingName(setup, seed), options);
}

// Camera 0's centre in the IMU frame, from the recording's calibration.
Eigen::Vector3d cameraCentreInImu(const std::string &folder) {
    std::ifstream file(util::joinPath(folder, "calibration.json"));
    const nlohmann::json calibration = nlohmann::json::parse(file);
    Eigen::Matrix4d imuToCamera;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) imuToCamera(r, c) = calibration["cameras"][0]["imuToCamera"][r][c].get<double>();
    return imuToCamera.inverse().topRightCorner<3, 1>();
}

// The map's scale against the truth: spread of the keyframes' camera centres
// in the map over the spread of the true ones.
double mapScale(const mapping::Map &map, const bench::TruePoses &truth, const Eigen::Vector3d &cameraInImu) {
    std::vector<Eigen::Vector3d> estimated, reference;
    for (const auto &entry : map.keyFrames) {
        const mapping::KeyFrame &keyFrame = *entry.second;
        if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) continue;
        const Pose &pose = keyFrame.frameSet->primaryFrame->cameraPose.pose;
        const bench::TruePose *t = bench::nearestTruth(truth, pose.time);
        if (!t) continue;
        estimated.emplace_back(pose.position.x, pose.position.y, pose.position.z);
        reference.push_back(t->position + t->orientation * cameraInImu);
    }
    if (estimated.size() < 3) return 0;
    const auto spread = [](const std::vector<Eigen::Vector3d> &points) {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3d &p : points) mean += p / static_cast<double>(points.size());
        double sum = 0;
        for (const Eigen::Vector3d &p : points) sum += (p - mean).squaredNorm();
        return sum;
    };
    return std::sqrt(spread(estimated) / spread(reference));
}

// Radians between the level and the plane z = a x + b y + c that best fits
// the vertical errors of the aligned points over their true positions.
double trackTilt(const std::vector<Eigen::Vector3d> &aligned, const std::vector<Eigen::Vector3d> &reference) {
    Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
    Eigen::Vector3d right = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < aligned.size(); ++i) {
        const Eigen::Vector3d row(reference[i].x(), reference[i].y(), 1.0);
        normal += row * row.transpose();
        right += row * (aligned[i].z() - reference[i].z());
    }
    const Eigen::Vector3d plane = normal.ldlt().solve(right);
    return plane.allFinite() ? std::atan(std::hypot(plane.x(), plane.y())) : 0.0;
}

RunFigures replayAndCompare(const std::string &folder, const Configuration &configuration, bool measureScale) {
    std::vector<Output> outputs;
    std::shared_ptr<const mapping::MapperOutput> finalMap;
    std::mutex mutex;
    std::string yaml = configuration.yaml;
    if (const char *extra = std::getenv("KELVARO_ACCURACY_YAML")) yaml += std::string("\n") + extra;
    Vio::Builder vioBuilder = Vio::builder().setConfigurationYAML(yaml);
    if (measureScale) {
        vioBuilder = vioBuilder.setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> out) {
            std::lock_guard<std::mutex> lock(mutex);
            if (out->finalMap) finalMap = out;
        });
    }
    LoopCountingApi api;
    RunFigures figures;
    {
        const StandardErrorCapture capture;
        std::unique_ptr<Replay> replay = Replay::builder(folder, vioBuilder).build();
        dynamic_cast<replay::InternalReplay &>(*replay).connectVioDebugApi(api);
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
            Output o;
            o.time = out->pose.time;
            o.position = Eigen::Vector3d(out->pose.position.x, out->pose.position.y, out->pose.position.z);
            o.tracking = out->status == TrackingStatus::TRACKING;
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(o);
        });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        replay.reset();
        figures.warnings = capture.count("missing key frame in pose trail");
    }
    figures.loops = api.count(slam::LoopClosureStage::Accepted);
    figures.rejected = api.count(slam::LoopClosureStage::Rejected);
    for (int s = 0; s <= STAGES; ++s) figures.stages += (s ? "/" : "") + std::to_string(api.counts[s]);

    const bench::TruePoses truth = bench::readTruth(folder);
    std::vector<Eigen::Vector3d> estimated, reference;
    std::vector<double> times;
    for (const Output &o : outputs) {
        const bench::TruePose *t = bench::nearestTruth(truth, o.time);
        if (!t || !o.tracking) continue;
        estimated.push_back(o.position);
        reference.push_back(t->position);
        times.push_back(o.time);
    }
    if (estimated.size() < 10 || truth.empty()) return figures;
    const Eigen::Matrix4d align = test::gravityKeepingAlignment(estimated, reference);
    double squares = 0;
    std::vector<Eigen::Vector3d> aligned;
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        aligned.push_back(apply(align, estimated[i]));
        const double error = (aligned.back() - reference[i]).norm();
        squares += error * error;
        figures.far = std::max(figures.far, error);
        if (i > 0) {
            const Eigen::Vector3d step = align.topLeftCorner<3, 3>() * (estimated[i] - estimated[i - 1]);
            figures.step = std::max(figures.step, (step - (reference[i] - reference[i - 1])).norm());
        }
    }
    const double n = static_cast<double>(estimated.size());
    figures.ate = std::sqrt(squares / n);
    figures.tilt = trackTilt(aligned, reference);
    figures.se3 = test::alignedRmse(estimated, reference);
    std::size_t startCount = 0;
    while (startCount < times.size() && times[startCount] - times.front() < DRIFT_WINDOW) ++startCount;
    if (startCount >= 3) {
        const Eigen::Matrix4d start = test::gravityKeepingAlignment(std::vector<Eigen::Vector3d>(estimated.begin(), estimated.begin() + startCount),
            std::vector<Eigen::Vector3d>(reference.begin(), reference.begin() + startCount));
        figures.end = (apply(start, estimated.back()) - reference.back()).norm();
    }
    figures.tracked = n / static_cast<double>(truth.size());
    if (finalMap && finalMap->map) figures.scale = mapScale(*finalMap->map, truth, cameraCentreInImu(folder));
    figures.valid = true;
    return figures;
}

void slamLoop(benchmark::State &state, Setup setup, Configuration configuration) {
    std::vector<RunFigures> runs;
    const bool measureScale = setup.cameras == SampleCameras::mono && std::string(configuration.name) != "odometry";
    for (auto _ : state) {
        runs.clear();
        for (unsigned seed : seeds()) {
            state.PauseTiming();
            const std::string folder = recording(setup, seed);
            state.ResumeTiming();
            const RunFigures f = replayAndCompare(folder, configuration, measureScale);
            std::printf("%-28s %-9s ATE %6.2f cm  SE3 %6.2f cm  end %6.2f cm  step %6.2f cm  far %6.2f cm  "
                        "tilt %.2f deg  loops %d (rejected %d, stages %s)  scale %.4f  warnings %d  tracked %.3f%s\n",
                recordingName(setup, seed).c_str(), configuration.name, 100 * f.ate, 100 * f.se3, 100 * f.end,
                100 * f.step, 100 * f.far, f.tilt * 180 / M_PI, f.loops, f.rejected, f.stages.c_str(), f.scale,
                f.warnings, f.tracked, f.valid ? "" : "  (no usable output)");
            std::fflush(stdout);
            runs.push_back(f);
        }
    }
    const auto medianOf = [&](auto value) {
        std::vector<double> values;
        for (const RunFigures &f : runs) values.push_back(f.valid ? value(f) : 1e9);
        return bench::median(values);
    };
    state.counters["ate_cm"] = medianOf([](const RunFigures &f) { return 100 * f.ate; });
    state.counters["se3_cm"] = medianOf([](const RunFigures &f) { return 100 * f.se3; });
    state.counters["end_cm"] = medianOf([](const RunFigures &f) { return 100 * f.end; });
    state.counters["step_cm"] = medianOf([](const RunFigures &f) { return 100 * f.step; });
    state.counters["far_cm"] = medianOf([](const RunFigures &f) { return 100 * f.far; });
    state.counters["tilt_deg"] = medianOf([](const RunFigures &f) { return f.tilt * 180 / M_PI; });
    state.counters["loops"] = medianOf([](const RunFigures &f) { return f.loops; });
    state.counters["rejected"] = medianOf([](const RunFigures &f) { return f.rejected; });
    state.counters["warnings"] = medianOf([](const RunFigures &f) { return f.warnings; });
    state.counters["tracked"] = medianOf([](const RunFigures &f) { return f.tracked; });
    if (measureScale) state.counters["scale"] = medianOf([](const RunFigures &f) { return f.scale; });
}

void registerBenchmarks() {
    const Setup setups[] = {
        {"stereo", SampleCameras::stereo, SampleLens::radialTangential},
        {"fisheye", SampleCameras::stereo, SampleLens::fisheye},
        {"mono", SampleCameras::mono, SampleLens::radialTangential},
    };
    const Configuration configurations[] = {
        {"odometry", "useSlam: false\n"},
        {"slam", "useSlam: true\n"},
        {"slam_vio", "useSlam: true\nuseSlamMapPointsInVio: true\n"},
    };
    for (const Setup &setup : setups) {
        for (const Configuration &configuration : configurations) {
            const std::string name = std::string(setup.name) + "/" + configuration.name;
            benchmark::RegisterBenchmark(name.c_str(), slamLoop, setup, configuration)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    }
}

const bool registered = (registerBenchmarks(), true);

} // namespace
