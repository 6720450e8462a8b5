// The own optimiser end to end: the synthetic bundle adjustment in float and
// double against the Ceres back end and the known answer, also with noisy
// observations, marginalisation of a linear-Gaussian problem against the
// analytic Schur complement, the dense evaluation and the factory's refusals.

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aft/noise_parameters.hpp"
#include "aft/optimizer.hpp"
#include "aft/problem_adapter_impl.hpp"
#include "error_text.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace kelvaro {
namespace optimizer_test {

// The own solver stops as soon as the cost (half the Huber loss of residuals
// in pixels of a 500-pixel focal length) falls below 1e-6, that is at about
// 1e-5 pixels per residual; positions then agree to a few 1e-5 with the exact
// optimum that Ceres reaches, in either precision.
constexpr double kDoubleSolvedTolerance = 1e-4;
constexpr double kFloatSolvedTolerance = 1e-4;
constexpr double kMarginalTolerance = 1e-9;
// Noisy observations: relative cost above Ceres's final one, and positions.
constexpr double kNoisyCostTolerance = 1e-7;
constexpr double kNoisyAgreement = 1e-2;

template <typename T> aft::OptimizerResult solveWithOwnOptimizer(test::SyntheticBundleAdjustment &ba) {
    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<T> problem(slam::NoiseParameters(parameters), 0);
    ba.build(problem, 500.0f);
    auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 0);
    EXPECT_TRUE(optimizer->setProblem(problem, T(1e-4)));
    return optimizer->optimize(100);
}

void solveWithCeres(test::SyntheticBundleAdjustment &ba) {
    odometry::Parameters parameters;
    auto ceres = slam::createCeresProblemAdapter(parameters);
    ba.build(*ceres, 500.0f);
    ASSERT_EQ(ceres->solve(100, 1e-4), 0);
}

// Largest difference of any keyframe position or point coordinate.
double largestDifference(const test::SyntheticBundleAdjustment &a, const test::SyntheticBundleAdjustment &b) {
    double difference = 0;
    for (size_t k = 0; k < a.poses.size(); ++k)
        for (int i = 0; i < 3; ++i) difference = std::max(difference, std::abs(a.poses[k].position[i] - b.poses[k].position[i]));
    for (size_t p = 0; p < a.points.size(); ++p)
        for (int i = 0; i < 3; ++i) difference = std::max(difference, std::abs(a.points[p][i] - b.points[p][i]));
    return difference;
}

template <typename T> void solveBundleAdjustment(double tolerance) {
    test::SyntheticBundleAdjustment own = test::makeBundleAdjustment(10, 500);
    test::SyntheticBundleAdjustment reference = test::makeBundleAdjustment(10, 500);
    ASSERT_GT(own.maxPositionError(), 0.01);
    const aft::OptimizerResult result = solveWithOwnOptimizer<T>(own);
    EXPECT_TRUE(result.status == 1 || result.status == 3) << result.status;
    EXPECT_LT(result.finalCost, result.initialCost);
    EXPECT_LT(own.maxPositionError(), tolerance);
    EXPECT_LT(own.maxPointError(), tolerance);
    solveWithCeres(reference);
    EXPECT_LT(largestDifference(own, reference), tolerance);
}

TEST(OwnOptimizer, BundleAdjustmentMatchesCeresInDouble) { solveBundleAdjustment<double>(kDoubleSolvedTolerance); }
TEST(OwnOptimizer, BundleAdjustmentMatchesCeresInFloat) { solveBundleAdjustment<float>(kFloatSolvedTolerance); }

// The cost of a solution as the Ceres back end computes it.
double ceresCost(test::SyntheticBundleAdjustment ba) {
    odometry::Parameters parameters;
    auto problem = slam::createCeresProblemAdapter(parameters);
    ba.build(*problem, 500.0f);
    return problem->evaluate(nullptr, nullptr, nullptr, nullptr);
}

// With one pixel of observation noise the cost never falls below the
// threshold: the own solver ends when its steps stop gaining (converged), by
// its run of rejections or its iteration limit, at a cost no higher than where
// Ceres stops (by the same relative gain). Flat directions
// of the problem (scale along a chain of windows) leave the two solutions a
// few millimetres apart; the noise moves them centimetres from the truth.
template <typename T> void solveNoisyBundleAdjustment(const test::SyntheticBundleAdjustment &start) {
    test::SyntheticBundleAdjustment own = start, reference = start;
    const aft::OptimizerResult result = solveWithOwnOptimizer<T>(own);
    EXPECT_TRUE(result.status == 1 || result.status == 2 || result.status == 3) << result.status;
    EXPECT_LT(result.finalCost, 0.1 * result.initialCost);
    solveWithCeres(reference);
    EXPECT_LT(ceresCost(own), ceresCost(reference) * (1 + kNoisyCostTolerance));
    EXPECT_LT(largestDifference(own, reference), kNoisyAgreement);
}

