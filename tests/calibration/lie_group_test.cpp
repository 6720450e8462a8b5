/*
 * Checks the rotation and rigid transform maths of the calibration against independent references:
 * Eigen's own rotations, plain matrix products and numeric derivatives. Exponential and logarithm
 * are tested as a pair, then the Jacobians are tested against central differences of those two, so
 * a failure in the first test can bring down the later ones. Tangent vectors of rigid transforms
 * hold the translation in the first three entries and the rotation in the last three throughout.
 * The last test pins the texts an assertion failure prints and throws.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "camcalib/utils/assert.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace calib_lie_group_test {

using namespace camcalib;

// Central differences with a step of 1e-6 have a truncation error near 1e-12 and a rounding error
// near 1e-10, so this leaves ample room without hiding a wrong term.
constexpr double kLieJacobianTolerance = 1e-7;

TEST(CalibrationLieGroup, ExpLogRoundTripsIncludingSmallAndLargeAngles) {
    // The longest has an angle of about 3.002, still below pi. Beyond pi the logarithm would
    // return the shorter equivalent rotation, and the round trip would not give back the input.
    const Eigen::Vector3d rotations[] = {Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Vector3d(1e-12, 0, 2e-12),
                                         Eigen::Vector3d(0, 3.0, 0.1), Eigen::Vector3d::Zero()};
    for (const Eigen::Vector3d &w : rotations) {
        EXPECT_LT((SO3d::exp(w).log() - w).norm(), 1e-12) << w.transpose();
        const Eigen::Matrix3d r = SO3d::exp(w).matrix();
        // A zero vector has no direction to normalise, so any unit axis serves for the angle 0.
        EXPECT_LT((r - Eigen::AngleAxisd(w.norm(), w.norm() > 0 ? w.normalized() : Eigen::Vector3d::UnitX())
                           .toRotationMatrix())
                      .norm(),
                  1e-12);
        Vector6d v;
        v << 0.5, -1.0, 2.0, w;
        EXPECT_LT((SE3d::exp(v).log() - v).norm(), 1e-10);
    }
}

TEST(CalibrationLieGroup, RotationJacobiansMatchNumericDifferentiation) {
    const Eigen::Vector3d phi(0.4, -0.7, 0.2);
    const Eigen::Matrix3d jr = rightJacobianSO3(phi);
    const Eigen::Matrix3d jl = leftJacobianSO3(phi);
    for (int j = 0; j < 3; ++j) {
        const double h = 1e-6;
        // Stepping both ways along one axis cancels the second-order error; the quotient
        // approximates column j of the Jacobian.
        const Eigen::Vector3d d = h * Eigen::Vector3d::Unit(j);
        // exp(phi + d) = exp(phi) exp(Jr d) = exp(Jl d) exp(phi).
        const Eigen::Vector3d right =
            ((SO3d::exp(phi).inverse() * SO3d::exp(phi + d)).log() -
             (SO3d::exp(phi).inverse() * SO3d::exp(phi - d)).log()) / (2 * h);
        const Eigen::Vector3d left =
            ((SO3d::exp(phi + d) * SO3d::exp(phi).inverse()).log() -
             (SO3d::exp(phi - d) * SO3d::exp(phi).inverse()).log()) / (2 * h);
        EXPECT_LT((right - jr.col(j)).norm(), kLieJacobianTolerance);
        EXPECT_LT((left - jl.col(j)).norm(), kLieJacobianTolerance);
    }
    // The inverses are checked by multiplying with the Jacobians just verified, not by
    // differences, which allows the much tighter bound.
    EXPECT_LT((rightJacobianInvSO3(phi) * jr - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_LT((leftJacobianInvSO3(phi) * jl - Eigen::Matrix3d::Identity()).norm(), 1e-12);
}

TEST(CalibrationLieGroup, JacobianBranchesMeetAtTheirThresholds) {
    // theta^2 exactly 1e-10 takes the series; just above, the closed form.
    // Both sides must agree to the precision of the series.
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -2).normalized();
    // Two angles of about 1e-5 that differ by one part in 1e9. The true functions hardly change
    // between them, so a larger gap would be a jump between the branches.
    const Eigen::Vector3d at = std::sqrt(1e-10) * axis, above = std::sqrt(1e-10) * (1 + 1e-9) * axis;
    using Fn = Eigen::Matrix3d (*)(const Eigen::Vector3d &);
    for (Fn f : {Fn(&leftJacobianSO3), Fn(&rightJacobianSO3), Fn(&leftJacobianInvSO3), Fn(&rightJacobianInvSO3)}) {
        EXPECT_LT((f(at) - f(above)).norm(), 1e-9);
    }
    // The next term of the series, K^3/24, is about 4e-17 here. A bound of 1e-20 therefore shows
    // that the series branch was taken and stops at K^2.
    EXPECT_LT((leftJacobianSO3(at) - (Eigen::Matrix3d::Identity() + hat(at) / 2 + hat(at) * hat(at) / 6)).norm(),
              1e-20);
    // Near pi the inverse Jacobians use the limit of their closed form and
    // stay finite; beyond pi they are undefined and refused.
    const double pi = 3.141592653589793;
    for (const double theta : {pi - 1e-5, pi, pi + 1e-10}) {
        // The factor of K^2 is 1/theta^2 - (1 + cos theta) / (2 theta sin theta). Its second part
        // tends to 0 at pi, which leaves 1/pi^2, while evaluating it there directly would divide
        // by almost zero.
        const Eigen::Matrix3d k = hat(Eigen::Vector3d(theta * axis));
        EXPECT_LT((leftJacobianInvSO3(theta * axis) - (Eigen::Matrix3d::Identity() - k / 2 + k * k / (pi * pi))).norm(),
                  1e-12)
            << theta;
    }
    EXPECT_LT((rightJacobianInvSO3(3.0 * axis) * rightJacobianSO3(3.0 * axis) - Eigen::Matrix3d::Identity()).norm(),
              1e-12);
    testing::internal::CaptureStderr();
    try {
        // The loop above accepts pi + 1e-10 and this must be refused, so the two pin the slack of
        // the range check between them.
        leftJacobianInvSO3((pi + 2e-10) * axis);
        ADD_FAILURE() << "an angle beyond pi was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()"),
                  std::string::npos);
    }
    testing::internal::GetCapturedStderr();
}

TEST(CalibrationLieGroup, DecoupledLogAndInverseJacobian) {
    const SE3d t(SO3d::exp(Eigen::Vector3d(0.2, -0.5, 0.3)), Eigen::Vector3d(1, 2, 3));
    const Vector6d xi = decoupledLogSE3(t);
    // Compared exactly: the decoupled logarithm copies the translation, whereas the coupled one
    // mixes the rotation into it.
    EXPECT_EQ(xi.head<3>(), Eigen::Vector3d(1, 2, 3));
    EXPECT_LT((xi.tail<3>() - Eigen::Vector3d(0.2, -0.5, 0.3)).norm(), 1e-12);
    // log(T * Expd(d)) = xi + Jinv d to first order.
    const Matrix6d j = decoupledRightJacobianInvSE3(xi);
    for (int c = 0; c < 6; ++c) {
        const double h = 1e-6;
        const Vector6d d = h * Vector6d::Unit(c);
        const Vector6d numeric =
            (decoupledLogSE3(t * SE3d::expDecoupled(d)) - decoupledLogSE3(t * SE3d::expDecoupled(-d))) / (2 * h);
        EXPECT_LT((numeric - j.col(c)).norm(), kLieJacobianTolerance) << c;
    }
}

TEST(CalibrationLieGroup, RigidTransformsComposeInvertAndMoveTangents) {
    const SE3d a(SO3d::exp(Eigen::Vector3d(0.1, 0.2, -0.3)), Eigen::Vector3d(1, -2, 0.5));
    const SE3d b(SO3d::exp(Eigen::Vector3d(-0.4, 0.0, 0.2)), Eigen::Vector3d(0.3, 0.1, -1));
    const Eigen::Vector3d p(0.7, -0.1, 2.0);
    EXPECT_LT(((a * b) * p - a * (b * p)).norm(), 1e-12);
    EXPECT_LT(((a * b).matrix() - a.matrix() * b.matrix()).norm(), 1e-12);
    EXPECT_LT(((a * a.inverse()).matrix() - Eigen::Matrix4d::Identity()).norm(), 1e-12);
    // T Exp(v) T^-1 = Exp(Adj(T) v).
    Vector6d v;
    v << 0.01, -0.02, 0.03, 0.02, 0.01, -0.04;
    // The bound is tight because the identity is exact, not first order; `v` only has to stay
    // small enough for the logarithm to return it unwrapped.
    EXPECT_LT(((a * SE3d::exp(v) * a.inverse()).log() - a.Adj() * v).norm(), 1e-12);
    // Decoupled increments: translation as given, rotation by exp, on either side.
    SE3d right = a, left = a;
    // Both functions change their argument in place, so they work on copies and `a` stays as the
    // reference.
    incrementRight(right, v);
    incrementLeft(left, v);
    EXPECT_LT((right.matrix() - a.matrix() * SE3d::expDecoupled(v).matrix()).norm(), 1e-12);
    EXPECT_LT((left.matrix() - SE3d::expDecoupled(v).matrix() * a.matrix()).norm(), 1e-12);
    EXPECT_EQ(SE3d::expDecoupled(v).translation(), v.head<3>());
    // A zero quaternion is no rotation: it reads as the identity, not NaN.
    EXPECT_EQ(SO3d(Eigen::Quaterniond(0, 0, 0, 0)).matrix(), Eigen::Matrix3d::Identity());
}

TEST(CalibrationFailures, AssertionsReportAndThrow) {
    testing::internal::CaptureStderr();
    try {
        failAssertion("x < 3", "void f()", "file.hpp", 12);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // The exception carries the condition and the place; the function name appears only in the
        // text on stderr checked below.
        EXPECT_EQ(std::string(e.what()), "Kelvaro assert failed: 'x < 3' at file.hpp:12");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***** Assertion (x < 3) failed in void f():\nfile.hpp:12:\n");
}

} // namespace calib_lie_group_test
