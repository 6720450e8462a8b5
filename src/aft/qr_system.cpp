/*
 * Keeps a block-sparse least-squares system as one hash-indexed list of small dense blocks per
 * variable, plus one such list for the right-hand side, and triangularises it by Householder
 * reflections. The setters fill the lists. Elimination builds each reflection from the variable's
 * own list and applies it to every list that holds blocks and to the right-hand side. The read-out
 * methods then copy the blocks into dense or sparse Eigen objects. Released slots stay in the
 * lists with key -1, so a loop over slots has to skip them.
 */
#include "aft/qr_system.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/error.hpp"

namespace kelvaro {
namespace aft {

namespace {

// Compared with the squared length of the Householder vector, so the cut-off on the length itself
// is 1e-3. A column whose only entry is the diagonal x0 gives 4 * x0 * x0 and passes from |x0| =
// 5e-4 upwards.
constexpr double kDegenerateColumn = 1e-6;

// One dense block stored inline. A key of -1 marks a released slot. Values are column-major with
// `rows` as the stride, so element (1, 2) of a block with 3 rows is values[7]; changing `rows`
// alone would reinterpret the values already stored.
struct RowBlock {
    int32_t key = -1;
    int64_t rows = 0;
    int64_t cols = 0;
    std::array<double, QRSystem::kMaxBlockValues> values{};

    double &operator()(int64_t r, int64_t c) { return values[static_cast<size_t>(c * rows + r)]; }
    double operator()(int64_t r, int64_t c) const { return values[static_cast<size_t>(c * rows + r)]; }
};

// The blocks of one variable, or of the right-hand side. `index` maps a row id to a position in
// `slots`, and the slot's key holds the same row id; insert and remove must change both together.
struct BlockColumn {
    absl::flat_hash_map<int32_t, int32_t> index;
    std::vector<RowBlock> slots;
    std::vector<int32_t> freeSlots;

    // Null when the row has no block. The pointer leads into `slots` and is invalid after an
    // insertion that makes the vector grow.
    RowBlock *find(int32_t row) {
        const auto it = index.find(row);
        return it == index.end() ? nullptr : &slots[static_cast<size_t>(it->second)];
    }

    // A new row's block, in a released slot when reuse is allowed.
    RowBlock &insert(int32_t row, int64_t rows, int64_t cols, bool reuse) {
        int32_t slot;
        // The last released slot is taken first. Without reuse the block is appended, and released
        // slots stay behind until clear().
        if (reuse && !freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            slot = static_cast<int32_t>(slots.size());
            slots.emplace_back();
        }
        RowBlock &block = slots[static_cast<size_t>(slot)];
        block.key = row;
        block.rows = rows;
        block.cols = cols;
        // A reused slot still holds its old numbers, and applyReflection relies on a newly
        // inserted block reading as zero.
        block.values.fill(0.0);
        index[row] = slot;
        return block;
    }

    void remove(int32_t row) {
        const auto it = index.find(row);
        if (it == index.end()) return;
        // The slot position is read through the iterator, so the erase has to come last.
        freeSlots.push_back(it->second);
        slots[static_cast<size_t>(it->second)].key = -1;
        index.erase(it);
    }

    void clear() {
        index.clear();
        slots.clear();
        freeSlots.clear();
    }
};

// The limit is on the product: 4 x 4 is accepted with exactly 16 values, 3 x 6 is refused with 18.
void checkSize(int64_t rows, int64_t cols) {
    if (rows < 0 || cols < 0 || rows * cols > QRSystem::kMaxBlockValues)
        util::throwErrorf("QR system block of %lld x %lld values is too large", static_cast<long long>(rows),
            static_cast<long long>(cols));
}

class QRSystemImpl : public QRSystem {
public:
    void setBlock(int row, int variable, const Eigen::MatrixXd &block) override {
        checkSize(block.rows(), block.cols());
        BlockColumn &column = columnOf(variable);
        RowBlock *target = column.find(row);
        if (!target) target = &column.insert(row, block.rows(), block.cols(), true);
        // An existing block may be replaced by one of another shape. The shape is set before the
        // copy because element access uses `rows` as the stride.
        target->rows = block.rows();
        target->cols = block.cols();
        for (Eigen::Index c = 0; c < block.cols(); ++c)
            for (Eigen::Index r = 0; r < block.rows(); ++r) (*target)(r, c) = block(r, c);
    }