TEST(OwnOptimizer, NoisyBundleAdjustmentsReachTheCostCeresReaches) {
    test::SyntheticBundleAdjustment cloud = test::makeBundleAdjustment(10, 500);
    cloud.addObservationNoise(1.0 / 500);
    test::SyntheticBundleAdjustment windowed = test::makeWindowedBundleAdjustment(20);
    windowed.addObservationNoise(1.0 / 500);
    for (const auto *scene : {&cloud, &windowed}) {
        solveNoisyBundleAdjustment<double>(*scene);
        solveNoisyBundleAdjustment<float>(*scene);
    }
}

// r = r0 + J x over plain blocks: poses of 6 (reduced), an optional dense
// group of 9 and points of 3, with random couplings.
template <typename T> class LinearProblem : public aft::OptimizationProblem<T> {
public:
    using Callback = typename aft::OptimizationProblem<T>::ResidualBlockCallback;

    LinearProblem(int poses, int denseSize, int points, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        for (int i = 0; i < poses; ++i) addVariable(6);
        layout_.state = 0;
        layout_.reducedDimension = n_;
        if (denseSize > 0) {
            addVariable(denseSize);
            aft::LayoutCheckpoint checkpoint;
            checkpoint.start = layout_.reducedDimension;
            checkpoint.size = denseSize;
            layout_.checkpoints.push_back(checkpoint);
        }
        const int firstPoint = static_cast<int>(sizes_.size());
        for (int i = 0; i < points; ++i) addVariable(3);
        std::vector<std::vector<int>> couplings;
        for (int a = 0; a < poses; ++a) {
            couplings.push_back({a});
            if (a + 1 < poses) couplings.push_back({a + 1, a});
            if (denseSize > 0) couplings.push_back({poses, a});
        }
        for (int p = 0; p < points; ++p) {
            couplings.push_back({firstPoint + p});
            couplings.push_back({firstPoint + p, p % poses, (p + 1) % poses});
        }
        for (const auto &blocks : couplings) {
            Residual r;
            r.blocks = blocks;
            for (int b : blocks) {
                Eigen::MatrixXd j(4, sizes_[static_cast<size_t>(b)]);
                for (Eigen::Index i = 0; i < j.size(); ++i) j.data()[i] = normal(rng);
                r.jacobians.push_back(j);
            }
            r.r0 = Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng));
            residuals_.push_back(r);
        }
        x = Eigen::VectorXd::Zero(n_);
    }

    int residualDimension() const override { return 4 * static_cast<int>(residuals_.size()); }
    int parameterDimension() const override { return n_; }
    int tangentDimension() const override { return n_; }
    const aft::ProblemLayout &layout() const override { return layout_; }

    T evaluate(double *parameters, Callback *callback) override {
        for (int i = 0; i < n_; ++i) parameters[i] = x[i];
        double cost = 0;
        int row = 0;
        for (const Residual &r : residuals_) {
            Eigen::Matrix<T, 4, 1> value = residualOf(r).template cast<T>();
            cost += double(value.squaredNorm());
            if (callback) {
                callback->beginResidual({value.data(), 4, 0, row});
                for (size_t b = 0; b < r.blocks.size(); ++b) {
                    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
                    RowMajor j = r.jacobians[b].template cast<T>();
                    callback->addJacobianBlock({j.data(), 4, j.cols(), offsets_[static_cast<size_t>(r.blocks[b])]});
                }
                callback->endResidual();
            }
            row += 4;
        }
        return T(cost);
    }

    bool applyUpdate(const double *base, const T *update) override {
        for (int i = 0; i < n_; ++i) x[i] = base[i] + double(update[i]);
        return true;
    }

    Eigen::MatrixXd jacobian() const {
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(residualDimension(), n_);
        int row = 0;
        for (const Residual &r : residuals_) {
            for (size_t b = 0; b < r.blocks.size(); ++b)
                J.block(row, offsets_[static_cast<size_t>(r.blocks[b])], 4, r.jacobians[b].cols()) += r.jacobians[b];
            row += 4;
        }
        return J;
    }
    Eigen::VectorXd residuals() const {
        Eigen::VectorXd v(residualDimension());
        for (size_t i = 0; i < residuals_.size(); ++i) v.segment<4>(4 * static_cast<Eigen::Index>(i)) = residualOf(residuals_[i]);
        return v;
    }

    Eigen::VectorXd x;

