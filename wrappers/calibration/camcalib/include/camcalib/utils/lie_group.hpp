#ifndef CAMCALIB_UTILS_LIE_GROUP_HPP
#define CAMCALIB_UTILS_LIE_GROUP_HPP

// Rotations and rigid transforms of the calibration: a unit quaternion
// (x, y, z, w) and a translation, with the exponential and logarithm maps,
// their Jacobians and the decoupled increments of the optimisations.
// Tangent vectors of SE(3) are ordered translation first, rotation second.

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// [v]x with [v]x * u = v x u.
template <typename Derived>
inline Eigen::Matrix<typename Derived::Scalar, 3, 3>
hat(const Eigen::MatrixBase<Derived> &v) {
    using S = typename Derived::Scalar;
    Eigen::Matrix<S, 3, 3> m;
    m << S(0), -v(2), v(1), v(2), S(0), -v(0), -v(1), v(0), S(0);
    return m;
}

inline Eigen::Vector3d vee(const Eigen::Matrix3d &m) {
    return Eigen::Vector3d(m(2, 1), m(0, 2), m(1, 0));
}

class SO3d {
public:
    SO3d() : q_(Eigen::Quaterniond::Identity()) {}
    // The quaternion is normalised; a zero quaternion is not a rotation and
    // becomes the identity instead of spreading NaN.
    explicit SO3d(const Eigen::Quaterniond &q) : q_(q) {
        const double n = q_.norm();
        if (n > 0.0 && std::isfinite(n)) {
            q_.coeffs() /= n;
        } else {
            q_ = Eigen::Quaterniond::Identity();
        }
    }
    explicit SO3d(const Eigen::Matrix3d &r) : SO3d(Eigen::Quaterniond(r)) {}

    static SO3d exp(const Eigen::Vector3d &omega) {
        const double theta2 = omega.squaredNorm();
        const double theta = std::sqrt(theta2);
        double imagFactor, realFactor;
        if (theta < 1e-10) {
            // Taylor expansion: exact to double precision this close to zero.
            imagFactor = 0.5 - theta2 / 48.0;
            realFactor = 1.0 - theta2 / 8.0;
        } else {
            imagFactor = std::sin(0.5 * theta) / theta;
            realFactor = std::cos(0.5 * theta);
        }
        Eigen::Quaterniond q(realFactor, imagFactor * omega.x(),
                             imagFactor * omega.y(), imagFactor * omega.z());
        return SO3d(q);
    }

    // Rotation vector with angle in [0, pi].
    Eigen::Vector3d log() const {
        Eigen::Quaterniond q = q_;
        if (q.w() < 0.0) q.coeffs() = -q.coeffs();
        const double n = q.vec().norm();
        if (n < 1e-10) return 2.0 * q.vec() / q.w();
        return 2.0 * std::atan2(n, q.w()) / n * q.vec();
    }

    SO3d inverse() const { return SO3d(q_.conjugate()); }
    Eigen::Matrix3d matrix() const { return q_.toRotationMatrix(); }
    const Eigen::Quaterniond &unit_quaternion() const { return q_; }

    SO3d operator*(const SO3d &other) const { return SO3d(q_ * other.q_); }
    Eigen::Vector3d operator*(const Eigen::Vector3d &v) const { return q_ * v; }

private:
    Eigen::Quaterniond q_;
};

// The four SO(3) Jacobians. Below theta^2 = 1e-10 the closed forms lose
// precision and their second-order series is used instead. The inverses are
// defined up to theta = pi; within 1e-5 of pi their closed form divides by
// sin(theta) ~ 0 and the limit 1/pi^2 of the Phi^2 coefficient is used.
namespace lie_detail {
constexpr double kJacobianEpsilon = 1e-10;
constexpr double kPi = 3.141592653589793;

inline Eigen::Matrix3d jacobianSO3(const Eigen::Vector3d &phi, double sign) {
    const double theta2 = phi.squaredNorm();
    const Eigen::Matrix3d k = hat(phi);
    Eigen::Matrix3d j = Eigen::Matrix3d::Identity();
    if (theta2 > kJacobianEpsilon) {
        const double theta = std::sqrt(theta2);
        j += sign * (1.0 - std::cos(theta)) / theta2 * k +
             (theta - std::sin(theta)) / (theta * theta2) * k * k;
    } else {
        j += sign * 0.5 * k + k * k / 6.0;
    }
    return j;
}

inline Eigen::Matrix3d jacobianInvSO3(const Eigen::Vector3d &phi, double sign) {
    const double theta2 = phi.squaredNorm();
    const Eigen::Matrix3d k = hat(phi);
    Eigen::Matrix3d j = Eigen::Matrix3d::Identity() - sign * 0.5 * k;
    if (theta2 > kJacobianEpsilon) {
        const double theta = std::sqrt(theta2);
        if (!(theta <= kPi + kJacobianEpsilon)) {
            failAssertion("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()",
                          __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        if (theta < kPi - std::sqrt(kJacobianEpsilon)) {
            j += (1.0 / theta2 - (1.0 + std::cos(theta)) / (2.0 * theta * std::sin(theta))) *
                 k * k;
        } else {
            j += k * k / (kPi * kPi);
        }
    } else {
        j += k * k / 12.0;
    }
    return j;
}
} // namespace lie_detail

// exp(phi + d) = exp(Jl(phi) d) exp(phi) to first order.
inline Eigen::Matrix3d leftJacobianSO3(const Eigen::Vector3d &phi) {
    return lie_detail::jacobianSO3(phi, 1.0);
}

// exp(phi + d) = exp(phi) exp(Jr(phi) d) to first order.
inline Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d &phi) {
    return lie_detail::jacobianSO3(phi, -1.0);
}

// Angles above pi (+1e-10) are outside the domain: a failed assertion.
inline Eigen::Matrix3d leftJacobianInvSO3(const Eigen::Vector3d &phi) {
    return lie_detail::jacobianInvSO3(phi, 1.0);
}

inline Eigen::Matrix3d rightJacobianInvSO3(const Eigen::Vector3d &phi) {
    return lie_detail::jacobianInvSO3(phi, -1.0);
}

class SE3d {
public:
    SE3d() : t_(Eigen::Vector3d::Zero()) {}
    SE3d(const SO3d &r, const Eigen::Vector3d &t) : r_(r), t_(t) {}
    SE3d(const Eigen::Quaterniond &q, const Eigen::Vector3d &t)
        : r_(q), t_(t) {}
    explicit SE3d(const Eigen::Matrix4d &m)
        : r_(Eigen::Matrix3d(m.topLeftCorner<3, 3>())),
          t_(m.topRightCorner<3, 1>()) {}

