// The dense Schur matrix: storage, block routing, the solves and the debug
// export; its elimination steps come from schur_elimination.hpp. Both
// precisions are instantiated here.

#include "aft/schur_matrix.hpp"

#include "aft/dense_schur_matrix.hpp"
#include "aft/envelope_cholesky.hpp"
#include "aft/schur_elimination.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

template <typename T, typename Derived>
bool SchurMatrixBase<T, Derived>::resize(int dimension, int reducedDimension, int denseDimension) {
    if (reducedDimension < 0 || denseDimension < 0 || dimension < reducedDimension ||
        denseDimension > dimension - reducedDimension)
        return false;
    Derived &self = derived();
    const int m = reducedDimension;
    const int e = dimension - reducedDimension;
    dimension_ = dimension;
    if (reducedOffDiagonal.rows() != m) reducedOffDiagonal.resize(m, m);
    if (schurComplement.rows() != m) schurComplement.resize(m, m);
    if (eliminatedVector.size() != e) eliminatedVector.resize(e);
    if (reducedVector.size() != m) reducedVector.resize(m);
    if (denseDimension != 0) {
        store.denseStart = m;
        if (store.dense.rows() != denseDimension) store.dense.resize(denseDimension, denseDimension);
    } else {
        store.denseStart = 0;
        store.dense.resize(0, 0);
    }
    store.clear();
    if (self.eliminatedSolved.size() != e) self.eliminatedSolved.resize(e);
    self.crossMatrix.resize(e, m, denseDimension);
    return true;
}

template <typename T, typename Derived> void SchurMatrixBase<T, Derived>::setZero() {
    store.clear();
    reducedOffDiagonal.setZero();
    derived().crossMatrix.setZero();
}

template <typename T, typename Derived>
template <typename S>
void SchurMatrixBase<T, Derived>::add(int row, int col, const ConstBlockMap<S> &block) {
    if (row < col) return;
    const int r = static_cast<int>(block.rows());
    const int c = static_cast<int>(block.cols());
    // A block outside the system would write past the storage.
    if (col < 0 || r < 0 || c < 0 || row + r > dimension_ || col + c > dimension_)
        util::throwErrorf("Hessian block (%d, %d) of size %d x %d outside a system of %d", row, col, r, c, dimension_);
    const int m = static_cast<int>(reducedOffDiagonal.rows());
    auto &cross = derived().crossMatrix;
    if (row != col && row < m) {
        if (r == 3 && c == 3) {
            reducedOffDiagonal.template block<3, 3>(row, col) += Eigen::Map<const Eigen::Matrix<S, 3, 3>>(block.data()).template cast<T>();
            return;
        }
        for (int j = 0; j < c; ++j)
            for (int i = 0; i < r; ++i) reducedOffDiagonal(row + i, col + j) += static_cast<T>(block(i, j));
        return;
    }
    const int crossColumns = static_cast<int>(cross.cols());
    if (row != col && col < crossColumns) {
        cross.add(row - crossColumns, col, block);
        return;
    }
    // Two different eliminated variables may only couple inside the dense
    // group; elsewhere the block would be mistaken for a diagonal block.
    const bool inDense = store.dense.rows() > 0 && row >= store.denseStart && row < store.denseStart + store.dense.rows();
    if (row != col && !inDense)
        util::throwErrorf("coupling between eliminated variables %d and %d outside the dense group", row, col);
    store.addBlock(row, col, block);
}

