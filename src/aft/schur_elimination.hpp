#ifndef KELVARO_AFT_SCHUR_ELIMINATION_HPP
#define KELVARO_AFT_SCHUR_ELIMINATION_HPP

// Elimination steps of the dense Schur matrix: loading a right-hand side,
// eliminating the point blocks and the dense group onto the reduced system,
// back-substitution and the marginal on a range of reduced unknowns.
// Template definitions, included once by schur_matrix.cpp, which instantiates
// both precisions.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
    const Eigen::Index k = crossMatrix.denseRows();
    if (crossSolved.dense.rows() != k || crossSolved.dense.cols() != m) crossSolved.dense.resize(k, m);
    crossSolved.blockValues.reserve(crossMatrix.valueCount());
    eliminatedSolved.setZero(eliminated.size());
    reducedBlockStart_.resize(static_cast<size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) reducedBlockStart_[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    // The damped diagonal blocks of the reduced variables first: they are
    // assigned (S has zero diagonal blocks after the load), and the
    // eliminations below subtract from them.
    blocks.visitStoredBlocks([&](int a, const auto &B) {
        if (a >= m) return true;
        const Eigen::Index r = B.rows();
        S.block(a, a, r, r) = B;
        S.block(a, a, r, r).diagonal() *= T(1) + lambda;
        for (Eigen::Index i = 0; i < r; ++i) reducedBlockStart_[static_cast<size_t>(a + i)] = a;
        return true;
    });
    typename NestedBlockStore<T>::Solver &solver = blocks.solver;
    bool finite = true;
    const bool done = blocks.visitStoredBlocks([&](int a, const auto &B) {
        if (a < m) return true;
        const int row = static_cast<int>(a - m);
        const Eigen::Index r = B.rows();
        if (r == 3 && row >= k) {
            finite = eliminatePoint(row, B, lambda, eliminated, S, reduced) && finite;
            return true;
        }
        solver.factorize(B, lambda);
        auto solvedRhs = eliminatedSolved.segment(row, r);
        solvedRhs = eliminated.segment(row, r);
        solver.solveInPlace(solvedRhs);
        finite = finite && B.allFinite() && solvedRhs.allFinite();
        if (row < k) {
            // The dense group: coupled to every reduced variable.
            if (m > 0) {
                if (!subtractDenseGroup(solver, S)) {
                    crossSolved.dense = crossMatrix.dense;
                    solver.solveInPlace(crossSolved.dense);
                    S.noalias() -= crossMatrix.dense.transpose() * crossSolved.dense;
                }
                reduced.noalias() -= crossMatrix.dense.transpose() * solvedRhs;
            }
            return true;
        }
        for (int32_t e = crossMatrix.firstBlockOfRow(row); e >= 0; e = crossMatrix.block(e).next) {
            const auto &E = crossMatrix.block(e);
            auto solved = CrossBlockMatrix<T>::valuesIn(crossSolved, E);
            solved = crossMatrix.values(E);
            solver.solveInPlace(solved);
            finite = finite && solved.allFinite();
        }
        eliminateBlockRow(row, S, reduced);
        return true;
    });
    if (!done) return false;
    flushSharedSupport(S);
    if (!finite) {
        // A non-finite eliminated block spoils the whole reduced system, as
        // it would through a dense product, so no solve or marginal uses it.
        S.setConstant(std::numeric_limits<T>::quiet_NaN());
        reduced.setConstant(std::numeric_limits<T>::quiet_NaN());
    }
    eliminatedSolved = eliminated;
    return true;
}

