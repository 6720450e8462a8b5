// The factor-graph back end beside the EKF on the same data, as users run
// it: the rendered room sequence with a datasheet-level IMU, initial biases
// drawn per seed and a moving start, through the odometry control (the
// configuration applied as text over the defaults, the IMU's figures in it).
// Each benchmark is one scenario over three seeds; every seed's frames are
// rendered once and fed to all configurations side by side:
//   ekf           the default back end
//   factor_graph  `useFactorGraphBackEnd` alone
//   fg_slam       `useFactorGraphBackEnd` with `useSlam` (and the channel
//                 slots it asks for)
//   preset        `parameterSets: [factor-graph]`
// One line per run on standard output: ATE after a gravity-keeping
// alignment (turn about the vertical and translation) and after a rigid
// one, the tilt error from 5 s on (RMS and worst), the similarity scale,
// TRACKING outputs far from the truth, the share of frames tracked and the
// calling thread's CPU per frame (the SLAM side's included). Then per configuration the verdicts: ATE
// at most 1.2x the EKF's (median over seeds) and 2x on every seed; tilt from
// 5 s on at most 1 degree or the EKF's + 0.3 degrees; mono scale within 2 %.
// Counters are medians over the seeds.
//   KELVARO_FG_SEEDS    seeds (default "1,2,3")
//   KELVARO_FG_CONFIGS  configurations besides the EKF (default all)
//   KELVARO_FG_YAML     configuration text applied after each factor-graph
//                       configuration's own; the IMU's figures (noise
//                       densities, bias random walks, initial bias
//                       deviations) are then set from the rendered IMU
//                       whatever it says
//   KELVARO_FG_SECONDS  a shorter duration, for quick looks
//   KELVARO_FG_DUMP     an interval in seconds: every run's error after the
//                       gravity-keeping alignment, its tilt and whether it
//                       claimed TRACKING, at that interval (where it goes
//                       wrong, and what the status said then)
// Run by hand, niced (about ten minutes per scenario).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "support/side_by_side_runs.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace {

using namespace kelvaro;

constexpr double kTiltFrom = 5.0;        // seconds: the start's tilt may take this long to settle
constexpr double kFarDistance = 0.3;     // metres: a TRACKING output this far off claims too much
constexpr double kMaxMedianRatio = 1.2;  // of the EKF's gravity-keeping ATE
constexpr double kMaxSeedRatio = 2.0;
constexpr double kMaxTiltDegrees = 1.0;
constexpr double kTiltMarginDegrees = 0.3; // over the EKF's
constexpr double kMaxScaleError = 0.02;

struct Scenario {
    const char *name;
    int cameras;
    test::SequenceMotion motion;
    double duration;
};

struct Configuration {
    const char *name;
    const char *yaml;
};

const Configuration kEkf = {"ekf", ""};
// The SLAM side runs on the calling thread: its CPU counts in the figure
// (on its own thread it was left out), and every run is the same.
const Configuration kConfigurations[] = {
    {"factor_graph", "useFactorGraphBackEnd: true\n"},
    {"fg_slam", "useFactorGraphBackEnd: true\nuseSlam: true\nslamOwnThread: false\nslamMaxQueuedInputs: 15\n"},
    {"preset", "parameterSets: [factor-graph]\nslamOwnThread: false\n"},
};

struct RunResult {
    test::TrajectoryErrors errors;
    double tracked = 0;   // share of frames with a TRACKING output
    double cpuMs = 0;     // calling thread, per frame
    bool valid = false;
};

double degrees(double radians) { return radians * 180.0 / M_PI; }

