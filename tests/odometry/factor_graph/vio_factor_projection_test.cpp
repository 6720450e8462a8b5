// The projection of a two-keyframe marginal onto a VIO factor, checked
// against an independent oracle: the factor's information must be the
// marginal carried onto the 26 quantities by the pseudo-inverse of J^T
// (formed here through the normal equations, not by QR), its residual at the
// linearisation point must encode the marginal's gradient, and J itself must
// match numeric differentiation under the own problem's orientation tangent.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "odometry/factor_graph/vio_factor_recovery.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace vio_factor_projection_test {

using Jacobian = Eigen::Matrix<double, 26, 30>;
using Vector26 = Eigen::Matrix<double, 26, 1>;
using Matrix26 = Eigen::Matrix<double, 26, 26>;

// Oracle comparisons after products of 26 x 30 matrices of order-one entries.
constexpr double kOracleTolerance = 1e-8;
// Central differences with step 1e-6.
constexpr double kNumericStep = 1e-6;
constexpr double kNumericTolerance = 1e-6;

struct Pair {
    util::SE3 older, newer;
    slam::VelocityAndBiases olderState, newerState;
};

Pair tiltedPair() {
    Pair p;
    const Eigen::Quaterniond qa = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY());
    const Eigen::Quaterniond qb = qa * Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 0.9, -0.4).normalized());
    p.older = util::SE3(Eigen::Vector3d(1.0, -2.0, 0.5), qa);
    p.newer = util::SE3(Eigen::Vector3d(1.4, -1.7, 0.6), qb);
    p.olderState.values = {0.3, -0.2, 0.05, 0.01, -0.02, 0.003, 0.1, 0.05, -0.07};
    p.newerState.values = {0.4, -0.1, 0.0, 0.012, -0.018, 0.004, 0.11, 0.04, -0.06};
    return p;
}

slam::VioFactorRecord factorOf(const Pair &p, const Eigen::MatrixXd &H, const Eigen::VectorXd &g) {
    slam::VioFactorRecord factor;
    EXPECT_TRUE(aft::mapCullingHelpers::computeVioFactor(p.older, p.newer, p.olderState, p.newerState, H, g, factor));
    return factor;
}

Matrix26 weightOf(const slam::VioFactorRecord &factor) { return Eigen::Map<const Matrix26>(factor.weight); }

Vector26 residualAt(const slam::VioFactorRecord &factor, const Pair &p) {
    const Vector26 z = aft::mapCullingHelpers::vioFactorQuantities(factor, p.older, p.newer, p.olderState, p.newerState, nullptr);
    return weightOf(factor) * z + Eigen::Map<const Vector26>(factor.residualOffset);
}

Jacobian jacobianOf(const slam::VioFactorRecord &factor, const Pair &p) {
    Jacobian J;
    aft::mapCullingHelpers::vioFactorQuantities(factor, p.older, p.newer, p.olderState, p.newerState, &J);
    return J;
}

// The own problem's update of an orientation: q exp(delta) with the
// rotation vector 2 delta.
Eigen::Quaterniond perturbed(const Eigen::Quaterniond &q, const Eigen::Vector3d &delta) {
    const double angle = 2.0 * delta.norm();
    if (angle == 0) return q;
    return q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, delta.normalized()));
}

Pair moved(const Pair &p, int column, double step) {
    Pair q = p;
    const int local = column % 15;
    util::SE3 &pose = column < 15 ? q.newer : q.older;
    slam::VelocityAndBiases &state = column < 15 ? q.newerState : q.olderState;
    if (local < 3) {
        pose.translation()[local] += step;
    } else if (local < 6) {
        Eigen::Vector3d delta = Eigen::Vector3d::Zero();
        delta[local - 3] = step;
        pose.quaternion() = perturbed(pose.quaternion(), delta);
    } else {
        state.values[static_cast<std::size_t>(local - 6)] += step;
    }
    return q;
}

TEST(VioFactorProjection, JacobianMatchesNumericDifferentiationInTheOwnTangent) {
    const Pair p = tiltedPair();
    const slam::VioFactorRecord factor = factorOf(p, Eigen::MatrixXd::Identity(30, 30), Eigen::VectorXd::Zero(30));
    const Jacobian J = jacobianOf(factor, p);
    for (int c = 0; c < 30; ++c) {
        SCOPED_TRACE(c);
        const auto z = [&](double step) {
            const Pair q = moved(p, c, step);
            return aft::mapCullingHelpers::vioFactorQuantities(factor, q.older, q.newer, q.olderState, q.newerState, nullptr);
        };
        const Vector26 numeric = (z(kNumericStep) - z(-kNumericStep)) / (2 * kNumericStep);
        EXPECT_LT((numeric - J.col(c)).cwiseAbs().maxCoeff(), kNumericTolerance);
    }
}

