/*
 * Projects by perspective division followed by a rational radial and tangential distortion, and
 * unprojects by Newton iteration on the same distortion. Both directions share distortImpl and
 * refuse normalised points beyond rpmax_, outside which several points could land on one pixel.
 * That limit depends on the coefficients, so applyIncrement derives it again through computeRpmax
 * after each accepted change. computeRpmax in turn calls unproject on a copy without a limit.
 */
#ifndef CAMCALIB_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP
#define CAMCALIB_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP

#include <algorithm>
#include <cstdio>

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Perspective camera with the eight-coefficient rational radial-tangential
// distortion of OpenCV: fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6.
// `rpmax` (not a parameter) bounds the normalised radius where the
// distortion is still one-to-one; 0 means no bound.
template <typename Scalar = double>
class PinholeRadtan8Camera : public CameraModelBase<PinholeRadtan8Camera<Scalar>, Scalar, 12> {
    using Base = CameraModelBase<PinholeRadtan8Camera<Scalar>, Scalar, 12>;
    // Opens the private projectImpl to the base class.
    friend Base;
    using Base::param_;

public:
    using Base::N;
    using typename Base::T;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;
    using typename Base::Mat22;
    using typename Base::Mat24;
    using typename Base::Mat2N;

    PinholeRadtan8Camera() = default;
    // The limit is taken as given and not computed from p; leaving it out means no bound.
    explicit PinholeRadtan8Camera(const VecN &p, Scalar rpmax = Scalar(0))
        : Base(p), rpmax_(rpmax) {}

    static const char *getName() { return "pinhole-radtan8"; }
    Scalar getRpmax() const { return rpmax_; }
    void setRpmax(Scalar rpmax) { rpmax_ = rpmax; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_.setZero();
        param_.template head<4>() = f;
        // A limit found for earlier coefficients would wrongly cut off points once the distortion
        // is zero.
        rpmax_ = Scalar(0);
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        // Needs the updated param_, so it follows the addition. It also replaces a limit set
        // through setRpmax.
        rpmax_ = computeRpmax();
        return true;
    }

    using Base::project;

    // Distortion of a normalised point with its 2x2 Jacobian (required).
    void distort(const Vec2 &point, Vec2 &distorted, Mat22 *d_dist_d_undist) const {
        CAMCALIB_REQUIRE_OUTPUT(d_dist_d_undist);
        distortImpl(point, distorted, d_dist_d_undist);
    }