template <typename T, typename Derived>
template <typename X, typename G>
bool SchurMatrixBase<T, Derived>::solveAny(Eigen::Matrix<X, Eigen::Dynamic, 1> &x, const G &rhs) {
    const Eigen::Index m = reducedOffDiagonal.rows();
    if (rhs.size() != dimension_ || x.size() != rhs.size()) return false;
    if (!derived().loadSystem(rhs)) return false;
    // Without reduced unknowns (no cameras) there is nothing to factorise.
    if (m > 0) {
        // A positive definite system, the usual case, takes the blocked
        // Cholesky factorisation, which also skips the zeros of a banded
        // system. A negative pivot there means a system that is not positive
        // semidefinite, refused as the pivoting LDLT refuses it; after a zero
        // (or NaN) pivot the LDLT decides, passing zero pivots (their
        // components come out zero).
        if (reducedFactor.rows() != m) reducedFactor.resize(m, m);
        reducedFactor.template triangularView<Eigen::Lower>() = schurComplement;
        const CholeskyResult cholesky = envelopeCholesky(reducedFactor, reducedReach);
        if (cholesky.ok()) {
            choleskySolveInPlace(reducedFactor, reducedVector);
        } else {
            if (cholesky.failedPivot < 0) return false;
            reducedLdlt.compute(schurComplement);
            if (reducedLdlt.info() != Eigen::Success) return false;
            if (reducedLdlt.vectorD().minCoeff() < T(0)) return false;
            reducedVector = reducedLdlt.solve(reducedVector);
        }
        x.head(m) = reducedVector.template cast<X>();
    }
    if (!derived().backsubstitute(T(damping), store, reducedVector, eliminatedVector)) return false;
    x.tail(x.size() - m) = eliminatedVector.template cast<X>();
    return isSaneVector<X>(x);
}

template <typename T, typename Derived>
void SchurMatrixBase<T, Derived>::debugDump(bool withDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *fullMatrix,
    Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *reducedVectorOut) {
    const Eigen::Index m = reducedOffDiagonal.rows();
    const Eigen::Index n = m + derived().crossMatrix.rows();
    if (fullMatrix) {
        // Dense only here, where the whole matrix is asked for anyway.
        const Eigen::MatrixXd B = derived().crossMatrix.toDense();
        Eigen::MatrixXd &full = *fullMatrix;
        full.setZero(n, n);
        for (Eigen::Index i = 0; i < m; ++i)
            for (Eigen::Index j = 0; j < m; ++j)
                full(j, i) = double(T(reducedOffDiagonal(j, i) + reducedOffDiagonal(i, j)));
        full.block(m, 0, B.rows(), m) = B;
        full.block(0, m, m, B.rows()) = B.transpose();
        store.forEachBlock(typename NestedBlockStore<T>::Visitor2([&](int key, const MatrixX &block) {
            full.block(key, key, block.rows(), block.cols()) = block.template cast<double>();
            return true;
        }));
    }
    if (reducedMatrix || reducedVectorOut) {
        const double kept = damping;
        if (!withDamping) damping = 0.0;
        // The reduced system alone needs no factorisation.
        if (reducedVectorOut) {
            Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
            solve(x, rhs);
        } else if (rhs.size() == dimension_) {
            derived().loadSystem(rhs);
        }
        if (reducedMatrix) {
            derived().completeUpperTriangle(schurComplement);
            *reducedMatrix = schurComplement.template cast<double>();
        }
        if (reducedVectorOut) *reducedVectorOut = reducedVector.template cast<double>();
        damping = kept;
    }
}

template <typename T> DenseSchurMatrix<T>::~DenseSchurMatrix() = default;

template class SchurMatrixBase<float, DenseSchurMatrix<float>>;
template class SchurMatrixBase<double, DenseSchurMatrix<double>>;
template class DenseSchurMatrix<float>;
template class DenseSchurMatrix<double>;
template bool isSaneVector<float>(const Eigen::VectorXf &);
template bool isSaneVector<double>(const Eigen::VectorXd &);

std::unique_ptr<SchurMatrix> makeDenseSchurMatrix(bool useFloat) {
    if (useFloat) return std::make_unique<DenseSchurMatrix<float>>();
    return std::make_unique<DenseSchurMatrix<double>>();
}

} // namespace aft
} // namespace kelvaro
