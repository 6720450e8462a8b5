#ifndef KELVARO_AFT_ROTATION_HELPERS_HPP
#define KELVARO_AFT_ROTATION_HELPERS_HPP

// Quaternion routines of the residual kernels, in both precisions.
// Quaternions are stored (x, y, z, w), Hamilton product, body-to-world.
// Values rotate with the unit-quaternion matrix; derivatives go through the
// homogeneous matrix Rh(q), which agrees with it for unit quaternions.

#include <array>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "aft/quaternion_log.hpp"

namespace kelvaro {
namespace aft {

template <typename T> using Vec3 = Eigen::Matrix<T, 3, 1>;
template <typename T> using Mat3 = Eigen::Matrix<T, 3, 3>;
template <typename T> using Mat4 = Eigen::Matrix<T, 4, 4>;

template <typename T> Quaternion4<T> loadQuaternion(const double *q) {
    return Quaternion4<T>(T(q[0]), T(q[1]), T(q[2]), T(q[3]));
}

template <typename T> Vec3<T> loadVector3(const double *v) { return Vec3<T>(T(v[0]), T(v[1]), T(v[2])); }

// a - b formed in double, then rounded to T (keeps large world coordinates).
template <typename T> Vec3<T> differenceOf(const double *a, const double *b) {
    return Vec3<T>(T(a[0] - b[0]), T(a[1] - b[1]), T(a[2] - b[2]));
}

// Rotation matrix of a unit quaternion.
template <typename T> Mat3<T> rotationMatrix(const Quaternion4<T> &q) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    Mat3<T> r;
    r << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - w * z), T(2) * (x * z + w * y),
        T(2) * (x * y + w * z), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - w * x),
        T(2) * (x * z - w * y), T(2) * (y * z + w * x), T(1) - T(2) * (x * x + y * y);
    return r;
}

// Rh(q) and its derivatives with respect to x, y, z, w.
template <typename T> Mat3<T> rotationMatrixDerivatives(const Quaternion4<T> &q, std::array<Mat3<T>, 4> &d) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    const T x2 = T(2) * x, y2 = T(2) * y, z2 = T(2) * z, w2 = T(2) * w;
    d[0] << x2, y2, z2, y2, -x2, -w2, z2, w2, -x2;
    d[1] << -y2, x2, w2, x2, y2, z2, -w2, z2, -y2;
    d[2] << -z2, -w2, x2, w2, -z2, y2, x2, y2, z2;
    d[3] << w2, -z2, y2, z2, w2, -x2, -y2, x2, w2;
    Mat3<T> r;
    r << w * w + x * x - y * y - z * z, T(2) * (x * y - w * z), T(2) * (x * z + w * y),
        T(2) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2) * (y * z - w * x),
        T(2) * (x * z - w * y), T(2) * (y * z + w * x), w * w - x * x - y * y + z * z;
    return r;
}

// L(b): b (x) a = L(b) a.
template <typename T> Mat4<T> quaternionLeftMatrix(const Quaternion4<T> &b) { return quaternionLeftProductXyzw(b); }

// Rr(b): a (x) b = Rr(b) a.
template <typename T> Mat4<T> quaternionRightMatrix(const Quaternion4<T> &b) {
    Mat4<T> m;
    m << b[3], b[2], -b[1], b[0],
        -b[2], b[3], b[0], b[1],
        b[1], -b[0], b[3], b[2],
        -b[0], -b[1], -b[2], b[3];
    return m;
}

// Derivative of conj(q) with respect to q.
template <typename T> Mat4<T> conjugateDerivative() {
    Mat4<T> d = Mat4<T>::Identity();
    d(0, 0) = d(1, 1) = d(2, 2) = T(-1);
    return d;
}

template <typename T> Mat3<T> crossMatrix(const Vec3<T> &v) {
    Mat3<T> m;
    m << T(0), -v[2], v[1], v[2], T(0), -v[0], -v[1], v[0], T(0);
    return m;
}

// Exp(phi): unit quaternion of the rotation by |phi| about phi / |phi| as
// the own problem uses it (q (x) Exp(2 delta) is the orientation update).
// With `jacobian` (4 x 3), also d Exp / d phi.
inline Eigen::Vector4d quaternionExpWithJacobian(const Eigen::Vector3d &phi, Eigen::Matrix<double, 4, 3> *jacobian) {
    const double theta2 = phi.squaredNorm();
    double s, c;
    Eigen::Vector3d g;
    if (theta2 <= 1e-10) {
        s = 0.5 - theta2 / 48.0;
        c = 1.0 - theta2 / 8.0;
        g = -phi / 24.0;
    } else {
        const double theta = std::sqrt(theta2);
        s = std::sin(theta / 2) / theta;
        c = std::cos(theta / 2);
        g = (c / 2 - s) * phi / theta2;
    }
    if (jacobian) {
        jacobian->topRows<3>() = s * Eigen::Matrix3d::Identity() + phi * g.transpose();
        jacobian->row(3) = -(s / 2) * phi.transpose();
    }
    return Eigen::Vector4d(s * phi[0], s * phi[1], s * phi[2], c);
}

// q0 (x) Exp(2 v), not renormalised; with `jacobian`, d/dv.
inline Eigen::Vector4d quaternionPlusWithJacobian(
    const Eigen::Vector4d &q0, const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *jacobian) {
    Eigen::Matrix<double, 4, 3> expJacobian;
    const Eigen::Vector4d e = quaternionExpWithJacobian(2 * v, jacobian ? &expJacobian : nullptr);
    const Eigen::Matrix4d l = quaternionLeftMatrix<double>(q0);
    if (jacobian) *jacobian = l * expJacobian * 2.0;
    return l * e;
}

// P(q) = L(q) [I3; 0]: global-to-local Jacobian of an orientation block.
template <typename T> Eigen::Matrix<T, 4, 3> quaternionLeftProductJacobian(const Quaternion4<T> &q) {
    return quaternionLeftMatrix<T>(q).template leftCols<3>();
}

} // namespace aft
} // namespace kelvaro

#endif