TEST(VioFactorProjection, IdentityMarginalGivesTheInverseOfJJt) {
    const Pair p = tiltedPair();
    const slam::VioFactorRecord factor = factorOf(p, Eigen::MatrixXd::Identity(30, 30), Eigen::VectorXd::Zero(30));
    const Matrix26 W = weightOf(factor);
    EXPECT_EQ(Matrix26(W.triangularView<Eigen::StrictlyLower>()).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_TRUE((W.diagonal().array() > 0).all());
    const Jacobian J = jacobianOf(factor, p);
    const Matrix26 expected = (J * J.transpose()).inverse();
    EXPECT_LT((W.transpose() * W - expected).cwiseAbs().maxCoeff(), kOracleTolerance * expected.cwiseAbs().maxCoeff());
    // g = 0: the residual vanishes at the linearisation point, so the offset
    // is -weight z0.
    EXPECT_LT(residualAt(factor, p).cwiseAbs().maxCoeff(), kOracleTolerance);
    const Vector26 z0 = aft::mapCullingHelpers::vioFactorQuantities(factor, p.older, p.newer, p.olderState, p.newerState, nullptr);
    EXPECT_LT((Eigen::Map<const Vector26>(factor.residualOffset) + W * z0).cwiseAbs().maxCoeff(), kOracleTolerance);
    // The invariant rows of z vanish at the linearisation point.
    EXPECT_LT(z0.head<2>().cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(z0.segment<3>(11).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(VioFactorProjection, GeneralMarginalKeepsInformationAndGradientOnTheQuantities) {
    const Pair p = tiltedPair();
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(30, 30);
    for (int i = 0; i < A.size(); ++i) A.data()[i] = normal(random);
    const Eigen::MatrixXd H = A * A.transpose() + 0.5 * Eigen::MatrixXd::Identity(30, 30);
    Eigen::VectorXd g(30);
    for (int i = 0; i < 30; ++i) g[i] = normal(random);

    const slam::VioFactorRecord factor = factorOf(p, H, g);
    const Matrix26 W = weightOf(factor);
    const Jacobian J = jacobianOf(factor, p);
    // P = (J J^T)^-1 J is the pseudo-inverse of J^T.
    const Jacobian P = (J * J.transpose()).ldlt().solve(J);
    const Matrix26 H26 = P * H * P.transpose();
    const Vector26 g26 = P * g;
    EXPECT_LT((W.transpose() * W - H26).cwiseAbs().maxCoeff(), kOracleTolerance * H26.cwiseAbs().maxCoeff());
    // Residual -L^-1 g26 at the linearisation point: L r0 = -g26 with L = W^T.
    const Vector26 r0 = residualAt(factor, p);
    EXPECT_LT((W.transpose() * r0 + g26).cwiseAbs().maxCoeff(), kOracleTolerance * (1 + g26.cwiseAbs().maxCoeff()));
}

TEST(VioFactorProjection, BasisIsOrthonormalToGravityAlongEveryAxis) {
    const Eigen::Quaterniond orientations[] = {
        Eigen::Quaterniond::Identity(),                                        // down along -z
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())), // down along a y axis
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY())), // down along an x axis
    };
    for (const Eigen::Quaterniond &q : orientations) {
        Pair p = tiltedPair();
        p.older.quaternion() = q;
        p.newer.quaternion() = q;
        const slam::VioFactorRecord factor = factorOf(p, Eigen::MatrixXd::Identity(30, 30), Eigen::VectorXd::Zero(30));
        const Eigen::Vector3d d = q.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
        const Eigen::Vector3d b1(factor.basis[0]), b2(factor.basis[1]);
        EXPECT_NEAR(b1.norm(), 1.0, 1e-12);
        EXPECT_NEAR(b2.norm(), 1.0, 1e-12);
        EXPECT_NEAR(b1.dot(d), 0.0, 1e-12);
        EXPECT_NEAR(b2.dot(d), 0.0, 1e-12);
        EXPECT_NEAR(b1.dot(b2), 0.0, 1e-12);
    }
}

TEST(VioFactorProjection, MarginalThatLeavesAQuantityFreeIsRefused) {
    // Not positive definite on the 26 quantities: the factor would be
    // garbage, so the caller's record stays as it was.
    const Pair p = tiltedPair();
    Eigen::MatrixXd rankDeficient = Eigen::MatrixXd::Identity(30, 30);
    rankDeficient.block<9, 9>(6, 6).setZero(); // nothing on the newer state
    const Eigen::MatrixXd cases[] = {Eigen::MatrixXd::Zero(30, 30), rankDeficient, -Eigen::MatrixXd::Identity(30, 30)};
    for (const Eigen::MatrixXd &H : cases) {
        slam::VioFactorRecord factor;
        factor.residualOffset[3] = 42.0;
        EXPECT_FALSE(aft::mapCullingHelpers::computeVioFactor(
            p.older, p.newer, p.olderState, p.newerState, H, Eigen::VectorXd::Zero(30), factor));
        EXPECT_EQ(factor.residualOffset[3], 42.0);
        EXPECT_EQ(factor.weight[0], 0.0);
    }
    slam::VioFactorRecord factor;
    EXPECT_EQ(test::errorText([&] {
        aft::mapCullingHelpers::computeVioFactor(p.older, p.newer, p.olderState, p.newerState,
            Eigen::MatrixXd::Identity(15, 15), Eigen::VectorXd::Zero(15), factor);
    }),
        "Kelvaro error: x:15109");
}

} // namespace vio_factor_projection_test
} // namespace kelvaro