namespace schur_detail {

// The damped 3 x 3 block of a map point, factorised by the pivoting LDLT as
// every eliminated block is (a zero pivot gives a zero component).
template <typename T, typename Block> Eigen::LDLT<Eigen::Matrix<T, 3, 3>> dampedPointFactor(const Block &B, T lambda) {
    Eigen::Matrix<T, 3, 3> damped = B;
    damped.diagonal() *= T(1) + lambda;
    return Eigen::LDLT<Eigen::Matrix<T, 3, 3>>(damped);
}

// S(p, q) -= E_p^T F_q for blocks of 3 rows and fixed widths.
template <int P, int Q, typename MatrixX, typename T>
void subtractThreeRowProduct(MatrixX &S, Eigen::Index row, Eigen::Index col, const T *Ep, const T *Fq) {
    S.template block<P, Q>(row, col).noalias() -=
        Eigen::Map<const Eigen::Matrix<T, 3, P>>(Ep).transpose() * Eigen::Map<const Eigen::Matrix<T, 3, Q>>(Fq);
}

// S(r0 + i, r0 + j) -= E.col(c + i) . F.col(c + j) for i < j < size: the
// part above the diagonal of one diagonal block. A few entries each, which a
// general triangular product would set up (and allocate) for every block.
template <typename MatrixX, typename Left, typename Right>
void subtractStrictlyUpperOfBlock(MatrixX &S, Eigen::Index r0, const Left &E, const Right &F, Eigen::Index c,
    Eigen::Index size) {
    using T = typename MatrixX::Scalar;
    const Eigen::Index rows = E.rows();
    for (Eigen::Index j = 1; j < size; ++j)
        for (Eigen::Index i = 0; i < j; ++i) {
            T sum = T(0);
            for (Eigen::Index k = 0; k < rows; ++k) sum += E(k, c + i) * F(k, c + j);
            S(r0 + i, r0 + j) -= sum;
        }
}

// subtractStrictlyUpperOfBlock for every diagonal block of S within
// [first, first + width) (`blockStart`: each unknown's block start), E and F
// holding the columns of that range.
template <typename MatrixX, typename Left, typename Right>
void subtractStrictlyUpperOfBlocks(MatrixX &S, const std::vector<int32_t> &blockStart, Eigen::Index first,
    Eigen::Index width, const Left &E, const Right &F) {
    for (Eigen::Index c = 0; c < width;) {
        const int32_t start = blockStart[static_cast<size_t>(first + c)];
        Eigen::Index size = 1;
        while (c + size < width && blockStart[static_cast<size_t>(first + c + size)] == start) ++size;
        if (size > 1) subtractStrictlyUpperOfBlock(S, first + c, E, F, c, size);
        c += size;
    }
}

} // namespace schur_detail

template <typename T>
template <typename Block>
bool DenseSchurMatrix<T>::eliminatePoint(
    int row, const Block &B, T lambda, const VectorX &eliminated, MatrixX &S, VectorX &reduced) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    // The inverse once, then fixed-size products for C^-1 g and C^-1 E.
    const Matrix3 inverse = schur_detail::dampedPointFactor(B, lambda).solve(Matrix3::Identity());
    auto solvedRhs = eliminatedSolved.template segment<3>(row);
    solvedRhs.noalias() = inverse * eliminated.template segment<3>(row);
    bool finite = B.allFinite() && solvedRhs.allFinite();
    for (int32_t e = crossMatrix.firstBlockOfRow(row); e >= 0; e = crossMatrix.block(e).next) {
        const auto &E = crossMatrix.block(e);
        auto solved = CrossBlockMatrix<T>::valuesIn(crossSolved, E);
        if (E.cols == 3)
            Eigen::Map<Matrix3>(solved.data()).noalias() = inverse * Eigen::Map<const Matrix3>(crossMatrix.values(E).data());
        else
            solved.noalias() = inverse.lazyProduct(crossMatrix.values(E));
        finite = finite && solved.allFinite();
    }
    eliminateBlockRow(row, S, reduced);
    return finite;
}

