#ifndef CAMCALIB_CAMERA_UNIFIED_CAMERA_HPP
#define CAMCALIB_CAMERA_UNIFIED_CAMERA_HPP

#include <algorithm>

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Unified camera model: fx, fy, cx, cy, alpha.
template <typename Scalar = double>
class UnifiedCamera : public CameraModelBase<UnifiedCamera<Scalar>, Scalar, 5> {
    using Base = CameraModelBase<UnifiedCamera<Scalar>, Scalar, 5>;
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

    static const char *getName() { return "ucm"; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_ << f, Scalar(0.5);
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
        return true;
    }

    using Base::project;

    // Rays exist only inside the image circle of alpha > 0.5. The circle is
    // r^2 < 1/(2 alpha - 1) for the radius before the (1 - alpha) scaling:
    // beyond it the square root below has a negative argument.
    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar alpha = param_[4];
        const Scalar mx0 = (proj[0] - param_[2]) / param_[0];
        const Scalar my0 = (proj[1] - param_[3]) / param_[1];
        const Scalar r2Unscaled = mx0 * mx0 + my0 * my0;
        // The usual form k (mx, my, 1) - (0, 0, xi) with xi = alpha / (1 -
        // alpha) and m scaled by (1 - alpha), multiplied out so that the
        // clamp bound alpha = 1 (xi infinite) stays finite:
        //   s = sqrt(1 + (1 - 2 alpha) r0^2), D = 1 + (1 - alpha)^2 r0^2,
        //   ray = ((alpha + (1 - alpha) s) m0, s - alpha (1 - alpha) r0^2) / D.
        const Scalar beta = Scalar(1) - alpha;
        const Scalar s = std::sqrt(Scalar(1) + (Scalar(1) - Scalar(2) * alpha) * r2Unscaled);
        const Scalar D = Scalar(1) + beta * beta * r2Unscaled;
        const Scalar lateral = (alpha + beta * s) / D;
        ray = Vec4(lateral * mx0, lateral * my0, (s - alpha * beta * r2Unscaled) / D, Scalar(0));
        if (alpha > Scalar(0.5) &&
            r2Unscaled >= Scalar(1) / (Scalar(2) * alpha - Scalar(1))) {
            return false;
        }
        return ray.allFinite();
    }

private:
    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1], &alpha = param_[4];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar d = std::sqrt(x * x + y * y + z * z);
        const Scalar den = alpha * d + (Scalar(1) - alpha) * z;
        proj[0] = fx * x / den + param_[2];
        proj[1] = fy * y / den + param_[3];
        if (dp) {
            const Scalar k = den * den * d;
            const Scalar dz = alpha * z + (Scalar(1) - alpha) * d;
            dp->setZero();
            (*dp)(0, 0) = fx * (den * d - alpha * x * x) / k;
            (*dp)(0, 1) = -fx * alpha * x * y / k;
            (*dp)(0, 2) = -fx * x * dz / k;
            (*dp)(1, 0) = -fy * alpha * x * y / k;
            (*dp)(1, 1) = fy * (den * d - alpha * y * y) / k;
            (*dp)(1, 2) = -fy * y * dz / k;
        }
        if (dk) {
            dk->setZero();
            (*dk)(0, 0) = x / den;
            (*dk)(1, 1) = y / den;
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 3) = Scalar(1);
            const Scalar den2 = den * den;
            (*dk)(0, 4) = -fx * x * (d - z) / den2;
            (*dk)(1, 4) = -fy * y * (d - z) / den2;
        }
        return z > -unifiedShapeWeight(alpha) * d;
    }

};

} // namespace camcalib

#endif
