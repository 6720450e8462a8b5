#ifndef KELVARO_ODOMETRY_EKF_EKF_HPP
#define KELVARO_ODOMETRY_EKF_EKF_HPP

// The odometry's extended Kalman filter: one mean and one dense covariance over
// position, velocity, orientation, IMU biases, optional calibration blocks and a
// trail of past camera poses (layout in ekf_state_index.hpp).
//
// Conventions of every operation:
// - quaternions are (w, x, y, z); the orientation rotates world vectors into
//   the IMU frame; the world frame is east-north-up with gravity (0, 0, -g);
// - every covariance held is the true one times c = noiseScale^2. Sensor
//   updates take noise in true units; `update`, `updateWithResidual` and
//   `mahalanobisTest` take covariances already multiplied by c; getters return
//   the stored (scaled) values;
// - a trail slot counts from 0 (the newest pose); -1 means the current pose;
// - compass angles are degrees, 0 north, 90 east.
// The filter is not thread-safe; it runs on the odometry processing thread.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf_state_index.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// A pose measurement of the current pose (trailIndex -1) or of a trail slot.
struct TrailPoseMeasurement {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
    int trailIndex = -1;
};

class EKF {
public:
    // The filter reads its settings from the record once, here.
    static std::unique_ptr<EKF> build(const Parameters &parameters);
    virtual ~EKF();

    // Pose and velocity at the start of tracking. `aligned` tells that the pose
    // comes from a global alignment (all orientation directions get the same
    // variance); otherwise the yaw is nearly free of variance (relative frame).
    // velocityStd > 0 also sets the velocity variance.
    virtual void initialize(
        const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation,
        const Eigen::Vector3d &velocity,
        bool aligned,
        double velocityStd) = 0;
    // Zero velocity, velocity variance kept.
    virtual void initializePose(
        const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation,
        bool aligned) = 0;

    // Time update with one IMU sample (seconds, rad/s, m/s^2, IMU frame).
    virtual void predict(
        double time,
        const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer) = 0;

    virtual Eigen::Vector3d position() const = 0;
    virtual Eigen::Vector3d velocity() const = 0;
    virtual Eigen::Vector4d orientation() const = 0;
    virtual Eigen::Vector3d gyroscopeBias() const = 0;
    virtual Eigen::Vector3d accelerometerBias() const = 0;
    // The configured initial value when the state has no magnetometer bias.
    virtual Eigen::Vector3d magnetometerBias() const = 0;
    // (1, 1, 1) when the state has no accelerometer transform.
    virtual Eigen::Vector3d accelerometerTransform() const = 0;
    virtual Eigen::Vector3d gyroscopeBiasVariance() const = 0;
    virtual Eigen::Vector3d accelerometerBiasVariance() const = 0;
    virtual Eigen::Vector3d magnetometerBiasVariance() const = 0;
    virtual Eigen::Vector3d accelerometerTransformVariance() const = 0;
    virtual Eigen::Matrix3d positionCovariance() const = 0;
    virtual Eigen::Matrix3d velocityCovariance() const = 0;

    // The configured trail length, whether or not the slots hold poses yet.
    virtual int poseTrailSize() const = 0;
    virtual Eigen::Vector3d trailPosition(int slot) const = 0;
    virtual Eigen::Vector4d trailOrientation(int slot) const = 0;
    // Time of a filled slot (std::out_of_range otherwise); -1 the current time.
    virtual double trailTimestamp(int slot) const = 0;

    virtual double speed() const = 0;
    virtual double horizontalSpeed() const = 0;

    // Chi-square gate at 95 %: 0 accept, 3 reject. H acts on the first
    // H.cols() state entries; R is scaled.
    virtual int mahalanobisTest(
        const Eigen::VectorXd &residual,
        const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) = 0;
    // Kalman update with a measurement z (innovation z - H x) or with a given
    // innovation. H acts on the first H.cols() state entries; R is scaled.
    virtual void update(
        const Eigen::VectorXd &measurement,
        const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) = 0;
    virtual void updateWithResidual(
        const Eigen::VectorXd &innovation,
        const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) = 0;

