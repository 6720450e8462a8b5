#ifndef KELVARO_AFT_SCHUR_MATRIX_HPP
#define KELVARO_AFT_SCHUR_MATRIX_HPP

// Normal-equation store of the own optimiser. The update vector of length N
// splits into a reduced part [0, m), solved densely, a dense eliminated group
// [m, m + k) and individually eliminated variables [m + k, N) (map points),
// which are eliminated by the Schur complement and back-substituted. Only the
// lower block triangle is accumulated. Damping multiplies every diagonal entry
// of every diagonal block by (1 + lambda) when the system is eliminated; the
// stored blocks never change.
//
// The interface accepts float or double blocks and vectors and converts them
// to the matrix's own precision, chosen at construction.

#include <memory>

#include <Eigen/Dense>

namespace kelvaro {
namespace aft {

class SchurMatrix {
public:
    using FloatView = Eigen::Map<const Eigen::MatrixXf>;
    using DoubleView = Eigen::Map<const Eigen::MatrixXd>;

    // Sizes the system (N, m, k) and clears the stored blocks; follow with
    // setZero. Returns false (nothing changed) for inconsistent sizes.
    virtual bool resize(int dimension, int reducedDimension, int denseDimension) = 0;
    virtual void setZero() = 0;
    // Accumulates the block of variables starting at row and col; blocks
    // above the diagonal (row < col) are ignored.
    virtual void addBlock(int row, int col, FloatView block) = 0;
    virtual void addBlock(int row, int col, DoubleView block) = 0;
    virtual void setDamping(double lambda) = 0;
    // Solves the damped system for x (already of rhs's length). False on a
    // failed factorisation or a solution holding NaN or magnitudes above 1e100.
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) = 0;
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) = 0;
    virtual bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) = 0;
    // Information form (H, b) of the marginal on reduced unknowns
    // [first, first + count), with every later unknown marginalised out and
    // earlier ones held fixed. H is symmetric. H and b are untouched on false.
    virtual bool marginalizeVariables(
        const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &H, Eigen::VectorXd &b) = 0;
    virtual bool marginalizeVariables(
        const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &H, Eigen::VectorXd &b) = 0;
    virtual bool marginalizeVariables(
        const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &H, Eigen::VectorXf &b) = 0;
    // Exports the accumulated matrix (never damped), and the reduced system
    // and the reduced part of its solution (damped when withDamping). The
    // reduced system alone is exported without factorising it.
    virtual void debugDump(bool withDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *fullMatrix,
        Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *reducedVectorOut) = 0;
    virtual ~SchurMatrix() = default;
};

std::unique_ptr<SchurMatrix> makeDenseSchurMatrix(bool useFloat);

} // namespace aft
} // namespace kelvaro

#endif
