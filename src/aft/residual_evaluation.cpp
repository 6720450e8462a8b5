/*
 * Computes the cost of one residual record at given parameter values and, when a callback is
 * passed, also hands it the linearised rows. The record type selects a kernel at compile time. The
 * kernel fills a stack frame with residual and Jacobians, from which a writer feeds the callback
 * after beginResidual has announced the rows. Reprojection records pass through a robust loss on
 * the way, the others are sent as computed. The dense prior bypasses the frame: it goes either row
 * by row to the same callback or, in information form, directly into the normal equations.
 * Constant blocks influence the cost but receive no Jacobian.
 */
#include "aft/residual_evaluation.hpp"

#include <limits>

#include "aft/block_writers.hpp"
#include "aft/robust_loss.hpp"
#include "aft/velocity_prior.hpp"
#include "aft/rotation_helpers.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

namespace {

using RB = slam::ProblemAdapter::ResidualBlock;

// Largest block: velocity and biases.
constexpr int kMaxBlockSize = 9;

// Working memory of one evaluation, for at most six blocks of up to nine parameters. The entries
// of `jacobians` point into the frame's own storage, so a copied frame would still write into the
// first one. Nothing is initialised here; prepareFrame and the kernel fill what is used.
template <typename T, int R> struct KernelFrame {
    BlockReference references[6];
    const double *values[6];
    T residual[R];
    T jacobianStorage[6][R * kMaxBlockSize];
    T *jacobians[6];
};

// Fills the first NB entries only; the rest stay uninitialised and must not be read.
template <typename T, int R, int NB>
void prepareFrame(
    KernelFrame<T, R> &frame, const double *parameters, ParameterBlockRecord *const *blocks, bool wantJacobians) {
    for (int b = 0; b < NB; ++b) {
        frame.references[b] = makeBlockReference(blocks[b], parameters);
        frame.values[b] = frame.references[b].values;
        // A null pointer tells the kernel to leave out that derivative, either because the block
        // is constant or because only the cost is wanted.
        frame.jacobians[b] = wantJacobians && !frame.references[b].constant ? frame.jacobianStorage[b] : nullptr;
    }
}

// There is no factor of one half: a plain residual (3, 4) costs 25.
template <typename T, int R> T squaredNorm(const T *r) {
    T s = 0;
    for (int i = 0; i < R; ++i) s += r[i] * r[i];
    return s;
}


template <typename T> struct PlainWriter : ResidualBlockWriter<T> {
    using Scalar = T;
    using ResidualBlockWriter<T>::ResidualBlockWriter;
};

// Turns the run-time block size into the template argument the writer needs. Sizes other than 1,
// 3, 4 and 9 end in a failure, so a record with a new block size needs a case here.
template <int R, typename T> void writePlain(PlainWriter<T> &writer, int size, const BlockReference &block, T *jacobian) {
    switch (size) {
    case 1: writer.template writeBlock<R, 1>(block, jacobian); break;
    case 3: writer.template writeBlock<R, 3>(block, jacobian); break;
    case 4: writer.template writeBlock<R, 4>(block, jacobian); break;
    case 9: writer.template writeBlock<R, 9>(block, jacobian); break;
    default: KELVARO_FAIL(86);
    }
}

// Common steps of every plain kind. `silentWhenConstant`: single-block
// priors make no callback at all when their block is constant.
template <typename T, int R, int NB, typename Kernel>
T evaluatePlain(
    const int (&sizes)[NB],
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    ResidualCallback<T> *callback,
    bool silentWhenConstant,
    Kernel &&kernel) {
    KernelFrame<T, R> frame;
    prepareFrame<T, R, NB>(frame, parameters, blocks, callback != nullptr);
    // Without a callback the whole Jacobian array is null, not just its entries, so a kernel has
    // to test the array before it looks at an entry.
    kernel(frame.values, frame.residual, callback ? frame.jacobians : nullptr);
    const T cost = squaredNorm<T, R>(frame.residual);
    // The cost of a constant prior is still returned, so totals with and without a callback agree.
    // The test looks at block 0 alone, which is enough for single-block priors.
    if (!callback || (silentWhenConstant && frame.references[0].constant)) return cost;
    BlockView<T> view;
    view.values = frame.residual;
    view.rows = R;
    view.offset = rowOffset;
    // The rows have to be announced before any block of theirs is written.
    callback->beginResidual(view);
    PlainWriter<T> writer(view, callback);
    for (int b = 0; b < NB; ++b) writePlain<R>(writer, sizes[b], frame.references[b], frame.jacobians[b]);
    return cost;
}

// Calls endResidual when the scope is left, also when a writer throws. The callback must not be
// null.
template <typename T> struct EndResidualGuard {
    ResidualCallback<T> *callback;
    ~EndResidualGuard() { callback->endResidual(); }
};

// Runs the record's kernel, passes the squared residual through the loss, and sends the scaled
// residual with its Jacobians. Returns the robust cost, not the squared one.
template <typename T, int R, int NB, typename Record>
T evaluateReprojection(
    const Record &record,
    const int (&sizes)[NB],
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise,
    ResidualCallback<T> *callback) {
    KernelFrame<T, R> frame;
    prepareFrame<T, R, NB>(frame, parameters, blocks, callback != nullptr);
    const bool ok =
        record.template computeResidual<T>(frame.values, frame.residual, callback ? frame.jacobians : nullptr);
    // A failed projection costs infinity and sends nothing: no beginResidual has been called yet,
    // so the callback sees no trace of this residual.
    if (!ok) return std::numeric_limits<T>::infinity();
    const T s = squaredNorm<T, R>(frame.residual);
    const T threshold = T(noise.huberThreshold);
    const bool correct = callback != nullptr;
    // A threshold of zero or less switches the robust loss off. The correction terms are requested
    // only when there is a callback to use them.
    const RobustLossResult<T> loss = threshold > T(0) ? huberLoss<T>(s, correct, threshold) : squaredLoss<T>(s, correct);
    if (!callback) return loss.cost;
    T scaled[R];
    // The callback gets the scaled residual, whereas the writer below is given the unscaled one
    // together with the loss. Scaling in place would corrupt the writer's input.
    for (int i = 0; i < R; ++i) scaled[i] = loss.residualScaling * frame.residual[i];
    BlockView<T> view;
    view.values = scaled;
    view.rows = R;
    view.offset = rowOffset;
    callback->beginResidual(view);
    // Declared before the writer, so it is destroyed after it: endResidual comes once the writer
    // is gone.
    EndResidualGuard<T> guard{callback};
    RobustResidualBlockWriter<T, R> writer(callback, &loss, frame.residual);
    for (int b = 0; b < NB; ++b) {
        // Every size other than 3 is written as 4, so a reprojection record with another block
        // size would need its own branch.
        if (sizes[b] == 3)
            writer.template writeBlock<3>(frame.references[b], frame.jacobians[b]);
        else
            writer.template writeBlock<4>(frame.references[b], frame.jacobians[b]);
    }
    return loss.cost;
}

// Gives the robust cost as the result and the squared cost in plainCost from a single kernel run.
// If the projection fails, both are infinite.
template <typename T, int R, int NB, typename Record>
T reprojectionCosts(const Record &record, const double *parameters, ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise, T &plainCost) {
    // The steps of evaluateReprojection without a callback.
    KernelFrame<T, R> frame;
    prepareFrame<T, R, NB>(frame, parameters, blocks, false);
    if (!record.template computeResidual<T>(frame.values, frame.residual, nullptr)) {
        plainCost = std::numeric_limits<T>::infinity();
        return plainCost;
    }
    const T s = squaredNorm<T, R>(frame.residual);
    plainCost = squaredLoss<T>(s, false).cost;
    const T threshold = T(noise.huberThreshold);
    // With the robust loss switched off the two costs are the same number.
    return threshold > T(0) ? huberLoss<T>(s, false, threshold).cost : plainCost;
}

// Reads column-major floats: element (2, 1) of a 3 x 3 matrix comes from m[5].
template <typename T, int N> Eigen::Matrix<T, N, N> floatMatrix(const float *m) {
    Eigen::Matrix<T, N, N> out;
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r) out(r, c) = T(m[c * N + r]);
    return out;
}