    void setRhs(int row, const Eigen::VectorXd &vector) override {
        checkSize(vector.size(), 1);
        RowBlock *target = rhsColumn.find(row);
        // The right-hand side does not reuse slots, here or in elimination, so its blocks stay in
        // order of insertion.
        if (!target) target = &rhsColumn.insert(row, vector.size(), 1, false);
        target->rows = vector.size();
        target->cols = 1;
        for (Eigen::Index r = 0; r < vector.size(); ++r) (*target)(r, 0) = vector[r];
    }

    bool eliminate(int pivotRow, int variable, bool remove) override;

    void clear() override {
        for (BlockColumn &column : columns) column.clear();
        rhsColumn.clear();
        columnIndex.clear();
        freeColumns.clear();
        // The column objects are kept and all of them become free. The list is used as a stack, so
        // the highest position is handed out first.
        for (int32_t i = 0; i < static_cast<int32_t>(columns.size()); ++i) freeColumns.push_back(i);
    }

    // Returns a reference to a member buffer that the next call overwrites. Rows without a block
    // read as zero.
    const Eigen::VectorXd &rhs(int rows) override {
        denseRhs.setZero(rows);
        for (const RowBlock &block : rhsColumn.slots) {
            if (block.key < 0) continue;
            // A block with key 3 and 3 rows covers rows 3 to 5 and so needs at least 6 requested
            // rows.
            if (block.key + block.rows > rows) throw std::out_of_range("right-hand side outside the requested rows");
            for (int64_t r = 0; r < block.rows; ++r) denseRhs[block.key + r] = block(r, 0);
        }
        return denseRhs;
    }

    const Eigen::MatrixXd &jacobian(int firstVariable, int rows, int cols) override {
        denseJacobian.setZero(rows, cols);
        for (const auto &[variable, slot] : columnIndex) {
            // Selection looks at the variable's first column only: a variable that starts before
            // firstVariable is left out whole, even if its block is wide enough to reach into the
            // range.
            if (variable < firstVariable || variable >= firstVariable + cols) continue;
            for (const RowBlock &block : columns[static_cast<size_t>(slot)].slots) {
                if (block.key < 0) continue;
                const int64_t c0 = variable - firstVariable;
                if (block.key + block.rows > rows || c0 + block.cols > cols)
                    throw std::out_of_range("Jacobian block outside the requested size");
                for (int64_t c = 0; c < block.cols; ++c)
                    for (int64_t r = 0; r < block.rows; ++r) denseJacobian(block.key + r, c0 + c) = block(r, c);
            }
        }
        return denseJacobian;
    }

    void toSparse(Eigen::SparseMatrix<double, Eigen::ColMajor, int> &matrix,
        Eigen::SparseVector<double, Eigen::ColMajor, int> &vector) override {
        // The matrix size comes from the stored blocks: the furthest row and column any live block
        // reaches. A 3 x 3 block at row 6 and variable 3 gives at least 9 rows and 6 columns.
        int64_t rowExtent = 0, colExtent = 0;
        for (const auto &[variable, slot] : columnIndex)
            for (const RowBlock &block : columns[static_cast<size_t>(slot)].slots) {
                if (block.key < 0) continue;
                rowExtent = std::max(rowExtent, block.key + block.rows);
                colExtent = std::max(colExtent, variable + block.cols);
            }
        // A right-hand side below every block still has to fit.
        for (const RowBlock &block : rhsColumn.slots)
            if (block.key >= 0) rowExtent = std::max(rowExtent, block.key + block.rows);
        std::vector<Eigen::Triplet<double, int>> entries;
        for (const auto &[variable, slot] : columnIndex)
            for (const RowBlock &block : columns[static_cast<size_t>(slot)].slots) {
                if (block.key < 0) continue;
                for (int64_t c = 0; c < block.cols; ++c)
                    for (int64_t r = 0; r < block.rows; ++r)
                        entries.emplace_back(static_cast<int>(block.key + r), static_cast<int>(variable + c), block(r, c));
            }
        matrix.resize(static_cast<Eigen::Index>(rowExtent), static_cast<Eigen::Index>(colExtent));
        matrix.setZero();
        // Eigen adds up triplets that share a position, while jacobian() lets the block copied
        // last win; the two agree as long as blocks do not overlap.
        matrix.setFromTriplets(entries.begin(), entries.end());
        vector.resize(static_cast<Eigen::Index>(rowExtent));
        vector.setZero();
        for (const RowBlock &block : rhsColumn.slots) {
            if (block.key < 0) continue;
            // coeffRef creates the entry if it is absent, so zeros of the right-hand side are
            // stored explicitly too.
            for (int64_t r = 0; r < block.rows; ++r) vector.coeffRef(block.key + r) = block(r, 0);
        }
    }

private:
    // Finds or creates the variable's column. Creating one may move all columns in memory, so a
    // reference from an earlier call must not be kept across this one.
    BlockColumn &columnOf(int variable) {
        const auto it = columnIndex.find(variable);
        if (it != columnIndex.end()) return columns[static_cast<size_t>(it->second)];
        int32_t slot;
        if (!freeColumns.empty()) {
            slot = freeColumns.back();
            freeColumns.pop_back();
        } else {
            slot = static_cast<int32_t>(columns.size());
            columns.emplace_back();
        }
        columnIndex[variable] = slot;
        return columns[static_cast<size_t>(slot)];
    }

