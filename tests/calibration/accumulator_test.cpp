/*
 * Tests a sparse accumulator for linear systems that are built up from small blocks and then
 * solved. addH and addB sum contributions into a block map and a right-hand side, toTriplets
 * assembles the sparse matrix H, and solve factorises it with optional damping on the diagonal.
 * The order matters: solving before the assembly throws. Misuse throws, while a failed
 * factorisation is reported through a result that is not finite.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "camcalib/optimization/accumulator.hpp"

namespace calib_accumulator_test {

using namespace camcalib;
using Accumulator = SparseHashAccumulator<double>;
// The amount that assembly puts on each diagonal entry. It vanishes when added to numbers such as
// 13.0, so it shows only where a variable received nothing.
constexpr double kTiny = 2.2250738585072014e-308;

TEST(CalibrationAccumulator, EmptySystemHoldsOnlyTheDiagonalSeed) {
    Accumulator acc(3);
    acc.b << 1.0, -2.0, 3.0;
    EXPECT_EQ(acc.blocks.max_load_factor(), 1.0f);
    acc.toTriplets();
    EXPECT_EQ(acc.H.nonZeros(), 3);
    EXPECT_EQ(acc.diagonal(), Eigen::Vector3d::Constant(kTiny));
    const Eigen::VectorXd d = Eigen::Vector3d(1.0, 4.0, 0.5);
    // With nothing but the seed in H, the damping alone decides the step: 1 / 1, -2 / 4 = -0.5 and
    // 3 / 0.5 = 6.
    const Eigen::VectorXd x = acc.solve(&d);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], acc.b[i] / (kTiny + d[i]));
}

TEST(CalibrationAccumulator, BlocksSumByPositionAndSize) {
    Accumulator acc(4);
    acc.addH(0, 0, Eigen::Matrix2d::Identity());
    // Same offsets and same size as the call before, so it adds to that entry and the map still
    // has one block.
    acc.addH(0, 0, (2.0 * Eigen::Matrix2d::Identity()).eval());
    EXPECT_EQ(acc.blocks.size(), 1u);
    // Same offsets, another size: a distinct entry, summed only in H.
    acc.addH(0, 0, Eigen::Matrix3d::Constant(10.0));
    // One row by two columns, so it fills (3, 1) and (3, 2), both below the diagonal.
    acc.addH(3, 1, Eigen::Matrix<double, 1, 2>(5.0, 6.0));
    EXPECT_EQ(acc.blocks.size(), 3u);
    acc.addB(2, Eigen::Vector2d(1.0, 2.0));
    acc.addB(2, Eigen::Vector2d(1.0, 2.0));
    EXPECT_EQ(acc.b, Eigen::Vector4d(0, 0, 2, 4));
    acc.toTriplets();
    const Eigen::MatrixXd h = acc.H.toDense();
    // Identity, twice the identity and the constant block overlap here: 1 + 2 + 10 = 13.
    EXPECT_EQ(h(0, 0), 13.0 + kTiny);
    EXPECT_EQ(h(1, 0), 10.0);
    EXPECT_EQ(h(2, 2), 10.0 + kTiny);
    EXPECT_EQ(h(3, 1), 5.0);
    EXPECT_EQ(h(3, 2), 6.0);
    EXPECT_EQ(acc.diagonal()[3], kTiny); // untouched variable
}

TEST(CalibrationAccumulator, SolvesTheLowerTriangleWithFreshDampingEachCall) {
    // A random SPD system given as diagonal blocks plus lower off-diagonal blocks.
    Eigen::MatrixXd dense = Eigen::MatrixXd::Random(9, 9);
    // A matrix times its transpose has no negative eigenvalues, so adding 9 to the diagonal makes
    // the system positive definite.
    dense = (dense * dense.transpose()).eval() + 9.0 * Eigen::MatrixXd::Identity(9, 9);
    Accumulator acc(9);
    acc.b = Eigen::VectorXd::Random(9);
    Eigen::Matrix3d diagonalBlocks[3];
    for (int i = 0; i < 3; ++i) {
        diagonalBlocks[i] = dense.block<3, 3>(3 * i, 3 * i);
        Eigen::Matrix3d withJunkUpper = diagonalBlocks[i];
        // The upper half of a diagonal block is never read.
        withJunkUpper.triangularView<Eigen::StrictlyUpper>().setConstant(1e6);
        acc.addH(3 * i, 3 * i, withJunkUpper);
        for (int j = 0; j < i; ++j) acc.addH(3 * i, 3 * j, dense.block<3, 3>(3 * i, 3 * j).eval());
    }
    acc.toTriplets();
    const Eigen::VectorXd d1 = Eigen::VectorXd::Constant(9, 0.5);
    const Eigen::VectorXd d2 = Eigen::VectorXd::LinSpaced(9, 1.0, 3.0);
    const Eigen::VectorXd x1 = acc.solve(&d1);
    const Eigen::VectorXd x2 = acc.solve(&d2);
    // Solving with d1 again after d2 must repeat the first result exactly; damping left over from
    // an earlier call would change it.
    const Eigen::VectorXd x1Again = acc.solve(&d1);
    const Eigen::VectorXd x0 = acc.solve();
    // Solves the same system densely, with the seed and the damping added to the diagonal, as an
    // independent answer.
    auto reference = [&](const Eigen::VectorXd &d) {
        Eigen::MatrixXd a = dense;
        a.diagonal() += d + Eigen::VectorXd::Constant(9, kTiny);
        return Eigen::VectorXd(a.ldlt().solve(acc.b));
    };
    EXPECT_LT((x1 - reference(d1)).norm(), 1e-12);
    EXPECT_LT((x2 - reference(d2)).norm(), 1e-12);
    EXPECT_EQ(x1, x1Again);
    EXPECT_LT((x0 - reference(Eigen::VectorXd::Zero(9))).norm(), 1e-12);
}

TEST(CalibrationAccumulator, FailedFactorisationIsNeverAFiniteStep) {
    // A singular block: the second pivot is exactly zero.
    Accumulator singular(2);
    // Elimination leaves 1 - 1 * 1 = 0 as the second pivot, because the seed is lost when added to
    // 1.
    singular.b << 1.0, 1.0;
    singular.addH(0, 0, Eigen::Matrix2d::Ones());
    singular.toTriplets();
    // The failure does not throw, so a caller has to test the result with allFinite before using
    // it.
    EXPECT_FALSE(singular.solve().allFinite());

    // A NaN that reached the blocks does not come out as a usable increment.
    Accumulator poisoned(2);
    poisoned.b << 1.0, 1.0;
    poisoned.addH(0, 0, Eigen::Matrix2d::Identity());
    // The NaN sits below the diagonal, in the half that the solver reads.
    poisoned.addH(1, 0, Eigen::Matrix<double, 1, 1>(std::numeric_limits<double>::quiet_NaN()));
    poisoned.toTriplets();
    EXPECT_FALSE(poisoned.solve().allFinite());
}

TEST(CalibrationAccumulator, MisuseIsReportedWithoutAborting) {
    Accumulator acc(4);
    testing::internal::CaptureStderr();
    // Solving before the assembly, blocks and segments outside the system.
    EXPECT_THROW(acc.solve(), std::runtime_error);
    // Two rows starting at row 3 would reach row 4, one past the end of a system of size 4.
    EXPECT_THROW(acc.addH(3, 0, Eigen::Matrix2d::Identity()), std::runtime_error);
    EXPECT_THROW(acc.addH(2, -1, Eigen::Matrix2d::Identity()), std::runtime_error);
    // Rejected blocks must leave no entry behind, so the range check has to come before the
    // insertion.
    EXPECT_TRUE(acc.blocks.empty());
    EXPECT_THROW(acc.addB(3, Eigen::Vector2d(1, 1)), std::runtime_error);
    EXPECT_THROW(acc.addB(-1, Eigen::Vector2d(1, 1)), std::runtime_error);
    acc.toTriplets();
    const Eigen::VectorXd shortDamping = Eigen::VectorXd::Ones(3);
    EXPECT_THROW(acc.solve(&shortDamping), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("***** Assertion ("), std::string::npos);
    // The rejected segments left the right-hand side untouched, including the part of the first
    // one that would have fitted.
    EXPECT_EQ(acc.b, Eigen::Vector4d::Zero());
}

TEST(CalibrationAccumulator, KeysCompareWholeAndHashByAllFields) {
    const BlockKeyHash hash;
    // b swaps the first two fields of a, and c differs only in the last, so a hash that ignored
    // field order or block size would fail here.
    const BlockKey a{6, 0, 6, 6}, b{0, 6, 6, 6}, c{6, 0, 6, 4};
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_NE(hash(a), hash(b));
    EXPECT_NE(hash(a), hash(c));
    EXPECT_EQ(hash(a), hash(BlockKey{6, 0, 6, 6}));
}

} // namespace calib_accumulator_test