// Kernels write their Jacobians row by row; this view lets a matrix be assigned to such a buffer.
template <typename T, int R, int C> using RowMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;

} // namespace

// The branches are chosen with if constexpr, so a record needs only the members its own branch
// uses. Each branch wraps the kernel in a lambda with one common signature; evaluatePlain and
// evaluateReprojection do the rest.
template <typename T, typename Record>
T evaluateResidual(
    const Record &record,
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise,
    ResidualCallback<T> *callback) {
    constexpr int R = Record::kRows;
    if constexpr (std::is_same_v<Record, RB::ReprojectionError>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluateReprojection<T, R>(record, sizes, rowOffset, parameters, blocks, noise, callback);
    } else if constexpr (std::is_same_v<Record, RB::ReprojectionErrorWithDepth>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluateReprojection<T, R>(record, sizes, rowOffset, parameters, blocks, noise, callback);
    } else if constexpr (std::is_same_v<Record, RB::ImuFactor>) {
        const auto &sizes = Record::kBlockSizes;
        // This kernel also takes the noise parameters, which is why it does not go through the
        // general branch at the end.
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, false,
            [&](const double *const *v, T *r, T *const *j) { record.template computeResidual<T>(noise, v, r, j); });
    } else if constexpr (std::is_same_v<Record, slam::RecoveredImuFactorRecord>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, false,
            [&](const double *const *v, T *r, T *const *j) {
                // The factor has a separate entry point for each precision. The pointer array
                // handed in is the frame's own non-const array, or null, so casting the const away
                // is well defined.
                if constexpr (std::is_same_v<T, double>)
                    record.factor.evaluateDouble(v, r, const_cast<double **>(j));
                else
                    record.factor.evaluateFloat(v, r, const_cast<float **>(j));
            });
    } else if constexpr (std::is_same_v<Record, RB::Vector3Prior>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, true,
            [&](const double *const *v, T *r, T *const *j) {
                const Eigen::Matrix<T, 3, 3> a = floatMatrix<T, 3>(record.weight);
                // The weight multiplies the difference before squaring, so it acts as a square
                // root of the information matrix. With a weight of 2 on the diagonal and a
                // difference of (1, 0, 0) the residual is (2, 0, 0) and the cost 4. The residual
                // is linear, so its Jacobian is the weight itself.
                Eigen::Map<Eigen::Matrix<T, 3, 1>>{r} = a * differenceOf<T>(v[0], record.mean);
                if (j && j[0]) RowMap<T, 3, 3>{j[0]} = a;
            });
    } else if constexpr (std::is_same_v<Record, RB::QuaternionPrior>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, true,
            [&](const double *const *v, T *r, T *const *j) {
                const Eigen::Matrix<T, 4, 4> a = floatMatrix<T, 4>(record.weight);
                Eigen::Matrix<T, 4, 1> d;
                // A difference of components, not a rotation angle: q and -q give different
                // residuals although they stand for the same rotation. The subtraction is done in
                // double and only the result is narrowed.
                for (int i = 0; i < 4; ++i) d[i] = T(v[0][i] - record.mean[i]);
                Eigen::Map<Eigen::Matrix<T, 4, 1>>{r} = a * d;
                if (j && j[0]) RowMap<T, 4, 4>{j[0]} = a;
            });
    } else if constexpr (std::is_same_v<Record, RB::VelocityAndBiasPrior>) {
        const auto &sizes = Record::kBlockSizes;
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, true,
            [&](const double *const *v, T *r, T *const *j) {
                // Weight and mean are derived anew from the record and the noise parameters at
                // each evaluation, so a change of the noise settings takes effect without touching
                // the record.
                const auto stiffness = velocityAndBiasPriorStiffness(record, noise);
                const auto mean = velocityAndBiasPriorMean(record, noise);
                const Eigen::Matrix<T, 9, 9> w = floatMatrix<T, 9>(stiffness.data());
                Eigen::Matrix<T, 9, 1> d;
                for (int i = 0; i < 9; ++i) d[i] = T(v[0][i] - mean[i]);
                Eigen::Map<Eigen::Matrix<T, 9, 1>>{r} = w * d;
                if (j && j[0]) RowMap<T, 9, 9>{j[0]} = w;
            });
    } else if constexpr (std::is_same_v<Record, RB::GaugeFixConstraint>) {
        const auto &sizes = Record::kBlockSizes;
        // Passes false although the kernel uses only block 0, so the row is announced even when
        // that block is constant.
        return evaluatePlain<T, R>(sizes, rowOffset, parameters, blocks, callback, false,
            [&](const double *const *v, T *r, T *const *j) {
                const T w = T(noise.gaugeFixWeight);
                const T gx = T(record.reference[0]), gy = T(record.reference[1]);
                const T gz = T(record.reference[2]), gw = T(record.reference[3]);
                const Quaternion4<T> q = loadQuaternion<T>(v[0]);
                // This is the z component of q times the conjugate of the reference, scaled by the
                // weight. It is zero when q equals the reference. With the identity as reference
                // it reduces to w * q[2], about 0.05 w for a turn of 0.1 rad about z.
                r[0] = w * (gw * q[2] - gz * q[3] + gx * q[1] - gy * q[0]);
                if (j && j[0]) {
                    // The residual is linear in q, so these are its plain coefficients in the
                    // order x, y, z, w and do not depend on the current estimate.
                    j[0][0] = -w * gy;
                    j[0][1] = w * gx;
                    j[0][2] = w * gw;
                    j[0][3] = -w * gz;
                }
            });
    } else {
        // Kinds whose kernel is a member of the record: pose graph, priors
        // with a kernel, VIO factor.
        return evaluatePlain<T, R>(Record::kBlockSizes, rowOffset, parameters, blocks, callback, false,
            [&](const double *const *v, T *r, T *const *j) { record.template computeResidual<T>(v, r, j); });
    }
}

