#include "aft/imu_preintegrator.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "aft/imu_factor_conversions.hpp"
#include "aft/noise_parameters.hpp"
#include "aft/quaternion_log.hpp"
#include "aft/rotation_helpers.hpp"
#include "parameters/imu_noise_units.hpp"
#include "util/error.hpp"
#include "util/reading_jump.hpp"

namespace kelvaro {
namespace aft {

ImuPreIntegrator::~ImuPreIntegrator() = default;

namespace {

using Mat16 = Eigen::Matrix<double, 16, 16>;
using Mat15 = Eigen::Matrix<double, 15, 15>;
using Vec16 = Eigen::Matrix<double, 16, 1>;

// Jitter added to the diagonal of a positive semi-definite factor covariance
// (a bias random walk of zero), relative to its largest diagonal entry: the
// deterministic coordinates get a large but finite weight.
constexpr double kCovarianceJitter = 1e-10;

class ImuPreIntegratorEKF final : public ImuPreIntegratorBase {
public:
    explicit ImuPreIntegratorEKF(const slam::NoiseParameters &noise) : noise_(noise) {
        noiseCovariance_.setZero();
        const double accelerometerWeight = noise.imuVelocityWeight;
        const double gyroscopeWeight = noise.imuRotationWeight;
        const double gyroscopeWalk = noise.gyroscopeBiasWalk;
        const double accelerometerWalk = noise.accelerometerBiasWalk;
        const double positionWeight = noise.imuPositionWeight;
        noiseCovariance_.block<3, 3>(0, 0) = Eigen::Matrix3d::Identity() / (accelerometerWeight * accelerometerWeight);
        noiseCovariance_.block<3, 3>(3, 3) = Eigen::Matrix3d::Identity() / (gyroscopeWeight * gyroscopeWeight);
        if (gyroscopeWalk * gyroscopeWalk > 0)
            noiseCovariance_.block<3, 3>(6, 6) = gyroscopeWalk * gyroscopeWalk * Eigen::Matrix3d::Identity();
        if (accelerometerWalk * accelerometerWalk > 0)
            noiseCovariance_.block<3, 3>(9, 9) = accelerometerWalk * accelerometerWalk * Eigen::Matrix3d::Identity();
        positionRegularizationVariance_ = 1.0 / (positionWeight * positionWeight);
        for (int m = 0; m < 3; ++m) {
            Quaternion4<double> e = Quaternion4<double>::Zero();
            e[m] = 1.0;
            quaternionRateMatrices_[m] = quaternionRightMatrix<double>(e);
        }
    }

    void reset(const ImuPose &start, const VelocityBias &startVelocityBias) override {
        startPose_ = start;
        endOrientation_ = start.orientation;
        deltaPosition_ = {0.0, 0.0, 0.0};
        startVelocityBias_ = startVelocityBias;
        endVelocityBias_ = startVelocityBias;
        elapsedTime_ = 0.0f;
        rejectionReported_ = false;
        resetDelta();
    }

    virtual void resetDelta() {
        for (int i = 0; i < 3; ++i) mean_[i] = deltaPosition_[i];
        for (int i = 0; i < 4; ++i) mean_[3 + i] = endOrientation_[i];
        for (int i = 0; i < 9; ++i) mean_[7 + i] = endVelocityBias_[i];
        covariance_.setZero();
        transitionProduct_.setIdentity();
    }

    void propagate(double dt, const ImuSample &sample) override;

    void predict(ImuPose &endPose, VelocityBias &endVelocityBias) const override {
        for (int i = 0; i < 3; ++i) endPose.position[i] = startPose_.position[i] + deltaPosition_[i];
        endPose.orientation = endOrientation_;
        endVelocityBias = endVelocityBias_;
    }

    Eigen::MatrixXd covariance() const override { return covariance_; }
    Eigen::VectorXd mean() const override { return mean_; }

    bool hasCovariance() const override {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (!(std::abs(covariance_(i, j)) <= 1e-12)) return true;
        return false;
    }

    bool buildFactor(LinearImuFactor &out) const override;

    bool evaluateFactor(NonLinearRecoveredImuFactor &out) const override {
        LinearImuFactor linear;
        ImuPose end;
        VelocityBias endVelocityBias;
        predict(end, endVelocityBias);
        const bool built = buildFactor(linear);
        const std::array<double, kImuFactorRows> zero{};
        linearToRecoveredImuFactor(
            {linear, startPose_, end, startVelocityBias_, endVelocityBias_, elapsedTime_, zero}, out);
        if (!built) clearFactor(out);
        return built;
    }

