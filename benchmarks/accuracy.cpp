// Accuracy per scenario, tracked like speed: sample recordings (640x400 at
// 30 Hz, 200 Hz IMU with datasheet-level noise and initial biases drawn per
// seed, the IMU's figures in each recording's configuration as a user would
// give them) are replayed through `kelvaro::Replay`, and the estimate is
// compared with the recording's ground truth. Each scenario runs in two
// worlds: the bare room (smooth textures) and the furnished room (sharp
// textures with grain, furniture hiding itself, walks at twice the pace so
// that features move 8-10 px per frame), and with two configurations:
// `true_imu`, the recording's own (the IMU's datasheet figures), and
// `default_imu`, the four noise densities put back to the defaults. Each
// benchmark is one scenario over three seeds; its counters are medians over
// the seeds (worst seed for the first-output errors, which must hold in
// every start):
//   ate_cm      ATE RMSE after SE3 alignment of the TRACKING positions (cm)
//   gk_ate_cm   ATE RMSE after the gravity-keeping alignment (yaw and
//               translation only) (cm)
//   rot_deg     RMS orientation error after the SE3 alignment (degrees)
//   nees_pos    mean NEES per degree of freedom of the TRACKING positions
//               against the output's position covariance, the truth placed
//               on the first output (heading and position); 1 is consistent
//   nees_vel    the same for the velocities
//   pos_sd_mm   median over the TRACKING outputs of the position standard
//               deviation the output claims (root mean of the three
//               variances, mm): what the NEES weighs the error against
//   vel_sd_mms  the same for the velocity (mm/s)
//   tilt0_deg   first output: angle between estimated and true gravity
//               direction in the IMU frame (degrees)
//   speed0_err  first output: | |v| estimated - |v| true | (m/s)
//   vel0_err    first output: velocity error in the IMU frame (m/s)
//   first_s     time of the first output after the first frame (s)
//   tracked     share of frames with a TRACKING output
// Recordings are made once into $KELVARO_ACCURACY_RECORDINGS (default
// /tmp/kelvaro_accuracy_recordings) and reused; $KELVARO_ACCURACY_YAML, when
// set, is configuration text applied after the recording's own (and after
// the configuration's); $KELVARO_ACCURACY_SECONDS, when set, cuts every
// scenario to at most that many seconds (recordings of their own);
// $KELVARO_ACCURACY_TRACE, when set, is a path prefix: each run writes
// <prefix><recording>_<configuration>.csv with one line per TRACKING output
// (time since the first output; position error and standard deviations per
// axis, m; the same for the velocity, m/s; orientation error as a world
// rotation vector, rad, z being yaw; NEES per dof of position and velocity).
// $KELVARO_ACCURACY_SEEDS, when set, is a comma-separated list of the seeds to
// run instead of 1, 2, 3 (for a quick look; the counters are then medians
// over those). One line per run goes to standard output. Run by hand (minutes per scenario on first
// use); --benchmark_filter picks scenarios, e.g. 'furnished/radtan/true_imu'.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "sample_replay.hpp"
#include "parameters/parameters.hpp"
#include "support/sample_recording.hpp"
#include "support/trajectory.hpp"
#include "support/trajectory_errors.hpp"

