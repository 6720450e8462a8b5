#ifndef KELVARO_AFT_CROSS_BLOCK_MATRIX_HPP
#define KELVARO_AFT_CROSS_BLOCK_MATRIX_HPP

// The cross block E of a Schur matrix: the coupling of the eliminated
// unknowns (rows) to the reduced ones (columns). The rows of the dense
// eliminated group are coupled to nearly everything and stay a dense matrix;
// every other eliminated variable (a map point) sees a handful of cameras, so
// its row keeps one block per reduced variable it is coupled to. Memory and
// work then grow with the number of observations, not with points x cameras.
//
// Blocks are addressed by the first row of their eliminated variable and the
// first column of their reduced variable; blocks of one row must not overlap
// (each covers its own variable). Built for reuse: setZero keeps every buffer,
// so rebuilding a system of the same structure allocates nothing.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "aft/nested_block_store.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

// Values kept in fixed-size chunks, so that growing never moves or copies
// them (and never holds the old and the new copy at once). A run of values
// is placed inside one chunk.
template <typename T> class ChunkedValues {
public:
    static constexpr int kChunkShift = 16;
    static constexpr int64_t kChunkSize = int64_t(1) << kChunkShift;

    T *at(int64_t start) { return chunks_[static_cast<size_t>(start >> kChunkShift)].get() + (start & (kChunkSize - 1)); }
    const T *at(int64_t start) const {
        return chunks_[static_cast<size_t>(start >> kChunkShift)].get() + (start & (kChunkSize - 1));
    }
    static bool sameChunk(int64_t a, int64_t b) { return (a >> kChunkShift) == (b >> kChunkShift); }

    // Where `size` values go when the next free one is `start`: there, or
    // at the next chunk when they would cross into it. Storage follows.
    int64_t place(int64_t start, int64_t size) {
        if (size > kChunkSize) util::throwErrorf("cross block of %lld values", static_cast<long long>(size));
        if ((start & (kChunkSize - 1)) + size > kChunkSize) start = ((start >> kChunkShift) + 1) << kChunkShift;
        reserve(start + size);
        return start;
    }

    // Storage for the values [0, end).
    void reserve(int64_t end) {
        while (static_cast<int64_t>(chunks_.size()) << kChunkShift < end)
            chunks_.push_back(std::unique_ptr<T[]>(new T[static_cast<size_t>(kChunkSize)]));
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
};

// Values shaped like a CrossBlockMatrix: its dense rows and, for each of its
// blocks, block.rows x block.cols values (column-major) from block.start.
template <typename T> struct CrossBlockValues {
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> dense;
    ChunkedValues<T> blockValues;
};

template <typename T> class CrossBlockMatrix : public CrossBlockValues<T> {
public:
    using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    using BlockMap = Eigen::Map<MatrixX>;
    using ConstBlockValuesMap = Eigen::Map<const MatrixX>;

    struct Block {
        int32_t row;
        int32_t col;
        int16_t rows;
        int16_t cols;
        // The next block of the same row, -1 after the last.
        int32_t next;
        int64_t start;
    };

    // e eliminated rows, the first k of them the dense group, m reduced columns.
    void resize(int e, int m, int k) {
        rows_ = e;
        cols_ = m;
        if (this->dense.rows() != k || this->dense.cols() != m) this->dense.resize(k, m);
        if (static_cast<int>(firstOfRow_.size()) != e) {
            firstOfRow_.assign(static_cast<size_t>(e), -1);
            lastOfRow_.assign(static_cast<size_t>(e), -1);
            rowBlocks_.assign(static_cast<size_t>(e), 0);
        }
        clearBlocks();
    }

    void setZero() {
        this->dense.setZero();
        clearBlocks();
    }

    Eigen::Index rows() const { return rows_; }
    Eigen::Index cols() const { return cols_; }
    Eigen::Index denseRows() const { return this->dense.rows(); }
    // The values the blocks reach (what CrossBlockValues::blockValues must hold).
    int64_t valueCount() const { return used_; }

    // Adds the view (converted to T) at eliminated row `row` (counted from the
    // first eliminated unknown) and reduced column `col`.
    template <typename S> void add(int row, int col, const ConstBlockMap<S> &view) {
        const int r = static_cast<int>(view.rows());
        const int c = static_cast<int>(view.cols());
        const int k = static_cast<int>(this->dense.rows());
        if (col < 0 || col + c > cols_) util::throwErrorf("cross block at column %d reaches past %d reduced columns", col, cols_);
        if (row < k) {
            if (row + r > k) util::throwErrorf("cross block at row %d straddles the dense group of %d rows", row, k);
            for (int j = 0; j < c; ++j)
                for (int i = 0; i < r; ++i) this->dense(row + i, col + j) += static_cast<T>(view(i, j));
            return;
        }
        const Block &block = blocks_[static_cast<size_t>(findOrAdd(row, col, r, c))];
        addInto(this->blockValues.at(block.start), r, c, view);
    }

    // First block of the eliminated variable starting at row, -1 when none;
    // follow Block::next for the others, in order of first addition.
    int32_t firstBlockOfRow(int row) const { return firstOfRow_[static_cast<size_t>(row)]; }
    const Block &block(int32_t index) const { return blocks_[static_cast<size_t>(index)]; }

    ConstBlockValuesMap values(const Block &block) const {
        return ConstBlockValuesMap(this->blockValues.at(block.start), block.rows, block.cols);
    }
    static BlockMap valuesIn(CrossBlockValues<T> &shaped, const Block &block) {
        return BlockMap(shaped.blockValues.at(block.start), block.rows, block.cols);
    }
    static ConstBlockValuesMap valuesIn(const CrossBlockValues<T> &shaped, const Block &block) {
        return ConstBlockValuesMap(shaped.blockValues.at(block.start), block.rows, block.cols);
    }

    // y -= E x (y of e entries, x of m).
    void subtractProduct(const VectorX &x, VectorX &y) const {
        const Eigen::Index k = this->dense.rows();
        if (k > 0 && cols_ > 0) y.head(k).noalias() -= this->dense * x;
        using Matrix3 = Eigen::Matrix<T, 3, 3>;
        for (const Block &block : blocks()) {
            // A point's block on a keyframe's position or orientation: fixed size.
            if (block.rows == 3 && block.cols == 3)
                y.template segment<3>(block.row).noalias() -=
                    Eigen::Map<const Matrix3>(this->blockValues.at(block.start)).lazyProduct(x.template segment<3>(block.col));
            else
                y.segment(block.row, block.rows).noalias() -= values(block).lazyProduct(x.segment(block.col, block.cols));
        }
    }

    // E as a dense e x m matrix (for exporting the whole system).
    Eigen::MatrixXd toDense() const {
        Eigen::MatrixXd out = Eigen::MatrixXd::Zero(rows_, cols_);
        out.topRows(this->dense.rows()) = this->dense.template cast<double>();
        for (const Block &block : blocks())
            out.block(block.row, block.col, block.rows, block.cols) += values(block).template cast<double>();
        return out;
    }

private:
    struct BlockRange {
        const Block *first;
        const Block *last;
        const Block *begin() const { return first; }
        const Block *end() const { return last; }
    };
    BlockRange blocks() const { return {blocks_.data(), blocks_.data() + count_}; }

    // Forgets every block (keeping the storage and the order in which the
    // last build found its blocks).
    void clearBlocks() {
        for (const Block &block : blocks())
            if (block.row < static_cast<int>(firstOfRow_.size())) firstOfRow_[static_cast<size_t>(block.row)] = -1;
        count_ = 0;
        used_ = 0;
        // resize and setZero both clear: the second must not forget the build.
        if (calls_ > 0) replayLength_ = calls_;
        calls_ = 0;
        replaying_ = true;
        tableStale_ = true;
    }

    uint64_t keyOf(int row, int col) const { return uint64_t(row) * uint64_t(cols_) + uint64_t(col); }
    size_t slotOf(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }

    // The block at (row, col), created zeroed when new. A rebuild of the same
    // structure adds the same blocks in the same order: while it does, the
    // block is the one the last build found at this call, with no hashing.
    int32_t findOrAdd(int row, int col, int r, int c) {
        if (replaying_) {
            if (calls_ < replayLength_) {
                const int32_t index = sequence_[static_cast<size_t>(calls_)];
                const Block &last = blocks_[static_cast<size_t>(index)];
                if (index <= count_ && last.row == row && last.col == col && last.rows == r && last.cols == c) {
                    ++calls_;
                    return index < count_ ? index : create(row, col, r, c);
                }
            }
            replaying_ = false;
        }
        const int32_t index = findOrAddUnreplayed(row, col, r, c);
        if (static_cast<int64_t>(sequence_.size()) <= calls_) sequence_.resize(static_cast<size_t>(calls_ + 1));
        sequence_[static_cast<size_t>(calls_++)] = index;
        return index;
    }

    int32_t findOrAddUnreplayed(int row, int col, int r, int c) {
        // A residual seen by the second camera of a keyframe adds to the
        // blocks its first camera's residual created just before: the last
        // two created, found without a search.
        for (int64_t index = count_ - 1; index >= 0 && index >= count_ - 2; --index) {
            const Block &recent = blocks_[static_cast<size_t>(index)];
            if (recent.row == row && recent.col == col && recent.rows == r && recent.cols == c)
                return static_cast<int32_t>(index);
        }
        const int32_t first = firstOfRow_[static_cast<size_t>(row)];
        if (first < 0) return create(row, col, r, c);
        if (rowBlocks_[static_cast<size_t>(row)] > kRowWalk) return findOrAddHashed(row, col, r, c);
        // A point sees a few keyframes: its row's blocks, created one after
        // the other, are walked instead of probing the table (a cache miss
        // each on the first build of a solve). Only rows of many blocks are
        // in the table.
        for (int32_t e = first; e >= 0; e = blocks_[static_cast<size_t>(e)].next) {
            const Block &block = blocks_[static_cast<size_t>(e)];
            if (block.col != col) continue;
            checkSize(block, r, c);
            return e;
        }
        const int32_t index = create(row, col, r, c);
        if (rowBlocks_[static_cast<size_t>(row)] > kRowWalk) {
            const int32_t n = rowBlocks_[static_cast<size_t>(row)];
            if (tableStale_ || 10 * (tableEntries_ + n) > 7 * static_cast<int64_t>(slots_.size())) {
                rehash(2 * (tableEntries_ + n));
            } else {
                for (int32_t e = first; e >= 0; e = blocks_[static_cast<size_t>(e)].next) insertIntoTable(e);
            }
        }
        return index;
    }

    void checkSize(const Block &block, int r, int c) const {
        if (block.rows != r || block.cols != c)
            util::throwErrorf("cross block (%d, %d) of size %d x %d added again as %d x %d", block.row, block.col,
                block.rows, block.cols, r, c);
    }

    // The block of a row in the table.
    int32_t findOrAddHashed(int row, int col, int r, int c) {
        // At most 70 % of the slots in use keeps probes short.
        if (tableStale_ || 10 * (tableEntries_ + 1) > 7 * static_cast<int64_t>(slots_.size()))
            rehash(2 * (tableEntries_ + 1));
        const uint64_t key = keyOf(row, col);
        const size_t mask = slots_.size() - 1;
        size_t slot = slotOf(key);
        for (;; slot = (slot + 1) & mask) {
            const Slot found = slots_[slot];
            if (found.index < 0) break;
            if (found.key != key) continue;
            checkSize(blocks_[static_cast<size_t>(found.index)], r, c);
            return found.index;
        }
        const int32_t index = create(row, col, r, c);
        slots_[slot] = Slot{key, index};
        ++tableEntries_;
        return index;
    }

    // Appends a zeroed block and links it to its row.
    int32_t create(int row, int col, int r, int c) {
        const int32_t index = static_cast<int32_t>(count_++);
        if (blocks_.size() < static_cast<size_t>(count_)) blocks_.resize(static_cast<size_t>(count_));
        if (r > INT16_MAX || c > INT16_MAX) util::throwErrorf("cross block of %d x %d values", r, c);
        const int64_t size = int64_t(r) * c;
        const int64_t start = this->blockValues.place(used_, size);
        std::fill_n(this->blockValues.at(start), size, T(0));
        blocks_[static_cast<size_t>(index)] = Block{row, col, static_cast<int16_t>(r), static_cast<int16_t>(c), -1, start};
        used_ = start + size;
        int32_t &first = firstOfRow_[static_cast<size_t>(row)];
        if (first < 0) {
            first = index;
            rowBlocks_[static_cast<size_t>(row)] = 1;
        } else {
            blocks_[static_cast<size_t>(lastOfRow_[static_cast<size_t>(row)])].next = index;
            ++rowBlocks_[static_cast<size_t>(row)];
        }
        lastOfRow_[static_cast<size_t>(row)] = index;
        return index;
    }

    // Enters a block into the table, which has room for it.
    void insertIntoTable(int32_t index) {
        const Block &block = blocks_[static_cast<size_t>(index)];
        const uint64_t key = keyOf(block.row, block.col);
        const size_t mask = slots_.size() - 1;
        size_t slot = slotOf(key);
        while (slots_[slot].index >= 0) slot = (slot + 1) & mask;
        slots_[slot] = Slot{key, index};
        ++tableEntries_;
    }

    // A table of at least `wanted` slots holding the blocks of every row of
    // more than kRowWalk blocks.
    void rehash(int64_t wanted) {
        int64_t entries = 0;
        for (int64_t index = 0; index < count_; ++index)
            if (rowBlocks_[static_cast<size_t>(blocks_[static_cast<size_t>(index)].row)] > kRowWalk) ++entries;
        wanted = std::max(wanted, 2 * entries + 2);
        size_t capacity = std::max<size_t>(64, slots_.size());
        while (static_cast<int64_t>(capacity) < wanted) capacity *= 2;
        slots_.assign(capacity, Slot{0, -1});
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        tableEntries_ = 0;
        tableStale_ = false;
        for (int32_t index = 0; index < count_; ++index)
            if (rowBlocks_[static_cast<size_t>(blocks_[static_cast<size_t>(index)].row)] > kRowWalk) insertIntoTable(index);
    }

    struct Slot {
        uint64_t key;
        int32_t index; // -1: free
    };
    // Rows of more blocks than this are looked up in the table.
    static constexpr int32_t kRowWalk = 24;

    int rows_ = 0;
    int cols_ = 0;
    int64_t count_ = 0;
    int64_t used_ = 0;
    std::vector<Block> blocks_;
    std::vector<int32_t> firstOfRow_;
    std::vector<int32_t> lastOfRow_;
    // Each row's block count (set with its first block).
    std::vector<int32_t> rowBlocks_;
    // Open-addressing table from (row, col) to block index, filled only when
    // a build stops following the last one.
    std::vector<Slot> slots_;
    int shift_ = 64;
    // The block found by each add call of the current build, and how many
    // calls the last build made.
    std::vector<int32_t> sequence_;
    int64_t calls_ = 0;
    int64_t replayLength_ = 0;
    bool replaying_ = true;
    // The table holds blocks of an earlier build (until the next rehash),
    // and how many blocks of the current one it holds.
    bool tableStale_ = true;
    int64_t tableEntries_ = 0;
};

} // namespace aft
} // namespace kelvaro

#endif
