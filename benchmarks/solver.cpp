// The own optimiser against Ceres on synthetic bundle adjustments.
//
// Cloud scenes (10, 30, 100 keyframes, 50 points per keyframe, every keyframe
// sees every point in front of it): one Levenberg-Marquardt iteration per
// solve, building the problem excluded (Ceres's per-solve preprocessing is
// included, as the map optimiser pays it), and a second pair solved to
// convergence.
//
// Windowed scenes (100, 300, 1000 keyframes, 50 new points per keyframe, each
// seen by 7 neighbouring keyframes, one pixel of observation noise): the
// shape of a real map. Each reports, for the solve alone: msPerIteration (own:
// solve time over its iterations; Ceres: the mean of its iterations after the
// first, from its summary), iterations, peakMB (the most heap memory the
// solve held at once) and maxRssMB (the process's peak resident size, which
// means something when one benchmark runs alone:
// --benchmark_filter=Windowed.*/1000/). Ceres is set up here as the Ceres
// back end sets up its problem (dense Schur, Huber loss, quaternion
// manifold), so that its summary is at hand.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <ceres/ceres.h>
#include <sys/resource.h>

#include "aft/ceres_cost_functions.hpp"
#include "aft/noise_parameters.hpp"
#include "aft/optimizer.hpp"
#include "aft/problem_adapter_impl.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace {

using namespace kelvaro;

constexpr float kPixelWeight = 500.0f;
constexpr double kInitialDamping = 1e-4;

test::SyntheticBundleAdjustment scene(int keyFrames) { return test::makeBundleAdjustment(keyFrames, 50 * keyFrames); }

template <typename T> void BM_OwnOptimizer(benchmark::State &state) {
    const test::SyntheticBundleAdjustment start = scene(static_cast<int>(state.range(0)));
    const int maxIterations = static_cast<int>(state.range(1));
    odometry::Parameters parameters;
    const slam::NoiseParameters noise(parameters);
    auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 1);
    int64_t iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::SyntheticBundleAdjustment ba = start;
        aft::ProblemAdapterImpl<T> problem(noise, 0);
        ba.build(problem, kPixelWeight);
        state.ResumeTiming();
        optimizer->setProblem(problem, T(kInitialDamping));
        iterations += optimizer->optimize(maxIterations).iterations;
    }
    state.counters["iterations"] = benchmark::Counter(double(iterations), benchmark::Counter::kAvgIterations);
}

void BM_Ceres(benchmark::State &state) {
    const test::SyntheticBundleAdjustment start = scene(static_cast<int>(state.range(0)));
    const int maxIterations = static_cast<int>(state.range(1));
    odometry::Parameters parameters;
    for (auto _ : state) {
        state.PauseTiming();
        test::SyntheticBundleAdjustment ba = start;
        auto problem = slam::createCeresProblemAdapter(parameters);
        ba.build(*problem, kPixelWeight);
        state.ResumeTiming();
        benchmark::DoNotOptimize(problem->solve(maxIterations, kInitialDamping));
        state.PauseTiming();
        problem.reset();
        state.ResumeTiming();
    }
}

void oneIteration(benchmark::internal::Benchmark *b) {
    for (int keyFrames : {10, 30, 100}) b->Args({keyFrames, 1});
    b->Unit(benchmark::kMillisecond);
}

void toConvergence(benchmark::internal::Benchmark *b) {
    for (int keyFrames : {10, 30, 100}) b->Args({keyFrames, 50});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_OwnOptimizer, double)->Apply(oneIteration);
BENCHMARK_TEMPLATE(BM_OwnOptimizer, float)->Apply(oneIteration);
BENCHMARK(BM_Ceres)->Apply(oneIteration);
BENCHMARK_TEMPLATE(BM_OwnOptimizer, double)->Apply(toConvergence);
BENCHMARK(BM_Ceres)->Apply(toConvergence);

// Windowed scenes, made once per size.
const test::SyntheticBundleAdjustment &windowedScene(int keyFrames) {
    static std::map<int, test::SyntheticBundleAdjustment> scenes;
    auto found = scenes.find(keyFrames);
    if (found == scenes.end()) {
        test::SyntheticBundleAdjustment ba = test::makeWindowedBundleAdjustment(keyFrames);
        ba.addObservationNoise(1.0 / kPixelWeight);
        found = scenes.emplace(keyFrames, std::move(ba)).first;
    }
    return found->second;
}

// One timed solve: its wall time, the part of it that counts as iterations
// (and how many), all its iterations and the most heap it held at once.
struct SolveRun {
    double seconds = 0;
    double iterationSeconds = 0;
    int64_t timedIterations = 0;
    int64_t iterations = 0;
    long long peakBytes = 0;
};