    // Applies I - 2 w w^T over the rows of the pivot column to one target
    // column, starting at column firstColumn of its blocks.
    struct Reflector {
        // The part of the unit vector w that falls in one row block. In the pivot block the
        // entries above the current diagonal stay zero, which leaves the rows already reduced
        // untouched.
        int32_t row;
        int64_t rows;
        std::array<double, kMaxBlockValues> w;
    };
    // For each column x it computes s = w . x over all involved rows, then subtracts 2 s w. With w
    // = (0.6, 0.8) and x = (1, 0), s is 0.6 and x becomes (0.28, -0.96), still of length 1. Rows
    // the target lacks are inserted as zero blocks first, since the reflection generally fills
    // them.
    void applyReflection(const std::vector<Reflector> &reflectors, BlockColumn &target, int64_t targetCols,
        int64_t firstColumn, bool reuse) {
        std::vector<RowBlock *> blocks;
        for (const Reflector &reflector : reflectors) {
            if (!target.find(reflector.row)) target.insert(reflector.row, reflector.rows, targetCols, reuse);
        }
        // Pointers are taken after every insertion: slots may have moved.
        for (const Reflector &reflector : reflectors) blocks.push_back(target.find(reflector.row));
        for (int64_t i = firstColumn; i < targetCols; ++i) {
            double s = 0;
            for (size_t k = 0; k < reflectors.size(); ++k)
                for (int64_t r = 0; r < reflectors[k].rows; ++r) s += reflectors[k].w[static_cast<size_t>(r)] * (*blocks[k])(r, i);
            // A column orthogonal to w is unchanged by the reflection.
            if (s == 0) continue;
            for (size_t k = 0; k < reflectors.size(); ++k)
                for (int64_t r = 0; r < reflectors[k].rows; ++r)
                    (*blocks[k])(r, i) -= 2 * s * reflectors[k].w[static_cast<size_t>(r)];
        }
    }

