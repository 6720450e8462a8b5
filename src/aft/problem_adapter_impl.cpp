#include "aft/problem_adapter_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "aft/rotation_helpers.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

namespace {
constexpr int kOrientationSize = 4;

// An information-form prior (H, b) is what `marginalize` returns: b is a
// right-hand side of the normal equations (minus half the gradient), so its
// cost is d'Hd - 2 b'd up to a constant. Evaluated as such it is negative
// around its minimum, which the solver takes for a failed evaluation, so a
// marginal given back to a problem made every solve fail. Kept instead as
// |r0 + J d|^2 with J'J = H and J'r0 = -b: the same quadratic plus b'H+b,
// never negative, and the same normal equations. One row per eigenvector of
// H; rows of its null space stay zero, where b must vanish too (or the cost
// has no minimum).
slam::DensePriorRecord squareRootForm(const slam::DensePriorRecord &prior) {
    const Eigen::MatrixXd H = 0.5 * (prior.matrix + prior.matrix.transpose());
    const Eigen::VectorXd &b = prior.vector;
    if (!H.allFinite() || !b.allFinite()) util::throwError("dense prior in information form is not finite");
    slam::DensePriorRecord out;
    out.state = 1;
    out.linearizationPoint = prior.linearizationPoint;
    const Eigen::Index n = H.rows();
    out.matrix = Eigen::MatrixXd::Zero(n, n);
    out.vector = Eigen::VectorXd::Zero(n);
    if (n == 0) return out;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(H);
    if (eigen.info() != Eigen::Success) util::throwError("dense prior in information form could not be factorized");
    const Eigen::VectorXd &values = eigen.eigenvalues();
    const double scale = std::max(1.0, std::abs(values.maxCoeff()));
    if (values.minCoeff() < -1e-9 * scale) {
        util::throwError("dense prior in information form is not positive semi-definite");
    }
    const Eigen::VectorXd projected = eigen.eigenvectors().transpose() * b;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (values[i] > 1e-12 * scale) {
            const double root = std::sqrt(values[i]);
            out.matrix.row(i) = root * eigen.eigenvectors().col(i).transpose();
            out.vector[i] = -projected[i] / root;
        } else if (std::abs(projected[i]) > 1e-6 * (b.norm() + 1e-12)) {
            util::throwError("dense prior in information form has a gradient where it has no information");
        }
    }
    return out;
}
} // namespace

template <typename T>
ProblemAdapterImpl<T>::ProblemAdapterImpl(const slam::NoiseParameters &noise, int optimizerType)
    : optimizerType_(optimizerType), optimizer_(createOptimizer(std::is_same<T, float>::value, optimizerType)),
      store_(noise) {
    clear();
}

template <typename T>
void ProblemAdapterImpl<T>::addBlock(double *address, int size, bool orientation, bool constant, Group group) {
    if (address == nullptr) util::throwError("parameter block without values");
    if (layoutFixed_) util::throwError("parameter blocks must be added before the first residual");
    if (blockMap_.count(address)) util::throwError("parameter block added twice");
    auto record = std::make_unique<ParameterBlockRecord>();
    record->parameterSize = size;
    record->tangentSize = orientation ? 3 : size;
    record->isQuaternion = orientation;
    record->heldValues = constant ? address : nullptr;
    const size_t number = blocks_.size();
    blockMap_.emplace(address, number);
    blocks_.push_back(std::move(record));
    if (constant) return;
    variables_.emplace_back(number, address);
    globalSize_ += size;
    localSize_ += blocks_[number]->tangentSize;
    groups_[static_cast<int>(group)].push_back(number);
}

template <typename T> void ProblemAdapterImpl<T>::addVelocityAndBiases(const VectorVariable &v, bool inPoseGroup) {
    addBlock(v.values, 9, false, v.constant, inPoseGroup ? Group::Pose : Group::Velocity);
}

template <typename T> void ProblemAdapterImpl<T>::addPoint(const VectorVariable &v) {
    addBlock(v.values, 3, false, v.constant, Group::Point);
}

template <typename T> void ProblemAdapterImpl<T>::addPose(const PoseVariable &v) {
    addBlock(v.position, 3, false, v.positionConstant, Group::Pose);
    addBlock(v.orientation, kOrientationSize, true, v.orientationConstant, Group::Pose);
}

