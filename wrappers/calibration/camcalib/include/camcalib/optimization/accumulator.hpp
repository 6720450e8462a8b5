#ifndef CAMCALIB_OPTIMIZATION_ACCUMULATOR_HPP
#define CAMCALIB_OPTIMIZATION_ACCUMULATOR_HPP

// Normal equations H x = b collected as dense blocks keyed by position and
// size, assembled once into a sparse matrix and solved with any number of
// damping diagonals. Callers add only blocks of the lower block triangle
// (row offset >= column offset) and diagonal blocks whole; the solver reads
// the lower triangle.

#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

struct BlockKey {
    int32_t row;
    int32_t col;
    int32_t rows;
    int32_t cols;
    bool operator==(const BlockKey &o) const {
        return row == o.row && col == o.col && rows == o.rows && cols == o.cols;
    }
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey &key) const {
        const int32_t values[4] = {key.row, key.col, key.rows, key.cols};
        uint64_t seed = 0;
        for (int32_t v : values) {
            // FNV-1a over the four little-endian bytes of the value.
            const uint32_t u = static_cast<uint32_t>(v);
            uint64_t h = 0xcbf29ce484222325ull;
            for (int b = 0; b < 4; ++b) {
                h ^= (u >> (8 * b)) & 0xffu;
                h *= 0x100000001b3ull;
            }
            seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 12) + (seed >> 4);
        }
        return static_cast<std::size_t>(seed);
    }
};

template <typename Scalar>
class SparseHashAccumulator {
public:
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using MatX = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using SparseMat = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>;

    // Every diagonal coefficient enters the pattern with this value, so that
    // damping can be added in place even for variables no block touches.
    static constexpr Scalar kDiagonalSeed = std::numeric_limits<Scalar>::min();

    std::unordered_map<BlockKey, MatX, BlockKeyHash> blocks;
    VecX b;
    SparseMat H;

    SparseHashAccumulator() : blocks(8) { blocks.max_load_factor(1.0f); }
    explicit SparseHashAccumulator(Eigen::Index n) : SparseHashAccumulator() {
        b.setZero(n);
    }

    template <typename Derived>
    void addH(int row, int col, const Eigen::MatrixBase<Derived> &block) {
        constexpr int R = Derived::RowsAtCompileTime;
        constexpr int C = Derived::ColsAtCompileTime;
        static_assert(R > 0 && C > 0, "blocks have a size fixed at compile time");
        // A block outside the n x n system would write outside the sparse
        // matrix when it is assembled.
        CAMCALIB_ASSERT(row >= 0 && col >= 0 && row <= b.size() - R && col <= b.size() - C);
        const Eigen::Matrix<Scalar, R, C> value = block;
        const BlockKey key{row, col, R, C};
        auto it = blocks.find(key);
        if (it == blocks.end()) {
            blocks.emplace(key, MatX(value));
        } else {
            CAMCALIB_ASSERT(it->second.rows() == R && it->second.cols() == C);
            it->second += value;
        }
    }

    template <typename Derived>
    void addB(int row, const Eigen::MatrixBase<Derived> &vector) {
        constexpr int R = Derived::RowsAtCompileTime;
        static_assert(R > 0 && Derived::ColsAtCompileTime == 1,
                      "segments have a size fixed at compile time");
        CAMCALIB_ASSERT(row >= 0 && row <= b.size() - R);
        b.template segment<R>(row) += vector;
    }

    void toTriplets() {
        const Eigen::Index n = b.size();
        std::vector<Eigen::Triplet<Scalar, int>> triplets;
        triplets.reserve(static_cast<std::size_t>(n) + 36 * blocks.size());
        for (const auto &entry : blocks) {
            const BlockKey &k = entry.first;
            const MatX &m = entry.second;
            for (int i = 0; i < m.rows(); ++i) {
                for (int j = 0; j < m.cols(); ++j) {
                    triplets.emplace_back(k.row + i, k.col + j, m(i, j));
                }
            }
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            triplets.emplace_back(int(i), int(i), kDiagonalSeed);
        }
        H = SparseMat(n, n);
        H.setFromTriplets(triplets.begin(), triplets.end());
    }

    VecX diagonal() const { return H.diagonal(); }

    // x with (H + diag(damping)) x = b. Neither the blocks, b nor H change.
    // A failed factorisation or solve yields a vector of NaN, so that the
    // owner's finiteness check rejects the step instead of applying it.
    VecX solve(const VecX *damping = nullptr) const {
        CAMCALIB_ASSERT(H.rows() == b.size() && H.cols() == b.size());
        SparseMat a = H;
        if (damping) {
            const Eigen::Index m = std::min(a.rows(), a.cols());
            CAMCALIB_ASSERT(damping->size() == m);
            for (Eigen::Index i = 0; i < m; ++i) {
                Scalar *coefficient = storedCoefficient(a, i);
                if (coefficient == nullptr) {
                    failAssertion("written coefficient does not exist",
                                  __PRETTY_FUNCTION__, __FILE__, __LINE__);
                }
                *coefficient += (*damping)[i];
            }
        }
        const VecX failed =
            VecX::Constant(b.size(), std::numeric_limits<Scalar>::quiet_NaN());
        Eigen::SimplicialLDLT<SparseMat> ldlt;
        ldlt.compute(a);
        if (ldlt.info() != Eigen::Success) return failed;
        VecX x = ldlt.solve(b);
        if (ldlt.info() != Eigen::Success) return failed;
        return x;
    }

private:
    static Scalar *storedCoefficient(SparseMat &a, Eigen::Index i) {
        // Column-major storage: look for row i among the entries of column i.
        for (int k = a.outerIndexPtr()[i]; k < a.outerIndexPtr()[i + 1]; ++k) {
            if (a.innerIndexPtr()[k] == i) return &a.valuePtr()[k];
        }
        return nullptr;
    }
};

} // namespace camcalib

#endif