namespace {

using namespace kelvaro;
using test::SampleCameras;
using test::SampleLens;
using test::SampleMotion;
using test::SampleScene;

constexpr double GRAVITY = 9.819;
// The seeds of a run: 1, 2, 3, or those of $KELVARO_ACCURACY_SEEDS.
std::vector<unsigned> seeds() {
    std::vector<unsigned> chosen;
    if (const char *list = std::getenv("KELVARO_ACCURACY_SEEDS")) {
        std::istringstream in(list);
        std::string item;
        while (std::getline(in, item, ',')) {
            const int seed = std::atoi(item.c_str());
            if (seed > 0) chosen.push_back(static_cast<unsigned>(seed));
        }
    }
    if (chosen.empty()) chosen = {1, 2, 3};
    return chosen;
}

struct Scenario {
    SampleCameras cameras;
    SampleMotion motion;
    bool movingStart;
    double duration;
    SampleScene scene = SampleScene::room;
    double pace = 1.0;
};

// The filter's IMU noise figures: the recording's (the simulated IMU's
// datasheet) or the defaults, which assume a much quieter IMU.
enum class ImuFigures { trueImu, defaults };

struct Estimate {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // IMU to world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    bool tracking = false;
};

struct RunFigures {
    double ate = 0;             // metres
    double gravityKeepingAte = 0;
    double positionNees = 0;    // per degree of freedom
    double velocityNees = 0;
    double positionStd = 0;     // metres, median over the outputs
    double velocityStd = 0;     // m/s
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
         << test::sampleLensName(lens) << (s.movingStart ? "_moving" : "") << "_" << s.duration << "s";
    if (s.scene != SampleScene::room) name << "_" << test::sampleSceneName(s.scene);
    if (s.pace != 1.0) name << "_pace" << s.pace;
    name << "_seed" << seed;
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
    options.scene = s.scene;
    options.pace = s.pace;
    return bench::cachedRecording(recordingName(s, lens, seed), options);
}

// The four noise densities of a default configuration, as YAML.
std::string defaultImuYaml() {
    const odometry::Parameters defaults;
    const auto &p = defaults.odometry;
    std::ostringstream yaml;
    yaml.precision(10);
    yaml << "gyroscopeNoise: " << p.gyroscopeNoise << "\naccelerometerNoise: " << p.accelerometerNoise
         << "\ngyroscopeBiasRandomWalk: " << p.gyroscopeBiasRandomWalk
         << "\naccelerometerBiasRandomWalk: " << p.accelerometerBiasRandomWalk << "\n";
    return yaml.str();
}

Eigen::Matrix3d matrix(const Matrix3x3 &m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out(r, c) = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    }
    return out;
}

// e^T P^-1 e / 3; a singular covariance counts as infinitely inconsistent.
double neesPerDof(const Eigen::Vector3d &error, const Eigen::Matrix3d &covariance) {
    const Eigen::LDLT<Eigen::Matrix3d> ldlt(0.5 * (covariance + covariance.transpose()));
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0).all()) return 1e9;
    return error.dot(ldlt.solve(error)) / 3.0;
}