template <typename T> void ProblemAdapterImpl<T>::addCamera(const CameraVariable &v) {
    addBlock(v.position, 3, false, v.positionConstant, Group::Camera);
    addBlock(v.orientation, kOrientationSize, true, v.orientationConstant, Group::Camera);
    if (!v.noIntrinsics) {
        if (v.intrinsicsCount <= 0 || v.intrinsicsCount > 4) util::throwErrorf("unsupported number of intrinsics %d", v.intrinsicsCount);
        addBlock(v.intrinsics, v.intrinsicsCount, false, false, Group::Camera);
    }
}

template <typename T> void ProblemAdapterImpl<T>::fixLayout() {
    if (layoutFixed_) return;
    layout_.state = -1;
    layout_.checkpoints.clear();
    int global = 0, local = 0;
    auto place = [&](Group group) {
        for (size_t number : groups_[static_cast<int>(group)]) {
            ParameterBlockRecord &record = *blocks_[number];
            record.parameterOffset = global;
            record.tangentOffset = local;
            global += record.parameterSize;
            local += record.tangentSize;
        }
    };
    place(Group::Pose);
    place(Group::Camera);
    poseCameraSize_ = local;
    layout_.reducedDimension = local;
    layout_.state = 0;
    place(Group::Velocity);
    velocitySize_ = local - poseCameraSize_;
    place(Group::Point);
    layoutFixed_ = true;
}

template <typename T> ParameterBlockRecord *ProblemAdapterImpl<T>::resolve(const double *address) {
    const auto it = blockMap_.find(address);
    // A residual on an unknown block could only be evaluated through a null
    // reference: refuse it when it is added.
    if (it == blockMap_.end()) util::throwError("residual names a parameter block that was not added to the problem");
    return blocks_[it->second].get();
}

template <typename T> const ParameterBlockRecord *ProblemAdapterImpl<T>::findBlock(const double *address) const {
    const auto it = blockMap_.find(address);
    return it == blockMap_.end() ? nullptr : blocks_[it->second].get();
}

template <typename T>
template <typename Record>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addResidual(ResidualKind kind, const Record &record) {
    fixLayout();
    ParameterBlockRecord *resolved[Record::kBlocks];
    for (int b = 0; b < Record::kBlocks; ++b) {
        resolved[b] = resolve(record.blocks[b]);
        // The kernel reads this many values through the block's address.
        if (resolved[b]->parameterSize != Record::kBlockSizes[b])
            util::throwError("residual names a parameter block of the wrong size");
    }
    rowOffsets_.push_back(residualRows_);
    store_.add(kind, record, resolved);
    residualRows_ += Record::kRows;
    return static_cast<ResidualId>(store_.index.size());
}

template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addDensePrior(
    const slam::DensePriorRecord &prior, const std::vector<double *> &addresses) {
    fixLayout();
    std::vector<ParameterBlockRecord *> resolved;
    resolved.reserve(addresses.size());
    int64_t tangent = 0, global = 0;
    for (double *address : addresses) {
        resolved.push_back(resolve(address));
        tangent += resolved.back()->tangentSize;
        global += resolved.back()->parameterSize;
    }
    // Sizes come from outside: a mismatch would read past the prior's arrays.
    if (prior.state == 1 && (prior.matrix.cols() != tangent || prior.vector.size() != prior.matrix.rows()))
        util::throwError("dense prior dimensions do not match its blocks");
    if (prior.state == 0 && (prior.matrix.rows() != tangent || prior.matrix.cols() != tangent || prior.vector.size() != tangent))
        util::throwError("dense prior dimensions do not match its blocks");
    if ((prior.state == 0 || prior.state == 1) && prior.linearizationPoint.size() != global)
        util::throwError("dense prior linearization point does not match its blocks");
    const slam::DensePriorRecord stored = prior.state == 0 ? squareRootForm(prior) : prior;
    if (store_.hasDensePrior) {
        // One dense prior per problem: the new one replaces the stored record,
        // which keeps its rows, so it must have as many.
        const auto rows = [](const slam::DensePriorRecord &p) { return p.state == 1 ? p.matrix.rows() : 0; };
        if (rows(stored) != rows(store_.densePrior))
            util::throwError("a replacing dense prior must have the rows of the one it replaces");
        store_.densePrior = stored;
        store_.densePriorBlocks = resolved;
        return static_cast<ResidualId>(store_.index.size());
    }
    rowOffsets_.push_back(residualRows_);
    store_.setDensePrior(stored, resolved);
    if (stored.state == 1) residualRows_ += static_cast<int>(stored.matrix.rows());
    return static_cast<ResidualId>(store_.index.size());
}

