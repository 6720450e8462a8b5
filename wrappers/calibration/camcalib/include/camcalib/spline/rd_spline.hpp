#ifndef CAMCALIB_SPLINE_RD_SPLINE_HPP
#define CAMCALIB_SPLINE_RD_SPLINE_HPP

// Uniform B-spline over R^DIM of order N with knots every `dt_ns`
// nanoseconds from `start_t_ns`. Only the knot record is kept here: the
// calibration record carries vignetting curves in it.

#include <array>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

namespace camcalib {

template <int DIM, int N, typename Scalar = double>
class RdSpline {
public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;

    RdSpline() : dt_ns_(0), start_t_ns_(0) { pow_inv_dt_.fill(Scalar(0)); }
    RdSpline(int64_t dt_ns, int64_t start_t_ns) : dt_ns_(dt_ns), start_t_ns_(start_t_ns) {
        // 1, f, f^2, ... with f the knot frequency per second.
        pow_inv_dt_[0] = Scalar(1);
        const Scalar f = dt_ns > 0 ? Scalar(1e9) / Scalar(dt_ns) : Scalar(0);
        for (int i = 1; i < N; ++i) pow_inv_dt_[i] = pow_inv_dt_[i - 1] * f;
    }

    void knotsPushBack(const VecD &knot) { knots_.push_back(knot); }
    const std::deque<VecD> &getKnots() const { return knots_; }
    int64_t getTimeIntervalNs() const { return dt_ns_; }
    int64_t minTimeNs() const { return start_t_ns_; }
    const std::array<Scalar, N> &powInvDt() const { return pow_inv_dt_; }

private:
    std::deque<VecD> knots_;
    int64_t dt_ns_;
    int64_t start_t_ns_;
    std::array<Scalar, N> pow_inv_dt_;
};

} // namespace camcalib

#endif
