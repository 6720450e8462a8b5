// The envelope Cholesky factorisation against Eigen's: banded systems, a band
// with a dense last row (a camera seen by every keyframe), a dense one, and
// the first pivot that is not positive.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aft/envelope_cholesky.hpp"

namespace kelvaro {
namespace envelope_cholesky_test {

constexpr double kTolerance = 1e-10;

// A J^T J + I of size n whose coupling reaches `band` unknowns to the left;
// with `arrow`, the last 3 unknowns couple to everything.
Eigen::MatrixXd banded(int n, int band, bool arrow, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A = Eigen::MatrixXd::Identity(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = std::max(0, i - band); j < i; ++j) A(i, j) = A(j, i) = 0.1 * normal(rng);
    if (arrow)
        for (int i = n - 3; i < n; ++i)
            for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = 0.1 * normal(rng);
    return A.transpose() * A + Eigen::MatrixXd::Identity(n, n);
}

TEST(EnvelopeCholesky, FactorAndSolveMatchEigen) {
    const struct {
        int n, band;
        bool arrow;
    } cases[] = {{300, 20, false}, {300, 20, true}, {200, 199, false}, {5, 1, false}, {1, 0, false}, {257, 40, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " band " << c.band << " arrow " << c.arrow);
        const Eigen::MatrixXd A = banded(c.n, c.band, c.arrow, 5);
        Eigen::MatrixXd L = A;
        std::vector<Eigen::Index> reach;
        ASSERT_TRUE(aft::envelopeCholesky(L, reach).ok());
        const Eigen::MatrixXd expected = A.llt().matrixL();
        EXPECT_LT((Eigen::MatrixXd(L.triangularView<Eigen::Lower>()) - expected).norm(), kTolerance * expected.norm());
        Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(c.n, -1, 1);
        const Eigen::VectorXd b = x;
        aft::choleskySolveInPlace(L, x);
        EXPECT_LT((A * x - b).norm(), kTolerance * b.norm());
    }
}

TEST(EnvelopeCholesky, ReportsTheFirstPivotThatIsNotPositive) {
    Eigen::MatrixXd A = banded(50, 5, false, 7);
    A(30, 30) = -1.0;
    std::vector<Eigen::Index> reach;
    Eigen::MatrixXd L = A;
    const aft::CholeskyResult result = aft::envelopeCholesky(L, reach);
    EXPECT_EQ(result.failedColumn, 30);
    EXPECT_LT(result.failedPivot, 0.0);
    // An exact zero pivot: a singular system.
    Eigen::MatrixXd singular = Eigen::MatrixXd::Ones(4, 4);
    EXPECT_EQ(aft::envelopeCholesky(singular, reach).failedColumn, 1);
    EXPECT_EQ(aft::envelopeCholesky(singular, reach).failedPivot, 0.0);
}

} // namespace envelope_cholesky_test
} // namespace kelvaro
