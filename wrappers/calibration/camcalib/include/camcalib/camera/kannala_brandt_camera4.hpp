/*
 * Projects and unprojects with a fisheye model in which the image radius is an odd polynomial of
 * the angle to the axis. The inherited project leads to projectImpl, which measures that angle,
 * applies the polynomial and optionally fills the analytic Jacobians. In the other direction
 * unproject gets the angle back from angleFromRadius and builds the ray from its sine and cosine.
 * Both directions switch to a simple perspective formula close to the axis, where dividing by the
 * radius would fail.
 */
#ifndef CAMCALIB_CAMERA_KANNALA_BRANDT_CAMERA4_HPP
#define CAMCALIB_CAMERA_KANNALA_BRANDT_CAMERA4_HPP

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Kannala-Brandt (OpenCV fisheye) model: fx, fy, cx, cy, k1, k2, k3, k4.
template <typename Scalar = double>
class KannalaBrandtCamera4 : public CameraModelBase<KannalaBrandtCamera4<Scalar>, Scalar, 8> {
    using Base = CameraModelBase<KannalaBrandtCamera4<Scalar>, Scalar, 8>;
    // The base class needs this to call the private projectImpl.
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

    static const char *getName() { return "kb4"; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        // Must come before the head assignment, or it would erase the intrinsics.
        param_.setZero();
        param_.template head<4>() = f;
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        return true;
    }

    using Base::project;

    // Incidence angle of a distorted normalised radius: exactly three Newton
    // steps from theta = r.
    Scalar angleFromRadius(Scalar r) const {
        const Scalar &k1 = param_[4], &k2 = param_[5], &k3 = param_[6],
                     &k4 = param_[7];
        // With all k zero the start is already exact and each step adds nothing. With k1 = 0.1
        // alone and r = 1, the iterates are about 0.923, 0.9217 and 0.9217. The step count is
        // fixed, with no convergence test.
        Scalar theta = r;
        for (int i = 0; i < 3; ++i) {
            const Scalar t2 = theta * theta;
            const Scalar f =
                theta * (Scalar(1) + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
            // Derivative of the polynomial f by theta, the slope for the Newton step.
            const Scalar df =
                Scalar(1) +
                t2 * (Scalar(3) * k1 +
                      t2 * (Scalar(5) * k2 +
                            t2 * (Scalar(7) * k3 + t2 * Scalar(9) * k4)));
            theta += (r - f) / df;
        }
        return theta;
    }

    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar mx = (proj[0] - param_[2]) / param_[0];
        const Scalar my = (proj[1] - param_[3]) / param_[1];
        const Scalar r = std::sqrt(mx * mx + my * my);
        if (r > projectionEpsilon<Scalar>()) {
            const Scalar theta = angleFromRadius(r);
            const Scalar s = std::sin(theta);
            // The pixel direction (mx, my) / r is scaled by the sine of the angle. Angles above 90
            // degrees work as well: the cosine turns negative and the ray points backwards.
            ray = Vec4(s * mx / r, s * my / r, std::cos(theta), Scalar(0));
        } else {
            // The sine is nearly the angle here, so the vector has unit length up to a
            // second-order error, without dividing by r.
            ray = Vec4(mx, my, Scalar(1), Scalar(0));
        }
        return ray.allFinite();
    }

private:
    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar &k1 = param_[4], &k2 = param_[5], &k3 = param_[6],
                     &k4 = param_[7];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar r = std::sqrt(r2);
        const Scalar eps = projectionEpsilon<Scalar>();
        if (r > eps) {
            // Using atan2 rather than a division by z keeps the angle correct at and behind the
            // camera plane. For r = 1 and z = -1 it gives 135 degrees.
            const Scalar theta = std::atan2(r, z);
            const Scalar t2 = theta * theta;
            const Scalar t3 = t2 * theta, t5 = t3 * t2, t7 = t5 * t2,
                         t9 = t7 * t2;
            const Scalar d = theta + k1 * t3 + k2 * t5 + k3 * t7 + k4 * t9;
            proj[0] = fx * x * d / r + param_[2];
            proj[1] = fy * y * d / r + param_[3];
            if (dp) {
                const Scalar dd = Scalar(1) +
                                  t2 * (Scalar(3) * k1 +
                                        t2 * (Scalar(5) * k2 +
                                              t2 * (Scalar(7) * k3 +
                                                    t2 * Scalar(9) * k4)));
                const Scalar n2 = r2 + z * z;
                // Derivatives of theta by x, y and z: dtheta/dr is z / n2, dtheta/dz is -r / n2,
                // and dr/dx is x / r.
                const Scalar dtx = x * z / (r * n2);
                const Scalar dty = y * z / (r * n2);
                const Scalar dtz = -r / n2;
                // d(d/r)/dx = d' * dtheta/dx / r - d * x / r^3, likewise for y.
                const Scalar r3 = r2 * r;
                const Scalar gx = dd * dtx / r - d * x / r3;
                const Scalar gy = dd * dty / r - d * y / r3;
                // Only d depends on z, so the quotient rule leaves a single term.
                const Scalar gz = dd * dtz / r;
                dp->setZero();
                (*dp)(0, 0) = fx * (d / r + x * gx);
                (*dp)(0, 1) = fx * x * gy;
                (*dp)(0, 2) = fx * x * gz;
                (*dp)(1, 0) = fy * y * gx;
                (*dp)(1, 1) = fy * (d / r + y * gy);
                (*dp)(1, 2) = fy * y * gz;
            }
            if (dk) {
                dk->setZero();
                (*dk)(0, 0) = x * d / r;
                (*dk)(1, 1) = y * d / r;
                (*dk)(0, 2) = Scalar(1);
                (*dk)(1, 3) = Scalar(1);
                const Scalar powers[4] = {t3, t5, t7, t9};
                // The pixel is linear in k1 to k4, so each column is the matching power of theta,
                // scaled by the focal length and the direction.
                for (int i = 0; i < 4; ++i) {
                    (*dk)(0, 4 + i) = fx * x * powers[i] / r;
                    (*dk)(1, 4 + i) = fy * y * powers[i] / r;
                }
            }
            // Off the axis there is no test on z; points beside or behind the camera are accepted.
            return true;
        }
        // Near the axis the distortion is the identity to first order.
        proj[0] = fx * x / z + param_[2];
        proj[1] = fy * y / z + param_[3];
        if (dp) {
            dp->setZero();
            (*dp)(0, 0) = fx / z;
            (*dp)(0, 2) = -fx * x / (z * z);
            (*dp)(1, 1) = fy / z;
            (*dp)(1, 2) = -fy * y / (z * z);
        }
        if (dk) {
            // The columns of k1 to k4 stay zero because this branch does not use them.
            dk->setZero();
            (*dk)(0, 0) = x / z;
            (*dk)(1, 1) = y / z;
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 3) = Scalar(1);
        }
        // So close to the axis, a point behind the camera or at its centre has no usable
        // direction, and the division by z is meaningless. The outputs are already written by
        // then.
        return z >= eps;
    }

};

} // namespace camcalib

#endif