// Writes the offset of a block from the linearisation point in tangent coordinates and returns how
// many values that is: 3 for a quaternion, otherwise the parameter count. parameterPosition is
// where the block starts inside the packed linearisation point. The Jacobian is filled for
// quaternions only; for other blocks it would be the identity and the buffer is left untouched.
template <typename T>
int densePriorBlockDelta(
    const BlockReference &block, const double *linearizationPoint, int parameterPosition, T *delta, T *jacobian) {
    const ParameterBlockRecord &record = *block.record;
    const double *reference = linearizationPoint + parameterPosition;
    if (record.isQuaternion) {
        Eigen::Matrix<double, 3, 4> d;
        // Evaluated in double for either T and narrowed afterwards. The result is half the
        // rotation vector, so a turn of 0.2 rad gives a delta of length 0.1.
        const Eigen::Vector3d v = relativeRotationVector<double>(
            Eigen::Vector4d(block.values[0], block.values[1], block.values[2], block.values[3]),
            Eigen::Vector4d(reference[0], reference[1], reference[2], reference[3]),
            jacobian ? &d : nullptr);
        for (int i = 0; i < 3; ++i) delta[i] = T(v[i]);
        if (jacobian)
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 3; ++r) jacobian[c * 3 + r] = T(d(r, c));
        return 3;
    }
    // Subtracting before narrowing keeps small offsets of large values: 100000.001 - 100000 is
    // 0.001 here, but would be 0 if both were first rounded to float.
    for (int i = 0; i < record.parameterSize; ++i) delta[i] = T(block.values[i] - reference[i]);
    return record.parameterSize;
}