template <typename T> void DenseSchurMatrix<T>::eliminateBlockRow(int row, MatrixX &S, VectorX &reduced) {
    // Blocks of adjacent variables added one after the other (a keyframe's
    // position and orientation) lie side by side both in S and in the value
    // store: they are handled as one wider block.
    rowRuns_.clear();
    int32_t rows = 0;
    for (int32_t e = crossMatrix.firstBlockOfRow(row); e >= 0; e = crossMatrix.block(e).next) {
        const auto &block = crossMatrix.block(e);
        rows = block.rows;
        if (!rowRuns_.empty()) {
            RowRun &last = rowRuns_.back();
            if (last.col + last.cols == block.col && last.start + int64_t(block.rows) * last.cols == block.start &&
                ChunkedValues<T>::sameChunk(last.start, block.start)) {
                last.cols += block.cols;
                continue;
            }
        }
        rowRuns_.push_back({block.col, block.cols, block.start});
    }
    const auto solvedRhs = eliminatedSolved.segment(row, rows);
    // Reduced rhs -= E_p^T C^-1 g_e.
    for (const RowRun &p : rowRuns_) {
        const Eigen::Map<const MatrixX> Ep(crossMatrix.blockValues.at(p.start), rows, p.cols);
        reduced.segment(p.col, p.cols).noalias() -= Ep.transpose().lazyProduct(solvedRhs);
    }
    // A variable seen through many blocks that together cover most of a
    // column range (a point seen by a long run of keyframes) joins the batch
    // of variables sharing that range: one product for all of them.
    int32_t first = rowRuns_.empty() ? 0 : rowRuns_.front().col, end = first, covered = 0;
    for (const RowRun &run : rowRuns_) {
        first = std::min(first, run.col);
        end = std::max(end, run.col + run.cols);
        covered += run.cols;
    }
    if (rowRuns_.size() >= kSharedSupportRuns && 2 * covered >= end - first && rows <= kSharedSupportRows) {
        addToSharedSupport(S, first, end - first, rows);
        return;
    }
    // S(p, q) -= E_p^T C^-1 E_q for q at or left of p.
    for (const RowRun &p : rowRuns_) {
        const Eigen::Map<const MatrixX> Ep(crossMatrix.blockValues.at(p.start), rows, p.cols);
        for (const RowRun &q : rowRuns_) {
            if (p.col < q.col) continue;
            const T *Fq = crossSolved.blockValues.at(q.start);
            if (rows == 3 && p.cols == 6 && q.cols == 6) {
                schur_detail::subtractThreeRowProduct<6, 6>(S, p.col, q.col, Ep.data(), Fq);
            } else if (rows == 3 && p.cols == 3 && q.cols == 3) {
                schur_detail::subtractThreeRowProduct<3, 3>(S, p.col, q.col, Ep.data(), Fq);
            } else {
                S.block(p.col, q.col, p.cols, q.cols).noalias() -=
                    Ep.transpose().lazyProduct(Eigen::Map<const MatrixX>(Fq, rows, q.cols));
            }
        }
    }
}

template <typename T>
bool DenseSchurMatrix<T>::subtractDenseGroup(const typename NestedBlockStore<T>::Solver &solver, MatrixX &S) {
    // With C = P^T L D L^T P and every pivot positive, E^T C^-1 E = W^T W for
    // W = D^-1/2 L^-1 P E: one triangular solve instead of two and a
    // symmetric product that fills only the lower triangle, which is all the
    // factorisations read. Any other pivot takes the general solve.
    if (solver.useSmall || solver.largeLdlt.info() != Eigen::Success) return false;
    const auto &ldlt = solver.largeLdlt;
    const VectorX &d = ldlt.vectorD();
    if (d.size() != crossMatrix.dense.rows() || !(d.minCoeff() > T(0))) return false;
    denseWork_ = ldlt.transpositionsP() * crossMatrix.dense;
    ldlt.matrixL().solveInPlace(denseWork_);
    denseWork_ = d.cwiseSqrt().cwiseInverse().asDiagonal() * denseWork_;
    S.template selfadjointView<Eigen::Lower>().rankUpdate(denseWork_.transpose(), T(-1));
    // The diagonal blocks are kept whole, as the other eliminations leave them.
    schur_detail::subtractStrictlyUpperOfBlocks(S, reducedBlockStart_, 0, S.cols(), denseWork_, denseWork_);
    return true;
}

