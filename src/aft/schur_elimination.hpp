#ifndef KELVARO_AFT_SCHUR_ELIMINATION_HPP
#define KELVARO_AFT_SCHUR_ELIMINATION_HPP

// Elimination steps of the dense Schur matrix: loading a right-hand side,
// eliminating the point blocks and the dense group onto the reduced system,
// back-substitution and the marginal on a range of reduced unknowns.
// Template definitions, included once by schur_matrix.cpp, which instantiates
// both precisions.

#include <cmath>
#include <limits>

#include "aft/dense_schur_matrix.hpp"

namespace kelvaro {
namespace aft {

template <typename T> bool isSaneVector(const Eigen::Matrix<T, Eigen::Dynamic, 1> &v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (std::isnan(v[i])) return false;
    if (v.size() == 0) return true;
    return double(v.cwiseAbs().maxCoeff()) <= 1e100;
}

template <typename T>
template <typename G>
bool DenseSchurMatrix<T>::loadSystem(const G &g) {
    const Eigen::Index m = this->reducedOffDiagonal.rows();
    this->schurComplement = this->reducedOffDiagonal;
    this->reducedVector = g.head(m).template cast<T>();
    this->eliminatedVector = g.tail(g.size() - m).template cast<T>();
    return marginalize(T(this->damping), this->store, this->schurComplement, this->reducedVector, this->eliminatedVector);
}

template <typename T>
bool DenseSchurMatrix<T>::marginalize(
    T lambda, NestedBlockStore<T> &blocks, MatrixX &S, VectorX &reduced, const VectorX &eliminated) {
    const Eigen::Index m = crossMatrix.cols();
    crossSolved.setZero(crossMatrix.rows(), m);
    eliminatedSolved.setZero(eliminated.size());
    const bool done = blocks.forEachBlock(
        typename NestedBlockStore<T>::Visitor3([&](int a, const MatrixX &B, typename NestedBlockStore<T>::Solver &solver) {
            const Eigen::Index r = B.rows();
            if (a < m) {
                diagonalScratch = B;
                diagonalScratch.diagonal() *= T(1) + lambda;
                S.block(a, a, r, r) = diagonalScratch;
                return true;
            }
            solver.factorize(B, lambda);
            crossSolved.middleRows(a - m, r) = solver.solve(crossMatrix.middleRows(a - m, r));
            eliminatedSolved.segment(a - m, r) = solver.solve(eliminated.segment(a - m, r));
            return true;
        }));
    if (!done) return false;
    if (m > 0 && crossMatrix.rows() > 0) {
        S.noalias() -= crossMatrix.transpose() * crossSolved;
        reduced.noalias() -= crossMatrix.transpose() * eliminatedSolved;
    }
    eliminatedSolved = eliminated;
    return true;
}

template <typename T>
bool DenseSchurMatrix<T>::backsubstitute(
    T lambda, NestedBlockStore<T> &blocks, const VectorX &reducedSolution, VectorX &eliminatedOut) {
    const Eigen::Index m = crossMatrix.cols();
    if (crossMatrix.rows() > 0 && m > 0) eliminatedSolved.noalias() -= crossMatrix * reducedSolution;
    const bool done = blocks.forEachBlock(
        typename NestedBlockStore<T>::Visitor3([&](int a, const MatrixX &B, typename NestedBlockStore<T>::Solver &solver) {
            if (a < m) return true;
            const Eigen::Index r = B.rows();
            solver.factorize(B, lambda);
            const VectorX segment = eliminatedSolved.segment(a - m, r);
            eliminatedSolved.segment(a - m, r) = solver.solve(segment);
            return true;
        }));
    if (!done) return false;
    eliminatedOut = eliminatedSolved;
    return true;
}

template <typename T, typename Derived>
template <typename G, typename V>
bool SchurMatrixBase<T, Derived>::marginalizeAny(const G &g, int first, int count,
    Eigen::Matrix<V, Eigen::Dynamic, Eigen::Dynamic> &H, Eigen::Matrix<V, Eigen::Dynamic, 1> &b) {
    const int m = static_cast<int>(reducedOffDiagonal.rows());
    if (first < 0 || count < 0 || first + count > m || g.size() != dimension_) return false;
    if (!derived().loadSystem(g)) return false;
    const int t = m - first - count;
    const MatrixX &S = schurComplement;
    if (t < 1) {
        marginalMatrix = S.block(first, first, count, count);
        marginalVector = reducedVector.segment(first, count);
    } else {
        tailLdlt.compute(S.block(first + count, first + count, t, t));
        if (tailLdlt.info() != Eigen::Success) return false;
        if (tailLdlt.vectorD().minCoeff() < T(0)) return false;
        const auto cross = S.block(first + count, first, t, count);
        tailSolvedCross = tailLdlt.solve(cross);
        marginalMatrix = S.block(first, first, count, count);
        marginalMatrix.noalias() -= cross.transpose() * tailSolvedCross;
        tailSolvedVector = tailLdlt.solve(reducedVector.segment(first + count, t));
        marginalVector = reducedVector.segment(first, count);
        marginalVector.noalias() -= cross.transpose() * tailSolvedVector;
    }
    // S is exact only in its lower triangle: mirror it, so that readers of
    // the whole matrix see the symmetric marginal.
    for (Eigen::Index c = 1; c < marginalMatrix.cols(); ++c)
        for (Eigen::Index r = 0; r < c; ++r) marginalMatrix(r, c) = marginalMatrix(c, r);
    // A non-finite marginal is a failed factorisation, not a result.
    if (!marginalMatrix.allFinite() || !marginalVector.allFinite()) return false;
    H = marginalMatrix.template cast<V>();
    b = marginalVector.template cast<V>();
    return true;
}

} // namespace aft
} // namespace kelvaro

#endif
