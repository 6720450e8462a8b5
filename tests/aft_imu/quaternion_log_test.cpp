/*
 * Checks the rotation vector of a quaternion, its 3x4 Jacobian, and the half rotation vector
 * relative to a reference. Quaternions are plain 4-vectors with the scalar last, so Jacobian
 * column 3 belongs to the scalar. The first tests pin exact values and the switch between the
 * near-identity and general branches; a template shared by float and double then compares both
 * Jacobians with numerical derivatives. The last test covers a small scalar helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "aft/quaternion_log.hpp"
#include "aft_imu/imu_test_util.hpp"

namespace kelvaro {
namespace quaternion_log_test {

using aft::quaternionLog;
using aft::relativeRotationVector;
using Eigen::Matrix;
using Eigen::Vector3d;
using imutest::Q4;

constexpr double kPi = 3.14159265358979323846;

TEST(QuaternionLog, IdentityAndItsNegationGiveZeroWithSignedJacobian) {
    for (double sign : {1.0, -1.0}) {
        Matrix<double, 3, 4> J;
        const Vector3d r = quaternionLog<double>(Q4(0, 0, 0, sign), &J);
        EXPECT_EQ(r, Vector3d::Zero());
        Matrix<double, 3, 4> expected = Matrix<double, 3, 4>::Zero();
        // Near the identity the log is 2 * sign * (x, y, z), so the scalar column stays zero and
        // the sign of the scalar enters the slope.
        expected.leftCols<3>() = 2 * sign * Eigen::Matrix3d::Identity();
        EXPECT_EQ(J, expected) << "sign " << sign;
    }
}

TEST(QuaternionLog, TakesTheShorterRotationOfQAndMinusQ) {
    // 240 degrees about a: the same as 120 degrees about -a.
    const Vector3d a = Vector3d(1, -2, 0.5).normalized();
    // Half of 240 degrees is 120, whose cosine is -0.5, so the scalar is negative and the log has
    // to flip the axis.
    const double half = 2 * kPi / 3;
    const Q4 q(std::sin(half) * a.x(), std::sin(half) * a.y(), std::sin(half) * a.z(), std::cos(half));
    Matrix<double, 3, 4> J, Jneg;
    const Vector3d r = quaternionLog<double>(q, &J);
    const Vector3d rNeg = quaternionLog<double>(Q4(-q), &Jneg);
    EXPECT_NEAR((r + (2 * kPi / 3) * a).norm(), 0, 1e-12);
    EXPECT_NEAR((r - rNeg).norm(), 0, 1e-12);
    // q and -q share one log, so by the chain rule their Jacobians are exact opposites and the sum
    // vanishes.
    EXPECT_NEAR((J + Jneg).norm(), 0, 1e-12);

    const Vector3d r2 = quaternionLog<double>(Q4(0, 0, 0.6, -0.8));
    const Vector3d r3 = quaternionLog<double>(Q4(0, 0, -0.6, 0.8));
    EXPECT_NEAR((r2 - r3).norm(), 0, 1e-15);
    EXPECT_NEAR(r2.z(), -2 * std::acos(0.8), 1e-15);
}

TEST(QuaternionLog, BranchesMeetAtTheThreshold) {
    const Vector3d axis = Vector3d(0.3, -0.4, 0.5).normalized();
    auto at = [&](double w) {
        const double s = std::sqrt(1 - w * w);
        return Q4(s * axis.x(), s * axis.y(), s * axis.z(), w);
    };
    Matrix<double, 3, 4> Jat, Jbelow;
    const Vector3d onThreshold = quaternionLog<double>(at(0.99999), &Jat);
    // The largest double below 0.99999 takes the general branch, while 0.99999 itself still takes
    // the near-identity one. The zero or nonzero scalar column shows which branch ran.
    const Vector3d below = quaternionLog<double>(at(std::nextafter(0.99999, 0.0)), &Jbelow);
    EXPECT_EQ(Jat.col(3), Vector3d::Zero());
    EXPECT_EQ(onThreshold, 2 * at(0.99999).head<3>());
    EXPECT_NE(Jbelow.col(3), Vector3d::Zero());
    // The branches differ by angle against sine: asin(s) / s - 1 is about s^2 / 6, and s^2 = 1 -
    // 0.99999^2 = 2e-5 gives 3.3e-6.
    EXPECT_NEAR((below - onThreshold).norm() / onThreshold.norm(), 3.3e-6, 0.2e-6);

    // Single precision uses the float nearest the same threshold.
    Matrix<float, 3, 4> Jf;
    quaternionLog<float>(at(0.99999).cast<float>(), &Jf);
    EXPECT_EQ(Jf.col(3), Eigen::Vector3f::Zero());
}

TEST(QuaternionLog, UnnormalisedScalarAboveOneStaysFinite) {
    Matrix<double, 3, 4> J;
    // An arc cosine of 1.5 would be NaN; the near-identity branch just doubles the vector part.
    const Vector3d r = quaternionLog<double>(Q4(0.1, 0.2, 0.3, 1.5), &J);
    EXPECT_TRUE(r.allFinite());
    EXPECT_TRUE(J.allFinite());
    EXPECT_EQ(r, Vector3d(0.2, 0.4, 0.6));
}

TEST(RelativeRotationVector, IsHalfTheRotationFromTheReference) {
    std::mt19937 rng(3);
    const Q4 q0 = imutest::randomUnitQuaternion(rng);
    EXPECT_NEAR(relativeRotationVector<double>(q0, q0).norm(), 0, 1e-15);
    const Vector3d a = Vector3d(-1, 2, 2).normalized();
    for (double phi : {0.0, 0.01, 1.0, 3.0, kPi}) {
        // The rotation multiplies q0 from the right. On the left, the result would be phi * a
        // turned by the inverse of q0.
        const Q4 q = imutest::mul(q0, imutest::expRotation(phi * a));
        EXPECT_NEAR((relativeRotationVector<double>(q, q0) - (phi / 2) * a).norm(), 0, 1e-9) << "phi " << phi;
    }
    const Vector3d t(0.3, -0.2, 0.1);
    const Vector3d half = relativeRotationVector<double>(imutest::mul(q0, imutest::expRotation(t)), q0);
    EXPECT_NEAR((half - Vector3d(0.15, -0.1, 0.05)).norm(), 0, 1e-12);
}

// Both Jacobians against central differences in all four stored components,
// for unit and non-unit arguments on both sides of the identity branch.
template <typename T>
void expectLogJacobiansMatch(double step, double tolerance) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        Q4 q = imutest::randomUnitQuaternion(rng) * (trial % 2 ? 1.0 : 1.05);
        // Replaces every fifth sample: even trials get scalar -1 and odd ones +1, covering both
        // signs.
        if (trial % 5 == 0) q = Q4(0.002, -0.001, 0.003, trial % 2 ? 1.0 : -1.0); // near-identity branch
        const Q4 q0 = imutest::randomUnitQuaternion(rng);
        Matrix<T, 3, 4> Jlog, Jrel;
        quaternionLog<T>(q.cast<T>(), &Jlog);
        relativeRotationVector<T>(q.cast<T>(), q0.cast<T>(), &Jrel);
        for (int c = 0; c < 4; ++c) {
            Q4 plus = q, minus = q;
            // The step is not renormalised, because the Jacobians treat the four components as
            // independent.
            plus[c] += step;
            minus[c] -= step;
            const Eigen::Vector3d dLog =
                (quaternionLog<T>(plus.cast<T>()) - quaternionLog<T>(minus.cast<T>())).template cast<double>() / (2 * step);
            const Eigen::Vector3d dRel = (relativeRotationVector<T>(plus.cast<T>(), q0.cast<T>())
                                             - relativeRotationVector<T>(minus.cast<T>(), q0.cast<T>()))
                                             .template cast<double>() / (2 * step);
            EXPECT_NEAR((Jlog.col(c).template cast<double>() - dLog).norm(), 0, tolerance) << "trial " << trial << " col " << c;
            EXPECT_NEAR((Jrel.col(c).template cast<double>() - dRel).norm(), 0, tolerance) << "trial " << trial << " col " << c;
        }
    }
}

constexpr double kDoubleStep = 1e-7;
constexpr double kDoubleTolerance = 1e-6;
// Float spacing near 1 is about 1e-7, so the double step would drown in rounding. With 1e-3 that
// rounding adds roughly 1e-7 / 2e-3 = 5e-5, well inside the tolerance.
constexpr double kFloatStep = 1e-3;
constexpr double kFloatTolerance = 2e-3;

TEST(QuaternionLog, JacobiansMatchCentralDifferences) {
    expectLogJacobiansMatch<double>(kDoubleStep, kDoubleTolerance);
    expectLogJacobiansMatch<float>(kFloatStep, kFloatTolerance);
}

TEST(InverseScaledSqrt, IsReciprocalOfScaledRoot) {
    // The first argument scales the root of the second: 1 / (2 * sqrt(4)) = 0.25. A zero scale
    // gives infinity.
    EXPECT_DOUBLE_EQ(aft::inverseScaledSqrt(2.0, 4.0), 0.25);
    EXPECT_DOUBLE_EQ(aft::inverseScaledSqrt(0.5, 1.0), 2.0);
    EXPECT_TRUE(std::isinf(aft::inverseScaledSqrt(0.0, 1.0)));
}

} // namespace quaternion_log_test
} // namespace kelvaro
