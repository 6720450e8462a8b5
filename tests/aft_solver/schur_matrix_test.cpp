// The dense Schur matrix against plain dense linear algebra: solves with and
// without damping, points only, the marginal on a leading range against the
// analytic Schur complement, refusals, and the block store's visiting order.

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aft/dense_schur_matrix.hpp"
#include "aft/nested_block_store.hpp"
#include "aft/schur_matrix.hpp"

namespace kelvaro {
namespace schur_matrix_test {

using aft::ConstBlockMap;
using aft::isSaneVector;
using aft::makeDenseSchurMatrix;
using aft::NestedBlockStore;
using aft::SchurMatrix;

// Hands Hessians known in full to a Schur-complement solver and compares its answers with Eigen's
// LDLT on the same matrix. RandomSystem draws a Jacobian and a right-hand side, load() passes the
// lower blocks of J^T J to the matrix under test, and denseSolve() gives the reference. A matrix
// is sized first, then zeroed, then filled by addBlock, and after that damped, solved or
// marginalised. Small hand-written systems add zero pivots, negative and NaN entries and wrong
// sizes. The block store is tested apart from the matrix, through its counters, its blocks and the
// keys its visitor receives.
constexpr double kDoubleTolerance = 1e-9;
constexpr double kFloatTolerance = 2e-3;

// A random least-squares system with the structure the optimiser produces:
// reduced variables (two poses of 6), a dense group of 9 and points of 3;
// residuals couple reduced variables with each other, with points and with
// the dense group. H = J^T J, accumulated block by block.
struct RandomSystem {
    int m = 12, k = 9, points = 4;
    // Indices run through the reduced variables, the dense group and then the points: the defaults
    // give 12 + 9 + 3 * 4 = 33, with points from 21 on.
    int n() const { return m + k + 3 * points; }
    Eigen::MatrixXd J;
    Eigen::VectorXd g;
    // Variables: (first index, size).
    std::vector<std::pair<int, int>> variables;

    // `reduced` must be a multiple of 6: for 9 the first loop would list two poses while m / 6
    // counts one. The fixed seed repeats the same system from run to run.
    explicit RandomSystem(int reduced = 12, int dense = 9, int pointCount = 4, unsigned seed = 7)
        : m(reduced), k(dense), points(pointCount) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        for (int i = 0; i < m; i += 6) variables.push_back({i, 6});
        if (k > 0) variables.push_back({m, k});
        for (int p = 0; p < points; ++p) variables.push_back({m + k + 3 * p, 3});
        std::vector<std::vector<int>> residuals;
        const int reducedCount = m / 6;
        for (int a = 0; a < reducedCount; ++a) {
            // A residual on one variable alone gives it 9 rows of its own. As no variable here is
            // wider than 9, J almost surely has full column rank, and H is positive definite even
            // undamped.
            residuals.push_back({a});
            for (int b = a + 1; b < reducedCount; ++b) residuals.push_back({a, b});
            if (k > 0) residuals.push_back({a, reducedCount});
        }
        if (k > 0) residuals.push_back({reducedCount});
        const int firstPoint = reducedCount + (k > 0 ? 1 : 0);
        for (int p = 0; p < points; ++p) {
            residuals.push_back({firstPoint + p});
            // Points are paired with reduced variables, not with each other or with the dense
            // group, so their part of H is block diagonal and can be eliminated point by point.
            for (int a = 0; a < reducedCount; ++a) residuals.push_back({a, firstPoint + p});
        }
        int rows = 0;
        for (size_t i = 0; i < residuals.size(); ++i) rows += 9;
        J = Eigen::MatrixXd::Zero(rows, n());
        int row = 0;
        for (const auto &r : residuals) {
            for (int v : r) {
                const auto [first, size] = variables[static_cast<size_t>(v)];
                for (int i = 0; i < 9; ++i)
                    for (int j = 0; j < size; ++j) J(row + i, first + j) = normal(rng);
            }
            row += 9;
        }
        g = Eigen::VectorXd::NullaryExpr(n(), [&] { return normal(rng); });
    }

    Eigen::MatrixXd H() const { return J.transpose() * J; }