template <typename T> slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addNormalPrior(const NormalPrior &) {
    KELVARO_FAIL(329);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addReprojectionErrorWithDepthAndIntrinsics(
    const ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics &) {
    KELVARO_FAIL(324);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addReprojectionErrorWithVariableCamera(
    const ResidualBlock::ReprojectionErrorWithIntrinsics &) {
    KELVARO_FAIL(319);
}

template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addVelocityAndBiasPrior(const ResidualBlock::VelocityAndBiasPrior &r) {
    return addResidual(ResidualKind::VelocityAndBiasPrior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addVioFactor(const ResidualBlock::VioFactor &r) {
    return addResidual(ResidualKind::VioFactor, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addRecoveredImuFactor(const slam::RecoveredImuFactorRecord &r) {
    return addResidual(ResidualKind::NonLinearRecoveredImuFactor, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addImuFactor(const ResidualBlock::ImuFactor &r) {
    return addResidual(ResidualKind::ImuFactor, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &r) {
    return addResidual(ResidualKind::GaugeFixConstraint, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addGravityPrior(const ResidualBlock::GravityPrior &r) {
    return addResidual(ResidualKind::GravityPrior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &r) {
    return addResidual(ResidualKind::AbsolutePositionPrior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addPosePrior(const ResidualBlock::PosePrior &r) {
    return addResidual(ResidualKind::PosePrior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addQuaternionPrior(const ResidualBlock::QuaternionPrior &r) {
    return addResidual(ResidualKind::QuaternionPrior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addVector3Prior(const ResidualBlock::Vector3Prior &r) {
    return addResidual(ResidualKind::Vector3Prior, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addRobustPoseGraphConstraint(
    const ResidualBlock::RobustPoseGraphConstraint &r) {
    // The interface has no way to add the one-value switch block before the
    // layout is fixed, so the own problem cannot place it.
    util::throwError("robust pose-graph constraints are not supported by the own problem");
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &r) {
    return addResidual(ResidualKind::PoseGraphConstraint, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addReprojectionErrorWithDepth(
    const ResidualBlock::ReprojectionErrorWithDepth &r) {
    return addResidual(ResidualKind::ReprojectionErrorWithDepth, r);
}
template <typename T>
slam::ProblemAdapter::ResidualId ProblemAdapterImpl<T>::addReprojectionError(const ResidualBlock::ReprojectionError &r) {
    return addResidual(ResidualKind::ReprojectionError, r);
}

template <typename T> void ProblemAdapterImpl<T>::markCheckpoint() {
    fixLayout();
    LayoutCheckpoint checkpoint;
    checkpoint.start = poseCameraSize_;
    checkpoint.size = velocitySize_;
    checkpoint.reserved0 = -1;
    checkpoint.reserved1 = 0;
    checkpoint.kind = 1;
    layout_.checkpoints.push_back(checkpoint);
}

template <typename T> void ProblemAdapterImpl<T>::loadValues(double *parameters) {
    for (const auto &[number, address] : variables_) {
        ParameterBlockRecord &record = *blocks_[number];
        for (int i = 0; i < record.parameterSize; ++i) parameters[record.parameterOffset + i] = address[i];
        if (record.isQuaternion) {
            const Eigen::Matrix<double, 4, 3> p =
                quaternionLeftProductJacobian<double>(Eigen::Vector4d(address[0], address[1], address[2], address[3]));
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 4; ++r) record.tangentJacobian[c * 4 + r] = p(r, c);
            record.tangentJacobianRows = 4;
            record.tangentJacobianCols = 3;
        }
    }
}

template <typename T> T ProblemAdapterImpl<T>::evaluate(double *parameters, Callback *callback) {
    fixLayout();
    loadValues(parameters);
    double cost = 0;
    if (callback != nullptr) {
        for (size_t i = 0; i < store_.index.size(); ++i)
            cost += double(store_.evaluateResidualBlock<T>(i, rowOffsets_[i], parameters, callback));
        return T(cost);
    }
    // A cost-only pass (the LM's candidate): the plain costs come along.
    const size_t n = store_.index.size();
    plainCosts_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        T c;
        if (!store_.evaluateCostWithPlain<T>(i, parameters, c, plainCosts_[i])) {
            c = store_.evaluateResidualBlock<T>(i, rowOffsets_[i], parameters, nullptr);
            plainCosts_[i] = std::numeric_limits<T>::quiet_NaN();
        }
        cost += double(c);
    }
    valuesOf(parameters, plainCostValues_);
    plainCostsKnown_ = true;
    plainCostsCurrent_ = false;
    return T(cost);
}

template <typename T> bool ProblemAdapterImpl<T>::applyUpdate(const double *base, const T *update) {
    for (const auto &[number, address] : variables_) {
        const ParameterBlockRecord &record = *blocks_[number];
        const double *b = base + record.parameterOffset;
        const T *u = update + record.tangentOffset;
        if (record.isQuaternion) {
            const Eigen::Vector4d q = quaternionPlusWithJacobian(
                Eigen::Vector4d(b[0], b[1], b[2], b[3]), Eigen::Vector3d(double(u[0]), double(u[1]), double(u[2])), nullptr);
            for (int i = 0; i < 4; ++i) address[i] = q[i];
        } else {
            for (int i = 0; i < record.parameterSize; ++i) address[i] = b[i] + double(u[i]);
        }
    }
    return true;
}

template <typename T> void ProblemAdapterImpl<T>::evaluateResiduals() {
    fixLayout();
    if (static_cast<int>(x_.size()) != globalSize_) x_.resize(static_cast<size_t>(globalSize_));
    // The costs of a pass without a callback go nowhere: loading the values
    // (and the orientation Jacobians) is all that residualCost needs.
    loadValues(x_.data());
    valuesLoaded_ = true;
    // Bit for bit the values of the last cost-only pass: its plain costs are
    // what the kernels would give again.
    plainCostsCurrent_ = false;
    if (plainCostsKnown_ && plainCosts_.size() == store_.index.size()) {
        valuesOf(x_.data(), currentValues_);
        plainCostsCurrent_ = currentValues_.size() == plainCostValues_.size()
            && std::memcmp(currentValues_.data(), plainCostValues_.data(), currentValues_.size() * sizeof(double)) == 0;
    }
}

template <typename T> void ProblemAdapterImpl<T>::valuesOf(const double *parameters, std::vector<double> &out) const {
    out.assign(parameters, parameters + globalSize_);
    for (const auto &block : blocks_) {
        if (block->heldValues != nullptr) out.insert(out.end(), block->heldValues, block->heldValues + block->parameterSize);
    }
}

template <typename T> double ProblemAdapterImpl<T>::residualCost(ResidualId id) {
    if (id < 1 || id > static_cast<ResidualId>(store_.index.size())) throw std::out_of_range("invalid vector subscript");
    // The values are loaded once per problem and solve, so that a pass over
    // all residuals loads them once; never those of an earlier problem that
    // happened to have the same size.
    if (!valuesLoaded_ || static_cast<int>(x_.size()) != globalSize_) evaluateResiduals();
    const size_t i = static_cast<size_t>(id - 1);
    if (plainCostsCurrent_ && !std::isnan(plainCosts_[i])) return double(plainCosts_[i]);
    // Without the robust loss, as the Ceres back end measures it, so that
    // both back ends judge outliers alike: the Huber cost grows only
    // linearly beyond its threshold and would keep gross errors.
    return double(store_.evaluateResidualBlock<T>(i, rowOffsets_[i], x_.data(), nullptr, false));
}

template <typename T> int32_t ProblemAdapterImpl<T>::solve(int32_t maxIterations, double damping) {
    valuesLoaded_ = false;
    plainCostsKnown_ = false;
    // Blocks without any residual still need their offsets before evaluation.
    fixLayout();
    if (!optimizer_->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(damping))) return 1;
    result_ = optimizer_->optimize(maxIterations);
    if (result_.status == 4 || result_.finalCost > 1e10) return 2;
    if (result_.iterations - result_.rejectedSteps <= 0) return 1;
    // Converged before taking a step: the optimiser gives no final cost
    // (-1), and nothing improved, as the Ceres back end reports it.
    if (result_.finalCost < 0) return 1;
    return result_.finalCost < result_.initialCost ? 0 : 1;
}

template <typename T>
bool ProblemAdapterImpl<T>::marginalize(const std::vector<double *> &kept, float damping, slam::DensePriorRecord &out) {
    fixLayout();
    std::vector<const ParameterBlockRecord *> records;
    int count = 0, values = 0;
    for (double *address : kept) {
        const ParameterBlockRecord *record = resolve(address);
        // The marginal covers the leading update coordinates: the kept blocks
        // must be variable and lie there, or the result would describe others.
        if (record->heldValues != nullptr) util::throwError("a kept block of a marginalization is constant");
        records.push_back(record);
        count += record->tangentSize;
        values += record->parameterSize;
    }
    for (const ParameterBlockRecord *record : records)
        if (record->tangentOffset + record->tangentSize > count)
            util::throwError("kept blocks of a marginalization must lead the problem layout");
    if (!optimizer_->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(-1))) {
        util::warn("unexpected empty problem");
        return false;
    }
    Eigen::MatrixXd H(count, count);
    Eigen::VectorXd b(count);
    std::vector<double> parameters;
    if (!optimizer_->marginalize(0, count, damping, H, b, parameters)) return false;
    const double largest = std::max(H.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff());
    if (largest > 1e20) {
        util::warnf("marginalization failed numerically with large coefficients (%g > %g)", largest, 1e20);
        return false;
    }
    out.state = 0;
    out.matrix.resize(count, count);
    out.vector.resize(count);
    out.linearizationPoint.resize(values);
    int row = 0, value = 0;
    for (const ParameterBlockRecord *r : records) {
        int col = 0;
        for (const ParameterBlockRecord *c : records) {
            out.matrix.block(row, col, r->tangentSize, c->tangentSize) =
                H.block(r->tangentOffset, c->tangentOffset, r->tangentSize, c->tangentSize);
            col += c->tangentSize;
        }
        out.vector.segment(row, r->tangentSize) = b.segment(r->tangentOffset, r->tangentSize);
        for (int i = 0; i < r->parameterSize; ++i) out.linearizationPoint[value + i] = parameters[r->parameterOffset + i];
        row += r->tangentSize;
        value += r->parameterSize;
    }
    return true;
}

template <typename T>
double ProblemAdapterImpl<T>::evaluate(
    Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *rightHandSide) {
    fixLayout();
    // Through the optimiser: its reduced system has the size of the poses and
    // cameras; a dense Jacobian (residual rows by unknowns) is built only
    // when asked for.
    optimizer_->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(-1));
    const double cost = optimizer_->evaluateDense(jacobian, residuals, normalMatrix, rightHandSide);
    // Its upper triangle holds the eliminated part alone: mirror the lower.
    if (normalMatrix)
        for (Eigen::Index c = 1; c < normalMatrix->cols(); ++c)
            for (Eigen::Index r = 0; r < c; ++r) (*normalMatrix)(r, c) = (*normalMatrix)(c, r);
    return cost;
}

template <typename T> void ProblemAdapterImpl<T>::clear() {
    valuesLoaded_ = false;
    plainCostsKnown_ = false;
    plainCostsCurrent_ = false;
    store_.clear();
    blockMap_.clear();
    variables_.clear();
    blocks_.clear();
    rowOffsets_.clear();
    for (auto &group : groups_) group.clear();
    layout_.state = -1;
    layout_.reducedDimension = 0;
    layout_.checkpoints.clear();
    poseCameraSize_ = velocitySize_ = 0;
    globalSize_ = localSize_ = residualRows_ = 0;
    layoutFixed_ = false;
}

template <typename T> int32_t ProblemAdapterImpl<T>::getType() const { return 1; }

template class ProblemAdapterImpl<float>;
template class ProblemAdapterImpl<double>;

std::unique_ptr<slam::ProblemAdapterWithGetType> createProblemAdapter(
    const odometry::Parameters &parameters, int optimizerType) {
    if (optimizerType == 2) KELVARO_FAIL(131);
    if (optimizerType != 0 && optimizerType != 1) util::throwErrorf("optimizer type %d not supported", optimizerType);
    const slam::NoiseParameters noise(parameters);
    if (parameters.slam.singlePrecisionSolver) return std::make_unique<ProblemAdapterImpl<float>>(noise, optimizerType);
    return std::make_unique<ProblemAdapterImpl<double>>(noise, optimizerType);
}

} // namespace aft
} // namespace kelvaro
