#ifndef CAMCALIB_SPLINE_SPLINE_COMMON_HPP
#define CAMCALIB_SPLINE_SPLINE_COMMON_HPP

// Constant tables of uniform B-splines of order N and the segment lookup
// shared by the position and rotation splines.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>

#include <Eigen/Core>

#include "camcalib/utils/assert.hpp"

namespace camcalib {
namespace spline_detail {

// C(n, k) as a running product in unsigned integers; 0 when k > n.
inline uint64_t binomial(uint64_t n, uint64_t k) {
    if (k > n) return 0;
    uint64_t value = 1;
    for (uint64_t l = 1; l <= k; ++l) value = value * (n - l + 1) / l;
    return value;
}

// Row n: coefficients of the n-th derivative of (1, u, ..., u^(N-1)).
template <int N, typename Scalar>
Eigen::Matrix<Scalar, N, N> baseCoefficients() {
    Eigen::Matrix<Scalar, N, N> m = Eigen::Matrix<Scalar, N, N>::Zero();
    m.row(0).setOnes();
    for (int n = 1; n < N; ++n) {
        for (int i = n - 1; i < N; ++i) m(n, i) = Scalar(i - n + 1) * m(n - 1, i);
    }
    return m;
}

// Blending matrix times (N-1)!: row j = knot offset, column i = power of u.
template <int N, typename Scalar>
Eigen::Matrix<Scalar, N, N> unscaledBlending() {
    Eigen::Matrix<Scalar, N, N> s;
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            Scalar sum = Scalar(0);
            for (int k = j; k < N; ++k) {
                const Scalar sign = (k - j) % 2 == 0 ? Scalar(1) : Scalar(-1);
                // std::pow gives 0^0 = 1.
                sum += sign * Scalar(binomial(N, uint64_t(k - j))) *
                       std::pow(Scalar(N - 1 - k), Scalar(N - 1 - i));
            }
            s(j, i) = Scalar(binomial(N - 1, uint64_t(N - 1 - i))) * sum;
        }
    }
    return s;
}

template <int N>
constexpr double factorial() {
    double f = 1.0;
    for (int i = 2; i < N; ++i) f *= double(i);
    return f;
}

template <int N, typename Scalar>
Eigen::Matrix<Scalar, N, N> blending() {
    return unscaledBlending<N, Scalar>() / Scalar(factorial<N>());
}

// Row j accumulates the rows below it: the weights of the cumulative form.
template <int N, typename Scalar>
Eigen::Matrix<Scalar, N, N> cumulativeBlending() {
    const Eigen::Matrix<Scalar, N, N> s = unscaledBlending<N, Scalar>();
    Eigen::Matrix<Scalar, N, N> k = s;
    for (int j = 0; j < N; ++j) {
        for (int below = j + 1; below < N; ++below) k.row(j) += s.row(below);
    }
    return k / Scalar(factorial<N>());
}

// p_D(u): the derivative of order D of the powers of u.
template <int N, typename Scalar>
Eigen::Matrix<Scalar, N, 1> timePolynomial(const Eigen::Matrix<Scalar, N, N> &base, int derivative,
                                           Scalar u) {
    Eigen::Matrix<Scalar, N, 1> p = Eigen::Matrix<Scalar, N, 1>::Zero();
    Scalar power = Scalar(1);
    for (int i = derivative; i < N; ++i) {
        p[i] = base(derivative, i) * power;
        power *= u;
    }
    return p;
}

// Finds the first knot s and the normalised time u of an evaluation; a time
// outside the knots is a programming error of the caller.
inline void segment(int64_t time_ns, int64_t start_t_ns, int64_t dt_ns, std::size_t knot_count,
                    int order, int64_t &s, double &u, const char *function) {
    const int64_t st_ns = time_ns - start_t_ns;
    if (!(st_ns >= 0)) {
        std::cerr << "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns
                  << std::endl;
        failAssertion("st_ns >= 0", function, __FILE__, __LINE__);
    }
    s = st_ns / dt_ns;
    u = double(st_ns % dt_ns) / double(dt_ns);
    if (!(s >= 0)) {
        std::cerr << "s " << s << std::endl;
        failAssertion("s >= 0", function, __FILE__, __LINE__);
    }
    if (!(std::size_t(s + order) <= knot_count)) {
        std::cerr << "s " << s << " N " << order << " knots.size() " << knot_count << std::endl;
        failAssertion("size_t(s + N) <= knots_.size()", function, __FILE__, __LINE__);
    }
}

} // namespace spline_detail
} // namespace camcalib

#endif
