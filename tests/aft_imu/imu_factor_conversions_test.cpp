/*
 * Checks the conversions that turn a 15-row linear IMU factor on two full states into a form on
 * relative motion, and that form into a recovered nonlinear one. Fixtures draw random states,
 * evaluate a factor at them and hand factor, poses and residual to the converters. The tests then
 * compare source and result through evaluated residuals and jacobians, or through stored offsets
 * and columns. A fixture must fill jacobian and orientations before it evaluates the residual,
 * because the converters take that residual as the factor's value at the linearisation point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "aft/imu_factor_conversions.hpp"
#include "aft_imu/imu_test_util.hpp"

namespace kelvaro {
namespace imu_conversions_test {

using aft::ImuFactorLinearization;
using aft::LinearImuFactor;
using aft::NonLinearRecoveredImuFactor;
using aft::RelativeLinearImuFactor;
using Block15 = Eigen::Matrix<double, 15, Eigen::Dynamic>;
using imutest::Q4;
using imutest::TwoStates;

using LinearJacobian = Eigen::Map<Eigen::Matrix<double, 15, 30>>;
using RelativeJacobian = Eigen::Map<const Eigen::Matrix<double, 15, 24>>;

// States and a linear factor linearised at them, the factor's value there.
struct LinearFixture {
    TwoStates states;
    LinearImuFactor factor;
    // Belongs to the factor and states as they were built. A test that edits either afterwards
    // must overwrite the residual or check nothing that depends on it.
    std::array<double, 15> residual{};
    aft::ImuPose pose1, pose2;
    aft::VelocityBias vb1{}, vb2{};
    float dt = 0.25f;

    ImuFactorLinearization<LinearImuFactor> input() const { return {factor, pose1, pose2, vb1, vb2, dt, residual}; }
};

// A source that depends on positions and velocities only through dp and dv,
// as an inertial factor does: its p1, p2, v1, v2 columns are C (K (x) I3).
LinearFixture inertialFixture(std::mt19937 &rng, float dt, Eigen::Matrix<double, 15, 6> *C = nullptr) {
    // Columns 0-2 belong to p1, 3-5 to the first rotation, 6-8 to v1 and 9-14 to the biases; the
    // second state repeats this from column 15.
    LinearFixture f;
    f.dt = dt;
    f.states = imutest::randomStates(rng);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double &v : f.factor.jacobian) v = u(rng);
    for (double &v : f.factor.offset) v = u(rng);
    Eigen::Matrix<double, 15, 6> c;
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 6; ++j) c(i, j) = u(rng);
    LinearJacobian A(f.factor.jacobian.data());
    // Widened from the stored float, so 0.3f enters as about 0.30000001; using the literal 0.3
    // here would break the 1e-12 agreement with the converter.
    const double t = static_cast<double>(dt);
    // With dp = p2 - p1 - t v1 and dv = v2 - v1, the chain rule gives these four blocks. For t =
    // 0.25 and entries 2 for dp and 1 for dv, the v1 entry is -0.25 * 2 - 1 = -1.5.
    A.middleCols<3>(0) = -c.leftCols<3>();              // p1
    A.middleCols<3>(15) = c.leftCols<3>();              // p2
    A.middleCols<3>(6) = -t * c.leftCols<3>() - c.rightCols<3>(); // v1
    A.middleCols<3>(21) = c.rightCols<3>();             // v2
    if (C) *C = c;
    // The reference orientations equal the states' own, so the rotation coordinates vanish at the
    // linearisation point. They must be in place before evaluate runs.
    f.factor.linOrientation1 = imutest::toArray(imutest::toQ4(f.states.blocks[1]));
    f.factor.linOrientation2 = imutest::toArray(imutest::toQ4(f.states.blocks[4]));
    const auto p = f.states.pointers();
    f.factor.evaluate(p.data(), f.residual.data(), nullptr);
    f.pose1 = f.states.pose(1);
    f.pose2 = f.states.pose(2);
    f.vb1 = f.states.velocityBias(1);
    f.vb2 = f.states.velocityBias(2);
    return f;
}

std::array<std::vector<double>, 6> jacobiansOf(const imutest::Kernel &k, const TwoStates &s, Eigen::Matrix<double, 15, 1> &r) {
    std::array<std::vector<double>, 6> J;
    k(s, r.data(), &J);
    return J;
}

// Such a source loses nothing in the conversion, so the last six columns must be C itself and both
// factors must agree away from the linearisation point as well.
TEST(ToRelativeLinearImuFactor, ReproducesAnInertialSourceEverywhere) {
    std::mt19937 rng(1);
    Eigen::Matrix<double, 15, 6> C;
    const LinearFixture f = inertialFixture(rng, 0.25f, &C);
    RelativeLinearImuFactor rel;
    aft::toRelativeLinearImuFactor(f.input(), rel);
    const RelativeJacobian J(rel.jacobian.data());
    EXPECT_NEAR((J.middleCols<6>(18) - C).norm(), 0, 1e-12);
    EXPECT_EQ(rel.dt, 0.25f);
    EXPECT_EQ(rel.linOrientation1, f.factor.linOrientation1);
    EXPECT_EQ(rel.linOrientation2, f.factor.linOrientation2);

    const auto source = imutest::doubleKernel(f.factor, &LinearImuFactor::evaluate);
    const auto converted = imutest::doubleKernel(rel, &RelativeLinearImuFactor::evaluate);
    for (int trial = 0; trial < 3; ++trial) {
        // Trial 0 stays at the linearisation point; the later ones use unrelated states, where a
        // wrong offset or reference orientation would show.
        const TwoStates elsewhere = trial == 0 ? f.states : imutest::randomStates(rng);
        Eigen::Matrix<double, 15, 1> rs, rc;
        const auto Js = jacobiansOf(source, elsewhere, rs);
        const auto Jc = jacobiansOf(converted, elsewhere, rc);
        EXPECT_NEAR((rs - rc).norm(), 0, 1e-10) << "trial " << trial;
        for (int b = 0; b < 6; ++b)
            for (size_t i = 0; i < Js[b].size(); ++i) EXPECT_NEAR(Js[b][i], Jc[b][i], 1e-10);
    }
}

// With dt = 0 the velocity drops out of dp, so one block X has to fit -X for the first state and X
// for the second. Least squares gives half the difference: entries -0.2 and 0.6 yield 0.5 * (0.6 +
// 0.2) = 0.4.
TEST(ToRelativeLinearImuFactor, ZeroTimeStepAveragesTheColumns) {
    std::mt19937 rng(2);
    LinearFixture f = inertialFixture(rng, 0.0f);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double &v : f.factor.jacobian) v = u(rng); // no longer inertial: least-squares fit
    f.residual.fill(0.0);
    RelativeLinearImuFactor rel;
    aft::toRelativeLinearImuFactor(f.input(), rel);
    const RelativeJacobian J(rel.jacobian.data());
    const LinearJacobian A(f.factor.jacobian.data());
    EXPECT_NEAR((J.middleCols<3>(18) - 0.5 * (A.middleCols<3>(15) - A.middleCols<3>(0))).norm(), 0, 1e-14);
    EXPECT_NEAR((J.middleCols<3>(21) - 0.5 * (A.middleCols<3>(21) - A.middleCols<3>(6))).norm(), 0, 1e-14);

    // Zero residual: offset = -J y_lin.
    Eigen::Matrix<double, 24, 1> yLin = Eigen::Matrix<double, 24, 1>::Zero();
    // Relative coordinates run rotation 1 (0-2), biases 1 (3-8), rotation 2 (9-11), biases 2
    // (12-17), dp (18-20), dv (21-23). The rotation entries stay zero at the linearisation point.
    for (int i = 0; i < 6; ++i) {
        yLin[3 + i] = f.vb1[3 + i];
        yLin[12 + i] = f.vb2[3 + i];
    }
    for (int i = 0; i < 3; ++i) {
        yLin[18 + i] = f.pose2.position[i] - f.pose1.position[i];
        yLin[21 + i] = f.vb2[i] - f.vb1[i];
    }
    const Eigen::Map<const Eigen::Matrix<double, 15, 1>> offset(rel.offset.data());
    EXPECT_NEAR((offset + J * yLin).norm(), 0, 1e-12);
}

// A pure yaw keeps the body z axis vertical, so gravity in the body frame is (0, 0, -1) whatever
// the angle. The two expected rows are unit vectors orthogonal to it and to each other. Their
// order and signs are fixed as well, so another basis of the same plane would fail.
TEST(RecoverNonLinearImuFactor, GravityBasisWhenBodyZPointsUp) {
    std::mt19937 rng(3);
    LinearFixture f = inertialFixture(rng, 0.2f);
    const Q4 yaw = imutest::expRotation(Eigen::Vector3d(0, 0, 0.7));
    f.pose1.orientation = imutest::toArray(yaw);
    f.factor.linOrientation1 = f.pose1.orientation;
    NonLinearRecoveredImuFactor rec;
    aft::linearToRecoveredImuFactor(f.input(), rec);
    const std::array<double, 6> expected = {0, -1, 0, -1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rec.gravityProjection[i], expected[i], 1e-15) << i;
}

struct RecoveredFixture {
    LinearFixture source;
    RelativeLinearImuFactor relative;
    NonLinearRecoveredImuFactor recovered;
};

RecoveredFixture recoveredFixture(std::mt19937 &rng) {
    // Both conversions receive the same poses, time step and residual, so the three factors
    // describe one motion linearised at one point.
    RecoveredFixture r{inertialFixture(rng, 0.3f), {}, {}};
    aft::toRelativeLinearImuFactor(r.source.input(), r.relative);
    const ImuFactorLinearization<RelativeLinearImuFactor> in{r.relative, r.source.pose1, r.source.pose2,
        r.source.vb1, r.source.vb2, r.source.dt, r.source.residual};
    aft::recoverNonLinearImuFactor(in, r.recovered);
    return r;
}

TEST(RecoverNonLinearImuFactor, KeepsTheValueAndEveryDerivativeExceptTheVerticalRotation) {
    std::mt19937 rng(4);
    for (int trial = 0; trial < 4; ++trial) {
        const RecoveredFixture fx = recoveredFixture(rng);
        const TwoStates &s = fx.source.states;
        Eigen::Matrix<double, 15, 1> rRel, rRec;
        const auto Jrel = jacobiansOf(imutest::doubleKernel(fx.relative, &RelativeLinearImuFactor::evaluate), s, rRel);
        const auto Jrec = jacobiansOf(imutest::doubleKernel(fx.recovered, &NonLinearRecoveredImuFactor::evaluateDouble), s, rRec);
        const Eigen::Map<const Eigen::Matrix<double, 15, 1>> residual(fx.source.residual.data());
        EXPECT_NEAR((rRec - residual).norm(), 0, 1e-10);
        EXPECT_NEAR((rRel - residual).norm(), 0, 1e-10);

        // Directional derivative along (delta1, delta2, dp, dv), realised as
        // tangent changes of q1, q2 and changes of p2, v2.
        auto directional = [&](const std::array<std::vector<double>, 6> &J, const Eigen::Matrix<double, 12, 1> &c) {
            const Q4 q1 = imutest::toQ4(s.blocks[1]), q2 = imutest::toQ4(s.blocks[4]);
            // A tangent at q is q (x) (delta, 0) with delta half the rotation vector, so the
            // fourth component stays zero.
            Q4 d1 = Q4::Zero(), d2 = Q4::Zero();
            d1.head<3>() = c.segment<3>(0);
            d2.head<3>() = c.segment<3>(3);
            const Eigen::Map<const Eigen::Matrix<double, 15, 4, Eigen::RowMajor>> Jq1(J[1].data()), Jq2(J[4].data());
            const Eigen::Map<const Eigen::Matrix<double, 15, 3, Eigen::RowMajor>> Jp2(J[3].data());
            const Eigen::Map<const Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> Jvb2(J[5].data());
            return Eigen::Matrix<double, 15, 1>(Jq1 * imutest::mul(q1, d1) + Jq2 * imutest::mul(q2, d2)
                + Jp2 * c.segment<3>(6) + Jvb2.leftCols<3>() * c.segment<3>(9));
        };
        // The common rotation about the world vertical in these coordinates.
        const Eigen::Matrix3d R1 = Eigen::Quaterniond(s.blocks[1][3], s.blocks[1][0], s.blocks[1][1], s.blocks[1][2]).toRotationMatrix();
        // Eigen's constructor takes w first, while the state blocks store x, y, z, w.
        const Eigen::Matrix3d R2 = Eigen::Quaterniond(s.blocks[4][3], s.blocks[4][0], s.blocks[4][1], s.blocks[4][2]).toRotationMatrix();
        const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
        Eigen::Vector3d dp, dv;
        for (int i = 0; i < 3; ++i) {
            dp[i] = s.blocks[3][i] - s.blocks[0][i] - static_cast<double>(fx.source.dt) * s.blocks[2][i];
            dv[i] = s.blocks[5][i] - s.blocks[2][i];
        }
        Eigen::Matrix<double, 12, 1> vertical;
        // Turning both states by theta about world z is a body-frame turn by theta R^T z, hence
        // half of that as delta, while dp and dv change by their cross products with z.
        vertical << 0.5 * R1.transpose() * z, 0.5 * R2.transpose() * z, z.cross(dp), z.cross(dv);
        vertical.normalize();

        EXPECT_NEAR(directional(Jrec, vertical).norm(), 0, 1e-9);
        for (int k = 0; k < 3; ++k) {
            Eigen::Matrix<double, 12, 1> c = Eigen::Matrix<double, 12, 1>::Random();
            // This removes the vertical part only because the direction was normalised above. What
            // remains lies in the eleven directions that the recovered form has to keep.
            c -= c.dot(vertical) * vertical;
            EXPECT_NEAR((directional(Jrec, c) - directional(Jrel, c)).norm(), 0, 1e-9) << "trial " << trial;
        }
        // Bias columns pass through unchanged.
        for (int b : {2, 5})
            for (int i = 0; i < 15; ++i)
                for (int c = 3; c < 9; ++c) EXPECT_NEAR(Jrec[b][i * 9 + c], Jrel[b][i * 9 + c], 1e-12);
    }
}

TEST(RecoverNonLinearImuFactor, CommonShiftOfThePositionsChangesNothing) {
    std::mt19937 rng(5);
    RecoveredFixture a = recoveredFixture(rng);
    // The copied residual stays valid after the shift: the p1 and p2 columns are opposite, so
    // adding (5, 10, 15) to both positions cancels.
    LinearFixture shifted = a.source;
    for (int i = 0; i < 3; ++i) {
        shifted.pose1.position[i] += 5.0 * (i + 1);
        shifted.pose2.position[i] += 5.0 * (i + 1);
    }
    RelativeLinearImuFactor rel;
    NonLinearRecoveredImuFactor rec;
    aft::toRelativeLinearImuFactor(shifted.input(), rel);
    // Goes from linear to recovered in one call, whereas the fixture took two steps, so the
    // comparison also ties both routes together.
    aft::linearToRecoveredImuFactor(shifted.input(), rec);
    for (size_t i = 0; i < rel.offset.size(); ++i) EXPECT_NEAR(rel.offset[i], a.relative.offset[i], 1e-12);
    for (size_t i = 0; i < rec.offset.size(); ++i) EXPECT_NEAR(rec.offset[i], a.recovered.offset[i], 1e-12);
    for (size_t i = 0; i < rec.jacobian.size(); ++i) EXPECT_NEAR(rec.jacobian[i], a.recovered.jacobian[i], 1e-12);
}

} // namespace imu_conversions_test
} // namespace kelvaro
