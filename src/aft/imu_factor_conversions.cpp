/*
 * Converts an IMU factor linearised at two given states from full to relative coordinates, and
 * from relative to gravity-aligned recovered ones. In both steps, columns of unchanged coordinates
 * are copied and the others are multiplied by a minimum-norm right inverse of the coordinate
 * change. The offset is then chosen so that the new factor gives the input residual at the input
 * states, which is why it is computed after J is complete. The combined conversion chains the two
 * steps.
 */
#include "aft/imu_factor_conversions.hpp"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/Cholesky>

#include "aft/quaternion_log.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace aft {
namespace {

using Vec3d = Eigen::Vector3d;
using Mat3d = Eigen::Matrix3d;

Vec3d vec3(const double *p) { return Vec3d(p[0], p[1], p[2]); }
Quaternion4<double> quat(const std::array<double, 4> &q) { return Quaternion4<double>(q[0], q[1], q[2], q[3]); }

struct Differences {
    Vec3d dp;
    Vec3d dv;
};

// Has to form dp and dv exactly as RelativeLinearImuFactor::evaluate does, since the offsets are
// derived from them. Of each VelocityBias it reads the velocity, the first three entries.
Differences differences(const ImuPose &pose1, const ImuPose &pose2, const VelocityBias &vb1, const VelocityBias &vb2, double dt) {
    const Vec3d v1 = vec3(vb1.data());
    return {vec3(pose2.position.data()) - vec3(pose1.position.data()) - dt * v1, vec3(vb2.data()) - v1};
}

} // namespace

void toRelativeLinearImuFactor(
    const ImuFactorLinearization<LinearImuFactor> &input,
    RelativeLinearImuFactor &out) {
    const LinearImuFactor &source = input.factor;
    const Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, LinearImuFactor::kCoordinates>> A(source.jacobian.data());
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, RelativeLinearImuFactor::kCoordinates>> J(out.jacobian.data());
    const double dt = static_cast<double>(input.dt);

    out.linOrientation1 = source.linOrientation1;
    out.linOrientation2 = source.linOrientation2;
    out.dt = input.dt;

    J.middleCols<3>(0) = A.middleCols<3>(3);
    J.middleCols<6>(3) = A.middleCols<6>(9);
    J.middleCols<3>(9) = A.middleCols<3>(18);
    J.middleCols<6>(12) = A.middleCols<6>(24);

    // (dp, dv) = K (p1, p2, v1, v2) blockwise; the columns over (dp, dv) are the
    // source's columns times the minimum-norm right inverse Y = K^T (K K^T)^-1.
    // K K^T = [[2 + dt^2, dt], [dt, 2]] has determinant 4 + dt^2 > 0.
    Eigen::Matrix<double, 2, 4> K;
    // The columns stand for p1, p2, v1, v2, the order that sourceColumns repeats. With dt = 0, K
    // K^T is 2 I, so the dp columns become half of p2's minus half of p1's. Source columns of the
    // form X K give back X exactly; a part orthogonal to the rows of K is dropped.
    K << -1, 1, -dt, 0, 0, 0, -1, 1;
    const Eigen::Matrix2d KKt = K * K.transpose();
    const double det = KKt(0, 0) * KKt(1, 1) - KKt(0, 1) * KKt(1, 0);
    Eigen::Matrix2d KKtInverse;
    KKtInverse << KKt(1, 1), -KKt(0, 1), -KKt(1, 0), KKt(0, 0);
    KKtInverse /= det;
    const Eigen::Matrix<double, 4, 2> Y = K.transpose() * KKtInverse;
    const int sourceColumns[4] = {0, 15, 6, 21};
    // The loop accumulates, so whatever out held before must be cleared first.
    J.middleCols<6>(18).setZero();
    for (int j = 0; j < 4; ++j) {
        J.middleCols<3>(18) += Y(j, 0) * A.middleCols<3>(sourceColumns[j]);
        J.middleCols<3>(21) += Y(j, 1) * A.middleCols<3>(sourceColumns[j]);
    }

    const Differences d = differences(input.pose1, input.pose2, input.velocityBias1, input.velocityBias2, dt);
    // The rotation entries stay zero, which requires the input orientations to be the factor's
    // linearisation orientations. The bias segments start at + 3 to skip the velocity, which
    // enters through dp and dv.
    Eigen::Matrix<double, RelativeLinearImuFactor::kCoordinates, 1> yLin = Eigen::Matrix<double, 24, 1>::Zero();
    yLin.segment<6>(3) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.velocityBias1.data() + 3);
    yLin.segment<6>(12) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.velocityBias2.data() + 3);
    yLin.segment<3>(18) = d.dp;
    yLin.segment<3>(21) = d.dv;
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, 1>> offset(out.offset.data());
    offset = Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, 1>>(input.residual.data()) - J * yLin;
}

