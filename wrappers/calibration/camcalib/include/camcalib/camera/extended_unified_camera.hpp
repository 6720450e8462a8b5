/*
 * Maps points to pixels and pixels to viewing rays for a wide-angle camera whose shape depends on
 * alpha and beta. Points go through the inherited project and the private projectImpl, which also
 * fills the analytic Jacobians when asked. Pixels go through unproject, the closed-form inverse.
 * All paths read the same six values in param_, and applyIncrement keeps alpha and beta in the
 * range the formulas rely on.
 */
#ifndef CAMCALIB_CAMERA_EXTENDED_UNIFIED_CAMERA_HPP
#define CAMCALIB_CAMERA_EXTENDED_UNIFIED_CAMERA_HPP

#include <algorithm>

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Extended unified camera model: fx, fy, cx, cy, alpha, beta.
template <typename Scalar = double>
class ExtendedUnifiedCamera : public CameraModelBase<ExtendedUnifiedCamera<Scalar>, Scalar, 6> {
    using Base = CameraModelBase<ExtendedUnifiedCamera<Scalar>, Scalar, 6>;
    // Lets the base class reach the private projectImpl.
    friend Base;
    using Base::param_;

public:
    using Base::N;
    using typename Base::T;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;
    using typename Base::Mat24;
    using typename Base::Mat2N;

    using Base::Base;

    static const char *getName() { return "eucm"; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_ << f, Scalar(0.5), Scalar(1);
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        // Alpha in [0, 1] keeps den in projectImpl a weighted mean of rho and z. Beta stays
        // positive so that the square root for rho is real and the radius limit in unproject has
        // no zero divisor. For example, beta 0.01 with an increment of -0.02 ends at 1e-5.
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
        if (param_[5] < Scalar(1e-5)) param_[5] = Scalar(1e-5);
        return true;
    }

    using Base::project;

    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar alpha = param_[4], beta = param_[5];
        const Scalar mx = (proj[0] - param_[2]) / param_[0];
        const Scalar my = (proj[1] - param_[3]) / param_[1];
        const Scalar r2 = mx * mx + my * my;
        const Scalar gamma = Scalar(2) * alpha - Scalar(1);
        const Scalar mz =
            (Scalar(1) - beta * alpha * alpha * r2) /
            (alpha * std::sqrt(Scalar(1) - gamma * beta * r2) + Scalar(1) -
             alpha);
        const Scalar norm = std::sqrt(r2 + mz * mz);
        ray = Vec4(mx / norm, my / norm, mz / norm, Scalar(0));
        // Above alpha = 0.5 only a bounded disc of pixels has a ray, and outside it the square
        // root above turns negative. With alpha = 0.75 and beta = 1, gamma is 0.5 and r2 must stay
        // below 2. The ray has already been written when this returns false.
        if (alpha > Scalar(0.5) && r2 >= Scalar(1) / (gamma * beta)) {
            return false;
        }
        return ray.allFinite();
    }

private:
    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar &alpha = param_[4], &beta = param_[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar rho = std::sqrt(beta * r2 + z * z);
        const Scalar den = alpha * rho + (Scalar(1) - alpha) * z;
        proj[0] = fx * x / den + param_[2];
        proj[1] = fy * y / den + param_[3];
        if (dp) {
            const Scalar k = den * den * rho;
            // This is rho times the derivative of den by z; the missing 1/rho is contained in k.
            const Scalar dz = alpha * z + (Scalar(1) - alpha) * rho;
            dp->setZero();
            (*dp)(0, 0) = fx * (den * rho - alpha * beta * x * x) / k;
            (*dp)(0, 1) = -fx * alpha * beta * x * y / k;
            (*dp)(0, 2) = -fx * x * dz / k;
            (*dp)(1, 0) = -fy * alpha * beta * x * y / k;
            (*dp)(1, 1) = fy * (den * rho - alpha * beta * y * y) / k;
            (*dp)(1, 2) = -fy * y * dz / k;
        }
        if (dk) {
            dk->setZero();
            (*dk)(0, 0) = x / den;
            (*dk)(1, 1) = y / den;
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 3) = Scalar(1);
            const Scalar den2 = den * den;
            (*dk)(0, 4) = -fx * x * (rho - z) / den2;
            (*dk)(1, 4) = -fy * y * (rho - z) / den2;
            // Beta acts only through rho, so this is d(den)/d(beta) = alpha * r2 / (2 * rho),
            // divided by den squared.
            const Scalar db = alpha * r2 / (Scalar(2) * rho * den2);
            (*dk)(0, 5) = -fx * x * db;
            (*dk)(1, 5) = -fy * y * db;
        }
        // The outputs are written before this test, so false marks them as unusable. The strict
        // comparison also refuses the origin, where z and rho are both 0.
        return z > -unifiedShapeWeight(alpha) * rho;
    }

};

} // namespace camcalib

#endif