    void load(SchurMatrix &matrix) const {
        ASSERT_TRUE(matrix.resize(n(), m, k));
        matrix.setZero();
        const Eigen::MatrixXd h = H();
        for (const auto &[ri, rs] : variables)
            for (const auto &[ci, cs] : variables) {
                if (ri < ci) continue;
                // The copy makes the values contiguous. The view gets just a pointer and two
                // sizes, while neighbouring columns of a block inside h lie n() entries apart.
                const Eigen::MatrixXd block = h.block(ri, ci, rs, cs);
                // A precision of 0 skips exact zeros alone. Two points share no residual, so their
                // columns of J have no nonzero row in common and the product is exactly zero.
                if (block.isZero(0)) continue;
                matrix.addBlock(ri, ci, SchurMatrix::DoubleView(block.data(), rs, cs));
            }
    }

    Eigen::VectorXd denseSolve(double lambda) const {
        Eigen::MatrixXd h = H();
        // Damping scales the diagonal instead of adding to it: at lambda 0.5 an entry of 4 becomes
        // 6, and a zero stays zero.
        h.diagonal() *= 1 + lambda;
        return h.ldlt().solve(g);
    }
};

class SchurSolve : public ::testing::TestWithParam<bool> {};

TEST_P(SchurSolve, MatchesTheDenseSolveAtSeveralDampings) {
    const bool useFloat = GetParam();
    const double tolerance = useFloat ? kFloatTolerance : kDoubleTolerance;
    const struct {
        int m, k, points;
    } shapes[] = {{12, 9, 4}, {12, 0, 5}, {6, 9, 0}, {0, 0, 6}, {12, 0, 0}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "m " << shape.m << " k " << shape.k << " points " << shape.points);
        const RandomSystem system(shape.m, shape.k, shape.points);
        auto matrix = makeDenseSchurMatrix(useFloat);
        system.load(*matrix);
        // Solving twice with other damping in between: nothing carries over.
        for (double lambda : {0.0, 1.0, 1e-2, 0.0}) {
            // The blocks are not loaded again between dampings, so the factor must not stay in the
            // stored diagonal: after 1.0 and 1e-2 the last pass would see it 2 * 1.01 = 2.02 times
            // too large.
            matrix->setDamping(lambda);
            const Eigen::VectorXd expected = system.denseSolve(lambda);
            Eigen::VectorXd x = Eigen::VectorXd::Zero(system.n());
            if (useFloat) {
                Eigen::VectorXf xf = Eigen::VectorXf::Zero(system.n());
                ASSERT_TRUE(matrix->solve(xf, Eigen::VectorXf(system.g.cast<float>())));
                x = xf.cast<double>();
            } else {
                ASSERT_TRUE(matrix->solve(x, system.g));
            }
            EXPECT_LT((x - expected).norm(), tolerance * (1 + expected.norm())) << "lambda " << lambda;
        }
    }
}

