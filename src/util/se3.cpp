/*
 * Converts poses between quaternion, 3x3 and 4x4 matrix form and composes, inverts and applies
 * them. Every matrix here comes out of quaternionRotationMatrix, which trusts the quaternion to be
 * unit length. Normalising happens only in normalized(), matrix() and fromMatrix(), so products
 * and inverses carry any length error of their inputs onward.
 */
#include "util/se3.hpp"

#include <cmath>

namespace kelvaro {
namespace util {
namespace {

// The zero test avoids 0/0, which would turn every component into NaN.
Eigen::Quaterniond normalizedQuaternion(const Eigen::Quaterniond &q) {
    const double squaredNorm = q.squaredNorm();
    if (squaredNorm > 0.0) return Eigen::Quaterniond(q.coeffs() / std::sqrt(squaredNorm));
    return q;
}

// Quaternion of a rotation matrix (Shepperd's method): the trace branch when
// the trace is positive, else the branch of the largest diagonal entry (lower
// index on ties).
Eigen::Quaterniond quaternionFromRotation(const Eigen::Matrix3d &m) {
    Eigen::Quaterniond q;
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace > 0.0) {
        // For a rotation, trace + 1 is 4w², so s is 2w and each off-diagonal difference, such as
        // 4xw, times 0.5 / s gives the component. The identity has trace 3, so s = 2 and w = 1.
        const double s = std::sqrt(trace + 1.0);
        const double f = 0.5 / s;
        q.w() = 0.5 * s;
        q.x() = (m(2, 1) - m(1, 2)) * f;
        q.y() = (m(0, 2) - m(2, 0)) * f;
        q.z() = (m(1, 0) - m(0, 1)) * f;
    } else {
        int i = m(1, 1) > m(0, 0) ? 1 : 0;
        if (m(2, 2) > m(i, i)) i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        // Here s is twice the magnitude of component i. With a trace of at most 0, the largest
        // component of a rotation gives s of at least 1, so the division below stays well
        // conditioned. A half turn about x has diagonal (1, -1, -1): i = 0, s = 2, x = 1, w = 0.
        const double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
        const double f = 0.5 / s;
        // coeffs() is (x, y, z, w), so components 0..2 are x, y, z.
        q.coeffs()[i] = 0.5 * s;
        q.w() = (m(k, j) - m(j, k)) * f;
        q.coeffs()[j] = (m(j, i) + m(i, j)) * f;
        q.coeffs()[k] = (m(k, i) + m(i, k)) * f;
    }
    return normalizedQuaternion(q);
}

} // namespace

Eigen::Matrix3d quaternionRotationMatrix(const Eigen::Quaterniond &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix3d r;
    r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - z * w), 2.0 * (x * z + y * w),
        2.0 * (x * y + z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - x * w),
        2.0 * (x * z - y * w), 2.0 * (y * z + x * w), 1.0 - 2.0 * (x * x + y * y);
    return r;
}

SE3 SE3::inverse() const {
    return SE3(-(rotationMatrix().transpose() * translation_), quaternion_.conjugate());
}

Eigen::Matrix3d SE3::rotationMatrix() const { return quaternionRotationMatrix(quaternion_); }

Eigen::Matrix4d SE3::matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = quaternionRotationMatrix(normalizedQuaternion(quaternion_));
    m.topRightCorner<3, 1>() = translation_;
    return m;
}

SE3 SE3::normalized() const { return SE3(translation_, normalizedQuaternion(quaternion_)); }

Eigen::Vector3d SE3::transformPoint(const Eigen::Vector3d &point) const {
    return quaternionRotationMatrix(quaternion_) * point + translation_;
}

SE3 SE3::fromMatrix(const Eigen::Matrix4d &m) {
    return SE3(m.topRightCorner<3, 1>(), quaternionFromRotation(m.topLeftCorner<3, 3>()));
}

SE3 SE3::composeWithSingle(const SE3 &a, const SE3f &b) {
    return a * SE3(b.translation.cast<double>(), b.quaternion.cast<double>());
}

SE3 operator*(const SE3 &a, const SE3 &b) {
    return SE3(a.rotationMatrix() * b.translation() + a.translation(), a.quaternion() * b.quaternion());
}

} // namespace util
} // namespace kelvaro
