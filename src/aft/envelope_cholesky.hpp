#ifndef KELVARO_AFT_ENVELOPE_CHOLESKY_HPP
#define KELVARO_AFT_ENVELOPE_CHOLESKY_HPP

// Blocked Cholesky factorisation A = L L^T of a dense symmetric matrix (lower
// triangle read and overwritten), skipping what lies outside the matrix's
// envelope. The reduced camera system of a map whose points are seen by a
// window of neighbouring keyframes is banded: each column of L is zero below
// the last row that an earlier column reaches, so the trailing update of a
// block column only touches the rows down to that reach. A dense matrix
// reaches the bottom everywhere and costs what a plain blocked Cholesky does;
// the arithmetic on the entries it does touch is the same.

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>

namespace kelvaro {
namespace aft {

struct CholeskyResult {
    // -1 when every pivot was positive, else the column of the first that
    // was not (zero, negative or NaN); the factor is then incomplete.
    Eigen::Index failedColumn = -1;
    double failedPivot = 0.0;
    bool ok() const { return failedColumn < 0; }
};

template <typename T>
CholeskyResult envelopeCholesky(Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> &A, std::vector<Eigen::Index> &reach) {
    const Eigen::Index n = A.rows();
    // reach[c]: the last row with a non-zero entry in any column up to c.
    reach.resize(static_cast<size_t>(n));
    Eigen::Index furthest = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        Eigen::Index last = n - 1;
        while (last > j && A(last, j) == T(0)) --last;
        furthest = std::max(furthest, last);
        reach[static_cast<size_t>(j)] = furthest;
    }
    const Eigen::Index blockSize = std::min<Eigen::Index>(std::max<Eigen::Index>((n / 8) / 16 * 16, 16), 128);
    for (Eigen::Index k = 0; k < n; k += blockSize) {
        const Eigen::Index b = std::min(blockSize, n - k);
        // The diagonal block, column by column.
        for (Eigen::Index j = k; j < k + b; ++j) {
            const auto leftOfPivot = A.row(j).segment(k, j - k);
            const T pivot = A(j, j) - leftOfPivot.squaredNorm();
            if (!(pivot > T(0))) return CholeskyResult{j, double(pivot)};
            const T root = std::sqrt(pivot);
            A(j, j) = root;
            const Eigen::Index below = k + b - j - 1;
            if (below > 0) {
                A.col(j).segment(j + 1, below).noalias() -= A.block(j + 1, k, below, j - k) * leftOfPivot.transpose();
                A.col(j).segment(j + 1, below) /= root;
            }
        }
        // The block column below it, then the trailing matrix, inside the reach.
        const Eigen::Index rest = reach[static_cast<size_t>(k + b - 1)] + 1 - (k + b);
        if (rest <= 0) continue;
        auto panel = A.block(k + b, k, rest, b);
        A.block(k, k, b, b).template triangularView<Eigen::Lower>().transpose().template solveInPlace<Eigen::OnTheRight>(panel);
        A.block(k + b, k + b, rest, rest).template selfadjointView<Eigen::Lower>().rankUpdate(panel, T(-1));
    }
    return CholeskyResult{};
}

// x := (L L^T)^-1 x with the factor of envelopeCholesky.
template <typename T, typename V>
void choleskySolveInPlace(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> &L, V &x) {
    L.template triangularView<Eigen::Lower>().solveInPlace(x);
    L.template triangularView<Eigen::Lower>().transpose().solveInPlace(x);
}

} // namespace aft
} // namespace kelvaro

#endif
