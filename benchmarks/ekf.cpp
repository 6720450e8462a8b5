#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include <Eigen/Core>

#include "odometry/ekf/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

using kelvaro::odometry::EKF;
using kelvaro::odometry::Parameters;

std::unique_ptr<EKF> filterWithTrail(int trailLength) {
    Parameters p;
    p.odometry.cameraTrailLength = trailLength;
    auto ekf = EKF::build(p);
    ekf->setTime(0);
    // A full trail with correlated poses, as after some seconds of tracking.
    for (int i = 0; i < trailLength; ++i) {
        ekf->predict(0.01 * (i + 1), Eigen::Vector3d(0.01, 0.02, 0.1), Eigen::Vector3d(0.1, 0, 9.8));
        ekf->augmentPoseTrail(-1);
    }
    return ekf;
}

// One IMU sample: the time update of mean and covariance. State size
// 20 + 7 x trail length (160 with the default trail of 20).
void BM_EkfPredict(benchmark::State &state) {
    auto ekf = filterWithTrail(static_cast<int>(state.range(0)));
    double t = 1.0;
    const Eigen::Vector3d gyro(0.01, -0.02, 0.3);
    const Eigen::Vector3d acc(0.1, 0.2, 9.8);
    for (auto _ : state) {
        t += 0.005;
        ekf->predict(t, gyro, acc);
        ekf->normalizeQuaternions(true);
        benchmark::DoNotOptimize(ekf->meanRef().data());
    }
    state.counters["n"] = ekf->stateDimension();
}
BENCHMARK(BM_EkfPredict)->Arg(20)->Arg(40);

// One visual track: the chi-square gate and, when it accepts, the isotropic
// update. A track seen in `observations` trail frames gives two rows per
// observation, each row touching one trail pose.
void BM_EkfTrackUpdate(benchmark::State &state) {
    const int observations = static_cast<int>(state.range(0));
    auto ekf = filterWithTrail(20);
    const int n = ekf->stateDimension();
    const int cam = ekf->stateIndex().cam;
    const int rows = 2 * observations;
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(rows, n);
    for (int r = 0; r < rows; ++r) {
        const int pose = cam + 7 * (r / 2);
        for (int c = 0; c < 7; ++c) h(r, pose + c) = 0.1 * normal(rng);
    }
    const Eigen::VectorXd prediction = h * ekf->meanRef();
    Eigen::VectorXd measurement = prediction;
    for (int r = 0; r < rows; ++r) measurement(r) += 1e-4 * normal(rng);
    int accepted = 0;
    for (auto _ : state) {
        if (ekf->mahalanobisTestTrack(h, prediction, measurement, 0.05, 5.0) == 0) {
            ekf->updateIsotropic(h, prediction, measurement, 0.05);
            ++accepted;
        }
    }
    state.counters["rows"] = rows;
    state.counters["accepted"] = benchmark::Counter(accepted, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EkfTrackUpdate)->Arg(4)->Arg(10)->Arg(20);

// Gate plus update of one stereo track seen in `frames` trail frames: four
// rows per frame (two per camera). With a triangulated point (second argument
// 1) every row depends on every pose of the track, through the point; with a
// known point (0) on its own frame's pose only. The filter is restored to the
// same state before every pair, so every gate accepts and every update runs.
void BM_EkfStereoTrackGateAndUpdate(benchmark::State &state) {
    const int frames = static_cast<int>(state.range(0));
    const bool triangulated = state.range(1) != 0;
    auto ekf = filterWithTrail(20);
    const int n = ekf->stateDimension();
    const int cam = ekf->stateIndex().cam;
    const int rows = 4 * frames;
    std::mt19937 rng(2);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(rows, cam + 7 * 2 * frames);
    for (int r = 0; r < rows; ++r) {
        for (int f = 0; f < frames; ++f) {
            if (!triangulated && f != r / 4) continue;
            const int pose = cam + 7 * 2 * f; // every other trail frame
            for (int c = 0; c < 7; ++c) h(r, pose + c) = 0.1 * normal(rng);
        }
    }
    const Eigen::VectorXd prediction = h * ekf->meanRef().head(h.cols());
    Eigen::VectorXd measurement = prediction;
    for (int r = 0; r < rows; ++r) measurement(r) += 1e-4 * normal(rng);
    const Eigen::VectorXd mean = ekf->meanRef();
    const Eigen::MatrixXd covariance = ekf->covarianceRef();
    int accepted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ekf->setMean(mean);
        ekf->setCovariance(covariance);
        state.ResumeTiming();
        if (ekf->mahalanobisTestTrack(h, prediction, measurement, 0.05, 5.0) == 0) {
            ekf->updateIsotropic(h, prediction, measurement, 0.05);
            ++accepted;
        }
    }
    state.counters["n"] = n;
    state.counters["rows"] = rows;
    state.counters["accepted"] = benchmark::Counter(accepted, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EkfStereoTrackGateAndUpdate)
    ->Args({5, 1})
    ->Args({10, 1})
    ->Args({5, 0})
    ->Args({10, 0})
    ->ArgNames({"frames", "triangulated"})
    ->Unit(benchmark::kMicrosecond);

// Once per frame: the current pose enters the trail, the oldest drops out.
void BM_EkfAugment(benchmark::State &state) {
    auto ekf = filterWithTrail(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ekf->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(ekf->covarianceRef().data());
    }
}
BENCHMARK(BM_EkfAugment)->Arg(20)->Arg(40);

} // namespace