// In state 1 the matrix holds residual rows, and the cost is the sum of squares of vector + matrix
// * delta. In state 0 it holds the information form, and the cost is 2 g . delta + delta . H delta
// without a constant term, so it is zero at the linearisation point and can be negative: H = 4, g
// = 1 and delta = -0.25 give -0.25.
template <typename T>
T evaluateDensePrior(
    const slam::DensePriorRecord &prior,
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    size_t blockCount,
    ResidualCallback<T> *callback) {
    if (prior.state != 0 && prior.state != 1) KELVARO_FAIL(878);
    const Eigen::MatrixXd &matrix = prior.matrix;
    const double *point = prior.linearizationPoint.data();
    T cost = 0;
    if (prior.state == 1) {
        const int m = static_cast<int>(matrix.rows());
        for (int i = 0; i < m; ++i) {
            T r = T(prior.vector[i]);
            // Two cursors walk the blocks: t counts matrix columns, p counts stored parameters. A
            // quaternion uses three columns but four parameters, so one cursor cannot serve both.
            int t = 0, p = 0;
            for (size_t b = 0; b < blockCount; ++b) {
                const BlockReference ref = makeBlockReference(blocks[b], parameters);
                T delta[kMaxBlockSize];
                const int n = densePriorBlockDelta<T>(ref, point, p, delta, nullptr);
                for (int k = 0; k < n; ++k) r += T(matrix(i, t + k)) * delta[k];
                t += blocks[b]->tangentSize;
                p += blocks[b]->parameterSize;
            }
            // Constant blocks have already entered r, so their offset counts in the cost even
            // though no Jacobian is sent for them.
            cost += r * r;
            if (!callback) continue;
            BlockView<T> view;
            view.values = &r;
            view.rows = 1;
            view.offset = rowOffset + i;
            callback->beginResidual(view);
            // Lives for one pass of the loop, so every row is closed before the next one is
            // opened.
            EndResidualGuard<T> guard{callback};
            t = 0;
            p = 0;
            for (size_t b = 0; b < blockCount; ++b) {
                const BlockReference ref = makeBlockReference(blocks[b], parameters);
                const ParameterBlockRecord &record = *blocks[b];
                // The cursors at the end of the loop must advance for a constant block too, or the
                // blocks after it would read the wrong columns.
                if (!ref.constant) {
                    T row[kMaxBlockSize];
                    int c = record.tangentSize;
                    if (record.isQuaternion) {
                        T delta[3], d[12];
                        densePriorBlockDelta<T>(ref, point, p, delta, d);
                        T md[4];
                        for (int k = 0; k < 4; ++k) {
                            md[k] = 0;
                            // First step of the chain rule: three matrix entries times the 3 x 4
                            // derivative of the delta give the row by quaternion components.
                            for (int j = 0; j < 3; ++j) md[k] += T(matrix(i, t + j)) * d[k * 3 + j];
                        }
                        c = static_cast<int>(record.tangentJacobianCols);
                        const int ld = static_cast<int>(record.tangentJacobianRows);
                        for (int k = 0; k < c; ++k) {
                            row[k] = 0;
                            // Second step: the block's tangent Jacobian, stored by columns with
                            // stride ld, maps the four components to the c columns the solver
                            // uses.
                            for (int j = 0; j < 4; ++j) row[k] += md[j] * T(record.tangentJacobian[k * ld + j]);
                        }
                    } else {
                        for (int k = 0; k < c; ++k) row[k] = T(matrix(i, t + k));
                    }
                    BlockView<T> block;
                    block.values = row;
                    block.rows = 1;
                    block.cols = c;
                    // The position in the whole system comes from the block's record, not from t,
                    // which is only a position inside this prior.
                    block.offset = record.tangentOffset;
                    callback->addJacobianBlock(block);
                }
                t += record.tangentSize;
                p += record.parameterSize;
            }
        }
        return cost;
    }
    // Information form: gradient segments and every ordered pair of blocks
    // straight to the normal equations. A constant block has no place in
    // them, so only its value enters the cost.
    int to = 0, po = 0;
    // Each pair is visited in both orders, so three non-constant blocks send nine Hessian blocks,
    // the mirrored ones included.
    for (size_t o = 0; o < blockCount; ++o) {
        const BlockReference refO = makeBlockReference(blocks[o], parameters);
        const int no = blocks[o]->tangentSize;
        T deltaO[kMaxBlockSize];
        densePriorBlockDelta<T>(refO, point, po, deltaO, nullptr);
        T segment[kMaxBlockSize];
        for (int k = 0; k < no; ++k) segment[k] = T(prior.vector[to + k]);
        if (callback && !refO.constant) {
            VectorView<T> view;
            view.values = segment;
            view.size = no;
            callback->addRightHandSideBlock(blocks[o]->tangentOffset, view);
        }
        // The linear part of the cost, 2 g . delta, added once per outer block whether or not the
        // block is constant.
        for (int k = 0; k < no; ++k) cost += T(2) * segment[k] * deltaO[k];
        int ti = 0, pi = 0;
        for (size_t i = 0; i < blockCount; ++i) {
            const BlockReference refI = makeBlockReference(blocks[i], parameters);
            const int ni = blocks[i]->tangentSize;
            T deltaI[kMaxBlockSize];
            densePriorBlockDelta<T>(refI, point, pi, deltaI, nullptr);
            T h[kMaxBlockSize * kMaxBlockSize];
            // Copies the sub-block into contiguous row-major storage, since the Eigen matrix is
            // column-major and its sub-block is not contiguous.
            for (int r = 0; r < no; ++r)
                for (int c = 0; c < ni; ++c) h[r * ni + c] = T(matrix(to + r, ti + c));
            for (int r = 0; r < no; ++r) {
                T hd = 0;
                for (int c = 0; c < ni; ++c) hd += h[r * ni + c] * deltaI[c];
                // Off-diagonal pairs come up twice, once in each order, so the quadratic part
                // needs no factor of two.
                cost += deltaO[r] * hd;
            }
            // The pair's share of the cost is already added above; the Hessian block is sent only
            // when both blocks have columns in the system.
            if (callback && !refO.constant && !refI.constant) {
                MatrixView<T> view;
                view.values = h;
                view.rows = no;
                view.cols = ni;
                callback->addHessianBlock(blocks[o]->tangentOffset, blocks[i]->tangentOffset, view);
            }
            ti += ni;
            pi += blocks[i]->parameterSize;
        }
        // Both cursors move past constant blocks as well, because the prior's matrix and
        // linearisation point still contain them.
        to += no;
        po += blocks[o]->parameterSize;
    }
    return cost;
}