template <typename T>
void DenseSchurMatrix<T>::addToSharedSupport(MatrixX &S, int32_t first, int32_t width, int32_t rows) {
    if (batchRows_ > 0 && (first != batchFirst_ || width != batchWidth_ || batchRows_ + rows > kSharedSupportRows))
        flushSharedSupport(S);
    if (batchRows_ == 0) {
        batchFirst_ = first;
        batchWidth_ = width;
        if (batchE_.rows() != width) {
            batchE_.resize(width, kSharedSupportRows);
            batchF_.resize(width, kSharedSupportRows);
        }
    }
    // E^T and (C^-1 E)^T of this variable as columns over the whole range,
    // zero in the rows it does not see. Columns, so that each variable's
    // values are contiguous.
    batchE_.middleCols(batchRows_, rows).setZero();
    batchF_.middleCols(batchRows_, rows).setZero();
    for (const RowRun &run : rowRuns_) {
        batchE_.block(run.col - first, batchRows_, run.cols, rows) =
            Eigen::Map<const MatrixX>(crossMatrix.blockValues.at(run.start), rows, run.cols).transpose();
        batchF_.block(run.col - first, batchRows_, run.cols, rows) =
            Eigen::Map<const MatrixX>(crossSolved.blockValues.at(run.start), rows, run.cols).transpose();
    }
    batchRows_ += rows;
}

template <typename T> void DenseSchurMatrix<T>::flushSharedSupport(MatrixX &S) {
    if (batchRows_ == 0) return;
    const auto Et = batchE_.leftCols(batchRows_);
    const auto Ft = batchF_.leftCols(batchRows_);
    // The lower triangle, and the whole of every diagonal block in the range,
    // as the pairwise products fill them.
    S.block(batchFirst_, batchFirst_, batchWidth_, batchWidth_).template triangularView<Eigen::Lower>() -=
        Et * Ft.transpose();
    schur_detail::subtractStrictlyUpperOfBlocks(
        S, reducedBlockStart_, batchFirst_, batchWidth_, Et.transpose(), Ft.transpose());
    batchRows_ = 0;
}

template <typename T> void DenseSchurMatrix<T>::completeUpperTriangle(MatrixX &S) const {
    // Above the diagonal blocks the stored reduced blocks are zero, so S there
    // is -(E^T C^-1 E) = S - reducedOffDiagonal mirrored from below. Done in
    // tiles, so that the transposed writes stay in cache.
    const Eigen::Index m = S.rows();
    if (static_cast<Eigen::Index>(reducedBlockStart_.size()) != m) return;
    const MatrixX &R = this->reducedOffDiagonal;
    constexpr Eigen::Index kTile = 64;
    for (Eigen::Index j0 = 0; j0 < m; j0 += kTile)
        for (Eigen::Index i0 = j0; i0 < m; i0 += kTile) {
            const Eigen::Index jEnd = std::min(m, j0 + kTile), iEnd = std::min(m, i0 + kTile);
            for (Eigen::Index j = j0; j < jEnd; ++j)
                for (Eigen::Index i = std::max(i0, j + 1); i < iEnd; ++i)
                    if (reducedBlockStart_[static_cast<size_t>(i)] != reducedBlockStart_[static_cast<size_t>(j)])
                        S(j, i) = S(i, j) - R(i, j);
        }
}

template <typename T>
bool DenseSchurMatrix<T>::backsubstitute(
    T lambda, NestedBlockStore<T> &blocks, const VectorX &reducedSolution, VectorX &eliminatedOut) {
    const Eigen::Index m = crossMatrix.cols();
    if (crossMatrix.rows() > 0 && m > 0) crossMatrix.subtractProduct(reducedSolution, eliminatedSolved);
    typename NestedBlockStore<T>::Solver &solver = blocks.solver;
    const bool done = blocks.visitStoredBlocks([&](int a, const auto &B) {
        if (a < m) return true;
        if (B.rows() == 3 && a - m >= crossMatrix.denseRows()) {
            auto segment = eliminatedSolved.template segment<3>(a - m);
            segment = schur_detail::dampedPointFactor(B, lambda).solve(Eigen::Matrix<T, 3, 1>(segment));
            return true;
        }
        // The dense group is eliminated last, so its factor is still there.
        if (!solver.holds(B, lambda)) solver.factorize(B, lambda);
        solver.solveInPlace(eliminatedSolved.segment(a - m, B.rows()));
        return true;
    });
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