    // Newton iteration on the distortion, at most five steps.
    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Vec2 target((proj[0] - param_[2]) / param_[0],
                          (proj[1] - param_[3]) / param_[1]);
        Vec2 b = target;
        const Scalar tolerance = projectionEpsilon<Scalar>();
        for (int count = 0; count < 5; ++count) {
            Vec2 distorted;
            Mat22 j;
            distortImpl(b, distorted, &j);
            const Vec2 c = distorted - target;
            // A singular Jacobian makes b non-finite, which the allFinite test below turns into
            // false.
            b -= j.inverse() * c;
            // The error c belongs to the point before this step, so the step is applied even when
            // c is already small.
            if (c.norm() < tolerance) break;
        }
        const Scalar norm = std::sqrt(b.squaredNorm() + Scalar(1));
        ray = Vec4(b[0] / norm, b[1] / norm, Scalar(1) / norm, Scalar(0));
        if (!ray.allFinite()) return false;
        // The limit applies to the undistorted radius, as in projectImpl. The ray has been written
        // even when this is false.
        return rpmax_ == Scalar(0) || b.squaredNorm() <= rpmax_ * rpmax_;
    }

    // Largest normalised radius up to which the distortion keeps growing,
    // found by gradient ascent of |distort(m)|^2 from a point near the image
    // centre; 0 when the ascent leaves the image (no fold-over inside) or
    // the parameters do not allow an answer. The stored `rpmax` is not used.
    Scalar computeRpmax() const {
        // The copy has no limit, so the stored one cannot reject the pixels unprojected below.
        PinholeRadtan8Camera unbounded(param_, Scalar(0));
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2],
                     &cy = param_[3];
        Vec4 ray;
        // The offset of 0.1 focal lengths makes the distorted target (0.1, 0.1). Starting on the
        // axis would not work, as the gradient of the squared radius is zero there.
        if (!unbounded.unproject(Vec2(cx + Scalar(0.1) * fx, cy + Scalar(0.1) * fy),
                                 ray) ||
            !(ray[2] != Scalar(0))) {
            std::fputs("Kelvaro WARN: pinhole-radtan8 radius limit: the start "
                       "pixel cannot be unprojected, no limit used.\n",
                       stderr);
            return Scalar(0);
        }
        Vec2 m(ray[0] / ray[2], ray[1] / ray[2]);
        Scalar bound = Scalar(0);
        // The image size is not stored, so the principal point is taken as the image centre and
        // the opposite corner as twice its coordinates.
        const Vec2 corners[4] = {Vec2(0, 0), Vec2(2 * cx, 0), Vec2(0, 2 * cy),
                                 Vec2(2 * cx, 2 * cy)};
        for (const Vec2 &c : corners) {
            unbounded.unproject(c, ray);
            const Vec2 n(ray[0] / ray[2], ray[1] / ray[2]);
            // When a corner yields NaN, std::max keeps the previous bound because the comparison
            // is false.
            bound = std::max(bound, n.squaredNorm());
        }
        // The bound is a squared radius, so the factor 1.5 widens the radius itself by about 1.22.
        bound *= Scalar(1.5);
        auto f = [this](Scalar x, Scalar y) {
            Vec2 d;
            distortImpl(Vec2(x, y), d, nullptr);
            return d.squaredNorm();
        };
        // Returns 1 for zero, and the steps below are scaled by at least 1, so hx and hy are never
        // zero as divisors.
        auto sign = [](Scalar v) { return v < Scalar(0) ? Scalar(-1) : Scalar(1); };
        Scalar f0 = f(m[0], m[1]);
        for (int i = 0; i < 999; ++i) {
            const Scalar hx = sign(m[0]) * Scalar(1e-5) * std::max(m[0], Scalar(1));
            const Scalar hy = sign(m[1]) * Scalar(1e-5) * std::max(m[1], Scalar(1));
            const Scalar fm = f(m[0], m[1]);
            // Forward difference of the squared distorted radius, stepping away from the axis.
            const Scalar gx = (f(m[0] + hx, m[1]) - fm) / hx;
            const Scalar gy = (f(m[0], m[1] + hy) - fm) / hy;
            m += Scalar(0.1) * Vec2(gx, gy);
            // Leaving the image region means that no fold-over was met. Without distortion the
            // gradient is (2x, 2y), so m grows by about 1.2 per step until it gets here, and the
            // result is no limit.
            if (m.squaredNorm() > bound) return Scalar(0);
            const Scalar f1 = f(m[0], m[1]);
            // Near the largest distorted radius the gradient fades and the value stops changing,
            // which marks the fold-over.
            if (std::abs(f1 - f0) < f0 * Scalar(1e-4)) break;
            f0 = f1;
        }
        // Keeps a 15 percent margin inside the fold-over. With k1 = -0.2 alone, r - 0.2 r^3 peaks
        // near r = 1.29, so the limit is about 1.1, provided the image bound does not end the
        // ascent first.
        const Scalar result = Scalar(0.85) * m.norm();
        // NaN makes the exit tests in the loop false, so such a run uses up its steps and is
        // caught here.
        if (!std::isfinite(result)) {
            std::fputs("Kelvaro WARN: pinhole-radtan8 radius limit is not "
                       "finite, no limit used.\n",
                       stderr);
            return Scalar(0);
        }
        return result;
    }

