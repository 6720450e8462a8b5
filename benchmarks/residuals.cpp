/*
 * Measures the reprojection residual at two scopes, each in float and double. One benchmark calls
 * the bare kernel repeatedly on fixed inputs; the other evaluates a whole synthetic bundle
 * adjustment and passes its blocks to a callback that barely uses them. Both report throughput in
 * residuals, so the gap between the two rates is the pipeline's cost around the kernel.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter_impl.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace {

using kelvaro::slam::ProblemAdapter;

// Residual and all five Jacobian blocks of one reprojection residual.
template <typename T> void BM_ReprojectionKernel(benchmark::State &state) {
    ProblemAdapter::ResidualBlock::ReprojectionError record;
    record.observation[0] = 0.1f;
    const std::array<double, 3> p{0.1, -0.2, 0.05}, x{0.4, -0.2, 3}, tc{0.01, 0, 0};
    const std::array<double, 4> q{0.05, -0.02, 0.01, 0.9984}, qc{0, 0, 0, 1};
    const double *values[] = {p.data(), q.data(), x.data(), tc.data(), qc.data()};
    // Two residual rows times the block's width: 2 x 3 = 6 entries for p, x and tc, 2 x 4 = 8 for
    // q and qc. The order of j0 to j4 must therefore follow that of `values`.
    T residual[2], j0[6], j1[8], j2[6], j3[6], j4[8];
    T *jacobians[] = {j0, j1, j2, j3, j4};
    for (auto _ : state) {
        record.computeResidual<T>(values, residual, jacobians);
        // The inputs never change, so without these barriers the compiler could drop or hoist the
        // kernel's work.
        benchmark::DoNotOptimize(residual);
        benchmark::DoNotOptimize(j1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_ReprojectionKernel, float);
BENCHMARK_TEMPLATE(BM_ReprojectionKernel, double);

// Reads one number per residual and Jacobian block, which keeps the results in use at almost no
// cost. Blocks must not be empty, as values[0] is read unchecked.
template <typename T> struct Sink : kelvaro::aft::OptimizationProblem<T>::ResidualBlockCallback {
    T sum = 0;
    void beginResidual(const kelvaro::aft::BlockView<T> &r) override { sum += r.values[0]; }
    void addJacobianBlock(const kelvaro::aft::BlockView<T> &b) override { sum += b.values[0]; }
    void endResidual() override {}
    void addHessianBlock(int, int, const kelvaro::aft::MatrixView<T> &) override {}
    void addRightHandSideBlock(int, const kelvaro::aft::VectorView<T> &) override {}
};

// The whole evaluation pipeline (blocks, kernel, Huber loss, block writers,
// callback) per reprojection residual of the synthetic bundle adjustment.
template <typename T> void BM_ReprojectionPipeline(benchmark::State &state) {
    kelvaro::test::SyntheticBundleAdjustment ba = kelvaro::test::makeBundleAdjustment(10, 500);
    kelvaro::slam::NoiseParameters noise;
    kelvaro::aft::ProblemAdapterImpl<T> problem(noise, 1);
    ba.build(problem, 500.0f);
    std::vector<double> parameters(problem.parameterDimension());
    Sink<T> sink;
    for (auto _ : state) {
        benchmark::DoNotOptimize(problem.evaluate(parameters.data(), &sink));
    }
    benchmark::DoNotOptimize(sink.sum);
    // One iteration evaluates the whole problem, so it counts as one item per observation.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ba.observations.size()));
}
BENCHMARK_TEMPLATE(BM_ReprojectionPipeline, float);
BENCHMARK_TEMPLATE(BM_ReprojectionPipeline, double);

} // namespace
