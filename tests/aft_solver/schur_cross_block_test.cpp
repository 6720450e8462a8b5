// The block-sparse cross block of the Schur matrix against the dense product
// it replaced (kept here as the reference): on random systems with a dense
// group, map points seen by a few reduced variables and larger individually
// eliminated variables, the reduced system (both triangles) and its solution
// agree, also when the matrix is rebuilt with the same structure or with
// another one.

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aft/schur_matrix.hpp"

namespace kelvaro {
namespace schur_cross_block_test {

using aft::SchurMatrix;

struct Variable {
    int first;
    int size;
};

// A random system H = J^T J over reduced variables (a 3 + 3 pose, a 4-value
// block), a dense group of k coupled to everything reduced, map points (3)
// each seen by a random window of up to `window` reduced variables, and a
// few 9-value variables eliminated one by one.
struct RandomStructure {
    int m = 0, k = 0, n = 0;
    std::vector<Variable> variables;
    std::vector<std::vector<int>> residuals;
    int firstEliminated = 0;

    RandomStructure(int poses, int k_, int points, int nines, int window, std::mt19937 &rng) : k(k_) {
        for (int p = 0; p < poses; ++p) {
            add(3);
            add(3);
            if (p % 3 == 2) add(4);
        }
        const int reducedCount = static_cast<int>(variables.size());
        m = n;
        firstEliminated = reducedCount;
        if (k > 0) add(k);
        const int firstPoint = static_cast<int>(variables.size());
        for (int p = 0; p < points; ++p) add(3);
        const int firstNine = static_cast<int>(variables.size());
        for (int v = 0; v < nines; ++v) add(9);
        std::uniform_int_distribution<int> start(0, reducedCount - 1), width(1, window);
        // Every variable gets a residual of its own, so that H is definite.
        for (int v = 0; v < static_cast<int>(variables.size()); ++v) residuals.push_back({v});
        for (int a = 0; a + 1 < reducedCount; ++a) residuals.push_back({a + 1, a});
        if (k > 0)
            for (int a = 0; a < reducedCount; ++a) residuals.push_back({firstEliminated, a});
        for (int p = firstPoint; p < firstNine; ++p) {
            const int s = start(rng);
            const int w = width(rng);
            for (int a = s; a < std::min(reducedCount, s + w); ++a) {
                residuals.push_back({a, p});
                if (a % 2 == 0 && a + 1 < reducedCount) residuals.push_back({p, a, a + 1});
            }
        }
        for (int v = firstNine; v < static_cast<int>(variables.size()); ++v) residuals.push_back({start(rng), v, start(rng)});
        std::shuffle(residuals.begin(), residuals.end(), rng);
    }

    void add(int size) {
        variables.push_back({n, size});
        n += size;
    }
};

struct RandomSystem {
    RandomStructure structure;
    Eigen::MatrixXd H;
    Eigen::VectorXd g;

    RandomSystem(const RandomStructure &s, std::mt19937 &rng) : structure(s) {
        std::normal_distribution<double> normal;
        H = Eigen::MatrixXd::Zero(s.n, s.n);
        for (const auto &blocks : s.residuals) {
            Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, s.n);
            for (int v : blocks)
                for (int c = 0; c < s.variables[v].size; ++c)
                    for (int r = 0; r < 6; ++r) J(r, s.variables[v].first + c) += normal(rng);
            H += J.transpose() * J;
        }
        g = Eigen::VectorXd::NullaryExpr(s.n, [&] { return normal(rng); });
    }

    // Every non-zero lower block, half of each in a first pass and the other
    // half in a second, by rows (a rebuild of the same structure then adds
    // the same blocks in the same order) or in random order.
    void load(SchurMatrix &matrix, std::mt19937 *shuffle) const {
        ASSERT_TRUE(matrix.resize(structure.n, structure.m, structure.k));
        matrix.setZero();
        std::vector<std::pair<Variable, Variable>> blocks;
        for (const Variable &r : structure.variables)
            for (const Variable &c : structure.variables)
                if (r.first >= c.first && !H.block(r.first, c.first, r.size, c.size).isZero(0)) blocks.push_back({r, c});
        if (shuffle) std::shuffle(blocks.begin(), blocks.end(), *shuffle);
        for (int pass = 0; pass < 2; ++pass)
            for (const auto &[r, c] : blocks) {
                const Eigen::MatrixXd half = 0.5 * H.block(r.first, c.first, r.size, c.size);
                matrix.addBlock(r.first, c.first, SchurMatrix::DoubleView(half.data(), r.size, c.size));
            }
    }

    // The first implementation's elimination: E dense, C(lambda)^-1 E
    // solved block by block, S = A(lambda) - E^T C^-1 E by one full product.
    // Above the diagonal blocks S holds -E^T C^-1 E alone.
    Eigen::MatrixXd denseReducedSystem(double lambda) const {
        const int m = structure.m, e = structure.n - m;
        Eigen::MatrixXd S = Eigen::MatrixXd::Zero(m, m);
        for (const Variable &r : structure.variables)
            for (const Variable &c : structure.variables) {
                if (r.first >= m || c.first > r.first) continue;
                S.block(r.first, c.first, r.size, c.size) = H.block(r.first, c.first, r.size, c.size);
                if (r.first == c.first) S.block(r.first, r.first, r.size, r.size).diagonal() *= 1 + lambda;
            }
        const Eigen::MatrixXd E = H.bottomLeftCorner(e, m);
        Eigen::MatrixXd solved = Eigen::MatrixXd::Zero(e, m);
        for (size_t v = static_cast<size_t>(structure.firstEliminated); v < structure.variables.size(); ++v) {
            const Variable &x = structure.variables[v];
            Eigen::MatrixXd C = H.block(x.first, x.first, x.size, x.size);
            C.diagonal() *= 1 + lambda;
            solved.middleRows(x.first - m, x.size) = C.ldlt().solve(E.middleRows(x.first - m, x.size));
        }
        S -= E.transpose() * solved;
        return S;
    }

