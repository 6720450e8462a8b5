/*
 * Turns sensor readings and motion constraints into Kalman corrections of the shared mean and
 * covariance. Readings that measure state entries directly are packed with their noise and passed
 * through a common helper to kalmanUpdate, while pose trails build a larger Jacobian first.
 * Compass directions and the stationary accelerometer are linearised at the current state and pass
 * a ready residual instead. Speed does its own scalar update. Each path multiplies the measurement
 * variance by covarianceScale once, and the Jacobians are built in shared work regions, so their
 * contents last only until the next update.
 */
#include "odometry/ekf/ekf_implementation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

#include "odometry/math/quaternion.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// The measured quaternion or its negative, whichever is nearer to the state's.
Eigen::Vector4d alignedSign(const Eigen::Vector4d &measured, const Eigen::Vector4d &state) {
    // q and -q are the same rotation, but their difference is not zero. With state (1, 0, 0, 0)
    // and measurement (-1, 0, 0, 0) the sum has squared norm 0 and the difference 4, so the
    // negated measurement is returned and the residual vanishes.
    return (state + measured).squaredNorm() > (state - measured).squaredNorm() ? measured : Eigen::Vector4d(-measured);
}

} // namespace

// Corrects the state so that the given vector, rotated by the orientation at slot, points
// horizontally along the compass angle. Nothing is updated if the vector is nearly vertical, if
// the prediction is more than 90 degrees off, or if the optional gate rejects it. A gateScale of
// zero or less turns the gate off.
void EKFImplementation::updateDirection(
    double angleDegrees,
    const Eigen::Vector3d &direction,
    double variance,
    int slot,
    double gateScale,
    bool withMagnetometerBias) {
    checkSlot(slot);
    const Eigen::Vector4d q = trailOrientation(slot);
    const int biasColumn = withMagnetometerBias ? index.bma : -1;
    Eigen::Vector2d predicted;
    Eigen::MatrixXd jacobian;
    if (!horizontalDirection(direction, q, predicted, orientationOffset(slot), &jacobian, biasColumn)) return;

    // Reference direction of the compass angle: 0 north, 90 east.
    const double theta = M_PI / 2 - angleDegrees * M_PI / 180;
    const Eigen::Vector2d reference(std::cos(theta), std::sin(theta));
    if (reference.dot(predicted) < 0) return;

    // Only the component across the reference direction is measured; along it
    // the variance is practically unbounded.
    Eigen::Matrix2d rotation;
    rotation << std::cos(theta), -std::sin(theta), std::sin(theta), std::cos(theta);
    const Eigen::Matrix2d r =
        covarianceScale * rotation * Eigen::Vector2d(1e5, variance).asDiagonal() * rotation.transpose();
    const Eigen::Vector2d y = reference - predicted;
    if (gateScale > 0) {
        const Eigen::VectorXd residual = y;
        // gateScale widens the noise for the test alone; the update below still uses r as it is.
        if (mahalanobisTest(residual, jacobian, gateScale * r) == 3) return;
    }
    if (kalmanUpdate(jacobian, r, y, true, settings.josephForm)) normalizeQuaternionAt(index.ori);
}

void EKFImplementation::updateMagnetometer(const Eigen::Vector3d &field, double angleDegrees, double variance, int slot) {
    // The bias is subtracted before the direction is formed, which is what the bias columns of the
    // Jacobian assume. Without a bias block in the state those columns are left out.
    updateDirection(angleDegrees, field - magnetometerBias(), variance, slot, -1, index.bma >= 0);
}

void EKFImplementation::updateHeading(float headingDegrees, double variance, int slot) {
    // The forward axis takes the place of the field vector, so a device whose forward axis points
    // almost straight up or down gets no heading update.
    updateDirection(headingDegrees, settings.imuForward, variance, slot, -1, false);
}