    bool evaluateFactorAt(RelativeLinearImuFactor &out) const override {
        LinearImuFactor linear;
        ImuPose end;
        VelocityBias endVelocityBias;
        predict(end, endVelocityBias);
        const bool built = buildFactor(linear);
        const std::array<double, kImuFactorRows> zero{};
        toRelativeLinearImuFactor(
            {linear, startPose_, end, startVelocityBias_, endVelocityBias_, elapsedTime_, zero}, out);
        if (!built) clearFactor(out);
        return built;
    }

private:
    template <typename Factor>
    static void clearFactor(Factor &f) {
        f.jacobian.fill(0.0);
        f.offset.fill(0.0);
    }

    bool whitening(const Mat15 &sigma, Mat15 &whitener) const;
    void addJumpUncertainty(double dt, const ImuSample &sample, const Quaternion4<double> &q, Mat16 &P);

    // Start and predicted end of the interval.
    VelocityBias startVelocityBias_{};
    VelocityBias endVelocityBias_{};
    ImuPose startPose_;
    std::array<double, 3> deltaPosition_{};
    std::array<double, 4> endOrientation_{0.0, 0.0, 0.0, 1.0};
    float elapsedTime_ = 0.0f;

    const slam::NoiseParameters noise_;
    // Noise order: accelerometer, gyroscope, gyroscope-bias walk,
    // accelerometer-bias walk.
    Eigen::Matrix<double, 12, 12> noiseCovariance_;
    double positionRegularizationVariance_ = 0.0;

    // Per-step scratch.
    Mat16 stepJacobian_;
    Eigen::Matrix<double, 16, 12> noiseJacobian_;

    Vec16 mean_ = Vec16::Zero();
    Mat16 covariance_ = Mat16::Zero();
    // Product of the step Jacobians since the last resetDelta.
    Mat16 transitionProduct_ = Mat16::Identity();
    // Omega_m q = q (x) (e_m, 0).
    std::array<Eigen::Matrix4d, 3> quaternionRateMatrices_;

    bool rejectionReported_ = false;
    mutable bool regularisationReported_ = false;

