/*
 * Converts between quaternions and rotation matrices and builds the propagation, interpolation and
 * yaw steps on these conversions. The functions hold no state and do not normalise their input:
 * quaternionToRotationMatrix scales with the squared norm, while quaternionSlerp and
 * angularVelocityBetween hand a product of their inputs to acos and so expect unit quaternions.
 * removeRelativeYaw works on matrices and converts back to a quaternion at the end.
 */
#include "odometry/math/quaternion.hpp"

#include <algorithm>
#include <cmath>

namespace kelvaro {
namespace odometry {
namespace {

// Omega(w): left multiplication by the pure quaternion (0, w).
Eigen::Matrix4d leftPureProduct(const Eigen::Vector3d &w) {
    Eigen::Matrix4d m;
    m << 0, -w.x(), -w.y(), -w.z(),
        w.x(), 0, -w.z(), w.y(),
        w.y(), w.z(), 0, -w.x(),
        w.z(), -w.y(), w.x(), 0;
    return m;
}

} // namespace

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return r;
}

void quaternionRotationMatrix(
    const Eigen::Vector4d &q,
    Eigen::Matrix3d &rotation,
    std::array<Eigen::Matrix3d, 4> &derivatives) {
    rotation = quaternionToRotationMatrix(q);
    const double w = 2 * q(0), x = 2 * q(1), y = 2 * q(2), z = 2 * q(3);
    derivatives[0] << w, -z, y,
        z, w, -x,
        -y, x, w;
    derivatives[1] << x, y, z,
        y, -x, -w,
        z, w, -x;
    derivatives[2] << -y, x, w,
        x, y, z,
        -w, z, -y;
    derivatives[3] << -z, -w, x,
        w, -z, y,
        x, y, z;
}

Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &r) {
    Eigen::Vector4d q;
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    if (trace > 0) {
        // For a rotation trace + 1 is 4w^2, so s is 2w; the identity has trace 3, s = 2 and w = 1.
        const double s = std::sqrt(trace + 1);
        q << s / 2,
            (r(2, 1) - r(1, 2)) * 0.5 / s,
            (r(0, 2) - r(2, 0)) * 0.5 / s,
            (r(1, 0) - r(0, 1)) * 0.5 / s;
        return q;
    }
    // Largest diagonal entry; ties keep the lower index.
    int i = 0;
    if (r(1, 1) > r(0, 0)) i = 1;
    if (r(2, 2) > r(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    // For a rotation with trace <= 0, w^2 is at most 1/4, so the largest vector component is at
    // least 1/2 and s at least 1, which keeps the divisions well conditioned. A half turn about z,
    // diag(-1, -1, 1), gives i = 2, s = 2 and q = (0, 0, 0, 1).
    const double s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + 1);
    q(0) = (r(k, j) - r(j, k)) * 0.5 / s;
    q(1 + i) = s / 2;
    q(1 + j) = (r(j, i) + r(i, j)) * 0.5 / s;
    q(1 + k) = (r(k, i) + r(i, k)) * 0.5 / s;
    return q;
}

Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

Eigen::Vector4d quaternionMultiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return Eigen::Vector4d(
        a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

Eigen::Matrix4d quaternionTransitionMatrix(
    const Eigen::Vector3d &angularVelocity,
    double dt,
    std::array<Eigen::Matrix4d, 3> *derivatives) {
    // M = -(dt/2) Omega(w) is antisymmetric with M^2 = -theta^2 I,
    // theta = |w| dt / 2, so the exponential series sums to the closed form
    // exp(M) = cos(theta) I + sin(theta) / theta M, exact for every argument.
    const Eigen::Matrix4d m = -0.5 * dt * leftPureProduct(angularVelocity);
    const double theta = 0.5 * std::abs(dt) * angularVelocity.norm();
    // Near zero sin(theta) / theta would become 0 / 0, so the first two Taylor terms take over; dt
    // = 0 gives the identity.
    const double sinc = theta > 1e-6 ? std::sin(theta) / theta : 1 - theta * theta / 6;
    const Eigen::Matrix4d a = std::cos(theta) * Eigen::Matrix4d::Identity() + sinc * m;
    if (derivatives) {
        for (int k = 0; k < 3; ++k) {
            const Eigen::Matrix4d e = -0.5 * dt * leftPureProduct(Eigen::Vector3d::Unit(k));
            const Eigen::Matrix4d c1 = m * e - e * m;
            const Eigen::Matrix4d c2 = m * c1 - c1 * m;
            (*derivatives)[k] = a * (e - 0.5 * c1 + c2 / 6.0);
        }
    }
    return a;
}

Eigen::Vector4d quaternionSlerp(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1In, double x) {
    double dot = q0.dot(q1In);
    Eigen::Vector4d q1 = q1In;
    // q and -q are the same rotation, so negating one end selects the shorter arc.
    if (dot < 0) {
        q1 = -q1;
        dot = -dot;
    }
    // Here sin(angle) would vanish in the denominators below, and a dot rounded above 1 would make
    // acos return NaN.
    if (dot >= 0.9999999999999998) return (1 - x) * q0 + x * q1;
    const double angle = std::acos(dot);
    const double s = std::sin(angle);
    return std::sin((1 - x) * angle) / s * q0 + std::sin(x * angle) / s * q1;
}

Eigen::Vector3d angularVelocityBetween(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    Eigen::Vector4d r = quaternionMultiply(quaternionConjugate(q2), q1);
    if (r(0) < 0) r = -r;
    const double angle = 2 * std::acos(std::min(1.0, r(0)));
    // The factor tends to 2 for small turns. From q2 = identity to q1 = (0.7071, 0, 0, 0.7071) in
    // 0.5 s, angle is pi/2, f is 2.221 and the rate is pi rad/s about z.
    const double f = angle > 1e-6 ? angle / std::sin(angle / 2) : 2.0;
    return f * r.tail<3>() / dt;
}

// East, 90 degrees, gives 0; the result is not wrapped, so 360 gives -3 pi/2.
double headingToMathAngle(double headingDegrees) {
    return 1.5707963267948966 - headingDegrees * 0.017453292519943295;
}

Eigen::Vector4d removeRelativeYaw(const Eigen::Vector4d &q, const Eigen::Vector4d &r) {
    const Eigen::Matrix3d rr = quaternionToRotationMatrix(r);
    const Eigen::Matrix3d m = quaternionToRotationMatrix(q).transpose() * rr;
    // Angle of the z rotation closest to m. If R(r) = R(q) Rz(30 degrees), m is Rz(30 degrees),
    // yaw is 30 degrees and the product below returns to R(q).
    const double yaw = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
    Eigen::Matrix3d yawRotation;
    yawRotation << std::cos(yaw), -std::sin(yaw), 0,
        std::sin(yaw), std::cos(yaw), 0,
        0, 0, 1;
    return rotationMatrixToQuaternion(rr * yawRotation.transpose());
}

} // namespace odometry
} // namespace kelvaro
