#ifndef KELVARO_ODOMETRY_EKF_EKF_IMPLEMENTATION_HPP
#define KELVARO_ODOMETRY_EKF_EKF_IMPLEMENTATION_HPP

// The filter's implementation, shared by the ekf*.cpp files only.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_settings.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "util/reading_jump.hpp"

namespace kelvaro {
namespace odometry {

// Internal-check codes of the filter.
enum EkfCheck {
    TRAIL_TIME_BEFORE_START = 881,
    AUGMENT_BEFORE_START = 1376,
    AVERAGING_WITHOUT_FREEZE = 686,
    INVALID_TRAIL_SLOT = 5101,
    MEAN_SIZE_MISMATCH = 5102,
    COVARIANCE_SIZE_MISMATCH = 5103,
    UPDATE_SIZE_MISMATCH = 5104,
    INERTIAL_STATE_TOO_SHORT = 5105,
    INVALID_FEATURE_POINT = 5106,
};

// The top-left rows x cols region of a work buffer, grown first when it is too
// small. Contents are not preserved across operations.
inline Eigen::Block<Eigen::MatrixXd> workRegion(Eigen::MatrixXd &buffer, Eigen::Index rows, Eigen::Index cols) {
    if (buffer.rows() < rows || buffer.cols() < cols) {
        buffer.resize(std::max(rows, buffer.rows()), std::max(cols, buffer.cols()));
    }
    return buffer.topLeftCorner(rows, cols);
}

inline Eigen::VectorBlock<Eigen::VectorXd> workRegion(Eigen::VectorXd &buffer, Eigen::Index size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.head(size);
}

// 95 % quantile of the chi-square distribution: the shared table up to 200
// degrees of freedom, the Wilson-Hilferty approximation beyond.
double chiSquared95Gate(Eigen::Index degreesOfFreedom);

// Unit horizontal direction n of the world-frame vector R(q)^T v and, when J
// is given, its derivative by the quaternion (columns oriColumn..+3) and by a
// 3-vector subtracted from v (columns biasColumn..+2, biasColumn >= 0). False
// when the horizontal part is shorter than 0.01 (n and J untouched).
bool horizontalDirection(
    const Eigen::Vector3d &v,
    const Eigen::Vector4d &q,
    Eigen::Vector2d &n,
    int oriColumn,
    Eigen::MatrixXd *J,
    int biasColumn);

class EKFImplementation : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);
    ~EKFImplementation() override;

    void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        const Eigen::Vector3d &velocity, bool aligned, double velocityStd) override;
    void initializePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        bool aligned) override;
    void predict(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) override;

    Eigen::Vector3d position() const override;
    Eigen::Vector3d velocity() const override;
    Eigen::Vector4d orientation() const override;
    Eigen::Vector3d gyroscopeBias() const override;
    Eigen::Vector3d accelerometerBias() const override;
    Eigen::Vector3d magnetometerBias() const override;
    Eigen::Vector3d accelerometerTransform() const override;
    Eigen::Vector3d gyroscopeBiasVariance() const override;
    Eigen::Vector3d accelerometerBiasVariance() const override;
    Eigen::Vector3d magnetometerBiasVariance() const override;
    Eigen::Vector3d accelerometerTransformVariance() const override;
    Eigen::Matrix3d positionCovariance() const override;
    Eigen::Matrix3d velocityCovariance() const override;
    int poseTrailSize() const override;
    Eigen::Vector3d trailPosition(int slot) const override;
    Eigen::Vector4d trailOrientation(int slot) const override;
    double trailTimestamp(int slot) const override;
    double speed() const override;
    double horizontalSpeed() const override;

    int mahalanobisTest(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) override;
    void update(const Eigen::VectorXd &measurement, const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) override;
    void updateWithResidual(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
        const Eigen::MatrixXd &R) override;

    void updateMagnetometer(const Eigen::Vector3d &field, double angleDegrees, double variance, int slot) override;
    void updateHeading(float headingDegrees, double variance, int slot) override;
    void updateDirection(double angleDegrees, const Eigen::Vector3d &direction, double variance, int slot,
        double gateScale, bool withMagnetometerBias) override;
    void updateVelocity(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override;
    void updateSpeed(double speed, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updateZeroVelocity(double variance) override;
    void updateVelocityPseudoMeasurement() override;
    void updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) override;
    void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int slot) override;
    void updatePosition(const Eigen::Vector3d &position, double variance, int slot) override;
    void updateHorizontalPosition(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance,
        int slot) override;
    void updateAltitude(float altitude, double standardDeviation, int slot) override;
    void updateVerticalVelocity(float verticalVelocity, double standardDeviation) override;
    void updateOrientation(const Eigen::Vector4d &orientation, double variance, int slot) override;
    void updatePoseTrail(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool withOrientation) override;
    void updatePoseTrailRelative(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool withOrientation) override;

    void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override;
    void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override;
    double timeShift() const override;
    void translatePositions(const Eigen::Vector3d &position) override;
    void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int slot) override;

    int mahalanobisTestTrack(const Eigen::MatrixXd &H, const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement, double standardDeviation, double rmsThreshold) override;
    void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &prediction,
        const Eigen::VectorXd &measurement, double standardDeviation) override;
    int mahalanobisTestTrack(const Eigen::MatrixXd &D, const Eigen::MatrixXd &A, const Eigen::MatrixXd &B,
        const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement, double standardDeviation,
        double rmsThreshold) override;
    void updateIsotropic(const Eigen::MatrixXd &D, const Eigen::MatrixXd &A, const Eigen::MatrixXd &B,
        const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement, double standardDeviation) override;

    void augmentPoseTrail(int slotToDrop) override;
    void replaceNewestTrailPose() override;
    Eigen::Vector3d featurePoint(int point) const override;
    void resetFeaturePoint(int point, const Eigen::Vector3d &value) override;
    int featurePointIndex(int point) const override;
    void conditionOnLastPose() override;
    void decorrelateBiases() override;
    void normalizeQuaternions(bool currentOnly) override;
    void setTime(double time) override;
    bool isPositiveSemiDefinite() override;
    void symmetrizeCovariance() override;
    void setMean(const Eigen::VectorXd &mean) override;
    void setCovariance(const Eigen::MatrixXd &covariance) override;
    bool currentTime(double &time) const override;
    int timestampCount() const override;
    const Eigen::VectorXd &meanRef() const override;
    Eigen::MatrixXd covarianceCopy() const override;
    const Eigen::MatrixXd &covarianceRef() const override;
    Eigen::MatrixXd lastAugmentationMatrix() const override;
    Eigen::MatrixXd lastTransitionMatrix() const override;
    std::string stateString() const override;
    int stateDimension() const override;
    void setStationary(bool stationary) override;
    bool isStationary() const override;
    const EKFStateIndex &stateIndex() const override;