template <typename T, typename Record>
T evaluateReprojectionCosts(const Record &record, const double *parameters, ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise, T &plainCost) {
    // Other records would fail deep inside the kernel call or lack a robust loss; this stops them
    // at compile time with a readable message.
    static_assert(std::is_same_v<Record, RB::ReprojectionError> || std::is_same_v<Record, RB::ReprojectionErrorWithDepth>,
        "reprojection records only");
    return reprojectionCosts<T, Record::kRows, Record::kBlocks>(record, parameters, blocks, noise, plainCost);
}

template float evaluateReprojectionCosts<float, RB::ReprojectionError>(
    const RB::ReprojectionError &, const double *, ParameterBlockRecord *const *, const slam::NoiseParameters &, float &);
template double evaluateReprojectionCosts<double, RB::ReprojectionError>(
    const RB::ReprojectionError &, const double *, ParameterBlockRecord *const *, const slam::NoiseParameters &, double &);
template float evaluateReprojectionCosts<float, RB::ReprojectionErrorWithDepth>(const RB::ReprojectionErrorWithDepth &,
    const double *, ParameterBlockRecord *const *, const slam::NoiseParameters &, float &);
template double evaluateReprojectionCosts<double, RB::ReprojectionErrorWithDepth>(const RB::ReprojectionErrorWithDepth &,
    const double *, ParameterBlockRecord *const *, const slam::NoiseParameters &, double &);