private:
    struct Residual {
        std::vector<int> blocks;
        std::vector<Eigen::MatrixXd> jacobians;
        Eigen::Vector4d r0;
    };
    void addVariable(int size) {
        offsets_.push_back(n_);
        sizes_.push_back(size);
        n_ += size;
    }
    Eigen::Vector4d residualOf(const Residual &r) const {
        Eigen::Vector4d v = r.r0;
        for (size_t b = 0; b < r.blocks.size(); ++b)
            v += r.jacobians[b] * x.segment(offsets_[static_cast<size_t>(r.blocks[b])], r.jacobians[b].cols());
        return v;
    }

    aft::ProblemLayout layout_;
    std::vector<int> offsets_, sizes_;
    std::vector<Residual> residuals_;
    int n_ = 0;
};

TEST(OwnOptimizer, MarginalOfALinearGaussianProblemIsTheSchurComplement) {
    for (int dense : {0, 9}) {
        SCOPED_TRACE(dense);
        LinearProblem<double> problem(4, dense, 12, 3);
        problem.x = Eigen::VectorXd::LinSpaced(problem.tangentDimension(), -1, 1);
        auto optimizer = aft::createOptimizer(false, 1);
        ASSERT_TRUE(optimizer->setProblem(problem, -1.0));
        const Eigen::MatrixXd J = problem.jacobian();
        const Eigen::MatrixXd h = J.transpose() * J;
        const Eigen::VectorXd g = -J.transpose() * problem.residuals();
        const int n = problem.tangentDimension();
        for (int count : {6, 12, 24}) {
            const int rest = n - count;
            const Eigen::MatrixXd hba = h.bottomLeftCorner(rest, count);
            const auto hbb = h.bottomRightCorner(rest, rest).ldlt();
            const Eigen::MatrixXd expectedH = h.topLeftCorner(count, count) - hba.transpose() * hbb.solve(hba);
            const Eigen::VectorXd expectedB = g.head(count) - hba.transpose() * hbb.solve(g.tail(rest));
            Eigen::MatrixXd H;
            Eigen::VectorXd b;
            std::vector<double> values;
            ASSERT_TRUE(optimizer->marginalize(0, count, 0.0f, H, b, values));
            EXPECT_LT((H - expectedH).norm(), kMarginalTolerance * expectedH.norm()) << count;
            EXPECT_EQ(H, H.transpose());
            EXPECT_LT((b - expectedB).norm(), kMarginalTolerance * expectedB.norm()) << count;
            EXPECT_EQ(values.size(), size_t(n));
        }
        // A linear problem is solved in one accepted step of small damping.
        ASSERT_TRUE(optimizer->setProblem(problem, 1e-12));
        const aft::OptimizerResult result = optimizer->optimize(20);
        const Eigen::VectorXd solution = problem.x;
        problem.x.setZero();
        const Eigen::VectorXd expected = -(J.transpose() * J).ldlt().solve(J.transpose() * problem.residuals());
        EXPECT_LT((solution - expected).norm(), 1e-8 * expected.norm());
        EXPECT_GE(result.iterations - result.rejectedSteps, 1);
    }
}

TEST(OwnOptimizer, DenseEvaluationInBothPrecisions) {
    LinearProblem<float> problem(3, 9, 6, 5);
    problem.x.setConstant(0.25);
    auto optimizer = aft::createOptimizer(true, 0);
    ASSERT_TRUE(optimizer->setProblem(problem, -1.0f));
    Eigen::MatrixXd jacobian, reduced;
    Eigen::VectorXd residuals, rhs;
    const double cost = optimizer->evaluateDense(&jacobian, &residuals, &reduced, &rhs);
    const Eigen::MatrixXd J = problem.jacobian();
    EXPECT_LT((jacobian - J).norm(), 1e-6 * J.norm());
    EXPECT_LT((residuals - problem.residuals()).norm(), 1e-5 * residuals.norm());
    EXPECT_NEAR(cost, problem.residuals().squaredNorm(), 1e-5 * cost);
    EXPECT_LT((rhs + J.transpose() * problem.residuals()).norm(), 1e-4 * rhs.norm());
    // Reduced matrix: the Schur complement on the 18 pose coordinates (no
    // damping given yet), lower triangle.
    const Eigen::MatrixXd h = J.transpose() * J;
    const int m = 18, rest = static_cast<int>(h.rows()) - m;
    const Eigen::MatrixXd hba = h.bottomLeftCorner(rest, m);
    const Eigen::MatrixXd expected = h.topLeftCorner(m, m) - hba.transpose() * h.bottomRightCorner(rest, rest).ldlt().solve(hba);
    EXPECT_LT((Eigen::MatrixXd(reduced.triangularView<Eigen::Lower>()) - Eigen::MatrixXd(expected.triangularView<Eigen::Lower>())).norm(),
        1e-4 * expected.norm());
    // With every output null the problem is still evaluated.
    EXPECT_NEAR(optimizer->evaluateDense(nullptr, nullptr, nullptr, nullptr), cost, 1e-6 * cost);
}