    // Kept across intervals: a jump does not end at a keyframe.
    util::ReadingJump specificForceJump_{util::MAX_ACCELEROMETER_STEP};
    util::ReadingJump rateJump_{util::MAX_GYROSCOPE_STEP};
};

void ImuPreIntegratorEKF::propagate(double dt, const ImuSample &sample) {
    if (dt <= 0) return;
    bool finite = std::isfinite(dt);
    for (int i = 0; i < 3; ++i)
        finite = finite && std::isfinite(sample.angularVelocity[i]) && std::isfinite(sample.specificForce[i]);
    if (!finite) {
        if (!rejectionReported_)
            util::warn("IMU pre-integration: a sample or time step that is not finite was ignored");
        rejectionReported_ = true;
        return;
    }

    const Eigen::Vector3d omega = Eigen::Vector3d(sample.angularVelocity[0], sample.angularVelocity[1],
                                      sample.angularVelocity[2]) - mean_.segment<3>(10);
    const Eigen::Vector3d acceleration = Eigen::Vector3d(sample.specificForce[0], sample.specificForce[1],
                                             sample.specificForce[2]) - mean_.segment<3>(13);
    const Quaternion4<double> q = mean_.segment<4>(3);
    const Eigen::Vector3d v = mean_.segment<3>(7);

    const Quaternion4<double> dq = quaternionExpWithJacobian(dt * omega, nullptr);
    const Eigen::Matrix4d M = quaternionRightMatrix<double>(dq);
    const Quaternion4<double> qNext = M * q;
    // The specific force is turned into the world at the middle of the step:
    // the end orientation would bias the velocity by half a step of rotation.
    const Eigen::Matrix4d Mh = quaternionRightMatrix<double>(quaternionExpWithJacobian(0.5 * dt * omega, nullptr));
    const Quaternion4<double> qHalf = Mh * q;
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = rotationMatrixDerivatives<double>(qHalf, dR);
    const Eigen::Vector3d worldAcceleration =
        R * acceleration + Eigen::Vector3d(0, 0, -static_cast<double>(noise_.gravityMagnitude));

    // Position over the step with its acceleration (p += dt v alone lags by
    // dt/2 times the interval's velocity change, several times the position
    // noise of a keyframe interval at datasheet noise).
    Vec16 next = mean_;
    next.segment<3>(0) += dt * v + 0.5 * dt * dt * worldAcceleration;
    next.segment<3>(7) = v + dt * worldAcceleration;
    next.segment<4>(3) = qNext;

    // Derivatives of the end and the middle orientation with respect to the
    // rate: G_q column m is dt/2 (q (x) (e_m, 0)) (x) dq.
    Eigen::Matrix<double, 4, 3> Gq, Gh;
    for (int m = 0; m < 3; ++m) {
        Gq.col(m) = 0.5 * dt * M * quaternionRateMatrices_[m] * q;
        Gh.col(m) = 0.25 * dt * Mh * quaternionRateMatrices_[m] * q;
    }
    Eigen::Matrix<double, 3, 4> dRa;
    for (int k = 0; k < 4; ++k) dRa.col(k) = dR[k] * acceleration;
    const Eigen::Matrix<double, 3, 4> Fvq = dt * dRa * Mh;
    const Eigen::Matrix3d Fvw = dt * dRa * Gh; // velocity by the rate

    Mat16 &F = stepJacobian_;
    F.setIdentity();
    F.block<4, 4>(3, 3) = M;
    F.block<4, 3>(3, 10) = -Gq;
    F.block<3, 4>(7, 3) = Fvq;
    F.block<3, 3>(7, 10) = -Fvw;
    F.block<3, 3>(7, 13) = -dt * R;
    // The position follows half the step's velocity change.
    F.block<3, 3>(0, 7) = dt * Eigen::Matrix3d::Identity();
    F.block<3, 4>(0, 3) = 0.5 * dt * Fvq;
    F.block<3, 3>(0, 10) = -0.5 * dt * Fvw;
    F.block<3, 3>(0, 13) = -0.5 * dt * dt * R;

    Eigen::Matrix<double, 16, 12> &G = noiseJacobian_;
    G.setZero();
    G.block<4, 3>(3, 3) = Gq;
    G.block<3, 3>(7, 0) = dt * R;
    G.block<3, 3>(7, 3) = Fvw;
    G.block<3, 6>(0, 0) = 0.5 * dt * G.block<3, 6>(7, 0);
    G.block<3, 3>(10, 6).setIdentity();
    G.block<3, 3>(13, 9).setIdentity();

    // The noise record holds per-sample figures at the tuned IMU rate; a
    // step of another length gets what the densities give it: white noise
    // variance per step in proportion to 1/dt, bias walk in proportion to dt.
    const double whiteScale = 1.0 / (odometry::TUNED_IMU_RATE * dt);
    const double walkScale = odometry::TUNED_IMU_RATE * dt;
    Eigen::Matrix<double, 12, 12> Q = noiseCovariance_;
    Q.topLeftCorner<6, 6>() *= whiteScale;
    Q.bottomRightCorner<6, 6>() *= walkScale;
    Mat16 P = F * covariance_ * F.transpose() + G * Q * G.transpose();
    for (int i = 0; i < 3; ++i) P(i, i) += dt * dt * positionRegularizationVariance_;
    addJumpUncertainty(dt, sample, qNext, P);
    const Mat16 phi = F * transitionProduct_;

    // A step that overflows must not poison the interval.
    if (!next.allFinite() || !P.allFinite() || !phi.allFinite()) {
        if (!rejectionReported_)
            util::warn("IMU pre-integration: a step that gave non-finite values was ignored");
        rejectionReported_ = true;
        return;
    }
    mean_ = next;
    covariance_ = P;
    transitionProduct_ = phi;
    for (int i = 0; i < 3; ++i) deltaPosition_[i] = mean_[i];
    for (int i = 0; i < 4; ++i) endOrientation_[i] = mean_[3 + i];
    for (int i = 0; i < 9; ++i) endVelocityBias_[i] = mean_[7 + i];
    elapsedTime_ = static_cast<float>(static_cast<double>(elapsedTime_) + dt);
}

// The noise model trusts every reading to its noise density. Readings that
// jump farther from the last sound one than any sampled motion does (a
// glitch, or a shock the sensor's bandwidth does not resolve) change the
// velocity or the attitude by an amount nothing vouches for: that much is
// added to the velocity or the attitude uncertainty, as the filter does for
// the accelerometer, so that the tracks correct the keyframes rather than
// bend the biases around a confident wrong state. A change that lasts is
// motion, and is trusted again.
void ImuPreIntegratorEKF::addJumpUncertainty(double dt, const ImuSample &sample, const Quaternion4<double> &q,
    Mat16 &P) {
    // In the units of the noise record, scaled as the inertial noise is.
    const double scale2 = static_cast<double>(noise_.inertialScale) * static_cast<double>(noise_.inertialScale);
    const double velocityVariance = specificForceJump_.step(dt,
        Eigen::Vector3d(sample.specificForce[0], sample.specificForce[1], sample.specificForce[2]));
    if (velocityVariance > 0) P.block<3, 3>(7, 7) += scale2 * velocityVariance * Eigen::Matrix3d::Identity();
    const double angleVariance = rateJump_.step(dt,
        Eigen::Vector3d(sample.angularVelocity[0], sample.angularVelocity[1], sample.angularVelocity[2]));
    if (angleVariance > 0) {
        // A body-frame rotation d of the end orientation: q (x) (d/2, 0).
        Eigen::Matrix<double, 4, 3> G;
        for (int m = 0; m < 3; ++m) G.col(m) = 0.5 * quaternionRateMatrices_[m] * q;
        P.block<4, 4>(3, 3) += scale2 * angleVariance * G * G.transpose();
    }
}

// W with W sigma W^T = I, W lower triangular (the inverse Cholesky factor).
bool ImuPreIntegratorEKF::whitening(const Mat15 &sigma, Mat15 &whitener) const {
    const double largest = sigma.diagonal().maxCoeff();
    if (!sigma.allFinite() || !(largest > 0)) {
        util::warn("IMU pre-integration: no covariance to build a factor from; the factor is left empty");
        return false;
    }
    Eigen::LLT<Mat15> llt(sigma);
    if (llt.info() != Eigen::Success) {
        if (!regularisationReported_)
            util::warn("IMU pre-integration: factor covariance is not positive definite; regularised");
        regularisationReported_ = true;
        llt.compute(sigma + kCovarianceJitter * largest * Mat15::Identity());
        if (llt.info() != Eigen::Success) {
            util::warn("IMU pre-integration: factor covariance cannot be factorised; the factor is left empty");
            return false;
        }
    }
    const Mat15 L = llt.matrixL();
    whitener = L.triangularView<Eigen::Lower>().solve(Mat15::Identity());
    return whitener.allFinite();
}

bool ImuPreIntegratorEKF::buildFactor(LinearImuFactor &out) const {
    out.linOrientation1 = startPose_.orientation;
    out.linOrientation2 = endOrientation_;
    const Quaternion4<double> qs(startPose_.orientation.data());
    const Quaternion4<double> qe(endOrientation_.data());

    Eigen::Matrix<double, 15, 16> T2 = Eigen::Matrix<double, 15, 16>::Zero();
    T2.block<3, 3>(0, 0).setIdentity();
    T2.block<3, 4>(3, 3) = quaternionLeftMatrix<double>(qe).transpose().topRows<3>();
    T2.block<9, 9>(6, 7).setIdentity();
    Eigen::Matrix<double, 16, 15> T1 = Eigen::Matrix<double, 16, 15>::Zero();
    T1.block<3, 3>(0, 0).setIdentity();
    T1.block<4, 3>(3, 3) = quaternionLeftProductJacobian<double>(qs);
    T1.block<9, 9>(7, 6).setIdentity();

    const Mat15 sigma = T2 * covariance_ * T2.transpose();
    Mat15 W;
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, LinearImuFactor::kCoordinates>> J(out.jacobian.data());
    Eigen::Map<Eigen::Matrix<double, kImuFactorRows, 1>> offset(out.offset.data());
    if (!whitening(sigma, W)) {
        J.setZero();
        offset.setZero();
        return false;
    }
    J.rightCols<15>() = W;
    J.leftCols<15>() = -W * T2 * transitionProduct_ * T1;

    Eigen::Matrix<double, LinearImuFactor::kCoordinates, 1> xLin = Eigen::Matrix<double, 30, 1>::Zero();
    for (int i = 0; i < 3; ++i) {
        xLin[i] = startPose_.position[i];
        xLin[15 + i] = startPose_.position[i] + deltaPosition_[i];
    }
    for (int i = 0; i < 9; ++i) {
        xLin[6 + i] = startVelocityBias_[i];
        xLin[21 + i] = endVelocityBias_[i];
    }
    offset = -J * xLin;
    return true;
}

} // namespace

std::unique_ptr<ImuPreIntegrator> ImuPreIntegrator::create(const slam::NoiseParameters &noise) {
    return std::make_unique<ImuPreIntegratorEKF>(noise);
}

} // namespace aft
} // namespace kelvaro
