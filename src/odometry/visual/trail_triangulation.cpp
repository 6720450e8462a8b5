#include "odometry/visual/trail_triangulation.hpp"

#include <Eigen/Dense>

#include "odometry/visual/trail_camera_pose.hpp"

namespace kelvaro {
namespace odometry {
namespace {

using Mat32 = Eigen::Matrix<double, 3, 2>;
using Mat23 = Eigen::Matrix<double, 2, 3>;

Eigen::Vector3d unitRay(const Eigen::Vector2d &point, Mat32 &derivative) {
    const double n = std::sqrt(point.squaredNorm() + 1.0);
    const Eigen::Vector3d f(point.x() / n, point.y() / n, 1.0 / n);
    derivative = ((Eigen::Matrix3d::Identity() - f * f.transpose()) / n).leftCols<2>();
    return f;
}

// Pseudo-inverse of the 3x2 matrix A through a complete orthogonal
// decomposition of [A | 0] (rank revealing, so parallel rays give the
// minimum-norm solution instead of a failure).
Mat23 pseudoInverse(const Mat32 &A) {
    Eigen::Matrix3d padded = Eigen::Matrix3d::Zero();
    padded.leftCols<2>() = A;
    const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> cod(padded);
    return cod.pseudoInverse().topRows<2>();
}

// Derivative of a constant-rank pseudo-inverse:
// dA⁺ = -A⁺ dA A⁺ + A⁺ A⁺ᵀ dAᵀ (I - A A⁺) + (I - A⁺ A) dAᵀ A⁺ᵀ A⁺.
Mat23 pseudoInverseDerivative(const Mat32 &A, const Mat23 &Ap, const Mat32 &dA) {
    return -Ap * dA * Ap
        + Ap * Ap.transpose() * dA.transpose() * (Eigen::Matrix3d::Identity() - A * Ap)
        + (Eigen::Matrix2d::Identity() - Ap * A) * dA.transpose() * Ap.transpose() * Ap;
}

} // namespace

// Depths (λ0, λK) = A⁺ t with A = [f0, -R0K fK], t = R0 (cK - c0), the
// baseline in the anchor frame; the point is λ0 f0.
bool triangulateTrackFromTrail(const TrailViewPair &pair, Eigen::Vector3d &pointOut, TrailJacobian *jacobianOut) {
    const TrailCameraPose &anchor = pair.anchorPose;
    const TrailCameraPose &second = pair.secondPose;
    const Eigen::Matrix3d &R0 = anchor.worldToCamera;
    const Eigen::Matrix3d &RK = second.worldToCamera;
    const Eigen::Matrix3d R0K = R0 * RK.transpose();
    const Eigen::Vector3d baselineWorld = second.centre - anchor.centre;
    const Eigen::Vector3d t = R0 * baselineWorld;
    if (t.cwiseAbs().maxCoeff() < 0.001) return false;

    Mat32 df0, dfK;
    const Eigen::Vector3d f0 = unitRay(pair.anchorPoint, df0);
    const Eigen::Vector3d fK = unitRay(pair.secondPoint, dfK);
    Mat32 A;
    A.col(0) = f0;
    A.col(1) = -R0K * fK;
    const Mat23 Ap = pseudoInverse(A);
    const Eigen::Vector2d lambda = Ap * t;
    pointOut = lambda(0) * f0;
    if (!pair.withJacobian || !jacobianOut) return true;

    TrailJacobian &J = *jacobianOut;
    J.setZero();
    // Column of a parameter that changes A by dA and t by dt.
    const auto depthColumn = [&](const Mat32 &dA, const Eigen::Vector3d &dt) -> Eigen::Vector3d {
        const double dLambda0 = (pseudoInverseDerivative(A, Ap, dA) * t + Ap * dt)(0);
        return dLambda0 * f0;
    };
    const Mat32 noChange = Mat32::Zero();
    for (int i = 0; i < 3; ++i) {
        J.col(i) = depthColumn(noChange, -R0.col(i));
        J.col(7 + i) = depthColumn(noChange, R0.col(i));
    }
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &dR0 = anchor.worldToCameraDerivatives[k];
        const Eigen::Matrix3d &dRK = second.worldToCameraDerivatives[k];
        Mat32 dA = Mat32::Zero();
        dA.col(1) = -dR0 * RK.transpose() * fK;
        J.col(3 + k) = depthColumn(dA, dR0 * baselineWorld);
        dA.col(1) = -R0 * dRK.transpose() * fK;
        J.col(10 + k) = depthColumn(dA, Eigen::Vector3d::Zero());
    }
    if (pair.withTimeShift) {
        // Both image points move with their velocities; the rays follow.
        const Eigen::Vector3d f0Rate = df0 * pair.anchorVelocity;
        const Eigen::Vector3d fKRate = dfK * pair.secondVelocity;
        Mat32 dA;
        dA.col(0) = f0Rate;
        dA.col(1) = -R0K * fKRate;
        const double dLambda0 = (pseudoInverseDerivative(A, Ap, dA) * t)(0);
        J.col(14) = dLambda0 * f0 + lambda(0) * f0Rate;
    }
    return true;
}

} // namespace odometry
} // namespace kelvaro
