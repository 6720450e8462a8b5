// Reprojection kernels: a map point seen by one camera of a keyframe, in
// normalised image coordinates (kind 0) or in the frame of the observed
// bearing with an inverse-depth row (kind 1).

#include <cmath>

#include "aft/problem_adapter.hpp"
#include "aft/rolling_shutter_motion.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace slam {

using aft::Mat3;
using aft::Quaternion4;
using aft::Vec3;

namespace {
// Row-major view of a caller's Jacobian buffer; assigning to it writes straight into that memory.
template <typename T, int R, int C> using RowMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;

// Element (0, 1) of a 3 x 3 matrix is read from m[3].
template <typename T, int N> Eigen::Matrix<T, N, N> columnMajorFloats(const float *m) {
    Eigen::Matrix<T, N, N> out;
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r) out(r, c) = T(m[c * N + r]);
    return out;
}

// Jacobian b has rows * sizes[b] values, so 2 rows on a block of 4 clear 8. A null entry is a
// block whose derivative is not wanted.
template <typename T> void zeroOutputs(T *residual, int rows, T *const *jacobians, const int *sizes, int blocks) {
    for (int i = 0; i < rows; ++i) residual[i] = T(0);
    if (!jacobians) return;
    for (int b = 0; b < blocks; ++b)
        if (jacobians[b])
            for (int i = 0; i < rows * sizes[b]; ++i) jacobians[b][i] = T(0);
}
} // namespace

// Takes the point difference d = values[2] - values[0], turns it by the inverse of the rotation
// values[1], then by the rotation values[4] and shifts it by values[3]. The result c is projected
// by dividing by its third component, and the weighted difference from the observation is the
// residual.
template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionError::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Vec3<T> d = aft::differenceOf<T>(values[2], values[0]);
    const Quaternion4<T> q = aft::loadQuaternion<T>(values[1]);
    const Vec3<T> tc = aft::loadVector3<T>(values[3]);
    const Quaternion4<T> qc = aft::loadQuaternion<T>(values[4]);
    // The four derivative matrices of the rotation are built only when block 1 needs a Jacobian.
    const bool wantQ = jacobians && jacobians[1];
    std::array<Mat3<T>, 4> dq;
    const Mat3<T> rq = wantQ ? aft::rotationMatrixDerivatives<T>(q, dq) : aft::rotationMatrix<T>(q);
    const Mat3<T> rc = aft::rotationMatrix<T>(qc);
    const Vec3<T> b = rq.transpose() * d;
    Vec3<T> c = rc * b + tc;
    const T t = T(rollingShutterTime);
    const bool motion = rollingShutterMotion != nullptr && t != T(0);
    Vec3<T> w = Vec3<T>::Zero();
    // First-order motion over the time t: the point is turned by the small angle t times the
    // angular velocity, as w x c, and shifted by t times the velocity. Both use c as it was before
    // the correction.
    if (motion) {
        w = t * aft::loadVector3<T>(rollingShutterMotion->angularVelocity);
        c += w.cross(c) + t * aft::loadVector3<T>(rollingShutterMotion->velocity);
    }
    // A point in the camera plane has no projection: fail instead of
    // dividing by zero.
    if (!(c[2] != T(0)) || !std::isfinite(c[2])) {
        static const int sizes[kBlocks] = {3, 4, 3, 3, 4};
        zeroOutputs(residual, kRows, jacobians, sizes, kBlocks);
        return false;
    }
    const T iz = T(1) / c[2];
    const T px = c[0] * iz, py = c[1] * iz;
    Eigen::Matrix<T, 2, 2> wm;
    // The weight is stored by columns while Eigen's comma form fills by rows, hence the index
    // order 0, 2, 1, 3.
    wm << T(weight[0]), T(weight[2]), T(weight[1]), T(weight[3]);
    const Eigen::Matrix<T, 2, 1> e(px - T(observation[0]), py - T(observation[1]));
    const Eigen::Matrix<T, 2, 1> r = wm * e;
    residual[0] = r[0];
    residual[1] = r[1];
    if (!jacobians) return true;
    Eigen::Matrix<T, 2, 3> a;
    // Derivative of (x/z, y/z) by the point. For c = (2, 4, 2) the rows are (0.5, 0, -0.5) and (0,
    // 0.5, -1).
    a << iz, T(0), -px * iz, T(0), iz, -py * iz;
    const Eigen::Matrix<T, 2, 3> wa = wm * a;
    // Differentiating c + w x c by b gives (I + [w]x) rc; the constant shift by the velocity drops
    // out.
    const Mat3<T> rcMotion = motion ? Mat3<T>(rc + aft::crossMatrix<T>(w) * rc) : rc;
    const Eigen::Matrix<T, 2, 3> warc = wa * rcMotion;
    if (jacobians[0] || jacobians[2]) {
        // The residual depends on blocks 0 and 2 only through their difference, so their Jacobians
        // are the same matrix with opposite signs.
        const Eigen::Matrix<T, 2, 3> jx = warc * rq.transpose();
        if (jacobians[0]) RowMap<T, 2, 3>{jacobians[0]} = -jx;
        if (jacobians[2]) RowMap<T, 2, 3>{jacobians[2]} = jx;
    }
    if (wantQ) {
        RowMap<T, 2, 4> jq(jacobians[1]);
        // Column k is the effect of quaternion component k alone, with the four components treated
        // as independent.
        for (int k = 0; k < 4; ++k) jq.col(k) = warc * (dq[k].transpose() * d);
    }
    if (jacobians[3]) RowMap<T, 2, 3>{jacobians[3]} = wa;
    if (jacobians[4]) {
        std::array<Mat3<T>, 4> dqc;
        aft::rotationMatrixDerivatives<T>(qc, dqc);
        RowMap<T, 2, 4> jqc(jacobians[4]);
        for (int k = 0; k < 4; ++k) jqc.col(k) = wa * (dqc[k] * b);
    }
    return true;
}

