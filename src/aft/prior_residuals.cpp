// Kernels of the residuals that tie poses to priors and to measured relative
// poses. Rotation errors are twice the plain vector part of the residual
// rotation (no hemisphere is chosen).

#include "aft/problem_adapter.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace slam {

using aft::Mat3;
using aft::Mat4;
using aft::Quaternion4;
using aft::Vec3;

namespace {
template <typename T, int R, int C> using RowMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;

// Reads a column-major N x N weight: for N = 6, entry (2, 1) comes from m[8]. The kernels multiply
// it onto the raw error from the left, so the squared residual is weighted by its transpose times
// itself.
template <typename T, int N> Eigen::Matrix<T, N, N> squareWeight(const float *m) {
    Eigen::Matrix<T, N, N> out;
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r) out(r, c) = T(m[c * N + r]);
    return out;
}

// Pose-graph error (6) of pose a in the frame of pose b against (t, q0),
// weighted, with the requested Jacobians (6 x 3, 6 x 4, 6 x 3, 6 x 4).
template <typename T>
void poseGraphResidual(
    const double *measuredPosition,
    const double *measuredOrientation,
    const float *weight,
    const double *const *values,
    Eigen::Matrix<T, 6, 1> &r,
    T *const *jacobians) {
    // Position a minus position b, subtracted in double before narrowing. In float, 100000.01 -
    // 100000 would give about 0.0078 instead of 0.01.
    const Vec3<T> delta = aft::differenceOf<T>(values[0], values[2]);
    const Quaternion4<T> qa = aft::loadQuaternion<T>(values[1]);
    const Quaternion4<T> qb = aft::loadQuaternion<T>(values[3]);
    const Quaternion4<T> q0 = aft::loadQuaternion<T>(measuredOrientation);
    const Mat3<T> rb = aft::rotationMatrix<T>(qb);
    const Mat3<T> r0t = aft::rotationMatrix<T>(q0).transpose();
    const Quaternion4<T> q0c = aft::quaternionConjugateXyzw(q0);
    const Quaternion4<T> qbc = aft::quaternionConjugateXyzw(qb);
    // Equals the identity when qa = qb * q0, that is, when the measured relative rotation is met.
    // The conjugates stand in for inverses, which holds for unit quaternions only.
    const Quaternion4<T> residualRotation = aft::quaternionProductXyzw(q0c, aft::quaternionProductXyzw(qbc, qa));
    Eigen::Matrix<T, 6, 1> raw;
    // Zero when position a equals position b plus the measured offset turned by qb; the outer
    // factor expresses the error in the measured frame.
    raw.template head<3>() = r0t * (rb.transpose() * delta - aft::loadVector3<T>(measuredPosition));
    // The vector part has length sin(angle / 2), so doubling it gives nearly the angle for small
    // errors: 0.1 rad yields about 0.09996.
    raw.template tail<3>() = T(2) * residualRotation.template head<3>();
    const Eigen::Matrix<T, 6, 6> w = squareWeight<T, 6>(weight);
    r = w * raw;
    if (!jacobians) return;
    // The error depends on the positions only through their difference, so one matrix serves both
    // blocks, negated for b. The rotation rows stay zero.
    if (jacobians[0] || jacobians[2]) {
        Eigen::Matrix<T, 6, 3> jp = Eigen::Matrix<T, 6, 3>::Zero();
        jp.template topRows<3>() = r0t * rb.transpose();
        const Eigen::Matrix<T, 6, 3> weighted = w * jp;
        if (jacobians[0]) RowMap<T, 6, 3>{jacobians[0]} = weighted;
        if (jacobians[2]) RowMap<T, 6, 3>{jacobians[2]} = -weighted;
    }
    // The rotation error is linear in qa, so its derivative is the left-product matrix of the
    // factors before qa, without the w row. The position rows do not involve qa. Columns follow
    // the stored x, y, z, w; no reduction to tangent coordinates happens here.
    if (jacobians[1]) {
        Eigen::Matrix<T, 6, 4> jq = Eigen::Matrix<T, 6, 4>::Zero();
        jq.template bottomRows<3>() =
            T(2) * aft::quaternionLeftMatrix<T>(aft::quaternionProductXyzw(q0c, qbc)).template topRows<3>();
        RowMap<T, 6, 4>{jacobians[1]} = w * jq;
    }
    // Orientation b enters both halves of the error: through its transposed rotation matrix in the
    // position rows, and through its conjugate, between q0c and qa, in the rotation rows.
    if (jacobians[3]) {
        std::array<Mat3<T>, 4> dq;
        aft::rotationMatrixDerivatives<T>(qb, dq);
        // Needs no zero fill, since the two assignments below cover all six rows.
        Eigen::Matrix<T, 6, 4> jq;
        for (int k = 0; k < 4; ++k) jq.template block<3, 1>(0, k) = r0t * (dq[k].transpose() * delta);
        jq.template bottomRows<3>() = T(2) *
                                      (aft::quaternionLeftMatrix<T>(q0c) * aft::quaternionRightMatrix<T>(qa) *
                                       aft::conjugateDerivative<T>())
                                          .template topRows<3>();
        RowMap<T, 6, 4>{jacobians[3]} = w * jq;
    }
}
} // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::PoseGraphConstraint::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    Eigen::Matrix<T, 6, 1> r;
    poseGraphResidual<T>(relativePosition, relativeOrientation, weight, values, r, jacobians);
    for (int i = 0; i < 6; ++i) residual[i] = r[i];
    return true;
}

