// Test support of the spline tests: a numeric-differentiation check usable
// for every analytic Jacobian, and a smooth random-looking trajectory spline.
#ifndef KELVARO_TESTS_CALIBRATION_SPLINE_TEST_SUPPORT_HPP
#define KELVARO_TESTS_CALIBRATION_SPLINE_TEST_SUPPORT_HPP

#include <cmath>
#include <functional>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "camcalib/spline/se3_spline.hpp"

namespace calib_spline_support {

// Compares an analytic Jacobian with central differences of `residual`
// around a zero increment. `residual(delta)` must apply delta to a copy of
// the state and return the residual's change measured in the tangent space
// the analytic Jacobian maps to.
inline void expectJacobianMatchesDifferences(
    const std::string &what, const Eigen::MatrixXd &analytic,
    const std::function<Eigen::VectorXd(const Eigen::VectorXd &)> &residual, double tolerance,
    double step = 1e-6) {
    const Eigen::Index n = analytic.cols();
    Eigen::MatrixXd numeric(analytic.rows(), n);
    for (Eigen::Index j = 0; j < n; ++j) {
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(n);
        delta[j] = step;
        const Eigen::VectorXd plus = residual(delta);
        delta[j] = -step;
        const Eigen::VectorXd minus = residual(delta);
        ASSERT_EQ(plus.size(), analytic.rows()) << what;
        numeric.col(j) = (plus - minus) / (2 * step);
    }
    const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
    EXPECT_LT((numeric - analytic).cwiseAbs().maxCoeff() / scale, tolerance)
        << what << "\nanalytic\n" << analytic << "\nnumeric\n" << numeric;
}

// Adds 6 values per knot from knot `start`: position additively, rotation
// on the left, the optimisation's increment of the trajectory knots.
template <int N>
inline void incrementKnots(camcalib::Se3Spline<N> &spline, std::size_t start,
                           const Eigen::VectorXd &delta) {
    for (Eigen::Index k = 0; k < delta.size() / 6; ++k) {
        const std::size_t i = start + std::size_t(k);
        spline.posKnot(i) += delta.segment<3>(6 * k);
        spline.so3Knot(i) = camcalib::SO3d::exp(delta.segment<3>(6 * k + 3)) * spline.so3Knot(i);
    }
}

// A trajectory of `knots` knots with positions and rotations varying
// smoothly but irregularly (rotation angles up to about 2 rad).
inline camcalib::Se3Spline<5> wavySpline(int knots, int64_t dt_ns, int64_t start_ns = 0) {
    camcalib::Se3Spline<5> spline(dt_ns);
    spline.setKnots(camcalib::SE3d(), knots);
    spline.setStartTimeNs(start_ns);
    for (int i = 0; i < knots; ++i) {
        const double t = 0.37 * i;
        spline.posKnot(std::size_t(i)) =
            Eigen::Vector3d(std::sin(t), 0.5 * std::cos(1.3 * t), 0.2 * t * std::sin(0.7 * t));
        spline.so3Knot(std::size_t(i)) = camcalib::SO3d::exp(
            Eigen::Vector3d(0.8 * std::sin(0.9 * t), 1.2 * std::cos(0.5 * t), 0.4 * std::sin(1.7 * t + 1)));
    }
    return spline;
}

} // namespace calib_spline_support

#endif