// Here the camera pose comes from the record and is not a parameter block, so Jacobians exist for
// blocks 0 to 2 only. The depth is clamped instead of refused, and the function returns true for
// every input.
template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Vec3<T> d = aft::differenceOf<T>(values[2], values[0]);
    const Quaternion4<T> q = aft::loadQuaternion<T>(values[1]);
    const Vec3<T> tc = aft::loadVector3<T>(cameraTranslation);
    const Quaternion4<T> qc = aft::loadQuaternion<T>(cameraOrientation);
    const bool wantQ = jacobians && jacobians[1];
    std::array<Mat3<T>, 4> dq;
    const Mat3<T> rq = wantQ ? aft::rotationMatrixDerivatives<T>(q, dq) : aft::rotationMatrix<T>(q);
    const Mat3<T> rc = aft::rotationMatrix<T>(qc);
    const Vec3<T> c = rc * (rq.transpose() * d) + tc;
    const Mat3<T> bm = columnMajorFloats<T, 3>(bearingRotation);
    const Vec3<T> u = bm * c;
    const T minimumDepth = T(0.001f);
    // Also takes the minimum for a NaN depth.
    const T h = u[2] > minimumDepth ? u[2] : minimumDepth;
    // The third row compares inverse depths: u[2] = 2 against an observed 0.25 leaves 0.25. At
    // depth -1 the clamp makes h 0.001, and the row becomes 1000 minus the observed value.
    const Vec3<T> raw(u[0] / h, u[1] / h, T(1) / h - T(inverseDepth));
    const Mat3<T> wm = columnMajorFloats<T, 3>(weight);
    const Vec3<T> r = wm * raw;
    for (int i = 0; i < 3; ++i) residual[i] = r[i];
    if (!jacobians) return true;
    // Derivatives of the unclamped projection, except exactly at zero depth
    // where only the clamped one is finite.
    const T z = u[2] != T(0) && std::isfinite(u[2]) ? u[2] : h;
    const T iz = T(1) / z;
    Mat3<T> p;
    // For u = (1, 0, 2) the rows are (0.5, 0, -0.25), (0, 0.5, 0) and (0, 0, -0.25); the last one
    // is the derivative of 1/z.
    p << iz, T(0), -u[0] * iz * iz, T(0), iz, -u[1] * iz * iz, T(0), T(0), -iz * iz;
    // Chain rule read from right to left: camera rotation, rotation into the bearing frame,
    // projection, weight.
    const Mat3<T> g = wm * p * bm * rc;
    if (jacobians[0] || jacobians[2]) {
        const Mat3<T> jx = g * rq.transpose();
        if (jacobians[0]) RowMap<T, 3, 3>{jacobians[0]} = -jx;
        if (jacobians[2]) RowMap<T, 3, 3>{jacobians[2]} = jx;
    }
    if (wantQ) {
        RowMap<T, 3, 4> jq(jacobians[1]);
        for (int k = 0; k < 4; ++k) jq.col(k) = g * (dq[k].transpose() * d);
    }
    return true;
}

// The template bodies live in this source file, so callers elsewhere can link only to the
// precisions instantiated here.
template bool ProblemAdapter::ResidualBlock::ReprojectionError::computeResidual<float>(
    const double *const *, float *, float *const *) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionError::computeResidual<double>(
    const double *const *, double *, double *const *) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::computeResidual<float>(
    const double *const *, float *, float *const *) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::computeResidual<double>(
    const double *const *, double *, double *const *) const;

} // namespace slam
} // namespace kelvaro