RunFigures replayAndCompare(const std::string &folder, ImuFigures imu) {
    const double noiseScale = odometry::Parameters().odometry.noiseScale;
    const double covarianceScale = noiseScale * noiseScale;
    std::vector<Estimate, Eigen::aligned_allocator<Estimate>> estimates;
    std::mutex mutex;
    Vio::Builder vioBuilder = Vio::builder();
    std::string yaml = imu == ImuFigures::defaults ? defaultImuYaml() : std::string();
    if (const char *extra = std::getenv("KELVARO_ACCURACY_YAML")) yaml += std::string(extra) + "\n";
    if (!yaml.empty()) vioBuilder = vioBuilder.setConfigurationYAML(yaml);
    std::unique_ptr<Replay> replay = Replay::builder(folder, vioBuilder).build();
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        Estimate p;
        p.time = out->pose.time;
        p.position = Eigen::Vector3d(out->pose.position.x, out->pose.position.y, out->pose.position.z);
        const Quaternion &q = out->pose.orientation;
        p.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
        p.velocity = Eigen::Vector3d(out->velocity.x, out->velocity.y, out->velocity.z);
        // The outputs carry the filter's covariances as it stores them,
        // multiplied by noiseScale² (not set by the recordings).
        p.positionCovariance = matrix(out->positionCovariance) / covarianceScale;
        p.velocityCovariance = matrix(out->velocityCovariance) / covarianceScale;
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
    const Eigen::Matrix4d keep = test::gravityKeepingAlignment(estimated, reference);
    double keptSquares = 0;
    for (const auto &pair : pairs) {
        const Eigen::Vector3d mapped = keep.topLeftCorner<3, 3>() * pair.first->position + keep.topRightCorner<3, 1>();
        keptSquares += (mapped - pair.second->position).squaredNorm();
    }
    figures.gravityKeepingAte = std::sqrt(keptSquares / n);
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

    // The truth in the filter's world: turned about the vertical and moved
    // so that it meets the first output, where the filter starts from a
    // pose it takes as known.
    const Eigen::Matrix3d turn = first.orientation.toRotationMatrix() * firstTruth->orientation.toRotationMatrix().transpose();
    const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double positionNees = 0, velocityNees = 0;
    std::vector<double> positionStds, velocityStds;
    // One line per TRACKING output, for looking at how the filter's
    // consistency develops over a run.
    FILE *trace = nullptr;
    if (const char *prefix = std::getenv("KELVARO_ACCURACY_TRACE")) {
        const std::string path = std::string(prefix) + folder.substr(folder.find_last_of('/') + 1)
            + (imu == ImuFigures::defaults ? "_default_imu" : "_true_imu") + ".csv";
        trace = std::fopen(path.c_str(), "w");
        if (trace) {
            std::fprintf(trace, "t ex ey ez sx sy sz evx evy evz svx svy svz rx ry rz nees_pos nees_vel\n");
        }
    }
    for (const auto &pair : pairs) {
        const Eigen::Vector3d positionError =
            pair.first->position - (Rz * (pair.second->position - firstTruth->position) + first.position);
        const Eigen::Vector3d velocityError = pair.first->velocity - Rz * pair.second->velocity;
        const double pn = neesPerDof(positionError, pair.first->positionCovariance);
        const double vn = neesPerDof(velocityError, pair.first->velocityCovariance);
        positionNees += pn;
        velocityNees += vn;
        positionStds.push_back(std::sqrt(std::max(0.0, pair.first->positionCovariance.trace() / 3)));
        velocityStds.push_back(std::sqrt(std::max(0.0, pair.first->velocityCovariance.trace() / 3)));
        if (!trace) continue;
        // Orientation error as a world-frame rotation vector: z is the yaw
        // error, x and y the tilt.
        const Eigen::AngleAxisd turned(Rz * pair.second->orientation.toRotationMatrix()
            * pair.first->orientation.toRotationMatrix().transpose());
        const Eigen::Vector3d rotationError = turned.angle() * turned.axis();
        const Eigen::Vector3d ps = pair.first->positionCovariance.diagonal().cwiseSqrt();
        const Eigen::Vector3d vs = pair.first->velocityCovariance.diagonal().cwiseSqrt();
        std::fprintf(trace, "%.4f %g %g %g %g %g %g %g %g %g %g %g %g %g %g %g %g %g\n", pair.first->time - first.time,
            positionError.x(), positionError.y(), positionError.z(), ps.x(), ps.y(), ps.z(), velocityError.x(),
            velocityError.y(), velocityError.z(), vs.x(), vs.y(), vs.z(), rotationError.x(), rotationError.y(),
            rotationError.z(), pn, vn);
    }
    if (trace) std::fclose(trace);
    figures.positionNees = positionNees / n;
    figures.velocityNees = velocityNees / n;
    figures.positionStd = bench::median(positionStds);
    figures.velocityStd = bench::median(velocityStds);
    figures.valid = true;
    return figures;
}

