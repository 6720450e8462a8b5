#ifndef KELVARO_AFT_QR_SYSTEM_HPP
#define KELVARO_AFT_QR_SYSTEM_HPP

// A small block-sparse least-squares system in square-root form: one dense
// block per (row id, variable id) pair and one right-hand-side vector per row
// id. Eliminating a variable by Householder QR with a pivot row leaves the
// variable's triangular factor in the pivot row and clears it from every
// other row; with removal the pivot row and the variable are then dropped,
// which marginalises the variable out of the remaining rows.
//
// Ids are also positions: rhs, jacobian and toSparse place the block of row
// id r and variable id v at row r and column v.

#include <memory>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace kelvaro {
namespace aft {

struct QRSystem {
    // Blocks and vectors hold at most this many values, stored inline.
    static constexpr int kMaxBlockValues = 16;

    // Sets (replaces) the block of a row on a variable. Larger blocks are
    // refused with an error.
    virtual void setBlock(int row, int variable, const Eigen::MatrixXd &block) = 0;
    virtual void setRhs(int row, const Eigen::VectorXd &vector) = 0;
    // Householder elimination of a variable with the pivot row's block (as
    // many rows as the variable has columns). False when a column is
    // numerically zero; the steps done so far stay applied. Unknown variable
    // or pivot block: std::out_of_range.
    virtual bool eliminate(int pivotRow, int variable, bool remove) = 0;
    virtual void clear() = 0;
    // Dense right-hand side of the given length and the dense rows x cols
    // Jacobian of the variables from firstVariable; a block reaching outside
    // the requested size is refused with std::out_of_range.
    virtual const Eigen::VectorXd &rhs(int rows) = 0;
    virtual const Eigen::MatrixXd &jacobian(int firstVariable, int rows, int cols) = 0;
    // Every stored entry, explicit zeros included.
    virtual void toSparse(Eigen::SparseMatrix<double, Eigen::ColMajor, int> &matrix,
        Eigen::SparseVector<double, Eigen::ColMajor, int> &vector) = 0;
    virtual ~QRSystem() = default;
};

std::unique_ptr<QRSystem> makeQRSystem();

} // namespace aft
} // namespace kelvaro

#endif