// One 3-value variable, not laid out (so nothing is eliminated), and a
// residual that names it twice, an empty residual and direct information.
class RepeatedBlockProblem : public aft::OptimizationProblem<double> {
public:
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> Ja, Jb;
    Eigen::Vector2d r{0.5, -1.5};
    Eigen::Matrix3d extra = Eigen::Matrix3d::Identity();
    Eigen::Vector3d extraRhs{1, 2, 3};
    aft::ProblemLayout notLaidOut;

    RepeatedBlockProblem() {
        Ja << 1, 2, 3, 4, 5, 6;
        Jb << 0, 1, 0, 2, 0, -1;
    }
    int residualDimension() const override { return 2; }
    int parameterDimension() const override { return 3; }
    int tangentDimension() const override { return 3; }
    const aft::ProblemLayout &layout() const override { return notLaidOut; }
    bool applyUpdate(const double *, const double *) override { return true; }
    double evaluate(double *parameters, ResidualBlockCallback *callback) override {
        for (int i = 0; i < 3; ++i) parameters[i] = 0;
        if (callback) {
            callback->beginResidual({r.data(), 2, 0, 0});
            callback->addJacobianBlock({Ja.data(), 2, 3, 0});
            callback->addJacobianBlock({Jb.data(), 2, 3, 0});
            callback->endResidual();
            callback->beginResidual({r.data(), 2, 0, 0});
            callback->endResidual();
            Eigen::Matrix<double, 3, 3, Eigen::RowMajor> information = extra;
            callback->addHessianBlock(0, 0, {information.data(), 3, 3});
            callback->addHessianBlock(0, 3, {information.data(), 3, 3});
            callback->addRightHandSideBlock(0, {extraRhs.data(), 3});
        }
        return r.squaredNorm();
    }
};

TEST(OwnOptimizer, RepeatedVariablesEmptyResidualsAndDirectInformation) {
    RepeatedBlockProblem problem;
    auto optimizer = aft::createOptimizer(false, 1);
    ASSERT_TRUE(optimizer->setProblem(problem, -1.0));
    Eigen::MatrixXd jacobian, reduced;
    Eigen::VectorXd rhs;
    optimizer->evaluateDense(&jacobian, nullptr, &reduced, &rhs);
    const Eigen::Matrix<double, 2, 3> J = problem.Ja + problem.Jb;
    EXPECT_LT((jacobian - J).norm(), 1e-12);
    const Eigen::Matrix3d expected = J.transpose() * J + problem.extra;
    EXPECT_LT((reduced - expected).norm(), 1e-12);
    EXPECT_LT((rhs - (problem.extraRhs - J.transpose() * problem.r)).norm(), 1e-12);
    // The reduced matrix carries the damping of the last iteration: the
    // default 0.01 after an initial damping of -1, else the one given.
    for (double initial : {-1.0, 0.5}) {
        ASSERT_TRUE(optimizer->setProblem(problem, initial));
        optimizer->optimize(1);
        optimizer->evaluateDense(nullptr, nullptr, &reduced, nullptr);
        const double lambda = initial == -1.0 ? 0.01 : 0.5;
        EXPECT_LT((reduced.diagonal() - (1 + lambda) * expected.diagonal()).norm(), 1e-12) << initial;
    }
}

TEST(OwnOptimizer, FactoryAndBindingRefusals) {
    EXPECT_EQ(test::errorText<std::runtime_error>([] { aft::createOptimizer(false, 3); }), "Kelvaro error: not supported");
    EXPECT_EQ(test::errorText<std::runtime_error>([] { aft::createOptimizer(false, 2); }), "Kelvaro error: x:131");
    EXPECT_EQ(aft::createOptimizer(true, 0)->getType(), 1);
    LinearProblem<double> doubleProblem(1, 0, 0, 1);
    auto floatOptimizer = aft::createOptimizer(true, 1);
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { floatOptimizer->setProblem(doubleProblem, -1.0); }),
        "Kelvaro error: x:38");
    // No variables: refused. Variables without residuals: converged at once.
    LinearProblem<double> empty(0, 0, 0, 1);
    auto optimizer = aft::createOptimizer(false, 0);
    EXPECT_FALSE(optimizer->setProblem(empty, -1.0));
    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<double> noResiduals(slam::NoiseParameters(parameters), 0);
    std::array<double, 3> point{1, 2, 3};
    noResiduals.addPoint({point.data(), false});
    ASSERT_TRUE(optimizer->setProblem(noResiduals, -1.0));
    const aft::OptimizerResult result = optimizer->optimize(10);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(point, (std::array<double, 3>{1, 2, 3}));
}

} // namespace optimizer_test
} // namespace kelvaro
