/*
 * Projects and unprojects with a 22-parameter fisheye model, using one templated distortion for
 * plain numbers and for derivatives. Projection normalises the point, passes x and y of the
 * direction to the static distort, then applies focal lengths and centre. The Jacobian overload
 * repeats that path with dual numbers, once for the point and once for the parameters.
 * Unprojection inverts distort by Newton steps, using the 2x2 Jacobian from the member overload.
 */
#ifndef CAMCALIB_CAMERA_KANNALA_BRANDT_CAMERA18_HPP
#define CAMCALIB_CAMERA_KANNALA_BRANDT_CAMERA18_HPP

#include <ceres/jet.h>

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

namespace kb18_detail {
// Strips the derivative part, so that the range tests in the templated code compare plain numbers
// whichever scalar type is used.
inline double valuePart(double v) { return v; }
template <typename T, int M>
inline T valuePart(const ceres::Jet<T, M> &v) { return v.a; }
} // namespace kb18_detail

// Kannala-Brandt model with radial and tangential asymmetric terms:
// fx, fy, cx, cy, k1..k4, l1..l3, m1..m3, i1..i4, j1..j4. The distortion
// acts on the x and y components of the unit viewing direction; its
// Jacobians come from dual numbers (ceres::Jet) through the same code.
template <typename Scalar = double>
class KannalaBrandtCamera18 {
public:
    static constexpr int N = 22;
    using T = CameraTypes<Scalar, N>;
    using Vec2 = typename T::Vec2;
    using Vec4 = typename T::Vec4;
    using VecN = typename T::VecN;
    using Mat22 = typename T::Mat22;
    using Mat24 = typename T::Mat24;
    using Mat2N = typename T::Mat2N;

    KannalaBrandtCamera18() { param_.setZero(); }
    explicit KannalaBrandtCamera18(const VecN &p) : param_(p) {}

    static const char *getName() { return "kb18"; }
    const VecN &getParam() const { return param_; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        // The constant goes in first because it covers all 22 values; the next line then restores
        // the first four. The nonzero start matters: deltaR multiplies an l sum by an i sum, so
        // with both sets at zero the derivatives by either set would vanish. The same holds for m
        // and j.
        param_.setConstant(Scalar(0.01));
        param_.template head<4>() = f;
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        return true;
    }

