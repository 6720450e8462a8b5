// The own problem driving the own optimiser: solve results on the synthetic
// bundle adjustment, exact and with noisy observations, and marginalisation
// of a Gaussian dense prior into the information form on the kept blocks.

#include <array>
#include <limits>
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

// An information-form prior H = A'A of `samples` random rows over `size`
// values, with a random right-hand side and linearisation point.
slam::DensePriorRecord gaussianInformationPrior(unsigned seed, int samples, int size) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(samples, size);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
    slam::DensePriorRecord prior;
    prior.state = 0;
    prior.matrix = A.transpose() * A;
    prior.vector = Eigen::VectorXd::NullaryExpr(size, [&] { return normal(rng); });
    prior.linearizationPoint = Eigen::VectorXd::NullaryExpr(size, [&] { return normal(rng); });
    return prior;
}

TEST(OwnProblemSolve, MarginalOfAGaussianPriorOnTheKeptBlocks) {
    // Three 9-value blocks in the reduced group under one information-form
    // prior at their current values; keeping the first two leaves the Schur
    // complement of the third.
    const slam::DensePriorRecord prior = gaussianInformationPrior(4, 40, 27);
    std::array<std::array<double, 9>, 3> blocks{};
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 9; ++i) blocks[b][i] = prior.linearizationPoint[9 * b + i];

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
    slam::DensePriorRecord out;
    ASSERT_TRUE(problem.marginalize({blocks[1].data(), blocks[0].data()}, 0.0f, out));
    EXPECT_EQ(out.state, 0u);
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

// What marginalize gives back is a prior for the next problem: added there,
// it is kept as a non-negative cost and the solve moves the kept blocks to
// its minimum, x = x0 + H^-1 b (b a right-hand side of the normal
// equations); solving again from there improves nothing.
TEST(OwnProblemSolve, AMarginalAddedBackSolvesToItsMinimum) {
    const slam::DensePriorRecord prior = gaussianInformationPrior(9, 30, 18);
    std::array<std::array<double, 9>, 2> blocks{};
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 9; ++i) blocks[b][i] = prior.linearizationPoint[9 * b + i];

    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<double> problem(slam::NoiseParameters(parameters), 0);
    for (auto &block : blocks) problem.addVelocityAndBiases({block.data(), false}, true);
    problem.addDensePrior(prior, {blocks[0].data(), blocks[1].data()});
    EXPECT_GE(problem.evaluate(nullptr, nullptr, nullptr, nullptr), 0.0);
    EXPECT_EQ(problem.solve(20, 1e-4), 0);
    const Eigen::VectorXd expected = prior.linearizationPoint + prior.matrix.ldlt().solve(prior.vector);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(blocks[b][i], expected[9 * b + i], kSolvedTolerance) << b << " " << i;
    EXPECT_EQ(problem.solve(20, 1e-4), 1);

    // Already at the minimum from the start: not improved, not a failure.
    aft::ProblemAdapterImpl<double> converged(slam::NoiseParameters(parameters), 0);
    for (auto &block : blocks) converged.addVelocityAndBiases({block.data(), false}, true);
    slam::DensePriorRecord atMinimum = prior;
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 9; ++i) atMinimum.linearizationPoint[9 * b + i] = blocks[b][i];
    atMinimum.vector.setZero();
    converged.addDensePrior(atMinimum, {blocks[0].data(), blocks[1].data()});
    EXPECT_EQ(converged.solve(20, 1e-4), 1);

    // Information that is not positive semi-definite, or a gradient along a
    // direction without information, has no minimum: refused.
    struct Case {
        const char *name;
        Eigen::MatrixXd matrix;
        Eigen::VectorXd vector;
        const char *text;
    };
    Eigen::MatrixXd indefinite = prior.matrix;
    indefinite(0, 0) = -indefinite(0, 0);
    Eigen::MatrixXd flat = prior.matrix;
    flat.row(3).setZero();
    flat.col(3).setZero();
    Eigen::VectorXd alongFlat = Eigen::VectorXd::Zero(18);
    alongFlat[3] = 1.0;
    const Case cases[] = {
        {"indefinite", indefinite, prior.vector, "Kelvaro error: dense prior in information form is not positive semi-definite"},
        {"gradient without information", flat, alongFlat,
            "Kelvaro error: dense prior in information form has a gradient where it has no information"},
        {"NaN", prior.matrix * std::numeric_limits<double>::quiet_NaN(), prior.vector,
            "Kelvaro error: dense prior in information form is not finite"},
    };
    for (const Case &c : cases) {
        aft::ProblemAdapterImpl<double> refusing(slam::NoiseParameters(parameters), 0);
        for (auto &block : blocks) refusing.addVelocityAndBiases({block.data(), false}, true);
        slam::DensePriorRecord bad = prior;
        bad.matrix = c.matrix;
        bad.vector = c.vector;
        EXPECT_EQ(test::errorText([&] { refusing.addDensePrior(bad, {blocks[0].data(), blocks[1].data()}); }), c.text)
            << c.name;
    }
    // A flat direction without a gradient along it is fine.
    aft::ProblemAdapterImpl<double> semidefinite(slam::NoiseParameters(parameters), 0);
    for (auto &block : blocks) semidefinite.addVelocityAndBiases({block.data(), false}, true);
    slam::DensePriorRecord flatPrior = prior;
    flatPrior.matrix = flat;
    flatPrior.vector[3] = 0.0;
    EXPECT_NO_THROW(semidefinite.addDensePrior(flatPrior, {blocks[0].data(), blocks[1].data()}));
}

} // namespace own_solve_test
} // namespace kelvaro
