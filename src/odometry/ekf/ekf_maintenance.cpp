/*
 * Sets up, checks and repairs the mean vector and covariance matrix that the filter's updates
 * share, and supplies two helpers for them. The start-up methods write pose and velocity into the
 * mean and rebuild the matching covariance blocks. Later methods work on the covariance in place:
 * they condition it on the oldest trail pose, clear blocks, or restore symmetry. The chi-squared
 * gate feeds the consistency test, and the horizontal direction with its Jacobian feeds the
 * compass updates. Variances written here carry the factor covarianceScale, so new blocks must
 * carry it too.
 */
#include "odometry/ekf/ekf_implementation.hpp"

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "odometry/math/quaternion.hpp"
#include "util/constant_tables.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// L(q) p = q (x) p.
Eigen::Matrix4d leftProduct(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix4d m;
    m << w, -x, -y, -z,
        x, w, -z, y,
        y, z, w, -x,
        z, -y, x, w;
    return m;
}

} // namespace

double chiSquared95Gate(Eigen::Index degreesOfFreedom) {
    // The table serves up to 200 degrees; beyond that the formula takes over. For k = 201, v is
    // about 0.001106 and root about 1.0536, which gives a gate near 235.1.
    if (degreesOfFreedom <= 200) return util::chiSquared95Quantile(static_cast<std::size_t>(degreesOfFreedom));
    // Wilson-Hilferty: (X / k)^(1/3) is nearly normal with mean 1 - 2 / (9k)
    // and variance 2 / (9k); z is the 95 % point of the standard normal.
    const double k = static_cast<double>(degreesOfFreedom);
    const double z = 1.6448536269514722;
    const double v = 2.0 / (9.0 * k);
    const double root = 1.0 - v + z * std::sqrt(v);
    return k * root * root * root;
}

void EKFImplementation::initialize(
    const Eigen::Vector3d &newPosition,
    const Eigen::Vector4d &newOrientation,
    const Eigen::Vector3d &newVelocity,
    bool aligned,
    double velocityStd) {
    mean.segment<4>(index.ori) = newOrientation;
    for (int k = 0; k < camPoseCount; ++k) mean.segment<4>(orientationOffset(k)) = newOrientation;

    // Orientation covariance s L(q) D L(q)^T of a perturbation q (x) delta:
    // D = diag(norm, roll, pitch, yaw). Without global alignment the norm and
    // the yaw directions are nearly fixed.
    Eigen::Vector4d d(1, 1, 1, 1);
    if (!aligned) {
        d(0) = 1e-6;
        d(3) = settings.relativeYawVariance;
    }
    const double s = settings.initialOrientationStd * settings.initialOrientationStd * covarianceScale;
    const Eigen::Matrix4d l = leftProduct(newOrientation);
    // L(q) is orthogonal for a unit q, so the eigenvalues of this block are s times the entries of
    // d. A non-unit quaternion would scale the whole block by its squared norm.
    covariance.block<4, 4>(index.ori, index.ori) = s * l * d.asDiagonal() * l.transpose();

    setPose(newPosition, newOrientation, -1);
    mean.segment<3>(index.vel) = newVelocity;
    // A velocityStd of zero or less keeps the velocity covariance as it was; initializePose relies
    // on this by passing -1.
    if (velocityStd > 0) {
        covariance.block<3, 3>(index.vel, index.vel) =
            velocityStd * velocityStd * covarianceScale * Eigen::Matrix3d::Identity();
    }
}

void EKFImplementation::initializePose(
    const Eigen::Vector3d &newPosition, const Eigen::Vector4d &newOrientation, bool aligned) {
    initialize(newPosition, newOrientation, Eigen::Vector3d::Zero(), aligned, -1.0);
}

// Returns 0 to accept and 3 to reject, the value updateDirection compares against. An empty
// measurement is accepted. The factorisation has to come first, because the distance is computed
// from the residual alone and needs the factor.
int EKFImplementation::mahalanobisTest(
    const Eigen::VectorXd &residual, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    checkUpdateSizes(residual.size(), H, R);
    const Eigen::Index m = H.rows();
    const double threshold = chiSquared95Gate(m);
    if (m == 0) return 0;
    // A measurement whose consistency cannot be judged is not let through.
    if (!factorInnovationCovariance(H, R)) return 3;
    return scaledMahalanobisDistance(residual) > threshold ? 3 : 0;
}