std::vector<std::string> listFromEnvironment(const char *name, const std::string &fallback) {
    const char *text = std::getenv(name);
    std::stringstream stream(text != nullptr && *text != '\0' ? text : fallback);
    std::vector<std::string> out;
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// At the interval KELVARO_FG_DUMP gives: the error after the gravity-keeping
// alignment over the tracking poses, the tilt, and whether the output
// claimed TRACKING.
void dumpErrors(const Scenario &scenario, unsigned seed, const test::SideBySideRun &run) {
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const auto &p : run.poses) {
        if (!p.tracking) continue;
        estimate.push_back(p.position);
        truth.push_back(p.truePosition);
    }
    if (estimate.size() < 3) return;
    const Eigen::Matrix4d a = test::gravityKeepingAlignment(estimate, truth);
    double next = 0;
    for (const auto &p : run.poses) {
        if (p.time < next) continue;
        next = p.time + std::atof(std::getenv("KELVARO_FG_DUMP"));
        const Eigen::Vector3d e = a.topLeftCorner<3, 3>() * p.position + a.topRightCorner<3, 1>() - p.truePosition;
        std::printf("dump %s seed %u %s t %6.2f %s err %7.3f m tilt %5.2f deg\n", scenario.name, seed, run.name.c_str(),
            p.time, p.tracking ? "T" : "-", e.norm(), degrees(test::tiltError(p.imuToWorld, p.trueImuToWorld)));
    }
}