void recoverNonLinearImuFactor(
    const ImuFactorLinearization<RelativeLinearImuFactor> &input,
    NonLinearRecoveredImuFactor &out) {
    const Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, RelativeLinearImuFactor::kCoordinates>> D(
        input.factor.jacobian.data());
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, NonLinearRecoveredImuFactor::kCoordinates>> J(out.jacobian.data());
    const double dt = static_cast<double>(input.dt);

    const Quaternion4<double> q1 = quat(input.pose1.orientation);
    const Quaternion4<double> q2 = quat(input.pose2.orientation);
    const Quaternion4<double> qr = quaternionProductXyzw(quaternionConjugateXyzw(q1), q2);
    for (int i = 0; i < 4; ++i) out.linRelativeOrientation[i] = qr[i];

    // Two directions orthogonal to the downward direction g seen from state 1,
    // started from the coordinate axis along which g is smallest.
    const Mat3d R1t = rotationMatrix<double>(q1).transpose();
    const Vec3d g = R1t * Vec3d(0, 0, -1);
    const Vec3d a = g.cwiseAbs();
    Vec3d axis;
    // Crossing with the axis least aligned with g keeps n1 away from zero: that component of a
    // unit g is at most 0.577, so n1 has length at least 0.816 before scaling. For an identity q1,
    // g = (0, 0, -1) selects x, giving n1 = (0, -1, 0) and n2 = (-1, 0, 0).
    if (a[1] >= a[0] && a[0] <= a[2]) axis = Vec3d::UnitX();
    else if (a[1] <= a[0] && a[1] <= a[2]) axis = Vec3d::UnitY();
    else axis = Vec3d::UnitZ();
    Vec3d n1 = g.cross(axis);
    if (n1.squaredNorm() > 0) n1 /= n1.norm();
    const Vec3d n2 = g.cross(n1);
    Eigen::Matrix<double, 2, 3> M;
    M.row(0) = n1.transpose();
    M.row(1) = n2.transpose();
    Eigen::Map<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(out.gravityProjection.data()) = M;

    const Differences d = differences(input.pose1, input.pose2, input.velocityBias1, input.velocityBias2, dt);
    const Vec3d U = R1t * d.dp;
    const Vec3d W = R1t * d.dv;

    // Derivative of the first eleven recovered coordinates with respect to
    // (delta1, delta2, dp, dv) at the input states.
    Eigen::Matrix<double, 11, 12> Z = Eigen::Matrix<double, 11, 12>::Zero();
    // Rows follow the recovered coordinates, and the gravity rows depend on delta1 alone. With 12
    // inputs and 11 outputs one direction has no effect: turning both states together about the
    // vertical.
    Z.block<2, 3>(0, 0) = 2.0 * M * crossMatrix<double>(g);
    Z.block<3, 3>(2, 0) = -rotationMatrix<double>(qr).transpose();
    Z.block<3, 3>(2, 3) = Mat3d::Identity();
    Z.block<3, 3>(5, 0) = 2.0 * crossMatrix<double>(U);
    Z.block<3, 3>(5, 6) = R1t;
    Z.block<3, 3>(8, 0) = 2.0 * crossMatrix<double>(W);
    Z.block<3, 3>(8, 9) = R1t;

    // Minimum-norm right inverse T = Z^T (Z Z^T)^-1. Z has full row rank (its
    // identity and R1^T blocks are invertible, M [g]x has rank 2) and is well
    // conditioned, so the normal equations lose nothing that matters.
    const Eigen::LLT<Eigen::Matrix<double, 11, 11>> normal(Z * Z.transpose());
    const Eigen::Matrix<double, 12, 11> T = Z.transpose() * normal.solve(Eigen::Matrix<double, 11, 11>::Identity());

    Eigen::Matrix<double, kImuFactorRows, 12> source;
    // The groups must be stacked in the column order of Z; D keeps them at 0, 9, 18 and 21, with
    // the biases in between.
    source << D.middleCols<3>(0), D.middleCols<3>(9), D.middleCols<3>(18), D.middleCols<3>(21);
    J.leftCols<11>() = source * T;
    J.middleCols<6>(11) = D.middleCols<6>(3);
    J.middleCols<6>(17) = D.middleCols<6>(12);

    Eigen::Matrix<double, NonLinearRecoveredImuFactor::kCoordinates, 1> zLin =
        Eigen::Matrix<double, NonLinearRecoveredImuFactor::kCoordinates, 1>::Zero();
    // Entries 0 to 4 stay zero: M g vanishes because n1 and n2 are orthogonal to g, and qr is its
    // own linearisation point.
    zLin.segment<3>(5) = U;
    zLin.segment<3>(8) = W;
    zLin.segment<6>(11) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.velocityBias1.data() + 3);
    zLin.segment<6>(17) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.velocityBias2.data() + 3);
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, 1>> offset(out.offset.data());
    offset = Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, 1>>(input.residual.data()) - J * zLin;
    out.dt = input.dt;
}

void linearToRecoveredImuFactor(
    const ImuFactorLinearization<LinearImuFactor> &input,
    NonLinearRecoveredImuFactor &out) {
    RelativeLinearImuFactor relative;
    toRelativeLinearImuFactor(input, relative);
    // Passing on the same states, dt and residual keeps both steps at one linearisation point, so
    // the final factor still reproduces input.residual there, up to rounding.
    const ImuFactorLinearization<RelativeLinearImuFactor> second{
        relative, input.pose1, input.pose2, input.velocityBias1, input.velocityBias2, input.dt, input.residual};
    recoverNonLinearImuFactor(second, out);
}

} // namespace aft
} // namespace kelvaro