    // Coupled exponential: translation V(omega) * v.
    static SE3d exp(const Vector6d &tangent) {
        const Eigen::Vector3d omega = tangent.tail<3>();
        return SE3d(SO3d::exp(omega),
                    leftJacobianSO3(omega) * tangent.head<3>());
    }

    Vector6d log() const {
        Vector6d out;
        const Eigen::Vector3d omega = r_.log();
        out.head<3>() = leftJacobianInvSO3(omega) * t_;
        out.tail<3>() = omega;
        return out;
    }

    // The increment of the calibration optimisations: rotation exp(omega),
    // translation taken as it is.
    static SE3d expDecoupled(const Vector6d &tangent) {
        return SE3d(SO3d::exp(tangent.tail<3>()), tangent.head<3>());
    }

    SE3d inverse() const {
        const SO3d ri = r_.inverse();
        return SE3d(ri, -(ri * t_));
    }

    SE3d operator*(const SE3d &o) const {
        return SE3d(r_ * o.r_, r_ * o.t_ + t_);
    }
    Eigen::Vector3d operator*(const Eigen::Vector3d &p) const {
        return r_ * p + t_;
    }

    Eigen::Matrix4d matrix() const {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = r_.matrix();
        m.topRightCorner<3, 1>() = t_;
        return m;
    }

    // Adjoint in translation-first order: [[R, [t]x R], [0, R]].
    Matrix6d Adj() const {
        const Eigen::Matrix3d r = r_.matrix();
        Matrix6d a;
        a.topLeftCorner<3, 3>() = r;
        a.topRightCorner<3, 3>() = hat(t_) * r;
        a.bottomLeftCorner<3, 3>().setZero();
        a.bottomRightCorner<3, 3>() = r;
        return a;
    }

    const SO3d &so3() const { return r_; }
    SO3d &so3() { return r_; }
    const Eigen::Vector3d &translation() const { return t_; }
    Eigen::Vector3d &translation() { return t_; }
    const Eigen::Quaterniond &unit_quaternion() const {
        return r_.unit_quaternion();
    }

private:
    SO3d r_;
    Eigen::Vector3d t_;
};

// T <- T * Exp(delta): the right increment of poses and camera transforms.
inline void incrementRight(SE3d &transform, const Vector6d &delta) {
    transform = transform * SE3d::expDecoupled(delta);
}

// T <- Exp(delta) * T.
inline void incrementLeft(SE3d &transform, const Vector6d &delta) {
    transform = SE3d::expDecoupled(delta) * transform;
}

// (translation, log of the rotation): the residual of two rigid transforms
// under the decoupled increments.
inline Vector6d decoupledLogSE3(const SE3d &transform) {
    Vector6d out;
    out.head<3>() = transform.translation();
    out.tail<3>() = transform.so3().log();
    return out;
}

// Inverse right Jacobian of the decoupled exponential: the translation moves
// in the rotated frame, the rotation by the inverse right SO(3) Jacobian.
inline Matrix6d decoupledRightJacobianInvSE3(const Vector6d &xi) {
    const Eigen::Vector3d omega = xi.tail<3>();
    Matrix6d j = Matrix6d::Zero();
    j.topLeftCorner<3, 3>() = SO3d::exp(omega).matrix();
    j.bottomRightCorner<3, 3>() = rightJacobianInvSO3(omega);
    return j;
}

} // namespace camcalib

#endif
