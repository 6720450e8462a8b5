// The own problem driving the own optimiser: solve results on the synthetic
// bundle adjustment, exact and with noisy observations, and marginalisation
// of a Gaussian dense prior into the information form on the kept blocks.

#include <random>

#include <gtest/gtest.h>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter_impl.hpp"
#include "error_text.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace kelvaro {
namespace own_solve_test {

constexpr double kSolvedTolerance = 1e-4;
constexpr double kMarginalTolerance = 1e-9;
// With noisy observations the solution is off the truth by the noise alone:
// a small share of the start's error.
constexpr double kNoisySolvedShare = 0.5;

template <typename T> void solveThroughTheProblem() {
    test::SyntheticBundleAdjustment ba = test::makeBundleAdjustment(10, 500);
    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<T> problem(slam::NoiseParameters(parameters), 0);
    ba.build(problem, 500.0f);
    EXPECT_EQ(problem.solve(100, 1e-4), 0);
    EXPECT_LT(ba.maxPositionError(), kSolvedTolerance);
    EXPECT_LT(ba.maxPointError(), kSolvedTolerance);
}

TEST(OwnProblemSolve, BundleAdjustmentInBothPrecisions) {
    solveThroughTheProblem<double>();
    solveThroughTheProblem<float>();
}

// One pixel of noise: the run ends by rejections or by its limit, never
// below the cost threshold, and still reports a decreased cost.
template <typename T> void solveNoisyThroughTheProblem() {
    test::SyntheticBundleAdjustment ba = test::makeBundleAdjustment(10, 500);
    ba.addObservationNoise(1.0 / 500);
    const double startError = ba.maxPositionError();
    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<T> problem(slam::NoiseParameters(parameters), 0);
    ba.build(problem, 500.0f);
    EXPECT_EQ(problem.solve(100, 1e-4), 0);
    EXPECT_LT(ba.maxPositionError(), kNoisySolvedShare * startError);
}

TEST(OwnProblemSolve, NoisyBundleAdjustmentInBothPrecisions) {
    solveNoisyThroughTheProblem<double>();
    solveNoisyThroughTheProblem<float>();
}

TEST(OwnProblemSolve, MarginalOfAGaussianPriorOnTheKeptBlocks) {
    // Three 9-value blocks in the reduced group under one information-form
    // prior at their current values; keeping the first two leaves the Schur
    // complement of the third.
    std::mt19937 rng(4);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(40, 27);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
    slam::DensePrior prior;
    prior.type = 0;
    prior.matrix = A.transpose() * A;
    prior.vector = Eigen::VectorXd::NullaryExpr(27, [&] { return normal(rng); });
    std::array<std::array<double, 9>, 3> blocks{};
    prior.linearizationPoint.resize(27);
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 9; ++i) prior.linearizationPoint[9 * b + i] = blocks[b][i] = normal(rng);

    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<double> problem(slam::NoiseParameters(parameters), 0);
    for (auto &block : blocks) problem.addVelocityAndBiases({block.data(), false}, true);
    problem.addDensePrior(prior, {blocks[0].data(), blocks[1].data(), blocks[2].data()});

    const Eigen::MatrixXd &H = prior.matrix;
    const Eigen::MatrixXd expected =
        H.topLeftCorner(18, 18) - H.block(0, 18, 18, 9) * H.bottomRightCorner(9, 9).ldlt().solve(H.block(18, 0, 9, 18));
    const Eigen::VectorXd expectedB =
        prior.vector.head(18) - H.block(0, 18, 18, 9) * H.bottomRightCorner(9, 9).ldlt().solve(prior.vector.tail(9));
    // Kept in the other order: the result follows the list.
    slam::DensePrior out;
    ASSERT_TRUE(problem.marginalize({blocks[1].data(), blocks[0].data()}, 0.0f, out));
    EXPECT_EQ(out.type, 0);
    Eigen::MatrixXd reordered(18, 18);
    reordered << expected.block(9, 9, 9, 9), expected.block(9, 0, 9, 9), expected.block(0, 9, 9, 9),
        expected.block(0, 0, 9, 9);
    EXPECT_LT((out.matrix - reordered).norm(), kMarginalTolerance * reordered.norm());
    Eigen::VectorXd reorderedB(18);
    reorderedB << expectedB.tail(9), expectedB.head(9);
    EXPECT_LT((out.vector - reorderedB).norm(), kMarginalTolerance * reorderedB.norm());
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out.linearizationPoint[i], blocks[1][i]);
        EXPECT_EQ(out.linearizationPoint[9 + i], blocks[0][i]);
    }
    // Kept blocks that do not lead the layout would describe other variables.
    EXPECT_EQ(test::errorText([&] { problem.marginalize({blocks[2].data()}, 0.0f, out); }),
        "Kelvaro error: kept blocks of a marginalization must lead the problem layout");
}

} // namespace own_solve_test
} // namespace kelvaro
