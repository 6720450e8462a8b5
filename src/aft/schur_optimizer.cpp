/*
 * Builds the normal equations of a problem from its residuals and Jacobians and has a SchurMatrix
 * solve, marginalise or export them. evaluateProblem sizes and clears the matrix, then passes the
 * optimiser to the problem as callback. For a residual, beginResidual comes first,
 * addJacobianBlock then gathers the blocks side by side and updates the right-hand side, and
 * endResidual adds the block products to the matrix. The solve, marginal and export paths read the
 * matrix and right-hand side left by the last building evaluation. evaluateDense also runs a
 * separate collector that writes plain dense matrices.
 */
#include "aft/schur_optimizer.hpp"

#include <algorithm>

namespace kelvaro {
namespace aft {

namespace {

// Scalar type of the Schur matrix views matching the optimiser's precision.
template <typename T> using SchurView = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>>;

// Collects the dense Jacobian and residuals of one evaluation.
template <typename T> class DenseJacobianCollector : public OptimizationProblem<T>::ResidualBlockCallback {
public:
    DenseJacobianCollector(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals)
        : jacobian_(jacobian), residuals_(residuals) {}

    void beginResidual(const BlockView<T> &residual) override {
        // Assigned at the residual's own offset, so the vector must already have the problem's
        // full residual length; evaluateDense sizes it.
        if (residuals_)
            for (int64_t i = 0; i < residual.rows; ++i) (*residuals_)[residual.offset + i] = double(residual.values[i]);
        values_ = residual.values;
        rows_ = residual.rows;
        offset_ = residual.offset;
    }
    // Added, not copied: a residual naming one variable twice contributes
    // both blocks, as it does to the normal equations.
    void addJacobianBlock(const BlockView<T> &block) override {
        if (!jacobian_) return;
        // Values arrive row by row: entry (1, 2) of a 2 x 3 block is values[1 * 3 + 2] =
        // values[5].
        for (int64_t r = 0; r < block.rows; ++r)
            for (int64_t c = 0; c < block.cols; ++c)
                (*jacobian_)(offset_ + r, block.offset + c) += double(block.values[r * block.cols + c]);
    }
    void endResidual() override {}
    // Terms given directly as Hessian or right-hand side blocks have no residual rows, so the
    // dense Jacobian does not contain them.
    void addHessianBlock(int, int, const MatrixView<T> &) override {}
    void addRightHandSideBlock(int, const VectorView<T> &) override {}

private:
    Eigen::MatrixXd *jacobian_;
    Eigen::VectorXd *residuals_;
    const T *values_ = nullptr;
    int64_t rows_ = 0;
    int32_t offset_ = -1;
};

template <typename V> void resizeIfNeeded(V &v, Eigen::Index size) {
    if (v.size() != size) v.resize(size);
}

} // namespace

// The flag sets the precision of the matrix alone. It is independent of T, since SchurMatrix
// accepts both scalar types and converts.
template <typename T>
OptimizerSchurRCS<T>::OptimizerSchurRCS(bool useFloatMatrix) : matrix_(makeDenseSchurMatrix(useFloatMatrix)) {}

template <typename T> OptimizerSchurRCS<T>::~OptimizerSchurRCS() = default;

// Needs a preceding evaluateProblem with buildSystem set. The right-hand side is already -J^T r,
// so the solution is the step itself. `update` must hold n values; it is overwritten even when the
// solve fails, and means something only on true.
template <typename T> bool OptimizerSchurRCS<T>::solveStep(T *update) {
    const Eigen::Index n = rightHandSide_.size();
    VectorX x(n);
    const bool ok = matrix_->solve(x, rightHandSide_);
    Eigen::Map<VectorX>(update, n) = x;
    return ok;
}

// Returns the problem's cost, or -1 when the matrix refuses the layout. Without buildSystem the
// callback is null, so the matrix and right-hand side of the last build stay as they were.
template <typename T>
T OptimizerSchurRCS<T>::evaluateProblem(OptimizationProblem<T> *problem, double *parameters, bool buildSystem) {
    if (buildSystem) {
        const int n = problem->tangentDimension();
        const ProblemLayout &layout = problem->layout();
        // In state -1 nothing is eliminated and all n unknowns are reduced. Otherwise n = 100, m =
        // 60 and d = 15 leave 40 eliminated unknowns: 15 in the dense group and 25 eliminated one
        // variable at a time.
        const int m = layout.state == -1 ? n : layout.reducedDimension;
        int d = 0;
        // Searched from the back, so the last checkpoint of kind 1 decides: sizes 6 and then 15
        // give d = 15. Without one there is no dense group.
        for (auto it = layout.checkpoints.rbegin(); it != layout.checkpoints.rend(); ++it)
            if (it->kind == 1) {
                d = it->size;
                break;
            }
        // A layout that does not fit the problem cannot be eliminated.
        if (!matrix_->resize(n, m, d)) return T(-1);
        // The evaluation only adds to the matrix and right-hand side, so both must start at zero
        // or the previous system would leak into this one.
        matrix_->setZero();
        rightHandSide_.setZero(n);
    }
    return problem->evaluate(parameters, buildSystem ? this : nullptr);
}

// Only the pointer to the residual values is kept, so they must stay valid until the last Jacobian
// block of this residual has been added.
template <typename T> void OptimizerSchurRCS<T>::beginResidual(const BlockView<T> &residual) {
    residualValues_ = residual.values;
    residualRows_ = residual.rows;
    residualOffset_ = residual.offset;
    blockList_.clear();
    widest_ = 0;
    narrowest_ = -1;
}

template <typename T> void OptimizerSchurRCS<T>::addJacobianBlock(const BlockView<T> &block) {
    const int32_t w = static_cast<int32_t>(block.cols);
    const int64_t R = block.rows;
    widest_ = std::max(widest_, w);
    if (narrowest_ == -1 || w < narrowest_) narrowest_ = w;
    // Each block starts where the previous one ended: widths 3, 3 and 9 land in columns 0, 3 and
    // 6.
    const int32_t column = blockList_.empty() ? 0 : blockList_.back().column + blockList_.back().width;
    blockList_.push_back({block.offset, w, column});
    // Growth must conserve the contents, because earlier blocks of the same residual are already
    // stored. The storage never shrinks, so after a 15-row residual a 2-row one leaves stale rows
    // below; readers therefore take the first R rows only.
    if (localJacobian_.rows() < R || localJacobian_.cols() < column + w)
        localJacobian_.conservativeResize(std::max<Eigen::Index>(localJacobian_.rows(), R),
            std::max<Eigen::Index>(localJacobian_.cols(), column + w));
    if (R == 2 && w == 3) {
        // Reprojection errors: the bulk of every bundle adjustment.
        const Eigen::Matrix<T, 2, 3> J = Eigen::Map<const Eigen::Matrix<T, 2, 3, Eigen::RowMajor>>(block.values);
        localJacobian_.template block<2, 3>(0, column) = J;
        // Subtracting J^T r here gives the right-hand side of J^T J x = -J^T r.
        rightHandSide_.template segment<3>(block.offset).noalias() -=
            J.transpose() * Eigen::Map<const Eigen::Matrix<T, 2, 1>>(residualValues_);
    } else {
        for (int64_t r = 0; r < R; ++r)
            for (int32_t c = 0; c < w; ++c) localJacobian_(r, column + c) = block.values[r * w + c];
        const auto J = localJacobian_.block(0, column, R, w);
        const Eigen::Map<const VectorX> residual(residualValues_, R);
        rightHandSide_.segment(block.offset, w).noalias() -= J.transpose().lazyProduct(residual);
    }
}

template <typename T>
template <int R, int P, int Q>
void OptimizerSchurRCS<T>::addFixedProduct(const BlockEntry &p, const BlockEntry &q) {
    // Fixed-size copies first, so that the product runs on registers.
    const Eigen::Matrix<T, R, P> Jp = localJacobian_.template block<R, P>(0, p.column);
    const Eigen::Matrix<T, R, Q> Jq = localJacobian_.template block<R, Q>(0, q.column);
    const Eigen::Matrix<T, P, Q> H = Jp.transpose() * Jq;
    // The view points into the local H, so the matrix has to take the values during this call.
    matrix_->addBlock(p.offset, q.offset, SchurView<T>(H.data(), P, Q));
}

// R must equal residualRows_. On false nothing has been added, so the caller can still form the
// product another way without counting it twice.
template <typename T>
template <int R>
bool OptimizerSchurRCS<T>::addThreeOrNineWideProduct(const BlockEntry &p, const BlockEntry &q) {
    if (p.width == 3 && q.width == 3)
        addFixedProduct<R, 3, 3>(p, q);
    else if (p.width == 3 && q.width == 9)
        addFixedProduct<R, 3, 9>(p, q);
    else if (p.width == 9 && q.width == 3)
        addFixedProduct<R, 9, 3>(p, q);
    else if (p.width == 9 && q.width == 9)
        addFixedProduct<R, 9, 9>(p, q);
    else
        return false;
    return true;
}

template <typename T> void OptimizerSchurRCS<T>::addProduct(const BlockEntry &p, const BlockEntry &q) {
    // The shapes of the residual kinds: reprojection errors and the gravity
    // prior (2 rows), 3-vector priors (3) and pose priors and pose-graph
    // constraints (6) over 3-wide blocks, the velocity-and-bias prior (9 x 9),
    // IMU (15) and VIO factors (26) over 3- and 9-wide blocks.
    bool added = false;
    // Turns the run-time row count into a template argument: 15 rows with widths 9 and 3 end in
    // addFixedProduct<15, 9, 3>. A listed row count with another width, such as 6 rows and width
    // 6, still leaves `added` false.
    switch (residualRows_) {
    case 2: added = addThreeOrNineWideProduct<2>(p, q); break;
    case 3: added = addThreeOrNineWideProduct<3>(p, q); break;
    case 6: added = addThreeOrNineWideProduct<6>(p, q); break;
    case 9: added = addThreeOrNineWideProduct<9>(p, q); break;
    case 15: added = addThreeOrNineWideProduct<15>(p, q); break;
    case 26: added = addThreeOrNineWideProduct<26>(p, q); break;
    default: break;
    }
    if (added) return;
    // Any other shape (rows of a dense prior, other widths): a lazy product
    // into grow-only work storage, so that no residual allocates either.
    const Eigen::Index R = residualRows_;
    const Eigen::Index size = Eigen::Index(p.width) * q.width;
    if (static_cast<Eigen::Index>(product_.size()) < size) product_.resize(static_cast<size_t>(size));
    // The map covers just the leading p.width * q.width values, so leftovers from a larger product
    // do not matter.
    Eigen::Map<MatrixX> H(product_.data(), p.width, q.width);
    H.noalias() = localJacobian_.block(0, p.column, R, p.width).transpose().lazyProduct(
        localJacobian_.block(0, q.column, R, q.width));
    matrix_->addBlock(p.offset, q.offset, SchurView<T>(product_.data(), p.width, q.width));
}

template <typename T> void OptimizerSchurRCS<T>::endResidual() {
    if (widest_ == 0) return;
    // Blocks may come in any offset order, so all ordered pairs are tried and the lower triangle
    // kept: offsets 0, 6 and 60 give six products out of nine. For a variable named twice the
    // offsets are equal, so both cross products pass the test and the diagonal block receives the
    // full (J1 + J2)^T (J1 + J2).
    for (const BlockEntry &p : blockList_)
        for (const BlockEntry &q : blockList_)
            if (p.offset >= q.offset) addProduct(p, q);
}

template <typename T>
void OptimizerSchurRCS<T>::addHessianBlock(int rowOffset, int colOffset, const MatrixView<T> &block) {
    // Leaves before the copy for blocks above the diagonal, which the matrix would ignore anyway.
    if (rowOffset < colOffset) return;
    const int64_t size = block.rows * block.cols;
    if (static_cast<int64_t>(product_.size()) < size) product_.resize(static_cast<size_t>(size));
    Eigen::Map<MatrixX> copy(product_.data(), block.rows, block.cols);
    // Reorders the row-major input into the column-major layout that SchurView reads. product_ is
    // shared with addProduct, which is finished with it by the time it returns.
    for (int64_t r = 0; r < block.rows; ++r)
        for (int64_t c = 0; c < block.cols; ++c) copy(r, c) = block.values[r * block.cols + c];
    matrix_->addBlock(rowOffset, colOffset, SchurView<T>(product_.data(), block.rows, block.cols));
}

// Added with a plus sign, unlike the Jacobian path: the segment must already have the sign of -J^T
// r.
template <typename T> void OptimizerSchurRCS<T>::addRightHandSideBlock(int offset, const VectorView<T> &segment) {
    rightHandSide_.segment(offset, segment.size) += Eigen::Map<const VectorX>(segment.values, segment.size);
}

// Replaces the system held by the optimiser, and the damping set here stays in the matrix for
// later solves and exports until it is set again.
template <typename T>
bool OptimizerSchurRCS<T>::buildAndMarginalize(OptimizationProblem<T> *problem, int first, int count, double damping,
    Eigen::MatrixXd &matrixOut, Eigen::VectorXd &vectorOut, std::vector<double> &parameters) {
    parameters.resize(static_cast<size_t>(problem->parameterDimension()));
    matrix_->setDamping(damping);
    const T cost = evaluateProblem(problem, parameters.data(), true);
    // Written as a negated comparison so that a NaN cost is refused along with the -1 of a
    // rejected layout.
    if (!(cost >= T(0))) return false;
    return matrix_->marginalizeVariables(rightHandSide_, first, count, matrixOut, vectorOut);
}

template <typename T>
bool OptimizerSchurRCS<T>::buildAndMarginalize(OptimizationProblem<T> *problem, int first, int count, double damping,
    double *matrixOut, double *vectorOut, double *parameters) {
    std::vector<double> values;
    Eigen::MatrixXd H;
    Eigen::VectorXd b;
    if (!buildAndMarginalize(problem, first, count, damping, H, b, values)) return false;
    // Reached only on success, so the caller's buffers are untouched on false. They must hold
    // parameterDimension, count * count and count values.
    std::copy(values.begin(), values.end(), parameters);
    Eigen::Map<Eigen::MatrixXd>(matrixOut, count, count) = H;
    Eigen::Map<Eigen::VectorXd>(vectorOut, count) = b;
    return true;
}

template <typename T>
bool OptimizerSchurRCS<T>::exportReducedSystem(std::vector<double> &parameters, Eigen::VectorXd &rightHandSide,
    OptimizationProblem<T> *problem, Eigen::MatrixXd *matrixOut) {
    parameters.resize(static_cast<size_t>(problem->parameterDimension()));
    evaluateProblem(problem, parameters.data(), true);
    // This is the full right-hand side over all n unknowns, before any elimination, while the
    // exported matrix is only m x m.
    rightHandSide = rightHandSide_.template cast<double>();
    // Damped with whatever lambda was last set.
    if (matrixOut) matrix_->debugDump(true, rightHandSide, nullptr, matrixOut, nullptr);
    return true;
}

// `rightHandSide` and `matrixOut` may be null, but `parameters` must be a valid buffer. The matrix
// is written column by column.
template <typename T>
bool OptimizerSchurRCS<T>::exportReducedSystem(
    double *parameters, double *rightHandSide, OptimizationProblem<T> *problem, double *matrixOut) {
    std::vector<double> values;
    Eigen::VectorXd rhs;
    Eigen::MatrixXd reduced;
    exportReducedSystem(values, rhs, problem, matrixOut ? &reduced : nullptr);
    std::copy(values.begin(), values.end(), parameters);
    if (rightHandSide) Eigen::Map<Eigen::VectorXd>(rightHandSide, rhs.size()) = rhs;
    if (matrixOut) Eigen::Map<Eigen::MatrixXd>(matrixOut, reduced.rows(), reduced.cols()) = reduced;
    return true;
}

template <typename T>
double OptimizerSchurRCS<T>::evaluateDense(
    Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *rightHandSide) {
    OptimizationProblem<T> *problem = this->problem_;
    const int a = problem->parameterDimension();
    const int n = problem->tangentDimension();
    const int r = problem->residualDimension();
    std::vector<double> parameters(static_cast<size_t>(a), 0.0);
    if (rightHandSide) rightHandSide->setZero(n);
    if (residuals) residuals->setZero(r);
    // The collector adds into the Jacobian, and columns of variables a residual does not use are
    // never written, so it has to start at zero.
    if (jacobian) jacobian->setZero(r, n);
    // The export needs somewhere to put the right-hand side even if only the matrix is wanted,
    // hence the local vector.
    if (reducedMatrix || rightHandSide) {
        Eigen::VectorXd local;
        exportReducedSystem(parameters, rightHandSide ? *rightHandSide : local, problem, reducedMatrix);
    }
    DenseJacobianCollector<T> collector(jacobian, residuals);
    // A second evaluation when a reduced system was exported. It goes to the collector instead of
    // the optimiser, so the system just built is not added to.
    return double(problem->evaluate(parameters.data(), &collector));
}

template <typename T> std::unique_ptr<OptimizerSchurRCS<T>> makeOptimizerSchurRCS(bool useFloatMatrix) {
    return std::make_unique<OptimizerSchurRCS<T>>(useFloatMatrix);
}

// The member templates are defined in this source file, so other units can link only against these
// two precisions.
template class OptimizerSchurRCS<float>;
template class OptimizerSchurRCS<double>;
template std::unique_ptr<OptimizerSchurRCS<float>> makeOptimizerSchurRCS(bool);
template std::unique_ptr<OptimizerSchurRCS<double>> makeOptimizerSchurRCS(bool);

} // namespace aft
} // namespace kelvaro