    Eigen::VectorXd denseRhs;
    Eigen::MatrixXd denseJacobian;
    absl::flat_hash_map<int32_t, int32_t> columnIndex;
    std::vector<BlockColumn> columns;
    BlockColumn rhsColumn;
    std::vector<int32_t> freeColumns;
};

// Reduces one column h of the variable per pass, using the pivot block from its diagonal down and
// the full height of every other block. The pivot block ends up upper triangular and the other
// rows zero in this variable.
bool QRSystemImpl::eliminate(int pivotRow, int variable, bool remove) {
    const int32_t columnSlot = columnIndex.at(variable);
    BlockColumn &own = columns[static_cast<size_t>(columnSlot)];
    const int32_t pivotSlot = own.index.at(pivotRow);
    const int64_t k = own.slots[static_cast<size_t>(pivotSlot)].rows;
    const int64_t dimension = own.slots[static_cast<size_t>(pivotSlot)].cols;
    // The factor is square: a pivot block with fewer rows than columns would
    // leave columns unreduced, one with more would be read past its columns.
    if (k != dimension) util::throwErrorf("QR pivot block of %lld x %lld is not square", static_cast<long long>(k),
        static_cast<long long>(dimension));

    std::vector<Reflector> reflectors;
    for (int64_t h = 0; h < k; ++h) {
        RowBlock &P = own.slots[static_cast<size_t>(pivotSlot)];
        const double x0 = P(h, h);
        double tau2 = 0;
        // tau2 is the squared length of column h below the diagonal, gathered first in the pivot
        // block and then over the other rows.
        for (int64_t i = h + 1; i < k; ++i) tau2 += P(i, h) * P(i, h);
        for (const RowBlock &block : own.slots) {
            if (block.key < 0 || block.key == pivotRow) continue;
            for (int64_t i = 0; i < block.rows; ++i) tau2 += block(i, h) * block(i, h);
        }
        double alpha = std::sqrt(tau2 + x0 * x0);
        // alpha takes the sign opposite to x0, so x0 - alpha adds magnitudes and loses no digits.
        // For x0 = 3 and tau2 = 16, alpha is -5 and u2 is 16 + 64 = 80. Diagonal entries of the
        // factor can therefore be negative.
        if (x0 > 0) alpha = -alpha;
        const double u2 = tau2 + (x0 - alpha) * (x0 - alpha);
        // Written as a negated comparison so that a NaN also ends the elimination.
        if (!(u2 >= kDegenerateColumn)) return false;
        const double norm = std::sqrt(u2);

        reflectors.clear();
        for (const RowBlock &block : own.slots) {
            if (block.key < 0) continue;
            Reflector reflector{block.key, block.rows, {}};
            if (block.key == pivotRow) {
                reflector.w[static_cast<size_t>(h)] = (x0 - alpha) / norm;
                for (int64_t i = h + 1; i < k; ++i) reflector.w[static_cast<size_t>(i)] = P(i, h) / norm;
            } else {
                for (int64_t i = 0; i < block.rows; ++i) reflector.w[static_cast<size_t>(i)] = block(i, h) / norm;
            }
            reflectors.push_back(reflector);
        }

        for (const auto &[other, slot] : columnIndex) {
            BlockColumn &target = columns[static_cast<size_t>(slot)];
            if (other == variable) {
                // Starts after column h, whose result is known and written below; earlier columns
                // are already zero in the rows that w touches. The reflector rows come from this
                // very column, so nothing is inserted into it.
                applyReflection(reflectors, target, dimension, h + 1, true);
                continue;
            }
            // The width is taken from the first live block. A column without live blocks is zero
            // in all rows and stays so under the reflection, hence the skip.
            int64_t cols = 0;
            for (const RowBlock &block : target.slots)
                if (block.key >= 0) {
                    cols = block.cols;
                    break;
                }
            if (cols == 0) continue;
            applyReflection(reflectors, target, cols, 0, true);
        }
        applyReflection(reflectors, rhsColumn, 1, 0, false);

        RowBlock &pivot = own.slots[static_cast<size_t>(pivotSlot)];
        // Column h is set to its exact result instead of being computed, so no rounding remainder
        // is left below the diagonal.
        pivot(h, h) = alpha;
        for (int64_t i = h + 1; i < k; ++i) pivot(i, h) = 0;
        for (RowBlock &block : own.slots) {
            if (block.key < 0 || block.key == pivotRow) continue;
            for (int64_t i = 0; i < block.rows; ++i) block(i, h) = 0;
        }
    }
    if (!remove) return true;
    // Runs over free columns as well, where remove finds nothing to do. The pivot row has to leave
    // every column, or its blocks would still appear in the read-outs.
    for (BlockColumn &column : columns) column.remove(pivotRow);
    rhsColumn.remove(pivotRow);
    freeColumns.push_back(columnSlot);
    // The variable's blocks in the remaining rows are zero by now, so dropping them with the
    // column loses no information.
    own.clear();
    columnIndex.erase(variable);
    return true;
}

} // namespace

std::unique_ptr<QRSystem> makeQRSystem() { return std::make_unique<QRSystemImpl>(); }

} // namespace aft
} // namespace kelvaro
