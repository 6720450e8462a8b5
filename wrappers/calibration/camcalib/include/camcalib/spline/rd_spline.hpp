#ifndef CAMCALIB_SPLINE_RD_SPLINE_HPP
#define CAMCALIB_SPLINE_RD_SPLINE_HPP

// Uniform B-spline over R^DIM of order N with knots every `dt_ns`
// nanoseconds from `start_t_ns`: values and time derivatives, with the
// weight of each knot when asked for. Knot k takes part in the times
// [start + (k - N + 1) dt, start + (k + 1) dt).

#include <array>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

#include "camcalib/spline/spline_common.hpp"

namespace camcalib {

template <int DIM, int N, typename Scalar = double>
class RdSpline {
public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using MatN = Eigen::Matrix<Scalar, N, N>;

    // The derivative of the value with respect to knot start_idx + i is
    // d_value_d_knot[i] times the identity.
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Scalar, N> d_value_d_knot{};
    };

    RdSpline() : dt_ns_(0), start_t_ns_(0) { pow_inv_dt_.fill(Scalar(0)); }
    RdSpline(int64_t dt_ns, int64_t start_t_ns) : dt_ns_(dt_ns), start_t_ns_(start_t_ns) {
        // 1, f, f^2, ... with f the knot frequency per second.
        pow_inv_dt_[0] = Scalar(1);
        const Scalar f = dt_ns > 0 ? Scalar(1e9) / Scalar(dt_ns) : Scalar(0);
        for (int i = 1; i < N; ++i) pow_inv_dt_[i] = pow_inv_dt_[i - 1] * f;
    }

    void knotsPushBack(const VecD &knot) { knots_.push_back(knot); }
    void knotsPopBack() { knots_.pop_back(); }
    void resize(std::size_t n) { knots_.resize(n, VecD::Zero()); }
    const std::deque<VecD> &getKnots() const { return knots_; }
    VecD &getKnot(std::size_t i) { return knots_[i]; }
    const VecD &getKnot(std::size_t i) const { return knots_[i]; }
    int64_t getTimeIntervalNs() const { return dt_ns_; }
    void setStartTimeNs(int64_t t) { start_t_ns_ = t; }
    int64_t minTimeNs() const { return start_t_ns_; }
    int64_t maxTimeNs() const {
        return start_t_ns_ + (int64_t(knots_.size()) - N + 1) * dt_ns_ - 1;
    }
    const std::array<Scalar, N> &powInvDt() const { return pow_inv_dt_; }

    // Value (D = 0) or time derivative of order D per second^D.
    template <int D>
    VecD evaluate(int64_t time_ns, JacobianStruct *J = nullptr) const {
        static_assert(D >= 0 && D < N, "derivative order below the spline order");
        int64_t s;
        double u;
        spline_detail::segment(time_ns, start_t_ns_, dt_ns_, knots_.size(), N, s, u,
                               __PRETTY_FUNCTION__);
        const VecN p = spline_detail::timePolynomial<N, Scalar>(base(), D, Scalar(u));
        const VecN w = pow_inv_dt_[D] * (blending() * p);
        VecD result = VecD::Zero();
        for (int i = 0; i < N; ++i) result += w[i] * knots_[std::size_t(s + i)];
        if (J) {
            J->start_idx = std::size_t(s);
            for (int i = 0; i < N; ++i) J->d_value_d_knot[i] = w[i];
        }
        return result;
    }

    static const MatN &base() {
        static const MatN m = spline_detail::baseCoefficients<N, Scalar>();
        return m;
    }
    static const MatN &blending() {
        static const MatN b = spline_detail::blending<N, Scalar>();
        return b;
    }

private:
    std::deque<VecD> knots_;
    int64_t dt_ns_;
    int64_t start_t_ns_;
    std::array<Scalar, N> pow_inv_dt_;
};

} // namespace camcalib

#endif
