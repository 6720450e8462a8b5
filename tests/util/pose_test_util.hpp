#ifndef KELVARO_TESTS_UTIL_POSE_TEST_UTIL_HPP
#define KELVARO_TESTS_UTIL_POSE_TEST_UTIL_HPP

// Random scenes for the pose solver and sample-consensus tests.

#include <cmath>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace kelvaro {
namespace test {

inline double uniform(std::mt19937 &rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline double gaussian(std::mt19937 &rng, double sigma) {
    return std::normal_distribution<double>(0.0, sigma)(rng);
}

// Uniformly distributed rotation (normalised Gaussian quaternion).
inline Eigen::Matrix3d randomRotation(std::mt19937 &rng) {
    Eigen::Quaterniond q(gaussian(rng, 1), gaussian(rng, 1), gaussian(rng, 1), gaussian(rng, 1));
    return q.normalized().toRotationMatrix();
}

inline Eigen::Vector3d randomVector(std::mt19937 &rng, double lo, double hi) {
    return Eigen::Vector3d(uniform(rng, lo, hi), uniform(rng, lo, hi), uniform(rng, lo, hi));
}

// A camera-frame point inside a 90-degree cone at depth [near, far].
inline Eigen::Vector3d randomPointInView(std::mt19937 &rng, double near, double far) {
    const double z = uniform(rng, near, far);
    return Eigen::Vector3d(uniform(rng, -z, z), uniform(rng, -z, z), z);
}

inline double rotationAngle(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

} // namespace test
} // namespace kelvaro

#endif