TEST_P(SchurSolve, MarginalEqualsTheAnalyticSchurComplement) {
    const bool useFloat = GetParam();
    const double tolerance = useFloat ? kFloatTolerance : kDoubleTolerance;
    // Here n is 18 + 9 + 15 = 42. One loaded matrix serves all three counts, so a marginalisation
    // has to leave the accumulated blocks as they were.
    const RandomSystem system(18, 9, 5);
    auto matrix = makeDenseSchurMatrix(useFloat);
    system.load(*matrix);
    const Eigen::MatrixXd h = system.H();
    for (int count : {6, 12, 18}) {
        SCOPED_TRACE(count);
        // Counts 6 and 12 cut inside the reduced range: at 12 the 30 eliminated indices hold the
        // third pose as well as the dense group and the points.
        const int rest = system.n() - count;
        const Eigen::MatrixXd hbb = h.bottomRightCorner(rest, rest);
        const Eigen::MatrixXd hba = h.bottomLeftCorner(rest, count);
        // Eliminating the tail leaves Haa - Hab Hbb^-1 Hba for the head, and ga - Hab Hbb^-1 gb as
        // its right-hand side. The transpose of hba serves as Hab because h is symmetric.
        const Eigen::MatrixXd expectedH = h.topLeftCorner(count, count) - hba.transpose() * hbb.ldlt().solve(hba);
        const Eigen::VectorXd expectedB =
            system.g.head(count) - hba.transpose() * hbb.ldlt().solve(system.g.tail(rest));
        Eigen::MatrixXd H;
        Eigen::VectorXd b;
        ASSERT_TRUE(matrix->marginalizeVariables(system.g, 0, count, H, b));
        // Both triangles: readers of the whole matrix see the symmetric marginal.
        EXPECT_LT((H - expectedH).norm(), tolerance * expectedH.norm());
        EXPECT_EQ(H, H.transpose());
        EXPECT_LT((b - expectedB).norm(), tolerance * (1 + expectedB.norm()));
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, SchurSolve, ::testing::Values(false, true));

TEST(SchurMatrix, RoutingDumpAndIgnoredUpperBlocks) {
    const RandomSystem system(12, 9, 3);
    auto matrix = makeDenseSchurMatrix(false);
    system.load(*matrix);
    // An upper block is ignored.
    const Eigen::Matrix3d junk = Eigen::Matrix3d::Constant(1e6);
    // Row 0 lies above column 12, where the dense group starts. Had the 1e6 entries been stored,
    // the comparison of the top 12 rows below would miss its bound by far.
    matrix->addBlock(0, 12, SchurMatrix::DoubleView(junk.data(), 3, 3));
    Eigen::MatrixXd full, reduced;
    Eigen::VectorXd reducedSolution;
    matrix->setDamping(0.5);
    matrix->debugDump(false, system.g, &full, &reduced, &reducedSolution);
    const Eigen::MatrixXd h = system.H();
    // Lower triangle everywhere; outside the dense group also the upper one.
    EXPECT_LT((Eigen::MatrixXd(full.triangularView<Eigen::Lower>()) - Eigen::MatrixXd(h.triangularView<Eigen::Lower>())).norm(),
        1e-9 * h.norm());
    EXPECT_LT((full.topRows(12) - h.topRows(12)).norm(), 1e-9 * h.norm());
    // Undamped reduced system and its solution, damping kept for later solves.
    const Eigen::VectorXd x = system.denseSolve(0.0);
    // The reduced system already carries the effect of the eliminated variables, so its solution
    // equals the first 12 entries of the full one.
    EXPECT_LT((reducedSolution - x.head(12)).norm(), 1e-9 * x.norm());
    Eigen::VectorXd damped(system.n());
    ASSERT_TRUE(matrix->solve(damped, system.g));
    EXPECT_LT((damped - system.denseSolve(0.5)).norm(), 1e-9 * damped.norm());
}

TEST(SchurMatrix, RefusesIndefiniteAndNonFiniteSystems) {
    auto matrix = makeDenseSchurMatrix(false);
    ASSERT_TRUE(matrix->resize(6, 3, 0));
    matrix->setZero();
    const Eigen::Matrix3d negative = -Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    // Nothing couples the two blocks, so the reduced system is the negative identity itself and
    // offers no positive pivot.
    matrix->addBlock(0, 0, SchurMatrix::DoubleView(negative.data(), 3, 3));
    matrix->addBlock(3, 3, SchurMatrix::DoubleView(identity.data(), 3, 3));
    Eigen::VectorXd x(6);
    EXPECT_FALSE(matrix->solve(x, Eigen::VectorXd(Eigen::VectorXd::Ones(6))));
    // Indefinite tail of a marginal: refused, outputs untouched.
    Eigen::MatrixXd H = Eigen::MatrixXd::Constant(1, 1, 42.0);
    Eigen::VectorXd b = Eigen::VectorXd::Constant(1, 42.0);
    // Keeping index 0 alone leaves 1 to 5 to eliminate, and the -1 at 1 and 2 beside the ones of
    // the point make that part indefinite. The 42s are marks that a write would destroy.
    EXPECT_FALSE(matrix->marginalizeVariables(Eigen::VectorXd(Eigen::VectorXd::Ones(6)), 0, 1, H, b));
    EXPECT_EQ(H(0, 0), 42.0);
    EXPECT_EQ(b[0], 42.0);
    // A NaN right-hand side never comes back as a solution.
    ASSERT_TRUE(matrix->resize(6, 3, 0));
    matrix->setZero();
    matrix->addBlock(0, 0, SchurMatrix::DoubleView(identity.data(), 3, 3));
    matrix->addBlock(3, 3, SchurMatrix::DoubleView(identity.data(), 3, 3));
    Eigen::VectorXd rhs = Eigen::VectorXd(Eigen::VectorXd::Ones(6));
    rhs[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(matrix->solve(x, rhs));
    // A non-finite Hessian never comes back as a marginal.
    Eigen::Matrix3d poisoned = Eigen::Matrix3d::Identity();
    poisoned(2, 1) = std::numeric_limits<double>::quiet_NaN();
    // This adds to the identity already there, and NaN survives any sum. It lands at (5, 4) of the
    // system, in the lower triangle, where blocks are not ignored.
    matrix->addBlock(3, 3, SchurMatrix::DoubleView(poisoned.data(), 3, 3));
    EXPECT_FALSE(matrix->marginalizeVariables(Eigen::VectorXd(Eigen::VectorXd::Ones(6)), 0, 3, H, b));
    EXPECT_EQ(H(0, 0), 42.0);
    // Inconsistent sizes are refused rather than sized into garbage.
    EXPECT_FALSE(matrix->resize(3, 6, 0));
    EXPECT_FALSE(matrix->resize(6, 3, 4));
    // A block reaching outside the system is an error, not a stray write.
    EXPECT_THROW(matrix->addBlock(5, 5, SchurMatrix::DoubleView(identity.data(), 3, 3)), std::runtime_error);
}

TEST(SchurMatrix, ZeroEliminatedDirectionGivesZeroNotInfinity) {
    auto matrix = makeDenseSchurMatrix(false);
    ASSERT_TRUE(matrix->resize(6, 3, 0));
    matrix->setZero();
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d point = Eigen::Matrix3d::Identity();
    // Index 5 gets a zero row and column while its right-hand side is 1, so a plain division would
    // give 1 / 0.
    point(2, 2) = 0;
    matrix->addBlock(0, 0, SchurMatrix::DoubleView(identity.data(), 3, 3));
    matrix->addBlock(3, 3, SchurMatrix::DoubleView(point.data(), 3, 3));
    Eigen::VectorXd x(6);
    ASSERT_TRUE(matrix->solve(x, Eigen::VectorXd(Eigen::VectorXd::Ones(6))));
    EXPECT_EQ(x[5], 0.0);
    // The other directions of the same point are still solved, as 1 / 1. That value also needs a
    // matrix to solve undamped until a damping is set.
    EXPECT_DOUBLE_EQ(x[3], 1.0);
}

TEST(SchurMatrix, DenseGroupWithAZeroDirectionSolvesLikeTheDenseSystem) {
    // Reduced 3, dense group 4 whose last direction nothing constrains, at
    // any damping (a zero pivot of the group's factor): that component comes
    // out zero, the others as the dense system's.
    auto matrix = makeDenseSchurMatrix(false);
    ASSERT_TRUE(matrix->resize(7, 3, 4));
    Eigen::Matrix3d reduced;
    reduced << 4, 1, 0, 1, 3, 1, 0, 1, 5;
    Eigen::Matrix4d group = Eigen::Matrix4d::Zero();
    group.topLeftCorner<3, 3>() << 6, 1, 2, 1, 5, 1, 2, 1, 7;
    Eigen::Matrix<double, 4, 3> cross = Eigen::Matrix<double, 4, 3>::Zero();
    cross.topRows<3>() << 1, 0.5, 0, 0, 1, 0.5, 0.5, 0, 1;
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(7, 7);
    h.topLeftCorner<3, 3>() = reduced;
    h.bottomRightCorner<4, 4>() = group;
    h.block<4, 3>(3, 0) = cross;
    h.block<3, 4>(0, 3) = cross.transpose();
    // The last entry is 0 to match the empty row: any x[6] would satisfy it, and the solver is
    // held to choosing 0.
    const Eigen::VectorXd g = (Eigen::VectorXd(7) << 1, -2, 3, 1, 2, -1, 0).finished();
    for (double lambda : {0.0, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "lambda " << lambda);
        // addBlock accumulates, so without this the second pass would solve a doubled system.
        matrix->setZero();
        matrix->addBlock(0, 0, SchurMatrix::DoubleView(reduced.data(), 3, 3));
        matrix->addBlock(3, 3, SchurMatrix::DoubleView(group.data(), 4, 4));
        matrix->addBlock(3, 0, SchurMatrix::DoubleView(cross.data(), 4, 3));
        matrix->setDamping(lambda);
        Eigen::VectorXd x(7);
        ASSERT_TRUE(matrix->solve(x, g));
        // The reference leaves index 6 out: the full 7 by 7 matrix is singular at both dampings,
        // because 0 * 1.5 is still 0.
        Eigen::MatrixXd damped = h.topLeftCorner(6, 6);
        damped.diagonal() *= 1 + lambda;
        const Eigen::VectorXd expected = damped.ldlt().solve(g.head(6));
        EXPECT_LT((x.head(6) - expected).norm(), 1e-12 * expected.norm());
        EXPECT_EQ(x[6], 0.0);
    }
}

TEST(SchurMatrix, SaneVectors) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        bool sane;
    } cases[] = {{1e100, true}, {1e101, false}, {-1e101, false}, {inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false}, {0.0, true}};
    for (const auto &c : cases) {
        // The value under test sits between two ones, so a single bad entry has to be enough to
        // refuse the vector.
        Eigen::VectorXd v = Eigen::VectorXd::Ones(3);
        v[1] = c.value;
        EXPECT_EQ(isSaneVector<double>(v), c.sane) << c.value;
    }
    Eigen::VectorXf f = Eigen::VectorXf::Ones(2);
    f[0] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(isSaneVector<float>(f));
}