private:
    using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
    using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;

    // State offsets of a slot's position and quaternion (-1: current pose).
    int positionOffset(int slot) const;
    int orientationOffset(int slot) const;
    void checkSlot(int slot) const;
    void checkUpdateSizes(Eigen::Index valueSize, const ConstMatrixRef &H, const ConstMatrixRef &R) const;

    // Innovation covariance S = H P_kk H^T + R of the first k = H.cols() state
    // entries into `gateWork`, factorised in place (lower Cholesky factor).
    // False, with a warning, when S is not finite or not positive definite.
    bool factorInnovationCovariance(const ConstMatrixRef &H, const ConstMatrixRef &R);
    // Squared Mahalanobis distance in true units, c e^T S^-1 e, after
    // `factorInnovationCovariance`.
    double scaledMahalanobisDistance(const ConstVectorRef &e);
    // Kalman update: x += K y, P -= K H P (or the Joseph form), K = P H^T S^-1.
    // `value` is z (y = z - H x) or, with `isInnovation`, y itself. False, with
    // the state unchanged, when S cannot be factorised or y is not finite.
    bool kalmanUpdate(const ConstMatrixRef &H, const ConstMatrixRef &R, const ConstVectorRef &value,
        bool isInnovation, bool josephForm);
    void normalizeQuaternionAt(int offset);
    // The inertial propagation of one predict step; a gap in the IMU stream
    // in sub-steps.
    void propagateInertial(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    // Track gate and isotropic update. A track's H is sparse (each row pair
    // touches one trail pose and a few other columns), so H P is gathered
    // from the touched columns of P only and S is factorised once for the
    // gate and the update of an accepted track.
    // Builds (H P)^T and H P H^T into the track work members. With A and B
    // given, H = D + A B (D the first argument).
    void buildTrackProducts(const ConstMatrixRef &H, const ConstMatrixRef *A, const ConstMatrixRef *B);
    // The Cholesky factor of S = H P H^T + variance I from the built products.
    // False, with a warning, as factorInnovationCovariance. The gate and the
    // update of a track use different noises, so each factors its own S.
    bool factorTrackInnovation(double variance);
    // Whether the kept products are those of this H at the present P.
    bool trackProductsMatch(const ConstMatrixRef &H, const ConstMatrixRef *A, const ConstMatrixRef *B) const;
    void checkTrackSizes(const Eigen::MatrixXd &H, const Eigen::MatrixXd *A, const Eigen::MatrixXd *B,
        const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement) const;
    int trackGate(const Eigen::MatrixXd &H, const Eigen::MatrixXd *A, const Eigen::MatrixXd *B,
        const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement, double standardDeviation,
        double rmsThreshold);
    void trackUpdate(const Eigen::MatrixXd &H, const Eigen::MatrixXd *A, const Eigen::MatrixXd *B,
        const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement, double standardDeviation);
    // Kalman update by a direct measurement of value.size() consecutive state
    // entries from `offset`, H = [0 I 0], with the (already scaled) noise R.
    void updateStateEntries(int offset, const ConstVectorRef &value, const ConstMatrixRef &R);
    // Update of pose-trail entries by z = H x with noise variance * I, then the
    // quaternions renormalised and P symmetrised.
    void updatePoseTrailEntries(const ConstMatrixRef &H, const ConstVectorRef &z, double variance);
    void updateVelocityBody(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance);
    void updatePositionBody(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int slot);
    void updateSpeedBody(double speed, double variance, int components);
    // At rest the corrected accelerometer mean equals R(q) (0, 0, g).
    void updateStationaryAccelerometer(const Eigen::Vector3d &accelerometerMean, double variance);
    // x := x[source], P := P[source, source], -1 giving zero.
    void selectState(const std::vector<int> &source);

    EkfSettings settings;
    EKFStateIndex index;
    double covarianceScale;
    int camPoseCount;
    int featureBlockSize;
    int stateDim;
    std::unique_ptr<EKFInertial> inertial;

    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;

    // Work storage, grown when an operation needs more and otherwise reused,
    // so that repeated operations do not allocate.
    Eigen::MatrixXd jacobianWork;   // H of the sensor updates
    Eigen::MatrixXd noiseWork;      // R of the sensor and isotropic updates
    Eigen::MatrixXd hpWork;         // H P
    Eigen::MatrixXd gainWork;       // S^-1 H P = K^T
    Eigen::MatrixXd gateWork;       // S, then its Cholesky factor
    Eigen::MatrixXd covarianceWork; // n x n temporaries
    Eigen::MatrixXd innovationWork; // further temporaries
    Eigen::VectorXd measurementWork;
    Eigen::VectorXd innovationVector;
    Eigen::VectorXd stateWork;

    // The last track factorisation: the row-wise nonzeros of H (start of each
    // row in trackEntryColumns/-Values), the distinct columns touched, and
    // what the factor was built from, to recognise the same H at the same P.
    bool trackProductsValid = false;
    bool trackFactorValid = false; // of S with trackVariance, from the kept products
    double trackVariance = 0;
    Eigen::Index trackStateDim = 0;
    std::vector<Eigen::Index> trackRowStart;
    std::vector<Eigen::Index> trackEntryColumns;
    std::vector<double> trackEntryValues;
    std::vector<Eigen::Index> trackColumns;
    std::vector<char> trackColumnSeen;
    Eigen::MatrixXd trackJacobianCopy;    // H as gated
    Eigen::MatrixXd trackCovarianceCopy;  // P(:, touched columns) as gated
    Eigen::MatrixXd trackHpt;             // (H P)^T, n x m
    Eigen::MatrixXd trackProduct;         // H P H^T
    Eigen::MatrixXd trackFactor;          // lower Cholesky factor of S
    Eigen::MatrixXd trackCompressedJacobian; // H(:, touched columns)
    Eigen::MatrixXd trackCompressedHpt;      // (H P)^T(touched columns, :)
    // H = D + A B of a triangulated point: the nonzero columns of B, P B^T
    // (n x 3), B (H P)^T (3 x m), and copies of A and B as gated.
    bool trackFactored = false;
    Eigen::Index trackPointCols = 0;
    std::vector<Eigen::Index> trackPointColumns;
    Eigen::MatrixXd trackPointWork;
    Eigen::MatrixXd trackPointProduct;
    Eigen::MatrixXd trackPointLeftCopy;
    Eigen::MatrixXd trackPointRightCopy;
    Eigen::Index trackRows = 0;
    Eigen::Index trackCols = 0;

    // Source index of every state entry after augmenting with slot j dropped,
    // and after removing slot 0.
    std::vector<std::vector<int>> augmentationSources;
    std::vector<int> trailShiftSources;
    Eigen::Vector3d defaultMagnetometerBias = Eigen::Vector3d::Zero();

    std::vector<double> trailTimeStamps;
    double elapsedTime = 0;
    double lastPseudoUpdateTime = -1.0;
    bool stationary = false;
    bool wasStationary = false;
    bool zeroVelocityApplied = false;
    double stationaryTime = 0;
    double lastPredictTime = -1.0;
    double startTime = -1.0;
    bool timeUnset = true;
    // Set while consecutive samples are dropped, to warn once per run.
    bool droppingSamples = false;
    // The readings of the last sample, where a gap in the stream begins.
    Eigen::Vector3d previousGyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d previousAccelerometer = Eigen::Vector3d::Zero();
    bool hasPreviousReadings = false;
    // Accelerometer and gyroscope readings that jumped away from the last
    // sound one.
    util::ReadingJump accelerometerJump{util::MAX_ACCELEROMETER_STEP};
    util::ReadingJump gyroscopeJump{util::MAX_GYROSCOPE_STEP};
};

} // namespace odometry
} // namespace kelvaro

#endif
