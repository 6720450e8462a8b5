/*
 * Checks the quaternion, pose, projection and time ring functions against references computed
 * another way: Eigen's rotation and matrix exponential, quaternion products, central differences
 * and values worked by hand. Quaternions are Vector4d with w first. The helpers feed the tests:
 * axisAngle builds rotations known in advance, randomUnitQuaternion adds arbitrary ones from a
 * fixed seed, and sameRotation compares results where the sign of the quaternion is free. Where a
 * test uses isApprox on a quaternion instead, the sign is part of what it checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <unsupported/Eigen/MatrixFunctions>

#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/math/time_ring.hpp"

namespace {

using namespace kelvaro::odometry;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;
using Eigen::Vector4d;

// Central differences with this step agree with exact derivatives of smooth
// functions of unit-sized arguments to about 1e-9.
constexpr double MATH_DIFF_STEP = 1e-6;
// Ten times the expected error of the differences, so a failure points to a wrong derivative and
// not to rounding.
constexpr double DIFF_TOLERANCE = 1e-8;

// Four independent normal draws have no preferred direction, so normalising them gives rotations
// spread evenly over the unit sphere in four dimensions. The generator is passed by reference so
// that successive calls give different values.
Vector4d randomUnitQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    return q.normalized();
}

// Returns (cos(angle/2), sin(angle/2) * axis). The axis may have any length except zero, as it is
// normalised here. A turn of 1.0 about z gives about (0.878, 0, 0, 0.479).
Vector4d axisAngle(const Vector3d &axis, double angle) {
    const Vector3d a = axis.normalized();
    return Vector4d(std::cos(angle / 2), std::sin(angle / 2) * a.x(), std::sin(angle / 2) * a.y(),
        std::sin(angle / 2) * a.z());
}

// Computes q (x) (0, v) (x) conj(q) and drops the scalar part. This is a pure rotation only for a
// unit q; otherwise the result is scaled by the squared norm.
Vector3d rotateByProduct(const Vector4d &q, const Vector3d &v) {
    const Vector4d pure(0, v.x(), v.y(), v.z());
    return quaternionMultiply(quaternionMultiply(q, pure), quaternionConjugate(q)).tail<3>();
}

// q and -q describe one rotation, so either sign passes. The tolerance is a distance between
// four-component vectors; for small differences it is about half the angle in radians.
bool sameRotation(const Vector4d &a, const Vector4d &b, double tolerance) {
    return (a - b).norm() < tolerance || (a + b).norm() < tolerance;
}

TEST(RotationMatrix, AgreesWithQuaternionProductAndScalesWithNorm) {
    std::mt19937 rng(1);
    EXPECT_TRUE(quaternionToRotationMatrix(Vector4d(1, 0, 0, 0)).isIdentity(0));
    for (int trial = 0; trial < 20; ++trial) {
        const Vector4d q = randomUnitQuaternion(rng);
        const Vector3d v(0.3, -1.2, 2.0);
        EXPECT_TRUE(quaternionToRotationMatrix(q).isApprox(
            Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix(), 1e-14));
        // A second reference besides Eigen: this one fixes that the matrix turns vectors the same
        // way as the quaternion product does.
        EXPECT_TRUE((quaternionToRotationMatrix(q) * v).isApprox(rotateByProduct(q, v), 1e-14));
        // Homogeneous form: no normalisation, so 2q gives four times the rotation.
        EXPECT_TRUE(quaternionToRotationMatrix(2 * q).isApprox(4 * quaternionToRotationMatrix(q), 1e-14));
    }
}

TEST(RotationMatrix, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(2);
    for (int trial = 0; trial < 5; ++trial) {
        // The norm of 1.3 matters: a step in one component leaves the unit sphere anyway, so the
        // derivatives must be those of the unnormalised matrix.
        const Vector4d q = 1.3 * randomUnitQuaternion(rng);
        Matrix3d r;
        std::array<Matrix3d, 4> dR;
        quaternionRotationMatrix(q, r, dR);
        EXPECT_TRUE(r.isApprox(quaternionToRotationMatrix(q), 1e-15));
        for (int u = 0; u < 4; ++u) {
            const Vector4d e = MATH_DIFF_STEP * Vector4d::Unit(u);
            const Matrix3d numeric =
                (quaternionToRotationMatrix(q + e) - quaternionToRotationMatrix(q - e)) / (2 * MATH_DIFF_STEP);
            // dR[u] is the derivative by component u of q, with u = 0 for w.
            EXPECT_LT((numeric - dR[u]).cwiseAbs().maxCoeff(), DIFF_TOLERANCE) << "u=" << u;
        }
    }
}

// The trace of the matrix is 4w^2 - 1, so half turns (w = 0) give -1 and w cannot be found by
// dividing by it. The listed cases put the largest diagonal entry on each axis in turn, or tie two
// of them; the random ones cover general rotations.
TEST(RotationMatrixToQuaternion, RoundTripsEveryBranch) {
    std::mt19937 rng(3);
    std::vector<Vector4d> cases = {
        Vector4d(1, 0, 0, 0),
        axisAngle(Vector3d::UnitX(), M_PI), // trace -1, largest diagonal x
        axisAngle(Vector3d::UnitY(), M_PI),
        axisAngle(Vector3d::UnitZ(), M_PI),
        axisAngle(Vector3d(1, 1, 0), 3.0),
        axisAngle(Vector3d(0, 1, 1), 2.9),
    };
    for (int i = 0; i < 20; ++i) cases.push_back(randomUnitQuaternion(rng));
    for (const Vector4d &q : cases) {
        const Vector4d back = rotationMatrixToQuaternion(quaternionToRotationMatrix(q));
        EXPECT_TRUE(sameRotation(back, q, 1e-12)) << q.transpose() << " -> " << back.transpose();
    }
    // At a half turn w must come back as zero to rounding, hence a tighter tolerance than in the
    // loop.
    EXPECT_TRUE(sameRotation(
        rotationMatrixToQuaternion(quaternionToRotationMatrix(axisAngle(Vector3d::UnitX(), M_PI))),
        Vector4d(0, 1, 0, 0), 1e-15));
}

TEST(TransitionMatrix, IsTheExponentialOfTheRateMatrix) {
    // The rates cover zero, ordinary motion, a norm so small that dividing by it is delicate, and
    // a large step: |(20, -10, 5)| * 0.1 is about 2.3 rad.
    const std::vector<std::pair<Vector3d, double>> cases = {
        {Vector3d(0, 0, 0), 0.01},
        {Vector3d(0.1, -0.2, 0.3), 0.005},
        {Vector3d(3.0, 1.0, -2.0), 0.01},
        {Vector3d(1e-9, 0, 0), 0.01},
        {Vector3d(20, -10, 5), 0.1},
    };
    for (const auto &[w, dt] : cases) {
        Matrix4d omega;
        // Multiplying a quaternion by this matrix is the same as multiplying it from the left by
        // (0, w).
        omega << 0, -w.x(), -w.y(), -w.z(),
            w.x(), 0, -w.z(), w.y(),
            w.y(), w.z(), 0, -w.x(),
            w.z(), -w.y(), w.x(), 0;
        const Matrix4d expected = (-0.5 * dt * omega).exp();
        const Matrix4d a = quaternionTransitionMatrix(w, dt);
        EXPECT_LT((a - expected).cwiseAbs().maxCoeff(), 1e-14) << w.transpose();
        // A q = exp(-(dt/2)(0, w)) (x) q.
        const Vector4d q = axisAngle(Vector3d(1, 2, 3), 0.7);
        const double angle = w.norm() * dt;
        // A zero rate has no axis, so its step is written directly as the identity quaternion.
        // Otherwise the negated axis gives the minus sign of the exponent, and axisAngle halves
        // the angle.
        const Vector4d step = w.norm() > 0 ? axisAngle(-w, angle) : Vector4d(1, 0, 0, 0);
        EXPECT_TRUE((a * q).isApprox(quaternionMultiply(step, q), 1e-13));
    }
}

TEST(TransitionMatrix, RateDerivativesMatchFiniteDifferencesForSmallSteps) {
    // The derivative is a three-term series; for steps of IMU size its
    // truncation error is far below this tolerance.
    std::array<Matrix4d, 3> zeroRate;
    quaternionTransitionMatrix(Vector3d::Zero(), 0.01, &zeroRate);
    for (int k = 0; k < 3; ++k) {
        const Vector3d e = Vector3d::Unit(k);
        Matrix4d ek;
        // The rate matrix for a unit rate about axis k. The matrix is linear in the rate, so at
        // zero rate the derivative is exactly -(dt/2) times this one, here -0.005.
        ek << 0, -e.x(), -e.y(), -e.z(),
            e.x(), 0, -e.z(), e.y(),
            e.y(), e.z(), 0, -e.x(),
            e.z(), -e.y(), e.x(), 0;
        EXPECT_TRUE(zeroRate[k].isApprox(-0.005 * ek, 1e-15));
    }
    const Vector3d w(0.4, -1.1, 0.8);
    const double dt = 0.01;
    std::array<Matrix4d, 3> d;
    quaternionTransitionMatrix(w, dt, &d);
    for (int k = 0; k < 3; ++k) {
        const Vector3d e = MATH_DIFF_STEP * Vector3d::Unit(k);
        const Matrix4d numeric =
            (quaternionTransitionMatrix(w + e, dt) - quaternionTransitionMatrix(w - e, dt)) / (2 * MATH_DIFF_STEP);
        // The entries are at most about 0.005 and the rounding of the difference is near 1e-16 /
        // 1e-6 = 1e-10, which leaves room for a bound of 1e-9.
        EXPECT_LT((numeric - d[k]).cwiseAbs().maxCoeff(), 1e-9) << "k=" << k;
    }
}

TEST(Slerp, InterpolatesAlongTheShorterArc) {
    // Both rotations are about z, so the angle must grow linearly: halfway from 0.2 to 1.0 is 0.6,
    // and a quarter of the way is 0.4.
    const Vector4d q0 = axisAngle(Vector3d::UnitZ(), 0.2);
    const Vector4d q1 = axisAngle(Vector3d::UnitZ(), 1.0);
    EXPECT_TRUE(quaternionSlerp(q0, q1, 0).isApprox(q0, 1e-15));
    EXPECT_TRUE(quaternionSlerp(q0, q1, 1).isApprox(q1, 1e-15));
    EXPECT_TRUE(quaternionSlerp(q0, q1, 0.5).isApprox(axisAngle(Vector3d::UnitZ(), 0.6), 1e-14));
    // The negated target is the same rotation: the result takes the short way.
    EXPECT_TRUE(quaternionSlerp(q0, -q1, 0.25).isApprox(axisAngle(Vector3d::UnitZ(), 0.4), 1e-14));
    // Identical inputs: the linear blend, not normalised.
    EXPECT_TRUE(quaternionSlerp(q0, q0, 0.3).isApprox(q0, 1e-15));
}

TEST(AngularVelocityBetween, RecoversTheBodyRate) {
    const Vector4d q2 = axisAngle(Vector3d(1, -1, 2), 0.8);
    const Vector3d w(0.3, 0.5, -0.2);
    const double dt = 0.1;
    // q1 is the later orientation: the turn w * dt multiplies q2 from the right, so the rate is
    // recovered in that same frame.
    const Vector4d q1 = quaternionMultiply(q2, axisAngle(w, w.norm() * dt));
    EXPECT_TRUE(angularVelocityBetween(q1, q2, dt).isApprox(w, 1e-12));
    // The turn is about 0.062 rad. Without handling the sign, -q1 would read as nearly a full turn
    // the other way, over 60 rad/s.
    EXPECT_TRUE(angularVelocityBetween(-q1, q2, dt).isApprox(w, 1e-12));
    // A time step of zero or less gives exactly zero instead of a division.
    EXPECT_TRUE(angularVelocityBetween(q1, q2, 0).isZero(0));
    EXPECT_TRUE(angularVelocityBetween(q1, q2, -1).isZero(0));
    EXPECT_LT(angularVelocityBetween(-q2, q2, dt).norm(), 1e-12);
    // Below 1e-6 rad the vector part is doubled.
    const Vector4d tiny = quaternionMultiply(q2, axisAngle(Vector3d::UnitX(), 1e-7));
    EXPECT_NEAR(angularVelocityBetween(tiny, q2, 1.0).x(), 1e-7, 1e-12);
}

TEST(HeadingToMathAngle, CompassToCounterClockwiseFromEast) {
    // The angle is 90 degrees minus the heading, in radians: east (90) gives 0, north (0) gives
    // pi/2 and south (180) gives -pi/2.
    EXPECT_DOUBLE_EQ(0.0, headingToMathAngle(90));
    EXPECT_DOUBLE_EQ(M_PI / 2, headingToMathAngle(0));
    EXPECT_DOUBLE_EQ(-M_PI / 2, headingToMathAngle(180));
}

TEST(RemoveRelativeYaw, KeepsTiltDropsYaw) {
    const Vector4d q = axisAngle(Vector3d(0.2, 0.1, 1), 0.9);
    EXPECT_TRUE(sameRotation(removeRelativeYaw(q, q), q, 1e-12));
    // The second argument is the one corrected. Its turn relative to q is pure yaw here, so
    // removing that yaw must give back q.
    const Vector4d yawed = quaternionMultiply(q, axisAngle(Vector3d::UnitZ(), 0.3));
    EXPECT_TRUE(sameRotation(removeRelativeYaw(q, yawed), q, 1e-12));
    // A tilt relative to q survives.
    const Vector4d tilted = quaternionMultiply(q, axisAngle(Vector3d::UnitX(), 0.2));
    EXPECT_TRUE(sameRotation(removeRelativeYaw(q, tilted), tilted, 1e-12));
}

TEST(PoseMatrices, InverseAndWorldToCameraRoundTrip) {
    const Vector3d p(1, -2, 3);
    const Vector4d q = axisAngle(Vector3d(1, 2, -1), 1.1);
    Matrix4d imuToCamera = Matrix4d::Identity();
    imuToCamera.topLeftCorner<3, 3>() = quaternionToRotationMatrix(axisAngle(Vector3d(0, 1, 0), 0.5));
    imuToCamera.topRightCorner<3, 1>() = Vector3d(0.05, 0.01, -0.02);
    EXPECT_TRUE((invertPoseMatrix(imuToCamera) * imuToCamera).isIdentity(1e-15));

    const Matrix4d worldToCamera = poseToWorldToCamera(p, q, imuToCamera);
    // The device position maps to the IMU origin in camera coordinates.
    EXPECT_TRUE((worldToCamera * p.homogeneous()).isApprox(imuToCamera.col(3), 1e-14));
    Vector3d p2;
    Vector4d q2;
    // Undoes poseToWorldToCamera when given the same imuToCamera, so this pair must change
    // together.
    worldToCameraToPose(worldToCamera, imuToCamera, p2, q2);
    EXPECT_TRUE(p2.isApprox(p, 1e-14));
    EXPECT_TRUE(sameRotation(q2, q, 1e-14));
    // A zero quaternion holds no rotation to normalise. The result is then exactly the identity,
    // and the position is ignored too.
    EXPECT_TRUE(poseToWorldToCamera(p, Vector4d::Zero(), imuToCamera).isIdentity(0));
}

TEST(PoseMatrices, WorldToCameraIsRigidForQuaternionsOffUnitNorm) {
    // Trail quaternions of the filter drift off unit norm between
    // normalisations; far from the origin a scaled rotation block would move
    // the camera by metres.
    const Vector3d p(100, -50, 20);
    const Vector4d q = axisAngle(Vector3d(0.3, -1, 2), 0.7);
    Matrix4d imuToCamera = Matrix4d::Identity();
    imuToCamera.topLeftCorner<3, 3>() = quaternionToRotationMatrix(axisAngle(Vector3d(1, 0, 0), -1.2));
    imuToCamera.topRightCorner<3, 1>() = Vector3d(0.02, -0.06, 0.01);
    const Matrix4d unit = poseToWorldToCamera(p, q, imuToCamera);
    const double TOLERANCE = 1e-12;
    // The rotation matrix scales with the squared norm. At 0.996139 that is about 0.9923, which at
    // 114 m from the origin would be an error of almost 0.9 m.
    for (double norm : {0.996139, 1.005695, 0.5, 3.0}) {
        SCOPED_TRACE(norm);
        const Matrix4d scaled = poseToWorldToCamera(p, norm * q, imuToCamera);
        EXPECT_TRUE(scaled.isApprox(unit, TOLERANCE));
        const Matrix3d r = scaled.topLeftCorner<3, 3>();
        EXPECT_TRUE((r * r.transpose()).isIdentity(TOLERANCE));
        Vector3d p2;
        Vector4d q2;
        worldToCameraToPose(scaled, imuToCamera, p2, q2);
        EXPECT_LT((p2 - p).norm(), 1e-9);
        // Compared with the unit q, so the orientation that comes back has unit norm whatever norm
        // went in.
        EXPECT_TRUE(sameRotation(q2, q, TOLERANCE));
    }
}

TEST(InverseDepth, ProjectionAndDerivatives) {
    const Vector3d point(0.4, -0.3, 2.5);
    Matrix3d j;
    std::array<Matrix3d, 3> h;
    const Vector3d y = projectWithInverseDepth(point, j, &h);
    // The result is (x/z, y/z, 1/z): 0.4/2.5 = 0.16, -0.3/2.5 = -0.12 and 1/2.5 = 0.4.
    EXPECT_TRUE(y.isApprox(Vector3d(0.16, -0.12, 0.4), 1e-15));
    for (int k = 0; k < 3; ++k) {
        const Vector3d e = MATH_DIFF_STEP * Vector3d::Unit(k);
        // Filled as a side effect of the two projections below, then differenced to check the
        // second derivatives; h[k] is the derivative of the whole Jacobian by coordinate k.
        Matrix3d jPlus, jMinus;
        const Vector3d numeric =
            (projectWithInverseDepth(point + e, jPlus) - projectWithInverseDepth(point - e, jMinus)) / (2 * MATH_DIFF_STEP);
        EXPECT_LT((numeric - j.col(k)).cwiseAbs().maxCoeff(), DIFF_TOLERANCE);
        const Matrix3d numericH = (jPlus - jMinus) / (2 * MATH_DIFF_STEP);
        EXPECT_LT((numericH - h[k]).cwiseAbs().maxCoeff(), DIFF_TOLERANCE) << "k=" << k;
    }
}

TEST(TimeRing, OverwritesTheOldestWhenFull) {
    TimeRing ring(3);
    ring.push(1);
    ring.push(2);
    EXPECT_EQ(2u, ring.count());
    EXPECT_EQ(1, ring.oldest());
    EXPECT_EQ(2, ring.newest());
    // This fills the ring of three. The next push replaces 1, so the count stays at 3 and the
    // oldest becomes 2.
    ring.push(3);
    ring.push(4);
    EXPECT_EQ(3u, ring.count());
    EXPECT_EQ(2, ring.oldest());
    EXPECT_EQ(4, ring.newest());
}

} // namespace
