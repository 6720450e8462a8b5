// The block QR system: elimination against the dense Gaussian marginal, the
// Householder edge cases, removal, replacement and the sparse export.

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "aft/qr_system.hpp"
#include "error_text.hpp"

namespace kelvaro {
namespace qr_system_test {

constexpr double kMarginalTolerance = 1e-10;

// Rows of 3 (ids 0, 3, ..), variables of 3 (ids 0, 3, ..); every row touches
// the variables listed for it.
struct StackedSystem {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;

    StackedSystem(int rowGroups, int variables, const std::vector<std::vector<int>> &touches, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        A = Eigen::MatrixXd::Zero(3 * rowGroups, 3 * variables);
        b = Eigen::VectorXd::Zero(3 * rowGroups);
        for (int r = 0; r < rowGroups; ++r) {
            for (int v : touches[static_cast<size_t>(r)])
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) A(3 * r + i, 3 * v + j) = normal(rng);
            for (int i = 0; i < 3; ++i) b[3 * r + i] = normal(rng);
        }
    }

    void load(aft::QRSystem &system, const std::vector<std::vector<int>> &touches) const {
        system.clear();
        for (size_t r = 0; r < touches.size(); ++r) {
            const int row = 3 * static_cast<int>(r);
            for (int v : touches[r]) system.setBlock(row, 3 * v, A.block(row, 3 * v, 3, 3));
            system.setRhs(row, b.segment(row, 3));
        }
    }
};

TEST(QRSystem, EliminationLeavesTheGaussianMarginal) {
    // Two outer variables (0, 2) and a middle one (1) seen by every row, like
    // two factors sharing a state.
    const std::vector<std::vector<int>> touches = {{0, 1}, {0, 1}, {1, 2}, {1, 2}, {1}, {0, 2}};
    const StackedSystem stacked(6, 3, touches, 11);
    auto system = aft::makeQRSystem();
    // Twice, so the second run reuses cleared storage.
    for (int run = 0; run < 2; ++run) {
        stacked.load(*system, touches);
        ASSERT_TRUE(system->eliminate(6, 3, true));
        // Gram matrix of [A b] over the kept columns after marginalising the
        // middle variable.
        Eigen::MatrixXd Ab(stacked.A.rows(), 10);
        Ab << stacked.A, stacked.b;
        const Eigen::MatrixXd M = Ab.transpose() * Ab;
        const std::vector<int> keep = {0, 1, 2, 6, 7, 8, 9};
        Eigen::MatrixXd Mkk(7, 7), Mkv(7, 3);
        for (int i = 0; i < 7; ++i) {
            for (int j = 0; j < 7; ++j) Mkk(i, j) = M(keep[i], keep[j]);
            for (int j = 0; j < 3; ++j) Mkv(i, j) = M(keep[i], 3 + j);
        }
        const Eigen::MatrixXd expected = Mkk - Mkv * M.block(3, 3, 3, 3).ldlt().solve(Mkv.transpose());
        Eigen::MatrixXd reduced(18, 7);
        reduced << system->jacobian(0, 18, 3), system->jacobian(6, 18, 3), system->rhs(18);
        const Eigen::MatrixXd gram = reduced.transpose() * reduced;
        EXPECT_LT((gram - expected).norm(), kMarginalTolerance * expected.norm()) << run;
        // The eliminated variable is gone, the pivot rows are empty.
        EXPECT_TRUE(system->jacobian(3, 18, 3).isZero(0));
        EXPECT_TRUE(system->rhs(18).segment(6, 3).isZero(0));
    }
}

TEST(QRSystem, HouseholderEdgeCases) {
    auto system = aft::makeQRSystem();
    // Only the pivot's own diagonal is non-zero with x0 > 0: alpha = -x0.
    Eigen::MatrixXd pivot = Eigen::MatrixXd::Zero(3, 3);
    pivot(0, 0) = 2.0;
    pivot(1, 1) = 1.0;
    pivot(2, 2) = 1.0;
    system->setBlock(0, 0, pivot);
    system->setRhs(0, Eigen::Vector3d(1, 2, 3));
    ASSERT_TRUE(system->eliminate(0, 0, false));
    EXPECT_DOUBLE_EQ(system->jacobian(0, 3, 3)(0, 0), -2.0);
    EXPECT_DOUBLE_EQ(system->rhs(3)[0], -1.0);
    // 4 x0^2 below the threshold: a numerically zero column.
    system->clear();
    Eigen::MatrixXd tiny = Eigen::MatrixXd::Identity(3, 3);
    tiny(0, 0) = 4e-4;
    system->setBlock(0, 0, tiny);
    EXPECT_FALSE(system->eliminate(0, 0, true));
    // A column that is zero in every live row fails at once.
    system->clear();
    Eigen::MatrixXd zeroFirst = Eigen::MatrixXd::Identity(3, 3);
    zeroFirst(0, 0) = 0;
    system->setBlock(0, 0, zeroFirst);
    system->setBlock(3, 0, Eigen::MatrixXd::Zero(3, 3));
    EXPECT_FALSE(system->eliminate(0, 0, true));
    // A NaN in the column is a failure, not a factor.
    system->clear();
    Eigen::MatrixXd poisoned = Eigen::MatrixXd::Identity(3, 3);
    poisoned(1, 0) = std::numeric_limits<double>::quiet_NaN();
    system->setBlock(0, 0, poisoned);
    EXPECT_FALSE(system->eliminate(0, 0, true));
    // Unknown variable or pivot row: the hash map's out-of-range error.
    EXPECT_EQ(test::errorText<std::out_of_range>([&] { system->eliminate(0, 42, true); }),
        "absl::container_internal::raw_hash_map<>::at");
    EXPECT_EQ(test::errorText<std::out_of_range>([&] { system->eliminate(9, 0, true); }),
        "absl::container_internal::raw_hash_map<>::at");
    // A pivot that is not square cannot be triangularised.
    system->clear();
    system->setBlock(0, 0, Eigen::MatrixXd::Identity(2, 3));
    EXPECT_THROW(system->eliminate(0, 0, true), std::runtime_error);
    // Blocks above the inline capacity are refused.
    EXPECT_THROW(system->setBlock(0, 3, Eigen::MatrixXd::Identity(5, 4)), std::runtime_error);
}

TEST(QRSystem, ReplacementFillInAndExport) {
    auto system = aft::makeQRSystem();
    const Eigen::Matrix3d first = Eigen::Matrix3d::Constant(1.0);
    const Eigen::Matrix3d second = 2.0 * Eigen::Matrix3d::Identity();
    system->setBlock(0, 0, first);
    system->setBlock(0, 0, second);
    EXPECT_EQ(Eigen::MatrixXd(system->jacobian(0, 3, 3)), Eigen::MatrixXd(second));
    // Row 3 sees variable 0; variable 3 is seen by row 0 only. Eliminating
    // variable 0 gives row 3 a (fill-in) block on variable 3.
    system->setBlock(3, 0, Eigen::Matrix3d::Identity());
    system->setBlock(0, 3, Eigen::Matrix3d::Identity());
    system->setRhs(0, Eigen::Vector3d(1, 1, 1));
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> before, after;
    Eigen::SparseVector<double, Eigen::ColMajor, int> rhsBefore, rhsAfter;
    system->toSparse(before, rhsBefore);
    EXPECT_EQ(before.rows(), 6);
    EXPECT_EQ(before.cols(), 6);
    EXPECT_EQ(before.nonZeros(), 27);
    EXPECT_EQ(rhsBefore.nonZeros(), 3);
    ASSERT_TRUE(system->eliminate(0, 0, false));
    system->toSparse(after, rhsAfter);
    // Every stored entry, zeros included: four 3 x 3 blocks, two rhs vectors.
    EXPECT_EQ(after.nonZeros(), 36);
    EXPECT_EQ(rhsAfter.nonZeros(), 6);
    // Orthogonal: the Gram matrix of the whole system is unchanged.
    const Eigen::MatrixXd A0 = Eigen::MatrixXd(before), A1 = Eigen::MatrixXd(after);
    EXPECT_LT((A0.transpose() * A0 - A1.transpose() * A1).norm(), 1e-12);
    EXPECT_TRUE(A1.block(3, 0, 3, 3).isZero(1e-15));
    // A right-hand side outside the requested length is refused.
    EXPECT_THROW(system->rhs(4), std::out_of_range);
}

} // namespace qr_system_test
} // namespace kelvaro
