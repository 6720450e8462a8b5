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
    void applyIncrement(const VecN &inc) {
        param_ += inc;
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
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
        const Scalar mx = (Scalar(1) - alpha) * mx0;
        const Scalar my = (Scalar(1) - alpha) * my0;
        const Scalar r2 = mx * mx + my * my;
        const Scalar xi = alpha / (Scalar(1) - alpha);
        const Scalar k =
            (xi + std::sqrt(Scalar(1) + (Scalar(1) - xi * xi) * r2)) /
            (Scalar(1) + r2);
        ray = Vec4(k * mx, k * my, k - xi, Scalar(0));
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
