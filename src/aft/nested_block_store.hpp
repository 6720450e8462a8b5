#ifndef KELVARO_AFT_NESTED_BLOCK_STORE_HPP
#define KELVARO_AFT_NESTED_BLOCK_STORE_HPP

// Diagonal Hessian blocks of a Schur matrix, keyed by the first update index
// of their variable, plus the one dense block of the eliminated group. Built
// for reuse: clear() keeps every block's storage and the table capacity, so
// rebuilding a system of the same structure allocates nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>
#include <absl/container/flat_hash_map.h>

namespace kelvaro {
namespace aft {

// Read-only column-major view of a float or double block.
template <typename S> using ConstBlockMap = Eigen::Map<const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>>;

// values (rows x cols, column-major, contiguous) += view, which has that
// shape. The 3 x 3 blocks of the reprojection residuals, nearly every block
// a bundle adjustment adds, take a fixed-size sum instead of loops of
// run-time length.
template <typename T, typename S>
void addInto(T *values, Eigen::Index rows, Eigen::Index cols, const ConstBlockMap<S> &view) {
    if (rows == 3 && cols == 3) {
        Eigen::Map<Eigen::Matrix<T, 3, 3>>(values) += Eigen::Map<const Eigen::Matrix<S, 3, 3>>(view.data()).template cast<T>();
        return;
    }
    for (Eigen::Index c = 0; c < cols; ++c)
        for (Eigen::Index r = 0; r < rows; ++r) values[c * rows + r] += static_cast<T>(view(r, c));
}

template <typename T> class NestedBlockStore {
public:
    using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    // Points' 3 x 3 blocks live inline, without heap storage.
    using SmallBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 3, 3>;

    struct BlockEntry {
        int32_t rows = 0;
        int32_t position = 0;
    };

    template <typename Block> struct BlockTable {
        int64_t count = 0;
        absl::flat_hash_map<int32_t, BlockEntry> index;
        std::vector<int64_t> keys;
        std::vector<Block> blocks;

        // The blocks found last, by key (-1: none): a keyframe's blocks come
        // back for every one of its observations.
        std::array<std::pair<int32_t, int32_t>, 8> recent = emptyRecent();

        static std::array<std::pair<int32_t, int32_t>, 8> emptyRecent() {
            std::array<std::pair<int32_t, int32_t>, 8> none;
            none.fill({-1, 0});
            return none;
        }

        template <typename S> void add(int key, const ConstBlockMap<S> &view) {
            std::pair<int32_t, int32_t> &cached = recent[static_cast<size_t>(key) & 7];
            int32_t position;
            if (cached.first == key) {
                position = cached.second;
            } else {
                auto found = index.find(key);
                if (found == index.end()) {
                    keys.push_back(key);
                    position = static_cast<int32_t>(count);
                    ++count;
                    if (static_cast<int64_t>(blocks.size()) < count) blocks.emplace_back(view.rows(), view.cols());
                    Block &block = blocks[static_cast<size_t>(position)];
                    block.resize(view.rows(), view.cols());
                    // Zero times the view: an infinite or NaN entry leaves NaN behind.
                    block = view.template cast<T>() * T(0);
                    index[key] = BlockEntry{static_cast<int32_t>(view.rows()), position};
                } else {
                    position = found->second.position;
                }
                cached = {key, position};
            }
            Block &block = blocks[static_cast<size_t>(position)];
            addInto(block.data(), block.rows(), block.cols(), view);
        }

        void clear() {
            // The table's clear frees a large table; sizing it again at once
            // spares the next build of the same structure its regrowth.
            const size_t used = index.size();
            count = 0;
            keys.clear();
            index.clear();
            index.reserve(used);
            recent = emptyRecent();
        }

        // Visits the blocks added since the last clear, in insertion order.
        template <typename Visitor> bool forEach(const Visitor &visitor) const {
            for (int64_t key : keys) {
                const BlockEntry &entry = index.at(static_cast<int32_t>(key));
                if (entry.position < 0 || static_cast<size_t>(entry.position) >= blocks.size())
                    throw std::out_of_range("invalid vector subscript");
                if (!visitor(static_cast<int>(key), blocks[static_cast<size_t>(entry.position)])) return false;
            }
            return true;
        }
    };

    // Damped factorisation workspace handed to three-argument visitors.
    struct Solver {
        bool useSmall = true;
        SmallBlock smallBlock;
        MatrixX smallSolution;
        Eigen::LDLT<SmallBlock> smallLdlt;
        MatrixX largeBlock;
        MatrixX largeSolution;
        Eigen::LDLT<MatrixX> largeLdlt;

        // Factorises block with every diagonal entry multiplied by (1 + lambda).
        template <typename Block> bool factorize(const Block &block, T lambda);
        // True when the last factorisation was of this stored block with this
        // lambda and the store has not been added to or cleared since: the
        // back-substitution then reuses the factor of the elimination.
        template <typename Block> bool holds(const Block &block, T lambda) const {
            return factorOf == static_cast<const void *>(&block) && factorLambda == lambda;
        }
        void forget() { factorOf = nullptr; }
        const void *factorOf = nullptr;
        T factorLambda = T(0);
        // The factorised block's inverse times rhs (block rows x rhs cols).
        template <typename Rhs> const MatrixX &solve(const Rhs &rhs);
        // The same, overwriting rhs, without allocating.
        template <typename Rhs> void solveInPlace(const Eigen::MatrixBase<Rhs> &rhs) const;
    };

    using Visitor2 = std::function<bool(int, const MatrixX &)>;
    using Visitor3 = std::function<bool(int, const MatrixX &, Solver &)>;

    template <typename S> void addBlock(int row, int col, const ConstBlockMap<S> &view) {
        solver.forget();
        const int r = static_cast<int>(view.rows());
        if (row >= denseStart && row < denseStart + dense.rows()) {
            for (Eigen::Index c = 0; c < view.cols(); ++c)
                for (Eigen::Index i = 0; i < r; ++i)
                    dense(row - denseStart + i, col - denseStart + c) += static_cast<T>(view(i, c));
            return;
        }
        if (r > 3)
            largeBlocks.add(row, view);
        else
            smallBlocks.add(row, view);
    }

    void clear() {
        solver.forget();
        smallBlocks.clear();
        largeBlocks.clear();
        dense.setZero();
    }

    bool forEachBlock(const Visitor2 &visitor) const {
        if (!visitor) throw std::bad_function_call();
        const bool smallDone = smallBlocks.forEach([&](int key, const SmallBlock &block) {
            const MatrixX copy = block;
            return visitor(key, copy);
        });
        if (!smallDone) return false;
        if (!largeBlocks.forEach([&](int key, const MatrixX &block) { return visitor(key, block); })) return false;
        if (dense.rows() > 0 && !visitor(denseStart, dense)) return false;
        return true;
    }

    bool forEachBlock(const Visitor3 &visitor) {
        if (!visitor) throw std::bad_function_call();
        return forEachBlock(Visitor2([&](int key, const MatrixX &block) { return visitor(key, block, solver); }));
    }

    // Visits every block as forEachBlock does, each in its stored type
    // (SmallBlock or MatrixX) without copying it.
    template <typename Visitor> bool visitStoredBlocks(const Visitor &visitor) const {
        if (!smallBlocks.forEach(visitor)) return false;
        if (!largeBlocks.forEach(visitor)) return false;
        return dense.rows() == 0 || visitor(static_cast<int>(denseStart), dense);
    }

    int32_t denseStart = 0;
    MatrixX dense;
    BlockTable<SmallBlock> smallBlocks;
    BlockTable<MatrixX> largeBlocks;
    Solver solver;
};

template <typename T>
template <typename Block>
bool NestedBlockStore<T>::Solver::factorize(const Block &block, T lambda) {
    factorOf = &block;
    factorLambda = lambda;
    if (block.rows() > 3) {
        useSmall = false;
        largeBlock = block;
        largeBlock.diagonal() *= T(1) + lambda;
        largeLdlt.compute(largeBlock);
    } else {
        useSmall = true;
        smallBlock = block;
        smallBlock.diagonal() *= T(1) + lambda;
        smallLdlt.compute(smallBlock);
    }
    return true;
}

template <typename T>
template <typename Rhs>
const typename NestedBlockStore<T>::MatrixX &NestedBlockStore<T>::Solver::solve(const Rhs &rhs) {
    if (useSmall) {
        smallSolution = smallLdlt.solve(rhs);
        return smallSolution;
    }
    largeSolution = largeLdlt.solve(rhs);
    return largeSolution;
}

template <typename T>
template <typename Rhs>
void NestedBlockStore<T>::Solver::solveInPlace(const Eigen::MatrixBase<Rhs> &rhs) const {
    // Eigen's idiom for writing through an expression (a block or a map).
    Eigen::MatrixBase<Rhs> &out = const_cast<Eigen::MatrixBase<Rhs> &>(rhs);
    if (useSmall)
        out = smallLdlt.solve(out);
    else
        out = largeLdlt.solve(out);
}

} // namespace aft
} // namespace kelvaro

#endif