    Eigen::VectorXd denseSolve(double lambda) const {
        Eigen::MatrixXd h = H;
        h.diagonal() *= 1 + lambda;
        return h.ldlt().solve(g);
    }
};

void expectSameSystem(SchurMatrix &matrix, const RandomSystem &system, double lambda, double tolerance) {
    matrix.setDamping(lambda);
    Eigen::MatrixXd reduced;
    Eigen::VectorXd reducedSolution;
    matrix.debugDump(true, system.g, nullptr, &reduced, &reducedSolution);
    const Eigen::MatrixXd expected = system.denseReducedSystem(lambda);
    ASSERT_EQ(reduced.rows(), expected.rows());
    EXPECT_LT((reduced - expected).norm(), tolerance * expected.norm()) << "lambda " << lambda;
    const Eigen::VectorXd x = system.denseSolve(lambda);
    EXPECT_LT((reducedSolution - x.head(system.structure.m)).norm(), tolerance * (1 + x.norm())) << "lambda " << lambda;
    Eigen::VectorXd solution = Eigen::VectorXd::Zero(system.structure.n);
    ASSERT_TRUE(matrix.solve(solution, system.g));
    EXPECT_LT((solution - x).norm(), tolerance * (1 + x.norm())) << "lambda " << lambda;
}

class CrossBlockProduct : public ::testing::TestWithParam<bool> {};

TEST_P(CrossBlockProduct, MatchesTheDenseProduct) {
    const bool useFloat = GetParam();
    const double tolerance = useFloat ? 2e-3 : 1e-9;
    // The last two shapes have points seen by long windows, which share
    // products; in the last, rows long enough to be looked up by hashing.
    const struct {
        int poses, dense, points, nines, window;
    } shapes[] = {{6, 9, 40, 2, 4}, {6, 0, 40, 0, 4}, {4, 18, 12, 3, 4}, {8, 0, 0, 2, 4}, {12, 0, 60, 1, 24},
        {24, 0, 30, 1, 60}};
    std::mt19937 rng(11);
    for (const auto &shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "poses " << shape.poses << " dense " << shape.dense << " points "
                                          << shape.points << " nines " << shape.nines << " window " << shape.window);
        const RandomStructure structure(shape.poses, shape.dense, shape.points, shape.nines, shape.window, rng);
        auto matrix = aft::makeDenseSchurMatrix(useFloat);
        // On one matrix: a first build, a rebuild of the same structure with
        // other values, one of another structure that first follows the last
        // build and then departs from it, and one in another order.
        const RandomSystem first(structure, rng), again(structure, rng);
        const RandomSystem other(
            RandomStructure(shape.poses, shape.dense, shape.points, shape.nines, shape.window, rng), rng);
        const struct {
            const RandomSystem *system;
            bool shuffled;
        } builds[] = {{&first, false}, {&again, false}, {&other, false}, {&first, true}};
        for (const auto &build : builds) {
            build.system->load(*matrix, build.shuffled ? &rng : nullptr);
            for (double lambda : {0.0, 0.1}) expectSameSystem(*matrix, *build.system, lambda, tolerance);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, CrossBlockProduct, ::testing::Values(false, true));

TEST(CrossBlockProduct, ZeroPivotOfTheReducedSystemPassesAndNegativeIsRefused) {
    // Two reduced variables carrying the same information: singular, with
    // consistent right-hand side, solved with the zero pivots' components 0.
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    for (const double sign : {1.0, -1.0}) {
        auto matrix = aft::makeDenseSchurMatrix(false);
        ASSERT_TRUE(matrix->resize(9, 6, 0));
        matrix->setZero();
        const Eigen::Matrix3d diagonal = sign * identity;
        matrix->addBlock(0, 0, SchurMatrix::DoubleView(identity.data(), 3, 3));
        matrix->addBlock(3, 0, SchurMatrix::DoubleView(identity.data(), 3, 3));
        matrix->addBlock(3, 3, SchurMatrix::DoubleView(diagonal.data(), 3, 3));
        matrix->addBlock(6, 6, SchurMatrix::DoubleView(identity.data(), 3, 3));
        Eigen::VectorXd g = Eigen::VectorXd::Ones(9), x(9);
        if (sign > 0) {
            ASSERT_TRUE(matrix->solve(x, g));
            Eigen::MatrixXd h = Eigen::MatrixXd::Identity(9, 9);
            h.block(0, 3, 3, 3) = h.block(3, 0, 3, 3) = identity;
            EXPECT_LT((h * x - g).norm(), 1e-12);
        } else {
            EXPECT_FALSE(matrix->solve(x, g));
        }
    }
}

TEST(CrossBlockProduct, RefusesABlockAddedAgainWithAnotherSize) {
    auto matrix = aft::makeDenseSchurMatrix(false);
    ASSERT_TRUE(matrix->resize(12, 6, 0));
    matrix->setZero();
    const Eigen::MatrixXd block = Eigen::MatrixXd::Ones(3, 3);
    matrix->addBlock(6, 0, SchurMatrix::DoubleView(block.data(), 3, 3));
    EXPECT_THROW(matrix->addBlock(6, 0, SchurMatrix::DoubleView(block.data(), 3, 2)), std::runtime_error);
}

} // namespace schur_cross_block_test
} // namespace kelvaro