    // The distortion of (bx, by), the x and y of a unit direction, into
    // normalised image coordinates; false (outputs untouched) for directions
    // at or beyond 90 degrees from the axis. `param` holds all 22 values.
    template <typename J>
    static bool distort(const J *param, const J &bx, const J &by, J &xd, J &yd) {
        using kb18_detail::valuePart;
        using std::acos;
        using std::sqrt;
        const J s = bx * bx + by * by;
        // Rounding can push s slightly above 1, where the square root below would not be real.
        if (valuePart(s) > 1.0) return false;
        const J cz = sqrt(J(1.0) - s);
        const J theta = acos(cz);
        if (valuePart(theta) > 1.5707963267948966 || valuePart(cz) <= 0.0)
            return false;
        const J r = sqrt(s);
        // On the axis the azimuth is undefined and invR would divide by zero. The derivatives of
        // sqrt and acos also break down there, so the input is passed through with its own
        // derivatives, and the distortion parameters get zero derivatives.
        if (valuePart(r) < 1e-6) {
            xd = bx;
            yd = by;
            return true;
        }
        const J invR = J(1.0) / r;
        const J c = bx * invR;
        const J n = by * invR;
        const J t2 = theta * theta;
        const J t3 = t2 * theta;
        const J t5 = t3 * t2;
        // Double-angle terms of the azimuth, whose cosine is c and sine is n. For c = 0.6 and n =
        // 0.8 they are -0.28 and 0.96.
        const J cos2 = J(1.0) - J(2.0) * n * n;
        const J sin2 = J(2.0) * n * c;
        const J *k = param + 4;
        const J *l = param + 8;
        const J *m = param + 11;
        const J *i = param + 14;
        const J *j = param + 18;
        // Horner form of theta + k1 theta^3 + k2 theta^5 + k3 theta^7 + k4 theta^9.
        const J radial =
            theta * (J(1.0) + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
        const J deltaR = (l[0] * theta + l[1] * t3 + l[2] * t5) *
                         (i[0] * c + i[1] * n + i[2] * cos2 + i[3] * sin2);
        const J deltaT = (m[0] * theta + m[1] * t3 + m[2] * t5) *
                         (j[0] * c + j[1] * n + j[2] * cos2 + j[3] * sin2);
        const J rho = radial + deltaR;
        // Turns the radial part rho, along (c, n), and the tangential part deltaT, along (-n, c),
        // back into x and y.
        xd = c * rho - n * deltaT;
        yd = n * rho + c * deltaT;
        return true;
    }

    // Plain distortion of this camera, optionally with its 2x2 Jacobian by (bx, by).
    bool distort(const Vec2 &b, Vec2 &d, Mat22 *jacobian = nullptr) const {
        if (!jacobian) {
            return distort<Scalar>(param_.data(), b[0], b[1], d[0], d[1]);
        }
        using Jet2 = ceres::Jet<Scalar, 2>;
        Jet2 p[N];
        for (int i = 0; i < N; ++i) p[i] = Jet2(param_[i]);
        Jet2 xd, yd;
        // The second Jet argument picks the derivative slot: bx is variable 0 and by is variable
        // 1, while the parameters above are constants. On failure d and the Jacobian stay
        // untouched.
        if (!distort<Jet2>(p, Jet2(b[0], 0), Jet2(b[1], 1), xd, yd)) return false;
        d = Vec2(xd.a, yd.a);
        jacobian->row(0) = xd.v.transpose();
        jacobian->row(1) = yd.v.transpose();
        return true;
    }

    bool project(const Vec4 &p, Vec2 &proj) const {
        Scalar u, v;
        const Outcome o = projectGeneric<Scalar>(param_.data(), p[0], p[1], p[2], u, v);
        // An Invalid outcome still carries computed coordinates, so proj is updated although the
        // result is false. Only NotWritten leaves it alone.
        if (o != Outcome::NotWritten) proj = Vec2(u, v);
        return o == Outcome::Valid && p.template head<3>().allFinite() && proj.allFinite();
    }

    bool project(const Vec4 &p, Vec2 &proj, Mat24 *d_proj_d_p3d,
                 Mat2N *d_proj_d_param) const {
        CAMCALIB_REQUIRE_OUTPUT(d_proj_d_p3d);
        CAMCALIB_REQUIRE_OUTPUT(d_proj_d_param);
        // Runs the plain version first, so a refused point returns before either Jacobian is
        // touched.
        if (!project(p, proj)) return false;
        {
            using Jet3 = ceres::Jet<Scalar, 3>;
            Jet3 k[N];
            for (int i = 0; i < N; ++i) k[i] = Jet3(param_[i]);
            Jet3 u, v;
            if (projectGeneric<Jet3>(k, Jet3(p[0], 0), Jet3(p[1], 1),
                                     Jet3(p[2], 2), u, v) != Outcome::Valid)
                return false;
            // The fourth column stays zero because the projection never reads the fourth
            // coordinate of the point.
            d_proj_d_p3d->setZero();
            d_proj_d_p3d->row(0).template head<3>() = u.v.transpose();
            d_proj_d_p3d->row(1).template head<3>() = v.v.transpose();
        }
        {
            using JetN = ceres::Jet<Scalar, N>;
            JetN k[N];
            // Now the roles swap: each parameter gets its own derivative slot and the point is
            // constant.
            for (int i = 0; i < N; ++i) k[i] = JetN(param_[i], i);
            JetN u, v;
            if (projectGeneric<JetN>(k, JetN(p[0]), JetN(p[1]), JetN(p[2]), u,
                                     v) != Outcome::Valid)
                return false;
            d_proj_d_param->row(0) = u.v.transpose();
            d_proj_d_param->row(1) = v.v.transpose();
        }
        return true;
    }

    // Newton iteration on the distortion (at most 100 steps).
    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Vec2 m((proj[0] - param_[2]) / param_[0],
                     (proj[1] - param_[3]) / param_[1]);
        Vec2 b = m;
        // Every false return below therefore leaves a zero ray.
        ray.setZero();
        int count = 0;
        while (true) {
            Vec2 d;
            Mat22 j;
            if (!distort(b, d, &j)) return false;
            const Scalar det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
            // Written as a negated comparison so that a NaN determinant is refused too, before the
            // inverse is taken.
            if (!(std::abs(det) >= Scalar(1e-5))) return false;
            const Vec2 e = m - d;
            b += j.inverse() * e;
            ++count;
            // The error e was measured before the step just applied, so the final b is one step
            // better than the error that ended the loop. A NaN error also ends it and is caught by
            // the test on s2.
            if (!(e.squaredNorm() > Scalar(1e-5) * Scalar(1e-5) && count < 100)) break;
        }
        const Scalar s2 = b.squaredNorm();
        // The last step is not checked by distort and may leave the unit disc, where z would be
        // the root of a negative number.
        if (!(s2 <= Scalar(1))) return false;
        ray = Vec4(b[0], b[1], std::sqrt(Scalar(1) - s2), Scalar(0));
        return true;
    }

private:
    // NotWritten means u and v hold no result, Invalid that they were computed but z is below the
    // projection threshold, and Valid that they can be used.
    enum class Outcome { NotWritten, Invalid, Valid };

    template <typename J>
    static Outcome projectGeneric(const J *param, const J &x, const J &y,
                                  const J &z, J &u, J &v) {
        using kb18_detail::valuePart;
        using std::sqrt;
        const J n2 = x * x + y * y + z * z;
        // Refuses the origin and everything at or behind the camera plane before the division by
        // the length.
        if (valuePart(n2) <= 0.0 || valuePart(z) <= 0.0) return Outcome::NotWritten;
        const J inv = J(1.0) / sqrt(n2);
        J un, vn;
        if (!distort<J>(param, x * inv, y * inv, un, vn)) return Outcome::NotWritten;
        u = param[0] * un + param[2];
        v = param[1] * vn + param[3];
        return valuePart(z) >= projectionEpsilon<double>() ? Outcome::Valid
                                                           : Outcome::Invalid;
    }

    VecN param_;
};

} // namespace camcalib

#endif
