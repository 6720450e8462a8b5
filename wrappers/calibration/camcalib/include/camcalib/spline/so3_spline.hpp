/*
 * Interpolates orientation between rotation knots and returns the rotation or angular velocity at
 * a time, with derivatives for the N knots involved. A query maps the time to a first knot s and a
 * fraction u, turns u into cumulative weights k, and composes knot s with N - 1 scaled relative
 * rotations between neighbouring knots. The velocity follows the same chain and also needs the
 * weight rates kdot. The cumulative weight of knot s is 1 at every u, which is why the loops read
 * k[i + 1].
 */
#ifndef CAMCALIB_SPLINE_SO3_SPLINE_HPP
#define CAMCALIB_SPLINE_SO3_SPLINE_HPP

// Cumulative uniform B-spline of order N on SO(3): the rotation of the
// calibrated IMU body (body to world) and its body angular velocity, with
// their Jacobians with respect to left increments of the knots
// (R <- exp(d) R).

#include <array>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

#include "camcalib/spline/spline_common.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

template <int N, typename Scalar = double>
class So3Spline {
public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using MatN = Eigen::Matrix<Scalar, N, N>;

    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat3, N> d_value_d_knot;
    };

    // Powers of the knot frequency per second: dt_ns = 10,000,000 gives f = 100 and the entries 1,
    // 100, 10000 and so on. dt_ns must be positive.
    So3Spline(int64_t dt_ns, int64_t start_t_ns) : dt_ns_(dt_ns), start_t_ns_(start_t_ns) {
        pow_inv_dt_[0] = Scalar(1);
        const Scalar f = Scalar(1e9) / Scalar(dt_ns);
        for (int i = 1; i < N - 1; ++i) pow_inv_dt_[i] = pow_inv_dt_[i - 1] * f;
    }

    void knotsPushBack(const SO3d &knot) { knots_.push_back(knot); }
    void knotsPopBack() { knots_.pop_back(); }
    const std::deque<SO3d> &getKnots() const { return knots_; }
    SO3d &getKnot(std::size_t i) { return knots_[i]; }
    const SO3d &getKnot(std::size_t i) const { return knots_[i]; }
    int64_t getTimeIntervalNs() const { return dt_ns_; }
    void setStartTimeNs(int64_t t) { start_t_ns_ = t; }
    int64_t minTimeNs() const { return start_t_ns_; }
    int64_t maxTimeNs() const {
        return start_t_ns_ + (int64_t(knots_.size()) - N + 1) * dt_ns_ - 1;
    }

    // R(t) = knot[s] * prod_i exp(k_i log(knot[s+i-1]^-1 knot[s+i])). The
    // Jacobians map left knot increments to the left increment of R(t).
    SO3d evaluate(int64_t time_ns, JacobianStruct *J = nullptr) const {
        int64_t s;
        double u;
        spline_detail::segment(time_ns, start_t_ns_, dt_ns_, knots_.size(), N, s, u,
                               __PRETTY_FUNCTION__);
        const VecN p = spline_detail::timePolynomial<N, Scalar>(base(), 0, Scalar(u));
        const VecN k = cumulative() * p;

        SO3d r = knots_[std::size_t(s)];
        // h carries the derivative of R(t) with respect to the later knot of the step just
        // handled; the identity stands for knot s itself.
        Mat3 h = Mat3::Identity();
        if (J) J->start_idx = std::size_t(s);
        for (int i = 0; i < N - 1; ++i) {
            const SO3d &p0 = knots_[std::size_t(s + i)];
            const SO3d &p1 = knots_[std::size_t(s + i + 1)];
            const Vec3 delta = (p0.inverse() * p1).log();
            const Vec3 kdelta = k[i + 1] * delta;
            if (J) {
                // Knot s + i is the later end of step i - 1 and the earlier end of step i. It gets
                // the h of the former minus the h of the latter, so the N blocks add up to the
                // identity: turning all knots by the same left increment turns R(t) by it.
                J->d_value_d_knot[i] = h;
                // Reads from right to left: the knot increment goes into the frame of p0, then to
                // a change of delta, to a change of the scaled step, and through r back to the
                // world. r must still be the product before this step, so its update comes last.
                h = k[i + 1] * r.matrix() * leftJacobianSO3(kdelta) * leftJacobianInvSO3(delta) *
                    p0.inverse().matrix();
                J->d_value_d_knot[i] -= h;
            }
            r = r * SO3d::exp(kdelta);
        }
        if (J) J->d_value_d_knot[N - 1] = h;
        return r;
    }

    Vec3 velocityBody(int64_t time_ns) const {
        int64_t s;
        VecN k, kdot;
        velocityCoefficients(time_ns, s, k, kdot);
        Vec3 omega = Vec3::Zero();
        for (int i = 0; i < N - 1; ++i) {
            const Vec3 delta =
                (knots_[std::size_t(s + i)].inverse() * knots_[std::size_t(s + i + 1)]).log();
            // Rotates the velocity gathered so far into the frame after step i before adding that
            // step's own rate; swapping the two lines would rotate the new term as well.
            omega = SO3d::exp(-k[i + 1] * delta) * omega;
            omega += kdot[i + 1] * delta;
        }
        return omega;
    }

    // The same value; the Jacobians map left knot increments to the change
    // of the body angular velocity, and add up to zero.
    Vec3 velocityBody(int64_t time_ns, JacobianStruct *J) const {
        if (!J) return velocityBody(time_ns);
        int64_t s;
        VecN k, kdot;
        velocityCoefficients(time_ns, s, k, kdot);

        std::array<Vec3, N - 1> delta;
        std::array<Mat3, N - 1> g, f, t;
        std::array<SO3d, N - 1> step;
        SO3d a;
        // Runs backwards so that t[i] holds the product of the steps after i, which carries a
        // velocity from the frame after step i to the final body frame.
        for (int i = N - 2; i >= 0; --i) {
            const SO3d &p0 = knots_[std::size_t(s + i)];
            const SO3d &p1 = knots_[std::size_t(s + i + 1)];
            delta[i] = (p0.inverse() * p1).log();
            // Maps a left increment of p1 to the change of delta[i]. The same increment on p0
            // changes it by the opposite amount.
            g[i] = rightJacobianInvSO3(delta[i]) * p1.inverse().matrix();
            f[i] = rightJacobianSO3(Vec3(-k[i + 1] * delta[i]));
            t[i] = a.matrix();
            step[i] = SO3d::exp(-k[i + 1] * delta[i]);
            a = a * step[i];
        }

        std::array<Mat3, N - 1> d;
        Vec3 omega = kdot[1] * delta[0];
        d[0] = kdot[1] * t[0] * g[0];
        for (int i = 1; i < N - 1; ++i) {
            // delta[i] acts twice: it turns the velocity gathered before step i, and it scales
            // that step's own rate. The first term uses t[i - 1] because that equals t[i] *
            // step[i]. omega must still hold the value before step i, so it is updated afterwards.
            d[i] = (k[i + 1] * t[i - 1] * hat(omega) * f[i] + kdot[i + 1] * t[i]) * g[i];
            omega = step[i] * omega + kdot[i + 1] * delta[i];
        }

        J->start_idx = std::size_t(s);
        // The loop below accumulates into blocks that start uninitialised, and inner knots receive
        // two contributions.
        for (int i = 0; i < N; ++i) J->d_value_d_knot[i].setZero();
        for (int i = 0; i < N - 1; ++i) {
            J->d_value_d_knot[i] -= d[i];
            J->d_value_d_knot[i + 1] += d[i];
        }
        return omega;
    }

    // Built on the first call and then shared by all splines with the same N and Scalar.
    static const MatN &base() {
        static const MatN m = spline_detail::baseCoefficients<N, Scalar>();
        return m;
    }
    static const MatN &cumulative() {
        static const MatN c = spline_detail::cumulativeBlending<N, Scalar>();
        return c;
    }

private:
    // First knot, cumulative weights and their time derivatives per second.
    void velocityCoefficients(int64_t time_ns, int64_t &s, VecN &k, VecN &kdot) const {
        double u;
        spline_detail::segment(time_ns, start_t_ns_, dt_ns_, knots_.size(), N, s, u, __PRETTY_FUNCTION__);
        k = cumulative() * spline_detail::timePolynomial<N, Scalar>(base(), 0, Scalar(u));
        // The polynomial is differentiated by u, which grows by 1 per knot interval; the factor
        // turns that into a rate per second, 100 for a 10 ms interval.
        kdot = pow_inv_dt_[1] * (cumulative() * spline_detail::timePolynomial<N, Scalar>(base(), 1, Scalar(u)));
    }

    std::deque<SO3d> knots_;
    int64_t dt_ns_;
    int64_t start_t_ns_;
    // Holds powers 0 to N - 2. The velocity reads entry 1, so it needs N of at least 3.
    std::array<Scalar, N - 1> pow_inv_dt_;
};

} // namespace camcalib

#endif