using Store = NestedBlockStore<double>;

// A key is recorded before the stop test, so the one that ends the walk is part of the result. The
// default -1 matches no key, as the tests use positions from 0 up.
std::vector<int> visitedKeys(Store &store, int stopAt = -1) {
    std::vector<int> keys;
    store.forEachBlock(Store::Visitor2([&](int key, const Store::MatrixX &) {
        keys.push_back(key);
        return key != stopAt;
    }));
    return keys;
}

TEST(NestedBlockStore, AccumulatesRoutesAndVisitsInOrder) {
    Store store;
    const Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
    const Eigen::Matrix4d big = Eigen::Matrix4d::Identity();
    store.addBlock(9, 9, ConstBlockMap<double>(a.data(), 3, 3));
    store.addBlock(9, 9, ConstBlockMap<double>(a.data(), 3, 3));
    store.addBlock(0, 0, ConstBlockMap<double>(big.data(), 4, 4));
    store.addBlock(4, 4, ConstBlockMap<double>(a.data(), 3, 3));
    EXPECT_EQ(store.smallBlocks.count, 2);
    EXPECT_EQ(store.largeBlocks.count, 1);
    EXPECT_EQ(store.smallBlocks.blocks[0](1, 1), 2.0);
    // Small blocks come first, in the order their keys were first added, and the 4 by 4 block
    // follows although it was added before key 4.
    EXPECT_EQ(visitedKeys(store), (std::vector<int>{9, 4, 0}));
    // A false from the visitor stops the walk.
    EXPECT_EQ(visitedKeys(store, 9), (std::vector<int>{9}));
    // After a clear, new order and reused positions.
    store.clear();
    EXPECT_EQ(visitedKeys(store), std::vector<int>{});
    store.addBlock(4, 4, ConstBlockMap<double>(a.data(), 3, 3));
    store.addBlock(9, 9, ConstBlockMap<double>(a.data(), 3, 3));
    EXPECT_EQ(visitedKeys(store), (std::vector<int>{4, 9}));
    // Position 1 held the block of key 4 before the clear; a leftover there would make this 1 + 1
    // = 2.
    EXPECT_EQ(store.smallBlocks.blocks[1](0, 0), 1.0);
    // The dense group is visited last, even when nothing was added to it.
    store.denseStart = 20;
    store.dense = Store::MatrixX::Zero(6, 6);
    EXPECT_EQ(visitedKeys(store), (std::vector<int>{4, 9, 20}));
    // The group covers 20 to 25, so this block lands at row 23 - 20 = 3, column 0 of the dense
    // matrix. The small count stays at 2 although the block is 3 by 3.
    store.addBlock(23, 20, ConstBlockMap<double>(a.data(), 3, 3));
    EXPECT_EQ(store.dense(3, 0), 1.0);
    EXPECT_EQ(store.smallBlocks.count, 2);
    // An infinite entry leaves NaN in a new block.
    Eigen::Matrix3d infinite = Eigen::Matrix3d::Identity();
    infinite(0, 1) = std::numeric_limits<double>::infinity();
    // Key 30 lies past the group's last index 25, so this becomes the third small block, at
    // position 2.
    store.addBlock(30, 30, ConstBlockMap<double>(infinite.data(), 3, 3));
    EXPECT_TRUE(std::isnan(store.smallBlocks.blocks[2](0, 1)));
    EXPECT_EQ(store.smallBlocks.blocks[2](0, 0), 1.0);
}

} // namespace schur_matrix_test
} // namespace kelvaro