std::vector<RunResult> runSeed(const Scenario &scenario, unsigned seed, const std::vector<const Configuration *> &configurations) {
    test::SequenceSettings settings;
    settings.cameraCount = scenario.cameras;
    settings.duration = scenario.duration;
    if (const char *seconds = std::getenv("KELVARO_FG_SECONDS")) settings.duration = std::atof(seconds);
    settings.motion = scenario.motion;
    settings.movingStart = true;
    settings.seed = seed;
    const odometry::Parameters defaults;
    test::SyntheticSequence sequence(settings, defaults);

    const char *extra = std::getenv("KELVARO_FG_YAML");
    std::vector<std::unique_ptr<test::SideBySideRun>> runs;
    for (const Configuration *configuration : configurations) {
        auto run = std::make_unique<test::SideBySideRun>();
        run->name = configuration->name;
        std::string yaml = configuration->yaml;
        if (extra != nullptr && configuration->yaml[0] != '\0') yaml += std::string(extra) + "\n";
        run->parameters = test::sideBySideParameters(yaml, sequence);
        runs.push_back(std::move(run));
    }
    test::runSideBySide(sequence, runs);

    std::vector<RunResult> results;
    for (auto &run : runs) {
        if (!run->error.empty()) std::printf("%s seed %u %s: %s\n", scenario.name, seed, run->name.c_str(), run->error.c_str());
        RunResult result;
        result.errors = test::trajectoryErrors(run->poses, 0.0, kTiltFrom, kFarDistance);
        result.valid = result.errors.poses >= 3;
        result.tracked = static_cast<double>(result.errors.poses) / sequence.frameCount();
        result.cpuMs = 1000.0 * run->cpuSeconds / sequence.frameCount();
        results.push_back(result);
        if (std::getenv("KELVARO_FG_DUMP") != nullptr) dumpErrors(scenario, seed, *run);
    }
    return results;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

void accuracy(benchmark::State &state, Scenario scenario) {
    std::vector<const Configuration *> configurations = {&kEkf};
    for (const std::string &name : listFromEnvironment("KELVARO_FG_CONFIGS", "factor_graph,fg_slam,preset")) {
        for (const Configuration &c : kConfigurations) {
            if (name == c.name) configurations.push_back(&c);
        }
    }
    std::vector<unsigned> seeds;
    for (const std::string &s : listFromEnvironment("KELVARO_FG_SEEDS", "1,2,3")) {
        seeds.push_back(static_cast<unsigned>(std::stoul(s)));
    }
    // results[configuration][seed]
    std::vector<std::vector<RunResult>> results(configurations.size());
    for (auto _ : state) {
        for (unsigned seed : seeds) {
            std::vector<RunResult> seedResults;
            try {
                seedResults = runSeed(scenario, seed, configurations);
            } catch (const std::exception &error) {
                // A configuration text the library refuses (KELVARO_FG_YAML)
                // ends this scenario with the library's words, not the run.
                state.SkipWithError(error.what());
                return;
            }
            for (std::size_t c = 0; c < configurations.size(); ++c) {
                const RunResult &r = seedResults[c];
                const test::TrajectoryErrors &e = r.errors;
                std::printf("%s seed %u %-13s ATE %9.5f cm (rigid %9.5f)  tilt %6.2f deg (max %6.2f)  scale %.4f  "
                            "far %4zu  tracked %.3f  cpu %6.2f ms/frame\n",
                    scenario.name, seed, configurations[c]->name, 100 * e.gravityKeepingAte, 100 * e.rigidAte,
                    degrees(e.tiltRms), degrees(e.tiltMax), e.scale, e.farTracking, r.tracked, r.cpuMs);
                std::fflush(stdout);
                results[c].push_back(r);
            }
        }
    }
    const bool mono = scenario.cameras == 1;
    for (std::size_t c = 0; c < configurations.size(); ++c) {
        std::vector<double> ate, ratio, tilt, scale, cpu;
        bool seedsHold = true, tiltHolds = true, scaleHolds = true, honest = true;
        for (std::size_t s = 0; s < seeds.size(); ++s) {
            const RunResult &r = results[c][s];
            const RunResult &ekf = results[0][s];
            const double seedRatio = r.errors.gravityKeepingAte / std::max(1e-9, ekf.errors.gravityKeepingAte);
            ate.push_back(100 * r.errors.gravityKeepingAte);
            ratio.push_back(seedRatio);
            tilt.push_back(degrees(r.errors.tiltRms));
            scale.push_back(r.errors.scale);
            cpu.push_back(r.cpuMs);
            seedsHold = seedsHold && r.valid && seedRatio <= kMaxSeedRatio;
            tiltHolds = tiltHolds
                && (degrees(r.errors.tiltRms) <= kMaxTiltDegrees
                    || degrees(r.errors.tiltRms) <= degrees(ekf.errors.tiltRms) + kTiltMarginDegrees);
            scaleHolds = scaleHolds && (!mono || std::abs(r.errors.scale - 1) <= kMaxScaleError);
            honest = honest && r.errors.farTracking == 0;
        }
        const std::string prefix = configurations[c]->name;
        state.counters[prefix + "_ate_cm"] = median(ate);
        state.counters[prefix + "_tilt_deg"] = median(tilt);
        state.counters[prefix + "_cpu_ms"] = median(cpu);
        if (mono) state.counters[prefix + "_scale"] = median(scale);
        if (c == 0) continue;
        state.counters[prefix + "_ratio"] = median(ratio);
        std::printf("%s %-13s median ATE ratio %.2f (%s), every seed within 2x: %s, tilt: %s, %sTRACKING honest: %s\n",
            scenario.name, prefix.c_str(), median(ratio), median(ratio) <= kMaxMedianRatio ? "holds" : "FAILS",
            seedsHold ? "holds" : "FAILS", tiltHolds ? "holds" : "FAILS",
            mono ? (scaleHolds ? "scale: holds, " : "scale: FAILS, ") : "", honest ? "holds" : "FAILS");
        std::fflush(stdout);
    }
}

const Scenario kScenarios[] = {
    {"stereo_walk_60s", 2, test::SequenceMotion::handheld, 60.0},
    {"stereo_fast_30s", 2, test::SequenceMotion::fast, 30.0},
    {"mono_walk_60s", 1, test::SequenceMotion::handheld, 60.0},
};

void registerScenarios() {
    for (const Scenario &scenario : kScenarios) {
        benchmark::RegisterBenchmark(scenario.name, accuracy, scenario)->Iterations(1)->Unit(benchmark::kSecond);
    }
}

const bool registered = (registerScenarios(), true);

} // namespace