void EKFImplementation::conditionOnLastPose() {
    if (camPoseCount == 0) {
        util::warn("no pose trail, skipping conditionOnLastPose");
        return;
    }
    if (trailTimeStamps.size() < static_cast<std::size_t>(camPoseCount)) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    const int n = stateDim;
    // The oldest pose is the last 7 entries before the feature block: with 100 states and 30
    // feature entries, b is 63 and the pose covers 63 to 69.
    const int b = stateDim - featureBlockSize - 7;

    // Conditioning on the oldest pose b: P := P - P_:b P_bb^-1 P_b:, which
    // leaves every other block with its covariance given that pose.
    auto pbb = workRegion(gateWork, 7, 7);
    pbb = covariance.block(b, b, 7, 7);
    Eigen::Ref<Eigen::MatrixXd> pbbRef(pbb);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(pbbRef);
    // The factor has overwritten the copy in gateWork, so this checks the factor for non-finite
    // values. Nothing in the filter state has changed yet, and returning here keeps time stamps
    // and covariance consistent.
    if (llt.info() != Eigen::Success || !pbb.allFinite()) {
        util::warn("oldest trail pose covariance is not positive definite, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();

    auto w = workRegion(gainWork, 7, n);
    w = covariance.middleRows(b, 7);
    llt.solveInPlace(w);
    auto pb = workRegion(innovationWork, n, 7);
    // The columns are copied because the subtraction below writes straight into the covariance,
    // including the columns it would otherwise still be reading.
    pb = covariance.middleCols(b, 7);
    covariance.noalias() -= pb * w;

    // The subtraction leaves these rows and columns at zero only up to rounding. They are cleared
    // exactly, then the pose gets a small diagonal of its own, uncorrelated with the rest.
    covariance.middleRows(b, 7).setZero();
    covariance.middleCols(b, 7).setZero();
    covariance.block(b, b, 7, 7).diagonal().setConstant(
        settings.conditionedPoseStd * settings.conditionedPoseStd * covarianceScale);
}

bool EKFImplementation::isPositiveSemiDefinite() {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    // There is no tolerance: an eigenvalue of -1e-18 from rounding already gives false. The solver
    // reads only the lower triangle, so asymmetry goes unnoticed.
    return !(solver.eigenvalues().array() < 0).any();
}

void EKFImplementation::decorrelateBiases() {
    for (int offset : {index.bga, index.baa, index.bat}) {
        if (offset < 0) continue;
        // This clears the diagonal block as well, so the bias variance becomes zero along with the
        // correlations. A negative offset marks a block the state does not have.
        covariance.middleRows(offset, 3).setZero();
        covariance.middleCols(offset, 3).setZero();
    }
}

void EKFImplementation::symmetrizeCovariance() {
    // In place; (a + b) * 0.5 is the same number for (i, j) and (j, i).
    const int n = stateDim;
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) {
            const double average = (covariance(j, i) + covariance(i, j)) * 0.5;
            covariance(i, j) = average;
            covariance(j, i) = average;
        }
    }
}

void EKFImplementation::normalizeQuaternionAt(int offset) {
    auto q = mean.segment<4>(offset);
    const double squaredNorm = q.squaredNorm();
    // q is a view, so this writes into the mean. A zero quaternion has no direction and is left
    // alone.
    if (squaredNorm > 0) q /= std::sqrt(squaredNorm);
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    normalizeQuaternionAt(index.ori);
    if (currentOnly) return;
    for (int k = 0; k < camPoseCount; ++k) normalizeQuaternionAt(orientationOffset(k));
}

int EKFImplementation::featurePointIndex(int point) const {
    if (point == -1) return -1;
    KELVARO_ASSERT(point >= 0 && point < index.featurePointCount, INVALID_FEATURE_POINT);
    // Feature points close the state, three entries each: with 100 states and a block of 30, point
    // 2 starts at 76.
    return stateDim - featureBlockSize + 3 * point;
}

Eigen::Vector3d EKFImplementation::featurePoint(int point) const {
    // featurePointIndex passes -1 through as "no point", which would be an invalid offset here.
    KELVARO_ASSERT(point >= 0, INVALID_FEATURE_POINT);
    return mean.segment<3>(featurePointIndex(point));
}

void EKFImplementation::resetFeaturePoint(int point, const Eigen::Vector3d &value) {
    KELVARO_ASSERT(point >= 0, INVALID_FEATURE_POINT);
    const int offset = featurePointIndex(point);
    covariance.middleRows(offset, 3).setZero();
    covariance.middleCols(offset, 3).setZero();
    mean.segment<3>(offset) = value;
    // Must follow the clearing above, which also wipes this diagonal block.
    covariance.block<3, 3>(offset, offset).diagonal().setConstant(
        settings.featurePointStd * settings.featurePointStd * covarianceScale);
}

bool horizontalDirection(
    const Eigen::Vector3d &v,
    const Eigen::Vector4d &q,
    Eigen::Vector2d &n,
    int oriColumn,
    Eigen::MatrixXd *J,
    int biasColumn) {
    Eigen::Matrix3d r;
    std::array<Eigen::Matrix3d, 4> dR;
    quaternionRotationMatrix(q, r, dR);
    const Eigen::Vector3d u = r.transpose() * v;
    const double h = u.head<2>().norm();
    // Near the vertical the heading is undefined and the Jacobian, which divides by h, blows up.
    // On false, n and J are left unwritten.
    if (h < 0.01) return false;
    n = u.head<2>() / h;
    if (J) {
        J->setZero(2, std::max(oriColumn + 4, biasColumn + 3));
        // d(w / |w|)/dw = (I - n n^T) / |w|.
        const Eigen::Matrix2d jn = (Eigen::Matrix2d::Identity() - n * n.transpose()) / h;
        for (int i = 0; i < 4; ++i) J->col(oriColumn + i) = jn * (dR[i].transpose() * v).head<2>();
        if (biasColumn >= 0) {
            for (int k = 0; k < 3; ++k) {
                // The caller has subtracted the bias from v, so the derivative is minus column k
                // of the transposed rotation, cut to its horizontal part.
                J->col(biasColumn + k) = -jn * Eigen::Vector2d(r(k, 0), r(k, 1));
            }
        }
    }
    return true;
}

} // namespace odometry
} // namespace kelvaro
