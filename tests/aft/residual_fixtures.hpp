/*
 * Builds inputs for residual kernels: unit quaternions in x, y, z, w order, dense weight matrices
 * and a fixed set of noise values. The random helpers draw from a generator owned by the caller,
 * so the seed and the order of calls decide the values.
 */
#ifndef KELVARO_TESTS_AFT_RESIDUAL_FIXTURES_HPP
#define KELVARO_TESTS_AFT_RESIDUAL_FIXTURES_HPP

// Records and block values shared by the residual tests: every kernel kind
// with non-trivial weights, and helpers for unit quaternions.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"
#include "aft/rolling_shutter_motion.hpp"

namespace kelvaro {
namespace aft_test {

using RB = slam::ProblemAdapter::ResidualBlock;

inline std::array<double, 4> axisAngleQuaternion(double angle, const Eigen::Vector3d &axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return {q.x(), q.y(), q.z(), q.w()};
}

inline std::array<double, 4> randomRotation(std::mt19937 &rng, double maxAngle) {
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Vector3d axis(u(rng), u(rng), u(rng) + 0.1);
    // The angle stays between 0.3 and 1 times maxAngle, so a positive maxAngle cannot give a
    // rotation near the identity.
    return axisAngleQuaternion(maxAngle * (0.3 + 0.7 * std::abs(u(rng))), axis);
}

inline void fillWeight(float *w, int n, std::mt19937 &rng, float diagonal) {
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    // Filled column by column; the independent off-diagonal values make the matrix asymmetric, so
    // a transposed read would show.
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) w[c * n + r] = (r == c ? diagonal : 0.0f) + u(rng);
}

// The noise values of the worked examples.
inline slam::NoiseParameters exampleNoise() {
    slam::NoiseParameters noise;
    // The expected rows 20, 2 and 0.04 of the IMU example are computed from these numbers.
    noise.gravityMagnitude = 9.81f;
    noise.imuPositionWeight = 100.0f;
    noise.imuVelocityWeight = 2.0f;
    noise.imuRotationWeight = 3.0f;
    noise.accelerometerBiasWalk = 0.5f;
    noise.gyroscopeBiasWalk = 0.25f;
    noise.gaugeFixWeight = 2.0f;
    noise.velocityPriorWeight = 3.0f;
    noise.velocityOnlyPriorWeight = 11.0f;
    noise.gyroscopeBiasPriorWeight = 5.0f;
    noise.accelerometerBiasPriorWeight = 7.0f;
    return noise;
}

} // namespace aft_test
} // namespace kelvaro

#endif
