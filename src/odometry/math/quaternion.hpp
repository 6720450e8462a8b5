#ifndef KELVARO_ODOMETRY_MATH_QUATERNION_HPP
#define KELVARO_ODOMETRY_MATH_QUATERNION_HPP

// Orientation conventions shared by the filter, the visual update and the
// odometry front end. Quaternions are stored scalar first, (w, x, y, z), and
// multiplied with the Hamilton product. For a unit quaternion q the matrix
// R(q) maps v to the vector part of q (x) (0, v) (x) q*. None of these
// functions allocates.

#include <array>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

// R(q) in its homogeneous quadratic form, without normalising q: for a
// quaternion of norm r the result is r^2 times a rotation.
Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q);

// R(q) as above together with dR/dw, dR/dx, dR/dy, dR/dz (in that order).
void quaternionRotationMatrix(
    const Eigen::Vector4d &q,
    Eigen::Matrix3d &rotation,
    std::array<Eigen::Matrix3d, 4> &derivatives);

// Trace method; the quaternion of a proper rotation has unit norm, its sign
// is not normalised.
Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &rotation);

Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q);

// Hamilton product a (x) b.
Eigen::Vector4d quaternionMultiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

// A = exp(-(dt/2) Omega(w)), Omega(w) q = (0, w) (x) q, so that A q advances an
// orientation quaternion by the body rate w over dt. With `derivatives`, also
// dA/dw_k (k = x, y, z) by the three-term series
// A (E_k - [M, E_k] / 2 + [M, [M, E_k]] / 6), M = -(dt/2) Omega(w), E_k = dM/dw_k.
Eigen::Matrix4d quaternionTransitionMatrix(
    const Eigen::Vector3d &angularVelocity,
    double dt,
    std::array<Eigen::Matrix4d, 3> *derivatives = nullptr);

// Spherical interpolation from q0 (x = 0) to q1 (x = 1) along the shorter arc.
// Nearly parallel inputs are blended linearly. The result is not normalised.
Eigen::Vector4d quaternionSlerp(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, double x);

// The body rate w with q1 = q2 (x) exp(w dt / 2): the rotation vector of
// q2* (x) q1 (shorter way round) divided by dt. Zero for dt <= 0.
Eigen::Vector3d angularVelocityBetween(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double dt);

// Compass heading (degrees clockwise from north) to a math angle (radians
// counter-clockwise from east).
double headingToMathAngle(double headingDegrees);

// r with its yaw difference to q removed: r rotated about its own z axis so
// that only the tilt of r relative to q remains.
Eigen::Vector4d removeRelativeYaw(const Eigen::Vector4d &q, const Eigen::Vector4d &r);

} // namespace odometry
} // namespace kelvaro

#endif
