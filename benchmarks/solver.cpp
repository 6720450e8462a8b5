// The own optimiser against the Ceres back end on synthetic bundle
// adjustments of 10, 30 and 100 keyframes (50 points per keyframe): one
// Levenberg-Marquardt iteration per solve, building the problem excluded
// (Ceres's per-solve preprocessing is included, as the map optimiser pays it).
// A second pair solves to convergence and reports the iteration count.

#include <benchmark/benchmark.h>

#include "aft/noise_parameters.hpp"
#include "aft/optimizer.hpp"
#include "aft/problem_adapter_impl.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace {

using namespace kelvaro;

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
        ba.build(problem, 500.0f);
        state.ResumeTiming();
        optimizer->setProblem(problem, T(1e-4));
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
        ba.build(*problem, 500.0f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(problem->solve(maxIterations, 1e-4));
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

} // namespace
