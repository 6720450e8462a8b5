#ifndef KELVARO_TESTS_ODOMETRY_EKF_EKF_TEST_UTIL_HPP
#define KELVARO_TESTS_ODOMETRY_EKF_EKF_TEST_UTIL_HPP

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>

#include "odometry/ekf/ekf.hpp"
#include "parameters/parameters.hpp"

namespace ekf_test {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using kelvaro::odometry::EKF;
using kelvaro::odometry::Parameters;

constexpr double GRAVITY = 9.819;
constexpr double SCALE = 500.0 * 500.0; // covariance scale of a default record

// Which optional blocks the layout has.
struct Blocks {
    bool magnetometerBias;
    bool accelerometerTransform;
    bool timeShift;
};

inline Parameters parametersWith(Blocks blocks, int trailLength = 20, int featurePoints = 0) {
    Parameters p;
    p.odometry.initialMagnetometerBiasStd = blocks.magnetometerBias ? 0.01 : 0.0;
    p.odometry.initialAccelerometerTransformStd = blocks.accelerometerTransform ? 1e-5 : 0.0;
    p.odometry.estimateTimeShift = blocks.timeShift;
    p.odometry.cameraTrailLength = trailLength;
    p.odometry.stateFeaturePointCount = featurePoints;
    return p;
}

inline Parameters smallParameters(int trailLength = 3) {
    Parameters p;
    p.odometry.cameraTrailLength = trailLength;
    return p;
}

inline Eigen::Vector4d axisAngle(const Eigen::Vector3d &axis, double angle) {
    const Eigen::Vector3d a = axis.normalized();
    return Eigen::Vector4d(std::cos(angle / 2), std::sin(angle / 2) * a.x(), std::sin(angle / 2) * a.y(),
        std::sin(angle / 2) * a.z());
}

// A random symmetric positive definite matrix with eigenvalues in
// [scale * 0.1, scale * 1.1].
inline Eigen::MatrixXd randomCovariance(int n, std::mt19937 &rng, double scale) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) a(i, j) = normal(rng);
    const Eigen::MatrixXd q = a.householderQr().householderQ();
    Eigen::VectorXd eig(n);
    std::uniform_real_distribution<double> uniform(0.1, 1.1);
    for (int i = 0; i < n; ++i) eig(i) = scale * uniform(rng);
    Eigen::MatrixXd p = q * eig.asDiagonal() * q.transpose();
    return (p + p.transpose()) / 2;
}

// A filter state with every quaternion of unit norm and random values
// elsewhere, and a random covariance; the clock is started at `time`.
inline void randomizeState(EKF &ekf, std::mt19937 &rng, double time = 1.0) {
    std::normal_distribution<double> normal;
    const auto &index = ekf.stateIndex();
    Eigen::VectorXd x(ekf.stateDimension());
    for (int i = 0; i < x.size(); ++i) x(i) = 0.3 * normal(rng);
    const auto unitAt = [&](int offset) { x.segment<4>(offset).normalize(); };
    unitAt(index.ori);
    for (int k = 0; k < ekf.poseTrailSize(); ++k) unitAt(index.cam + 7 * k + 3);
    if (index.bat >= 0) x.segment<3>(index.bat) += Eigen::Vector3d::Ones();
    ekf.setMean(x);
    ekf.setCovariance(randomCovariance(ekf.stateDimension(), rng, 0.01 * SCALE));
    ekf.setTime(time);
}

// A filter with a random state, by default on a small layout (n = 34).
inline std::unique_ptr<EKF> randomFilter(unsigned seed, const Parameters &p = smallParameters(2)) {
    auto ekf = EKF::build(p);
    std::mt19937 rng(seed);
    randomizeState(*ekf, rng);
    return ekf;
}

// Text of the std::runtime_error that f throws, or a note that it threw none.
inline std::string runtimeErrorText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no std::runtime_error";
}

inline double maxAbs(const Eigen::MatrixXd &m) { return m.size() ? m.cwiseAbs().maxCoeff() : 0.0; }

} // namespace ekf_test

#endif