// Measures a run of consecutive state entries as they are, so H is an identity block after offset
// zero columns. It stops at the last measured entry: offset 3 and size 3 give a 3 by 6 matrix. R
// must already include covarianceScale.
void EKFImplementation::updateStateEntries(int offset, const ConstVectorRef &value, const ConstMatrixRef &R) {
    const Eigen::Index size = value.size();
    auto h = workRegion(jacobianWork, size, offset + size);
    h.setZero();
    h.block(0, offset, size, size).setIdentity();
    if (kalmanUpdate(h, R, value, false, settings.josephForm)) normalizeQuaternionAt(index.ori);
}

void EKFImplementation::updateVelocityBody(const Eigen::Vector3d &value, const Eigen::Matrix3d &valueCovariance) {
    const Eigen::Matrix3d r = covarianceScale * valueCovariance;
    updateStateEntries(index.vel, value, r);
}

void EKFImplementation::updateVelocity(const Eigen::Vector3d &value, const Eigen::Matrix3d &valueCovariance) {
    updateVelocityBody(value, valueCovariance);
}

void EKFImplementation::updateZeroVelocity(double variance) {
    // Real zero-velocity information makes the start-up pseudo measurement pointless, and
    // updateVelocityPseudoMeasurement does nothing while this flag is set.
    zeroVelocityApplied = true;
    updateVelocityBody(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateVelocityPseudoMeasurement() {
    if (zeroVelocityApplied) return;
    const double t = elapsedTime;
    if (t > settings.initialVelocityUpdateDuration) return;
    // Limits how often the constraint is applied. Repeating it at each call would count the same
    // assumption many times over and make the velocity overconfident.
    if (t - lastPseudoUpdateTime < settings.initialVelocityUpdateInterval) return;
    lastPseudoUpdateTime = t;
    // Variance sigma0^2 exp(2 t / tau): the constraint fades as the filter ages.
    const double variance =
        settings.initialVelocityVariance * std::exp(2 * t / settings.initialVelocityVarianceTime);
    updateVelocityBody(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

// Scalar update with the length of the first 2 or 3 velocity components. S is a single number
// here, so a division replaces the matrix factorisation.
void EKFImplementation::updateSpeedBody(double measuredSpeed, double variance, int components) {
    const Eigen::Index n = stateDim;
    const Eigen::Index k = index.vel + components;
    Eigen::Vector3d v = mean.segment<3>(index.vel);
    if (components == 2) v(2) = 0;
    const double s = v.norm();
    // The direction v / |v| does not exist at zero speed, so the measurement cannot tell which way
    // to push the velocity.
    if (s <= 1e-7) return;
    // Speed |v| linearised at the state: H = v^T / |v| on the velocity entries.
    auto h = workRegion(jacobianWork, 1, k);
    h.setZero();
    // For v = (3, 4, 0) the speed is 5 and the entries are 0.6, 0.8 and 0. A measured speed of 6
    // then gives a residual of 1.
    h.rightCols(components) = v.head(components).transpose() / s;
    auto hp = workRegion(hpWork, 1, n);
    hp.noalias() = h * covariance.topRows(k);
    const double innovationVariance = (hp.leftCols(k) * h.transpose())(0, 0) + variance * covarianceScale;
    // The negated comparison also catches NaN. These checks come before the first write to the
    // mean, so a bad reading leaves the state untouched.
    if (!(innovationVariance > 0) || !std::isfinite(innovationVariance) || !std::isfinite(measuredSpeed)) {
        util::warn("Skipping a speed update: the innovation variance is not positive.");
        return;
    }
    auto gain = workRegion(gainWork, 1, n);
    // Stored as a row: H P is the transpose of P H^T because the covariance is symmetric. An
    // asymmetric covariance would give a wrong gain.
    gain = hp / innovationVariance;
    mean.noalias() += (measuredSpeed - s) * gain.transpose();
    covariance.noalias() -= gain.transpose() * hp;
    normalizeQuaternionAt(index.ori);
}

void EKFImplementation::updateSpeed(double measuredSpeed, double variance) {
    updateSpeedBody(measuredSpeed, variance, 3);
}

void EKFImplementation::updateHorizontalSpeed(double measuredSpeed, double variance) {
    updateSpeedBody(measuredSpeed, variance, 2);
}

void EKFImplementation::updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) {
    const Eigen::Matrix3d r = covarianceScale * variance * Eigen::Matrix3d::Identity();
    // Takes the rate itself as a measurement of the bias, which holds only while the device is not
    // turning; predict calls this with readings from stationary periods.
    updateStateEntries(index.bga, bias, r);
}

void EKFImplementation::updatePositionBody(const Eigen::Vector3d &value, const Eigen::Matrix3d &valueCovariance, int slot) {
    checkSlot(slot);
    const Eigen::Matrix3d r = covarianceScale * valueCovariance;
    updateStateEntries(positionOffset(slot), value, r);
    symmetrizeCovariance();
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &value, const Eigen::Matrix3d &valueCovariance, int slot) {
    updatePositionBody(value, valueCovariance, slot);
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &value, double variance, int slot) {
    updatePositionBody(value, variance * Eigen::Matrix3d::Identity(), slot);
}

void EKFImplementation::updateHorizontalPosition(
    const Eigen::Vector2d &value, const Eigen::Matrix2d &valueCovariance, int slot) {
    checkSlot(slot);
    const Eigen::Matrix2d r = covarianceScale * valueCovariance;
    // The two values land on the x and y entries. Height is not measured and changes only through
    // its correlation with them.
    updateStateEntries(positionOffset(slot), value, r);
    symmetrizeCovariance();
}

void EKFImplementation::updateAltitude(float altitude, double standardDeviation, int slot) {
    checkSlot(slot);
    // Takes a standard deviation, unlike the position updates above, and squares it: 2 becomes a
    // variance of 4 before scaling.
    const Eigen::Matrix<double, 1, 1> r(covarianceScale * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(altitude));
    updateStateEntries(positionOffset(slot) + 2, z, r);
    symmetrizeCovariance();
}

void EKFImplementation::updateVerticalVelocity(float verticalVelocity, double standardDeviation) {
    const Eigen::Matrix<double, 1, 1> r(covarianceScale * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(verticalVelocity));
    updateStateEntries(index.vel + 2, z, r);
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Eigen::Vector4d &value, double variance, int slot) {
    checkSlot(slot);
    const Eigen::Vector4d z = alignedSign(value, trailOrientation(slot));
    const Eigen::Matrix4d r = covarianceScale * variance * Eigen::Matrix4d::Identity();
    updateStateEntries(orientationOffset(slot), z, r);
    // Correlations carry the correction into the other orientations of the trail too, so all of
    // them are brought back to unit length, not just the measured one.
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updatePoseTrailEntries(const ConstMatrixRef &H, const ConstVectorRef &z, double variance) {
    const Eigen::Index m = z.size();
    // The noise has its own region because the callers' H and z still occupy jacobianWork and
    // stateWork.
    auto r = workRegion(noiseWork, m, m);
    r.setIdentity();
    r *= covarianceScale * variance;
    if (kalmanUpdate(H, r, z, false, settings.josephForm)) normalizeQuaternionAt(index.ori);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updatePoseTrail(
    const std::vector<TrailPoseMeasurement> &poses, double variance, bool withOrientation) {
    if (poses.empty()) return;
    const Eigen::Index m = 7 * static_cast<Eigen::Index>(poses.size());
    // Slots are checked before any offset is computed from them.
    for (const TrailPoseMeasurement &pose : poses) checkSlot(pose.trailIndex);
    auto h = workRegion(jacobianWork, m, stateDim);
    h.setZero();
    auto z = workRegion(stateWork, m);
    z.setZero();
    for (std::size_t j = 0; j < poses.size(); ++j) {
        const TrailPoseMeasurement &pose = poses[j];
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j);
        h.block<3, 3>(row, positionOffset(pose.trailIndex)).setIdentity();
        z.segment<3>(row) = pose.position;
        // Each pose keeps 7 rows either way; pose 2 has its position in rows 14 to 16 and its
        // orientation in 17 to 20. Without orientation the last four rows stay zero in both H and
        // z, so they give no residual and no gain.
        if (withOrientation) {
            h.block<4, 4>(row + 3, orientationOffset(pose.trailIndex)).setIdentity();
            z.segment<4>(row + 3) = alignedSign(pose.orientation, trailOrientation(pose.trailIndex));
        }
    }
    updatePoseTrailEntries(h, z, variance);
}

void EKFImplementation::updatePoseTrailRelative(
    const std::vector<TrailPoseMeasurement> &poses, double variance, bool withOrientation) {
    if (poses.size() < 2) return;
    const Eigen::Index m = 7 * static_cast<Eigen::Index>(poses.size() - 1);
    for (const TrailPoseMeasurement &pose : poses) checkSlot(pose.trailIndex);
    auto h = workRegion(jacobianWork, m, stateDim);
    h.setZero();
    auto z = workRegion(stateWork, m);
    z.setZero();
    // Each consecutive pair measures later minus earlier pose. The Jacobian
    // blocks are accumulated, so a pair that names one slot twice measures
    // nothing instead of pulling that slot toward zero.
    for (std::size_t j = 1; j < poses.size(); ++j) {
        // Three poses give two pairs and 14 rows. If the earlier position is (1, 0, 0) and the
        // later one (3, 0, 0), z is (2, 0, 0), with -1 on the earlier slot's diagonal and +1 on
        // the later one's. A shift common to both poses cancels out.
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j - 1);
        for (int side = 0; side < 2; ++side) {
            const TrailPoseMeasurement &pose = poses[j - 1 + side];
            const double sign = side == 0 ? -1.0 : 1.0;
            h.block<3, 3>(row, positionOffset(pose.trailIndex)).diagonal().array() += sign;
            z.segment<3>(row) += sign * pose.position;
            if (withOrientation) {
                h.block<4, 4>(row + 3, orientationOffset(pose.trailIndex)).diagonal().array() += sign;
                // The sign is chosen per pose against its own slot. A flipped sign on one side
                // would turn a small difference into one of length near 2.
                z.segment<4>(row + 3) += sign * alignedSign(pose.orientation, trailOrientation(pose.trailIndex));
            }
        }
    }
    updatePoseTrailEntries(h, z, variance);
}

void EKFImplementation::updateStationaryAccelerometer(const Eigen::Vector3d &accelerometerMean, double variance) {
    // The Jacobian ends after the later of the two bias blocks, so the orientation entries must
    // lie before that point. index.bat is negative when there is no scale block.
    const int k = std::max(index.baa, index.bat) + 3;
    const Eigen::Vector3d gravity(0, 0, -settings.gravity);
    Eigen::Matrix3d rotation;
    std::array<Eigen::Matrix3d, 4> dR;
    quaternionRotationMatrix(mean.segment<4>(index.ori), rotation, dR);
    Eigen::Vector3d corrected = accelerometerMean;
    if (index.bat >= 0) corrected = corrected.cwiseProduct(mean.segment<3>(index.bat));

    // h(x) = b_a - T o a - R(q) gravity, zero for a device at rest.
    const Eigen::Vector3d h = mean.segment<3>(index.baa) - corrected - rotation * gravity;
    auto jacobian = workRegion(jacobianWork, 3, k);
    jacobian.setZero();
    jacobian.block<3, 3>(0, index.baa).setIdentity();
    // The derivative with respect to the scale is minus the raw average, not the corrected one.
    if (index.bat >= 0) jacobian.block<3, 3>(0, index.bat) = -accelerometerMean.asDiagonal().toDenseMatrix();
    for (int u = 0; u < 4; ++u) jacobian.col(index.ori + u) = -dR[u] * gravity;
    const Eigen::Matrix3d r = covarianceScale * variance * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d y = -h;
    // The orientation is not renormalised here; predict does that after the whole group of
    // stationary updates.
    kalmanUpdate(jacobian, r, y, true, false);
}

} // namespace odometry
} // namespace kelvaro
