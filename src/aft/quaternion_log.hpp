#ifndef KELVARO_AFT_QUATERNION_LOG_HPP
#define KELVARO_AFT_QUATERNION_LOG_HPP

// Orientation error coordinates of the factor-graph back end. Quaternions are
// stored (x, y, z, w), Hamilton product, body-to-world; the conjugate is used
// as the inverse. Nothing here normalises, checks or allocates, and every
// routine exists in single and double precision (the float residual kernels
// use the float instance with the same branch threshold).

#include <cmath>

#include <Eigen/Core>

namespace kelvaro {
namespace aft {

template <typename T>
using Quaternion4 = Eigen::Matrix<T, 4, 1>;

// a (x) b for quaternions stored (x, y, z, w). The terms are grouped so that
// q* (x) q has an exactly zero vector part: identical orientations then give
// exactly zero orientation coordinates.
template <typename T>
Quaternion4<T> quaternionProductXyzw(const Quaternion4<T> &a, const Quaternion4<T> &b) {
    return Quaternion4<T>(
        (a[3] * b[0] + a[0] * b[3]) + (a[1] * b[2] - a[2] * b[1]),
        (a[3] * b[1] + a[1] * b[3]) + (a[2] * b[0] - a[0] * b[2]),
        (a[3] * b[2] + a[2] * b[3]) + (a[0] * b[1] - a[1] * b[0]),
        a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]);
}

template <typename T>
Quaternion4<T> quaternionConjugateXyzw(const Quaternion4<T> &q) {
    return Quaternion4<T>(-q[0], -q[1], -q[2], q[3]);
}

// L(a) with a (x) b = L(a) b.
template <typename T>
Eigen::Matrix<T, 4, 4> quaternionLeftProductXyzw(const Quaternion4<T> &a) {
    Eigen::Matrix<T, 4, 4> m;
    m << a[3], -a[2], a[1], a[0],
         a[2], a[3], -a[0], a[1],
        -a[1], a[0], a[3], a[2],
        -a[0], -a[1], -a[2], a[3];
    return m;
}

// Rotation vector of q, taken from whichever of q and -q has the non-negative
// scalar part (so q and -q agree, except at a half turn). Near the identity
// (|w| >= 0.99999, also for |w| > 1 or a NaN w) the vector part doubled is
// used. With `jacobian`, also d(result)/d(x, y, z, w), components treated as
// independent.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionLog(const Quaternion4<T> &q, Eigen::Matrix<T, 3, 4> *jacobian = nullptr) {
    const T w = q[3];
    const T s = w < T(0) ? T(-1) : T(1);
    const Eigen::Matrix<T, 3, 1> v = q.template head<3>();
    if (s * w < T(0.99999)) {
        const T theta = std::acos(s * w);
        const T n = T(1) - w * w;
        const T sqrtN = std::sqrt(n);
        const T c = T(2) * s * theta / sqrtN;
        if (jacobian) {
            const T e = T(2) * s * (theta * w / (n * sqrtN) - s / n);
            jacobian->template leftCols<3>() = c * Eigen::Matrix<T, 3, 3>::Identity();
            jacobian->col(3) = e * v;
        }
        return c * v;
    }
    const T c = T(2) * s;
    if (jacobian) {
        jacobian->template leftCols<3>() = c * Eigen::Matrix<T, 3, 3>::Identity();
        jacobian->col(3).setZero();
    }
    return c * v;
}

// Half the rotation vector of q0* (x) q: the orientation coordinate delta with
// q = q0 (x) (delta, 1) to first order. The Jacobian is with respect to q only.
template <typename T>
Eigen::Matrix<T, 3, 1> relativeRotationVector(
    const Quaternion4<T> &q,
    const Quaternion4<T> &q0,
    Eigen::Matrix<T, 3, 4> *jacobian = nullptr) {
    const Quaternion4<T> q0Conjugate = quaternionConjugateXyzw(q0);
    const Quaternion4<T> p = quaternionProductXyzw(q0Conjugate, q);
    if (!jacobian) return T(0.5) * quaternionLog<T>(p);
    Eigen::Matrix<T, 3, 4> logJacobian;
    const Eigen::Matrix<T, 3, 1> result = T(0.5) * quaternionLog<T>(p, &logJacobian);
    *jacobian = T(0.5) * logJacobian * quaternionLeftProductXyzw(q0Conjugate);
    return result;
}

// 1 / (a sqrt(b)), unguarded: with b = 1 it turns a standard deviation into a weight.
template <typename T>
T inverseScaledSqrt(T a, T b) {
    return T(1) / (a * std::sqrt(b));
}

} // namespace aft
} // namespace kelvaro

#endif