private:
    void distortImpl(const Vec2 &point, Vec2 &distorted, Mat22 *j) const {
        const Scalar &k1 = param_[4], &k2 = param_[5], &p1 = param_[6],
                     &p2 = param_[7], &k3 = param_[8], &k4 = param_[9],
                     &k5 = param_[10], &k6 = param_[11];
        const Scalar x = point[0], y = point[1];
        const Scalar r2 = x * x + y * y;
        const Scalar nr = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
        const Scalar dr = Scalar(1) + r2 * (k4 + r2 * (k5 + r2 * k6));
        const Scalar c = nr / dr;
        distorted[0] = x * c + Scalar(2) * p1 * x * y + p2 * (r2 + Scalar(2) * x * x);
        distorted[1] = y * c + Scalar(2) * p2 * x * y + p1 * (r2 + Scalar(2) * y * y);
        if (j) {
            // Derivatives of numerator and denominator by r2, not by r; the entries below
            // therefore multiply dc by 2x or 2y. With k1 = 0.1 alone at (1, 0), c is 1.1 and the
            // first entry is 1.1 + 0.2 = 1.3.
            const Scalar dnr = k1 + r2 * (Scalar(2) * k2 + r2 * Scalar(3) * k3);
            const Scalar ddr = k4 + r2 * (Scalar(2) * k5 + r2 * Scalar(3) * k6);
            const Scalar dc = (dnr * dr - nr * ddr) / (dr * dr); // d c / d r2
            // Both mixed derivatives are the same expression, so the matrix is symmetric.
            const Scalar off = Scalar(2) * x * y * dc + Scalar(2) * p1 * x +
                               Scalar(2) * p2 * y;
            (*j)(0, 0) = c + Scalar(2) * x * x * dc + Scalar(2) * p1 * y +
                         Scalar(6) * p2 * x;
            (*j)(0, 1) = off;
            (*j)(1, 0) = off;
            (*j)(1, 1) = c + Scalar(2) * y * y * dc + Scalar(6) * p1 * y +
                         Scalar(2) * p2 * x;
        }
    }

    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar z = p[2];
        const Vec2 n(p[0] / z, p[1] / z);
        Vec2 d;
        Mat22 jd;
        // The distortion Jacobian is computed only for dp; the parameter columns below do not need
        // it.
        distortImpl(n, d, dp ? &jd : nullptr);
        proj[0] = fx * d[0] + param_[2];
        proj[1] = fy * d[1] + param_[3];
        const Scalar r2 = n.squaredNorm();
        if (dp) {
            Eigen::Matrix<Scalar, 2, 3> dn;
            dn << Scalar(1) / z, Scalar(0), -n[0] / z, Scalar(0),
                Scalar(1) / z, -n[1] / z;
            dp->setZero();
            // Chain rule from right to left: perspective division, distortion, focal lengths. The
            // fourth column stays zero.
            dp->template leftCols<3>() =
                Eigen::Matrix<Scalar, 2, 2>(Eigen::Matrix<Scalar, 2, 1>(fx, fy)
                                                .asDiagonal()) *
                jd * dn;
        }
        if (dk) {
            const Scalar &k1 = param_[4], &k2 = param_[5], &k3 = param_[8];
            const Scalar nr = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
            const Scalar dr = Scalar(1) +
                              r2 * (param_[9] + r2 * (param_[10] + r2 * param_[11]));
            const Scalar x = n[0], y = n[1];
            dk->setZero();
            (*dk)(0, 0) = d[0];
            (*dk)(1, 1) = d[1];
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 3) = Scalar(1);
            // The tangential p1 and p2 sit at indices 6 and 7, between k2 and k3, so the radial
            // columns are not contiguous.
            const int radialColumns[3] = {4, 5, 8};
            const int denominatorColumns[3] = {9, 10, 11};
            Scalar r2j = r2;
            for (int j = 0; j < 3; ++j) {
                (*dk)(0, radialColumns[j]) = fx * x * r2j / dr;
                (*dk)(1, radialColumns[j]) = fy * y * r2j / dr;
                (*dk)(0, denominatorColumns[j]) = -fx * x * nr * r2j / (dr * dr);
                (*dk)(1, denominatorColumns[j]) = -fy * y * nr * r2j / (dr * dr);
                // Steps through r2, r2^2 and r2^3, the factors of the first, second and third
                // coefficient of each polynomial.
                r2j *= r2;
            }
            (*dk)(0, 6) = Scalar(2) * fx * x * y;
            (*dk)(1, 6) = fy * (r2 + Scalar(2) * y * y);
            (*dk)(0, 7) = fx * (r2 + Scalar(2) * x * x);
            (*dk)(1, 7) = Scalar(2) * fy * x * y;
        }
        // Negated so that a NaN depth is refused as well. The pixel and Jacobians are already
        // written at this point.
        if (!(z >= projectionEpsilon<Scalar>())) return false;
        return rpmax_ == Scalar(0) || r2 <= rpmax_ * rpmax_;
    }

    // Tied to the coefficients in param_; a change to them makes the old value stale.
    Scalar rpmax_ = Scalar(0);
};

} // namespace camcalib

#endif