// Scales the pose-graph error by the switch variable s and adds a seventh row that pulls s towards
// 1. At s = 1 the constraint acts in full; at s = 0 it vanishes and leaves switchWeight as the
// residual. With s = 0.5 and switchWeight = 2, the error is halved and the last row is 1.
template <typename T>
bool ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    static constexpr int sizes[4] = {3, 4, 3, 4};
    // Unscaled Jacobians, sized for the widest block (6 x 4). Only blocks the caller asked for are
    // filled, and only those are read below.
    T base[4][6 * 4];
    T *baseJacobians[4] = {nullptr, nullptr, nullptr, nullptr};
    if (jacobians)
        for (int b = 0; b < 4; ++b)
            if (jacobians[b]) baseJacobians[b] = base[b];
    Eigen::Matrix<T, 6, 1> r;
    poseGraphResidual<T>(relativePosition, relativeOrientation, weight, values, r, jacobians ? baseJacobians : nullptr);
    const T s = T(values[4][0]);
    const T c = T(switchWeight);
    for (int i = 0; i < 6; ++i) residual[i] = s * r[i];
    residual[6] = c * (T(1) - s);
    if (!jacobians) return true;
    for (int b = 0; b < 4; ++b) {
        if (!jacobians[b]) continue;
        const int n = sizes[b];
        for (int i = 0; i < 6 * n; ++i) jacobians[b][i] = s * base[b][i];
        // The seventh row does not depend on the poses. In row-major order it follows the first
        // six, so it starts at index 18 for a position and 24 for an orientation.
        for (int k = 0; k < n; ++k) jacobians[b][6 * n + k] = T(0);
    }
    // This block has one column, so entry i is row i. The derivative by s is the unscaled error r,
    // not the scaled residual.
    if (jacobians[4]) {
        for (int i = 0; i < 6; ++i) jacobians[4][i] = r[i];
        jacobians[4][6] = -c;
    }
    return true;
}

// Uses the error form of the pose-graph kernel with a fixed prior pose in place of pose b and the
// measurement, so only one pose has Jacobians.
template <typename T>
bool ProblemAdapter::ResidualBlock::PosePrior::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Vec3<T> delta = aft::differenceOf<T>(values[0], position);
    const Quaternion4<T> q = aft::loadQuaternion<T>(values[1]);
    const Quaternion4<T> q0c = aft::quaternionConjugateXyzw(aft::loadQuaternion<T>(orientation));
    const Mat3<T> r0t = aft::rotationMatrix<T>(aft::loadQuaternion<T>(orientation)).transpose();
    Eigen::Matrix<T, 6, 1> raw;
    raw.template head<3>() = r0t * delta;
    raw.template tail<3>() = T(2) * aft::quaternionProductXyzw(q0c, q).template head<3>();
    const Eigen::Matrix<T, 6, 6> w = squareWeight<T, 6>(weight);
    const Eigen::Matrix<T, 6, 1> r = w * raw;
    for (int i = 0; i < 6; ++i) residual[i] = r[i];
    if (!jacobians) return true;
    if (jacobians[0]) {
        Eigen::Matrix<T, 6, 3> jp = Eigen::Matrix<T, 6, 3>::Zero();
        jp.template topRows<3>() = r0t;
        RowMap<T, 6, 3>{jacobians[0]} = w * jp;
    }
    if (jacobians[1]) {
        Eigen::Matrix<T, 6, 4> jq = Eigen::Matrix<T, 6, 4>::Zero();
        // The product is linear in q, so this matrix does not depend on the current orientation.
        jq.template bottomRows<3>() = T(2) * aft::quaternionLeftMatrix<T>(q0c).template topRows<3>();
        RowMap<T, 6, 4>{jacobians[1]} = w * jq;
    }
    return true;
}

