/*
 * Maps camera-frame points to pixels and back through two unit spheres whose centres are shifted
 * by xi, with alpha blending the second sphere's distance and the depth in the divisor. Callers
 * project through the two base-class forms, which reach the private projectImpl by a static cast
 * and add a finiteness check. Unprojection inverts the same formula in closed form, so both
 * directions read the one parameter vector that increments update. Outputs are written even when
 * the result is false, so the flag must be checked before using them.
 */
#ifndef CAMCALIB_CAMERA_DOUBLE_SPHERE_CAMERA_HPP
#define CAMCALIB_CAMERA_DOUBLE_SPHERE_CAMERA_HPP

#include <algorithm>

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Double sphere camera model: fx, fy, cx, cy, xi, alpha.
template <typename Scalar = double>
class DoubleSphereCamera : public CameraModelBase<DoubleSphereCamera<Scalar>, Scalar, 6> {
    using Base = CameraModelBase<DoubleSphereCamera<Scalar>, Scalar, 6>;
    // Lets the base class call projectImpl, which is private here.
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

    static const char *getName() { return "ds"; }
    // Resets the shape too: with xi 0 and alpha 0.5 the projection divisor becomes (d1 + z) / 2.
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_ << f, Scalar(0), Scalar(0.5);
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        // These ranges keep 1 - xi² non-negative under the root in unproject and the divisors of
        // unifiedShapeWeight at 0.5 or more. The focal lengths and principal point are not
        // bounded.
        param_[4] = std::clamp(param_[4], Scalar(-1), Scalar(1));
        param_[5] = std::clamp(param_[5], Scalar(0), Scalar(1));
        return true;
    }

    using Base::project;

    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar xi = param_[4], alpha = param_[5];
        const Scalar mx = (proj[0] - param_[2]) / param_[0];
        const Scalar my = (proj[1] - param_[3]) / param_[1];
        const Scalar r2 = mx * mx + my * my;
        const Scalar gamma = Scalar(2) * alpha - Scalar(1);
        // With xi 0 and alpha 0.5, the point (3, 0, 4) projects to mx = 3 / 4.5 = 2/3; here r2 =
        // 4/9 gives mz = 8/9, then k = 0.9 and the unit ray (0.6, 0, 0.8).
        const Scalar mz =
            (Scalar(1) - alpha * alpha * r2) /
            (alpha * std::sqrt(Scalar(1) - gamma * r2) + Scalar(1) - alpha);
        const Scalar mz2 = mz * mz;
        const Scalar k =
            (mz * xi + std::sqrt(mz2 + (Scalar(1) - xi * xi) * r2)) /
            (mz2 + r2);
        ray = Vec4(k * mx, k * my, k * mz - xi, Scalar(0));
        // Beyond this radius the root in mz is of a negative number. For alpha 0.75, gamma is 0.5
        // and r2 must stay below 2.
        if (alpha > Scalar(0.5) && r2 >= Scalar(1) / gamma) return false;
        // No forward intersection with the unit sphere: at xi = -1 the second
        // centre lies on the sphere and pixels inside its image circle
        // (including the principal point) see no scene point.
        if (!(k > Scalar(0))) return false;
        return ray.allFinite();
    }

private:
    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar &xi = param_[4], &alpha = param_[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar xx = x * x, yy = y * y;
        const Scalar d1 = std::sqrt(xx + yy + z * z);
        const Scalar k = xi * d1 + z;
        const Scalar d2 = std::sqrt(xx + yy + k * k);
        const Scalar den = alpha * d2 + (Scalar(1) - alpha) * k;
        proj[0] = fx * x / den + param_[2];
        proj[1] = fy * y / den + param_[3];
        const Scalar den2 = den * den;
        if (dp) {
            // b times x or y, and c, are the derivatives of den by x, y and z, over den². The
            // fourth column stays zero because w is unused.
            const Scalar b = ((xi * k / d1 + Scalar(1)) * alpha / d2 +
                              xi * (Scalar(1) - alpha) / d1) /
                             den2;
            const Scalar c = (xi * z / d1 + Scalar(1)) *
                             (alpha * k / d2 + Scalar(1) - alpha) / den2;
            dp->setZero();
            (*dp)(0, 0) = fx * (Scalar(1) / den - xx * b);
            (*dp)(0, 1) = -fx * x * y * b;
            (*dp)(0, 2) = -fx * x * c;
            (*dp)(1, 0) = -fy * x * y * b;
            (*dp)(1, 1) = fy * (Scalar(1) / den - yy * b);
            (*dp)(1, 2) = -fy * y * c;
        }
        if (dk) {
            dk->setZero();
            (*dk)(0, 0) = x / den;
            (*dk)(1, 1) = y / den;
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 3) = Scalar(1);
            // Derivative of 1/den by xi; the alpha column uses k - d2 because den grows by d2 - k
            // per unit of alpha.
            const Scalar e =
                (alpha - Scalar(1) - alpha * k / d2) * d1 / den2;
            (*dk)(0, 4) = fx * x * e;
            (*dk)(1, 4) = fy * y * e;
            (*dk)(0, 5) = fx * x * (k - d2) / den2;
            (*dk)(1, 5) = fy * y * (k - d2) / den2;
        }
        const Scalar w1 = unifiedShapeWeight(alpha);
        // At xi = -1 with alpha = 0.5 the quotient is 0/0; its limit from
        // inside the range is 1.
        const Scalar w2Denominator = std::sqrt(Scalar(2) * w1 * xi + xi * xi + Scalar(1));
        const Scalar w2 = w2Denominator > Scalar(0) ? (w1 + xi) / w2Denominator : Scalar(1);
        // The bound scales with distance, so points behind the camera can be valid: with xi 0 and
        // alpha 0.5, w2 is 1 and only the negative z axis, origin included, is refused.
        return z > -w2 * d1;
    }

};

} // namespace camcalib

#endif
