#ifndef KELVARO_AFT_DENSE_SCHUR_MATRIX_HPP
#define KELVARO_AFT_DENSE_SCHUR_MATRIX_HPP

// The Schur matrix with a dense reduced system and a block-sparse cross
// block. Storage, block routing and the solve operations live in
// schur_matrix.cpp; the elimination steps in schur_elimination.hpp. Both
// precisions are instantiated in schur_matrix.cpp.

#include <vector>

#include "aft/cross_block_matrix.hpp"
#include "aft/nested_block_store.hpp"
#include "aft/schur_matrix.hpp"

namespace kelvaro {
namespace aft {

// False when v holds a NaN or a magnitude above 1e100 (so any infinity).
template <typename T> bool isSaneVector(const Eigen::Matrix<T, Eigen::Dynamic, 1> &v);

template <typename T, typename Derived> class SchurMatrixBase : public SchurMatrix {
public:
    using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    bool resize(int dimension, int reducedDimension, int denseDimension) override;
    void setZero() override;
    void addBlock(int row, int col, FloatView block) override { add(row, col, block); }
    void addBlock(int row, int col, DoubleView block) override { add(row, col, block); }
    void setDamping(double lambda) override { damping = lambda; }
    bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) override { return solveAny(x, rhs); }
    bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) override { return solveAny(x, rhs); }
    bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) override { return solveAny(x, rhs); }
    bool marginalizeVariables(
        const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &H, Eigen::VectorXd &b) override {
        return marginalizeAny(rhs, first, count, H, b);
    }
    bool marginalizeVariables(
        const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &H, Eigen::VectorXd &b) override {
        return marginalizeAny(rhs, first, count, H, b);
    }
    bool marginalizeVariables(
        const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &H, Eigen::VectorXf &b) override {
        return marginalizeAny(rhs, first, count, H, b);
    }
    void debugDump(bool withDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *fullMatrix,
        Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *reducedVectorOut) override;

    double currentDamping() const { return damping; }

protected:
    template <typename S> void add(int row, int col, const ConstBlockMap<S> &block);
    template <typename X, typename G> bool solveAny(Eigen::Matrix<X, Eigen::Dynamic, 1> &x, const G &rhs);
    template <typename G, typename V>
    bool marginalizeAny(const G &rhs, int first, int count, Eigen::Matrix<V, Eigen::Dynamic, Eigen::Dynamic> &H,
        Eigen::Matrix<V, Eigen::Dynamic, 1> &b);

    Derived &derived() { return static_cast<Derived &>(*this); }

    NestedBlockStore<T> store;
    MatrixX reducedOffDiagonal;
    MatrixX schurComplement;
    VectorX reducedVector;
    double damping = 0.0;
    VectorX eliminatedVector;
    // Work members of marginalizeVariables.
    VectorX tailSolvedVector;
    VectorX marginalVector;
    MatrixX tailSolvedCross;
    MatrixX marginalMatrix;
    // Cholesky factor of schurComplement (lower triangle) and its envelope.
    MatrixX reducedFactor;
    std::vector<Eigen::Index> reducedReach;
    Eigen::LDLT<MatrixX, Eigen::Lower> reducedLdlt;
    Eigen::LDLT<MatrixX, Eigen::Lower> tailLdlt;
    // Size of the whole system; the reduced size is reducedOffDiagonal's.
    int dimension_ = 0;
};

template <typename T> class DenseSchurMatrix : public SchurMatrixBase<T, DenseSchurMatrix<T>> {
    using Base = SchurMatrixBase<T, DenseSchurMatrix<T>>;
    friend Base;

public:
    using typename Base::MatrixX;
    using typename Base::VectorX;

    ~DenseSchurMatrix() override;

    // Loads g into the reduced and eliminated right-hand sides and eliminates
    // every eliminated variable with the current damping.
    template <typename G> bool loadSystem(const G &g);
    // S := A(lambda) - E^T C(lambda)^-1 E, reduced rhs := g_r - E^T C^-1 g_e,
    // in the lower triangle and the diagonal blocks of S, which is all that
    // the factorisations read. Above them S is left unfinished until
    // completeUpperTriangle.
    bool marginalize(T lambda, NestedBlockStore<T> &blocks, MatrixX &S, VectorX &reduced, const VectorX &eliminated);
    // x_e = C(lambda)^-1 (g_e - E x_r); needs marginalize since the last call.
    bool backsubstitute(T lambda, NestedBlockStore<T> &blocks, const VectorX &reducedSolution, VectorX &eliminatedOut);

    // C^-1 E, shaped like crossMatrix (filled by marginalize).
    CrossBlockValues<T> crossSolved;
    // E: eliminated rows by reduced columns.
    CrossBlockMatrix<T> crossMatrix;
    VectorX eliminatedSolved;

    // Sets S above the diagonal blocks to -E^T C^-1 E (the stored reduced
    // blocks are lower ones), from the lower triangle that marginalize left.
    void completeUpperTriangle(MatrixX &S) const;

private:
    // Eliminates the map point whose 3 rows start at `row`; false when its
    // block or its solved rows are not finite.
    template <typename Block>
    bool eliminatePoint(int row, const Block &B, T lambda, const VectorX &eliminated, MatrixX &S, VectorX &reduced);
    // Subtracts one eliminated variable's share of E^T C^-1 E and E^T C^-1 g
    // (lower block triangle and diagonal blocks), its rows of crossSolved and
    // eliminatedSolved already solved.
    void eliminateBlockRow(int row, MatrixX &S, VectorX &reduced);

    // S -= E^T C^-1 E of the dense group through the factor of C, lower
    // triangle and diagonal blocks; false (S untouched) when its pivots are
    // not all positive.
    bool subtractDenseGroup(const typename NestedBlockStore<T>::Solver &solver, MatrixX &S);

    // Adds the variable whose runs are in rowRuns_ to the batch of those
    // seen over columns [first, first + width), flushing another batch.
    void addToSharedSupport(MatrixX &S, int32_t first, int32_t width, int32_t rows);
    // S -= E^T C^-1 E of the batch, lower triangle.
    void flushSharedSupport(MatrixX &S);

    // Side-by-side blocks of one eliminated variable, handled as one.
    struct RowRun {
        int32_t col;
        int32_t cols;
        int64_t start;
    };
    std::vector<RowRun> rowRuns_;
    // Variables seen through at least this many runs may share a product;
    // a batch holds up to this many rows of them.
    static constexpr size_t kSharedSupportRuns = 8;
    static constexpr Eigen::Index kSharedSupportRows = 96;
    // E^T and (C^-1 E)^T of the batch: one column per eliminated row.
    MatrixX batchE_;
    MatrixX batchF_;
    int32_t batchFirst_ = 0;
    int32_t batchWidth_ = 0;
    int32_t batchRows_ = 0;
    // For each reduced unknown, the first unknown of its diagonal block (its
    // own index when it has none).
    std::vector<int32_t> reducedBlockStart_;
    // D^-1/2 L^-1 P E of the dense group.
    MatrixX denseWork_;
};

} // namespace aft
} // namespace kelvaro

#endif