// Holds the world position of a body-frame point, p + R(q) * offset, to the prior position. With p
// = (1, 0, 0), offset (0, 1, 0) and no rotation, the point compared is (1, 1, 0).
template <typename T>
bool ProblemAdapter::ResidualBlock::AbsolutePositionPrior::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Vec3<T> delta = aft::differenceOf<T>(values[0], position);
    const Quaternion4<T> q = aft::loadQuaternion<T>(values[1]);
    const Vec3<T> d{T(offset[0]), T(offset[1]), T(offset[2])};
    const Mat3<T> w = squareWeight<T, 3>(weight);
    const Vec3<T> r = w * (delta + aft::rotationMatrix<T>(q) * d);
    for (int i = 0; i < 3; ++i) residual[i] = r[i];
    if (!jacobians) return true;
    // The unweighted derivative by position is the identity, which leaves the weight alone.
    if (jacobians[0]) RowMap<T, 3, 3>{jacobians[0]} = w;
    if (jacobians[1]) {
        std::array<Mat3<T>, 4> dq;
        aft::rotationMatrixDerivatives<T>(q, dq);
        RowMap<T, 3, 4> jq(jacobians[1]);
        for (int k = 0; k < 4; ++k) jq.col(k) = w * (dq[k] * d);
    }
    return true;
}

// Turns the world direction into the body frame and measures its components along the two basis
// columns. Turning the body about that world direction leaves the residual unchanged, so heading
// about it is not constrained.
template <typename T>
bool ProblemAdapter::ResidualBlock::GravityPrior::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Quaternion4<T> q = aft::loadQuaternion<T>(values[0]);
    const Vec3<T> g{T(direction[0]), T(direction[1]), T(direction[2])};
    Eigen::Matrix<T, 3, 2> basisMatrix;
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 3; ++r) basisMatrix(r, c) = T(basis[c * 3 + r]);
    const Eigen::Matrix<T, 2, 2> w = squareWeight<T, 2>(weight);
    const Eigen::Matrix<T, 2, 1> r = w * (basisMatrix.transpose() * (aft::rotationMatrix<T>(q).transpose() * g));
    residual[0] = r[0];
    residual[1] = r[1];
    if (jacobians && jacobians[0]) {
        std::array<Mat3<T>, 4> dq;
        aft::rotationMatrixDerivatives<T>(q, dq);
        RowMap<T, 2, 4> jq(jacobians[0]);
        // Each column differentiates the transposed rotation by one stored quaternion value, then
        // applies the same projection and weight as the residual.
        for (int k = 0; k < 4; ++k) jq.col(k) = w * (basisMatrix.transpose() * (dq[k].transpose() * g));
    }
    return true;
}

// The kernel templates are defined in this source file, so other translation units can link only
// to the precisions instantiated here. A new kernel needs a line for each precision.
#define KELVARO_INSTANTIATE_KERNEL(Record, T)                                                                  \
    template bool ProblemAdapter::ResidualBlock::Record::computeResidual<T>(                                   \
        const double *const *, T *, T *const *) const;
KELVARO_INSTANTIATE_KERNEL(PoseGraphConstraint, float)
KELVARO_INSTANTIATE_KERNEL(PoseGraphConstraint, double)
KELVARO_INSTANTIATE_KERNEL(RobustPoseGraphConstraint, float)
KELVARO_INSTANTIATE_KERNEL(RobustPoseGraphConstraint, double)
KELVARO_INSTANTIATE_KERNEL(PosePrior, float)
KELVARO_INSTANTIATE_KERNEL(PosePrior, double)
KELVARO_INSTANTIATE_KERNEL(AbsolutePositionPrior, float)
KELVARO_INSTANTIATE_KERNEL(AbsolutePositionPrior, double)
KELVARO_INSTANTIATE_KERNEL(GravityPrior, float)
KELVARO_INSTANTIATE_KERNEL(GravityPrior, double)
#undef KELVARO_INSTANTIATE_KERNEL

} // namespace slam
} // namespace kelvaro