    // Horizontal direction of the field minus the magnetometer bias against
    // the compass angle of the world field.
    virtual void updateMagnetometer(
        const Eigen::Vector3d &field, double angleDegrees, double variance, int slot) = 0;
    // Compass heading of the calibration's forward axis.
    virtual void updateHeading(float headingDegrees, double variance, int slot) = 0;
    // Horizontal direction of an IMU-frame vector against a compass angle;
    // gateScale > 0 gates with that multiple of the measurement covariance.
    virtual void updateDirection(
        double angleDegrees,
        const Eigen::Vector3d &direction,
        double variance,
        int slot,
        double gateScale,
        bool withMagnetometerBias) = 0;
    virtual void updateVelocity(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) = 0;
    virtual void updateSpeed(double speed, double variance) = 0;
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;
    virtual void updateZeroVelocity(double variance) = 0;
    // Zero velocity with a growing variance, at intervals during the first
    // seconds after the start, until any zero-velocity update was applied.
    virtual void updateVelocityPseudoMeasurement() = 0;
    virtual void updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) = 0;
    virtual void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int slot) = 0;
    virtual void updatePosition(const Eigen::Vector3d &position, double variance, int slot) = 0;
    // East and north.
    virtual void updateHorizontalPosition(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance, int slot) = 0;
    virtual void updateAltitude(float altitude, double standardDeviation, int slot) = 0;
    virtual void updateVerticalVelocity(float verticalVelocity, double standardDeviation) = 0;
    virtual void updateOrientation(const Eigen::Vector4d &orientation, double variance, int slot) = 0;
    // Absolute poses of trail slots, or the differences of consecutive records.
    virtual void updatePoseTrail(
        const std::vector<TrailPoseMeasurement> &poses, double variance, bool withOrientation) = 0;
    virtual void updatePoseTrailRelative(
        const std::vector<TrailPoseMeasurement> &poses, double variance, bool withOrientation) = 0;

    // The part of the state before the trail.
    virtual void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const = 0;
    // Uses the first inertial-size entries; empties the trail time list.
    virtual void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) = 0;
    // 0 when the state has no time shift.
    virtual double timeShift() const = 0;

    // Moves the current and every trail position by `position - position()`.
    virtual void translatePositions(const Eigen::Vector3d &position) = 0;
    // Moves the whole state rigidly so that the pose of `slot` becomes the given one.
    virtual void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int slot) = 0;

    // Feature-track gate: 0 accept, 2 RMS residual above rmsThreshold (>= 0),
    // 3 chi-square reject (only when standardDeviation >= 0).
    virtual int mahalanobisTestTrack(
        const Eigen::MatrixXd &H,
        const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement,
        double standardDeviation,
        double rmsThreshold) = 0;
    // Update with measurement noise standardDeviation^2 I (true units).
    virtual void updateIsotropic(
        const Eigen::MatrixXd &H,
        const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement,
        double standardDeviation) = 0;
    // The same gate and update with H = D + A B given in parts, as a
    // triangulated point's measurement is: D the rows' own pose (and other
    // sparse) columns, A (m x 3) the projections' derivatives by the point,
    // B (3 x k) the point's derivatives by the state. Equal results to
    // rounding, without forming the dense products of H.
    virtual int mahalanobisTestTrack(
        const Eigen::MatrixXd &D,
        const Eigen::MatrixXd &A,
        const Eigen::MatrixXd &B,
        const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement,
        double standardDeviation,
        double rmsThreshold) = 0;
    virtual void updateIsotropic(
        const Eigen::MatrixXd &D,
        const Eigen::MatrixXd &A,
        const Eigen::MatrixXd &B,
        const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement,
        double standardDeviation) = 0;

    // The current pose becomes trail slot 0; `slotToDrop` (-1: the oldest) is
    // removed. Needs a running clock.
    virtual void augmentPoseTrail(int slotToDrop) = 0;
    // Removes slot 0; the oldest slot is left empty.
    virtual void replaceNewestTrailPose() = 0;

    virtual Eigen::Vector3d featurePoint(int point) const = 0;
    virtual void resetFeaturePoint(int point, const Eigen::Vector3d &value) = 0;
    // State offset of a point, -1 for point -1.
    virtual int featurePointIndex(int point) const = 0;

    // Treats the oldest trail pose as known: the rest of the covariance is
    // conditioned on it and the pose gets a large, uncorrelated variance.
    virtual void conditionOnLastPose() = 0;
    // Zeroes the covariance rows and columns of the gyroscope and
    // accelerometer biases and of the accelerometer transform.
    virtual void decorrelateBiases() = 0;
    virtual void normalizeQuaternions(bool currentOnly) = 0;
    virtual void setTime(double time) = 0;
    virtual bool isPositiveSemiDefinite() = 0;
    virtual void symmetrizeCovariance() = 0;
    virtual void setMean(const Eigen::VectorXd &mean) = 0;
    virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;
    // False (t still written) before the clock runs.
    virtual bool currentTime(double &time) const = 0;
    // Stored trail times plus one.
    virtual int timestampCount() const = 0;
    virtual const Eigen::VectorXd &meanRef() const = 0;
    virtual Eigen::MatrixXd covarianceCopy() const = 0;
    virtual const Eigen::MatrixXd &covarianceRef() const = 0;
    // Dense map of the augmentation that drops the oldest slot.
    virtual Eigen::MatrixXd lastAugmentationMatrix() const = 0;
    // Transition matrix of the last prediction (identity outside the inertial part).
    virtual Eigen::MatrixXd lastTransitionMatrix() const = 0;
    // Two readable lines: inertial blocks with their largest deviation, time.
    virtual std::string stateString() const = 0;
    virtual int stateDimension() const = 0;
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EKFStateIndex &stateIndex() const = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