template <typename F> double secondsOf(F &&f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Solves a fresh copy of the windowed scene per benchmark iteration with
// solve(scene, maxIterations) -> SolveRun and reports the figures.
template <typename Solve> void runWindowed(benchmark::State &state, Solve &&solve) {
    const test::SyntheticBundleAdjustment &start = windowedScene(static_cast<int>(state.range(0)));
    const int maxIterations = static_cast<int>(state.range(1));
    SolveRun total;
    int64_t solves = 0;
    for (auto _ : state) {
        test::SyntheticBundleAdjustment ba = start;
        const SolveRun run = solve(ba, maxIterations);
        state.SetIterationTime(run.seconds);
        total.iterationSeconds += run.iterationSeconds;
        total.timedIterations += run.timedIterations;
        total.iterations += run.iterations;
        total.peakBytes = std::max(total.peakBytes, run.peakBytes);
        ++solves;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["iterations"] = double(total.iterations) / double(std::max<int64_t>(1, solves));
    state.counters["msPerIteration"] = 1e3 * total.iterationSeconds / double(std::max<int64_t>(1, total.timedIterations));
    state.counters["peakMB"] = double(total.peakBytes) / 1e6;
    state.counters["maxRssMB"] = double(usage.ru_maxrss) / 1e3;
}

template <typename T> void BM_OwnWindowed(benchmark::State &state) {
    odometry::Parameters parameters;
    const slam::NoiseParameters noise(parameters);
    runWindowed(state, [&](test::SyntheticBundleAdjustment &ba, int maxIterations) {
        aft::ProblemAdapterImpl<T> problem(noise, 0);
        ba.build(problem, kPixelWeight);
        auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 1);
        aft::OptimizerResult result;
        SolveRun run;
        run.peakBytes = test::allocationFiguresOnThisThread([&] {
            run.seconds = secondsOf([&] {
                optimizer->setProblem(problem, T(kInitialDamping));
                result = optimizer->optimize(maxIterations);
            });
        }).peakBytes;
        run.iterationSeconds = run.seconds;
        run.timedIterations = run.iterations = result.iterations;
        return run;
    });
}

void BM_CeresWindowed(benchmark::State &state) {
    odometry::Parameters parameters;
    const slam::NoiseParameters noise(parameters);
    runWindowed(state, [&](test::SyntheticBundleAdjustment &ba, int maxIterations) {
        ceres::Problem::Options problemOptions;
        problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(problemOptions);
        ceres::EigenQuaternionManifold quaternion;
        ceres::HuberLoss huber(double(noise.huberThreshold));
        for (size_t k = 0; k < ba.poses.size(); ++k) {
            problem.AddParameterBlock(ba.poses[k].position.data(), 3);
            problem.AddParameterBlock(ba.poses[k].orientation.data(), 4, &quaternion);
            // The gauge of the own problem: keyframe 0 fixed, keyframe 1's position.
            if (k <= 1) problem.SetParameterBlockConstant(ba.poses[k].position.data());
            if (k == 0) problem.SetParameterBlockConstant(ba.poses[k].orientation.data());
        }
        problem.AddParameterBlock(ba.cameraPosition.data(), 3);
        problem.AddParameterBlock(ba.cameraOrientation.data(), 4, &quaternion);
        problem.SetParameterBlockConstant(ba.cameraPosition.data());
        problem.SetParameterBlockConstant(ba.cameraOrientation.data());
        using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
        for (const Reprojection &r : ba.reprojectionErrors(kPixelWeight))
            problem.AddResidualBlock(slam::optimization::makeTerm(r).release(), &huber,
                std::vector<double *>(r.blocks, r.blocks + Reprojection::kBlocks));
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_SCHUR;
        options.max_num_iterations = maxIterations;
        options.initial_trust_region_radius = 1.0 / kInitialDamping;
        options.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        SolveRun run;
        run.peakBytes = test::allocationFiguresOnThisThread([&] {
            run.seconds = secondsOf([&] { ceres::Solve(options, &problem, &summary); });
        }).peakBytes;
        // Entry 0 is the start point, entry 1 the first step.
        for (size_t i = 2; i < summary.iterations.size(); ++i) {
            run.iterationSeconds += summary.iterations[i].iteration_time_in_seconds;
            ++run.timedIterations;
        }
        run.iterations = static_cast<int64_t>(summary.iterations.size()) - 1;
        return run;
    });
}

void windowed(benchmark::internal::Benchmark *b) {
    b->Args({100, 50})->Args({300, 50})->Args({1000, 3});
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

BENCHMARK_TEMPLATE(BM_OwnWindowed, double)->Apply(windowed);
BENCHMARK_TEMPLATE(BM_OwnWindowed, float)->Apply(windowed);
BENCHMARK(BM_CeresWindowed)->Apply(windowed);

} // namespace