// Instantiates both precisions for one record type. The templates are defined in this source file,
// so a new record type has to be added to the list below or its callers will not link.
#define KELVARO_INSTANTIATE_EVALUATION(Record)                                                                  \
    template float evaluateResidual<float, Record>(const Record &, int32_t, const double *,                    \
        ParameterBlockRecord *const *, const slam::NoiseParameters &, ResidualCallback<float> *);              \
    template double evaluateResidual<double, Record>(const Record &, int32_t, const double *,                  \
        ParameterBlockRecord *const *, const slam::NoiseParameters &, ResidualCallback<double> *);
KELVARO_INSTANTIATE_EVALUATION(RB::ReprojectionError)
KELVARO_INSTANTIATE_EVALUATION(RB::ReprojectionErrorWithDepth)
KELVARO_INSTANTIATE_EVALUATION(RB::PoseGraphConstraint)
KELVARO_INSTANTIATE_EVALUATION(RB::RobustPoseGraphConstraint)
KELVARO_INSTANTIATE_EVALUATION(RB::Vector3Prior)
KELVARO_INSTANTIATE_EVALUATION(RB::QuaternionPrior)
KELVARO_INSTANTIATE_EVALUATION(RB::PosePrior)
KELVARO_INSTANTIATE_EVALUATION(RB::AbsolutePositionPrior)
KELVARO_INSTANTIATE_EVALUATION(RB::ImuFactor)
KELVARO_INSTANTIATE_EVALUATION(slam::RecoveredImuFactorRecord)
KELVARO_INSTANTIATE_EVALUATION(RB::VioFactor)
KELVARO_INSTANTIATE_EVALUATION(RB::VelocityAndBiasPrior)
KELVARO_INSTANTIATE_EVALUATION(RB::GravityPrior)
KELVARO_INSTANTIATE_EVALUATION(RB::GaugeFixConstraint)
#undef KELVARO_INSTANTIATE_EVALUATION

template float evaluateDensePrior<float>(
    const slam::DensePriorRecord &, int32_t, const double *, ParameterBlockRecord *const *, size_t, ResidualCallback<float> *);
template double evaluateDensePrior<double>(const slam::DensePriorRecord &, int32_t, const double *,
    ParameterBlockRecord *const *, size_t, ResidualCallback<double> *);
template int densePriorBlockDelta<float>(const BlockReference &, const double *, int, float *, float *);
template int densePriorBlockDelta<double>(const BlockReference &, const double *, int, double *, double *);

} // namespace aft
} // namespace kelvaro