void accuracy(benchmark::State &state, Scenario scenario, SampleLens lens, ImuFigures imu) {
    if (const char *seconds = std::getenv("KELVARO_ACCURACY_SECONDS")) {
        const double limit = std::atof(seconds);
        if (limit > 0) scenario.duration = std::min(scenario.duration, limit);
    }
    std::vector<RunFigures> runs;
    for (auto _ : state) {
        runs.clear();
        for (unsigned seed : seeds()) {
            state.PauseTiming();
            const std::string folder = recording(scenario, lens, seed);
            state.ResumeTiming();
            RunFigures f;
            try {
                f = replayAndCompare(folder, imu);
            } catch (const std::exception &e) {
                // A configuration the library refuses ends this scenario with
                // the library's words, not the whole benchmark run.
                state.SkipWithError(e.what());
                return;
            }
            std::printf("%-62s %s ATE %7.2f cm  gk %7.2f cm  rot %6.2f deg  NEES/dof pos %7.2f vel %7.2f  "
                        "sd pos %.2f mm vel %.2f mm/s  "
                        "first: %.3f s tilt %5.2f deg speed err %.3f m/s vel err %.3f m/s  tracked %.3f%s\n",
                recordingName(scenario, lens, seed).c_str(), imu == ImuFigures::defaults ? "default_imu" : "true_imu",
                100 * f.ate, 100 * f.gravityKeepingAte, f.rotation * 180 / M_PI, f.positionNees, f.velocityNees,
                1000 * f.positionStd, 1000 * f.velocityStd, f.firstTime,
                f.firstTilt * 180 / M_PI, f.firstSpeedError, f.firstVelocityError, f.tracked,
                f.valid ? "" : "  (no usable output)");
            std::fflush(stdout);
            runs.push_back(f);
        }
    }
    std::vector<double> ate, keptAte, positionNees, velocityNees, positionStd, velocityStd, rotation, tracked,
        firstTime;
    double worstTilt = 0, worstSpeed = 0, worstVelocity = 0;
    for (const RunFigures &f : runs) {
        ate.push_back(f.valid ? 100 * f.ate : 1e9);
        keptAte.push_back(f.valid ? 100 * f.gravityKeepingAte : 1e9);
        positionNees.push_back(f.valid ? f.positionNees : 1e9);
        velocityNees.push_back(f.valid ? f.velocityNees : 1e9);
        positionStd.push_back(f.valid ? 1000 * f.positionStd : 0);
        velocityStd.push_back(f.valid ? 1000 * f.velocityStd : 0);
        rotation.push_back(f.valid ? f.rotation * 180 / M_PI : 1e9);
        tracked.push_back(f.tracked);
        firstTime.push_back(f.firstTime);
        worstTilt = std::max(worstTilt, f.valid ? f.firstTilt * 180 / M_PI : 1e9);
        worstSpeed = std::max(worstSpeed, f.valid ? f.firstSpeedError : 1e9);
        worstVelocity = std::max(worstVelocity, f.valid ? f.firstVelocityError : 1e9);
    }
    state.counters["ate_cm"] = bench::median(ate);
    state.counters["gk_ate_cm"] = bench::median(keptAte);
    state.counters["nees_pos"] = bench::median(positionNees);
    state.counters["nees_vel"] = bench::median(velocityNees);
    state.counters["pos_sd_mm"] = bench::median(positionStd);
    state.counters["vel_sd_mms"] = bench::median(velocityStd);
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
    const SampleScene room = SampleScene::room, furnished = SampleScene::furnished;
    const Named scenarios[] = {
        {"stereo_walk_60s_moving/room", {SampleCameras::stereo, SampleMotion::walk, true, 60.0, room}},
        {"mono_walk_60s_moving/room", {SampleCameras::mono, SampleMotion::walk, true, 60.0, room}},
        {"stereo_fast_30s_moving/room", {SampleCameras::stereo, SampleMotion::fast, true, 30.0, room}},
        {"stereo_walk_20s_rest/room", {SampleCameras::stereo, SampleMotion::stillStart, false, 20.0, room}},
        {"mono_walk_20s_rest/room", {SampleCameras::mono, SampleMotion::stillStart, false, 20.0, room}},
        {"stereo_walk_60s_moving/furnished", {SampleCameras::stereo, SampleMotion::walk, true, 60.0, furnished, 2.0}},
        {"mono_walk_60s_moving/furnished", {SampleCameras::mono, SampleMotion::walk, true, 60.0, furnished, 2.0}},
        {"stereo_fast_30s_moving/furnished", {SampleCameras::stereo, SampleMotion::fast, true, 30.0, furnished}},
    };
    for (const Named &n : scenarios) {
        for (SampleLens lens : {SampleLens::radialTangential, SampleLens::fisheye}) {
            for (ImuFigures imu : {ImuFigures::trueImu, ImuFigures::defaults}) {
                const std::string name = std::string(n.name) + "/" + test::sampleLensName(lens) + "/"
                    + (imu == ImuFigures::defaults ? "default_imu" : "true_imu");
                benchmark::RegisterBenchmark(name.c_str(), accuracy, n.scenario, lens, imu)
                    ->Iterations(1)
                    ->Unit(benchmark::kSecond);
            }
        }
    }
}

const bool registered = (registerScenarios(), true);

} // namespace
