#include "odometry/ekf/ekf_implementation.hpp"

#include <algorithm>
#include <cmath>

#include "odometry/math/quaternion.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// A step longer than this (s) is a gap in the IMU stream: odometry IMUs
// deliver 100 Hz or more.
constexpr double MAX_HELD_STEP = 0.02;
// A gap is crossed in sub-steps of at most this (s), the interval of the
// rate the noise figures were tuned at, and at most this many of them (a
// gap of seconds takes longer ones rather than hold up the thread).
constexpr double GAP_SUB_STEP = 0.005;
constexpr double MAX_GAP_SUB_STEPS = 400;

} // namespace

// Each step holds its sample's readings over the interval that ends at it.
// Across a gap in the stream (a USB IMU's hiccup) that held the readings
// after the gap for all of it: the turn and the velocity change of a quarter
// of a second from one reading, and the position without the acceleration
// of the gap, enough to lose the tracks. The gap is crossed as the missing
// samples would have: in short steps whose readings lie on the line between
// the samples at both ends. The noise densities give the sub-steps together
// the process noise of the whole gap.
void EKFImplementation::propagateInertial(
    double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    if (dt <= MAX_HELD_STEP || !hasPreviousReadings) {
        inertial->predict(dt, gyroscope, accelerometer, stationary, mean, covariance, index);
        return;
    }
    const int steps = static_cast<int>(std::min(std::ceil(dt / GAP_SUB_STEP), MAX_GAP_SUB_STEPS));
    for (int k = 1; k <= steps; ++k) {
        const double w = static_cast<double>(k) / steps;
        inertial->predict(dt / steps, (1 - w) * previousGyroscope + w * gyroscope,
            (1 - w) * previousAccelerometer + w * accelerometer, stationary, mean, covariance, index);
    }
}

void EKFImplementation::predict(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    // A corrupt sample would put NaN into the whole state, and a sample from
    // the past would make the next step integrate across the glitch: both are
    // dropped without touching the clock.
    if (!std::isfinite(time) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
        if (!droppingSamples) util::warnf("Dropping IMU sample with non-finite values at time %.6f.", time);
        droppingSamples = true;
        return;
    }
    if (!timeUnset && time < lastPredictTime) {
        if (!droppingSamples) {
            util::warnf("Dropping IMU sample at %.6f s, earlier than the previous sample at %.6f s.", time,
                lastPredictTime);
        }
        droppingSamples = true;
        return;
    }
    droppingSamples = false;

    double dt = 0;
    if (timeUnset) {
        startTime = time;
        timeUnset = false;
        elapsedTime = 0;
    } else {
        dt = time - lastPredictTime;
        elapsedTime = time - startTime;
    }
    lastPredictTime = time;
    // Where a gap after this sample would begin.
    auto rememberReadings = [this, &accelerometer](const Eigen::Vector3d &rate) {
        previousGyroscope = rate;
        previousAccelerometer = accelerometer;
        hasPreviousReadings = true;
    };
    if (dt <= 0) {
        rememberReadings(gyroscope);
        return;
    }

    const double rZeroVelocity = settings.stationaryVelocityVariance;
    const double rGyroscopeBias = settings.stationaryGyroscopeBiasVariance;
    if (stationary) {
        if (!wasStationary) {
            updateZeroVelocity(rZeroVelocity);
            if (rGyroscopeBias > 0) updateGyroscopeBias(gyroscope, rGyroscopeBias);
            normalizeQuaternions(false);
        }
        if (settings.stationaryAveraging) {
            // The averages are applied as if the state had not moved meanwhile.
            if (!settings.freezeWhenStationary) KELVARO_FAIL(AVERAGING_WITHOUT_FREEZE);
            if (!wasStationary) {
                stationaryAccSum.setZero();
                stationaryGyroSum.setZero();
                stationaryTime = 0;
            }
            // Exponentially weighted time averages: sums and total weight
            // decay together with the gyroscope-bias reversion rate.
            stationaryTime += dt;
            stationaryGyroSum += dt * gyroscope;
            stationaryAccSum += dt * accelerometer;
            const double decay = std::exp(-settings.gyroscopeBiasMeanReversion * dt);
            stationaryTime *= decay;
            stationaryGyroSum *= decay;
            stationaryAccSum *= decay;
        }
    } else if (wasStationary && stationaryTime > 0 && settings.stationaryAveraging) {
        updateStationaryAccelerometer(stationaryAccSum / stationaryTime, rZeroVelocity);
        if (rGyroscopeBias > 0) updateGyroscopeBias(stationaryGyroSum / stationaryTime, rGyroscopeBias);
        updateZeroVelocity(rZeroVelocity);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;

    // The noise model trusts every reading to its noise density. Readings
    // that jump farther from the last sound one than any sampled motion does
    // (a glitch, or a shock the sensor's bandwidth does not resolve) change
    // the velocity or the attitude by an amount nothing vouches for: that
    // much is added to the velocity or the attitude uncertainty, so the
    // visual updates correct the state rather than bend the biases around a
    // confident wrong one. A jumped rate does not turn the mean at all: the
    // visual update refuses tracks whose reprojection error is far beyond
    // pixels, as a turn of degrees in one step gives, so a wrong turn could
    // not be corrected. The mean turns at the last sound rate instead.
    double velocityVariance = 0, angleVariance = 0;
    if (stationary) {
        accelerometerJump.settle(accelerometer);
        gyroscopeJump.settle(gyroscope);
    } else {
        velocityVariance = accelerometerJump.step(dt, accelerometer);
        angleVariance = gyroscopeJump.step(dt, gyroscope);
    }
    const Eigen::Vector3d rate = gyroscopeJump.active() ? gyroscopeJump.soundReading() : gyroscope;

    propagateInertial(dt, rate, accelerometer);
    rememberReadings(rate);

    if (velocityVariance > 0) {
        covariance.block<3, 3>(index.vel, index.vel) += covarianceScale * velocityVariance * Eigen::Matrix3d::Identity();
    }
    if (angleVariance > 0) {
        // A turn d of the IMU frame moves q by -1/2 (0, d) (x) q, as the
        // gyroscope noise enters the prediction.
        const Eigen::Vector4d q = mean.segment<4>(index.ori);
        Eigen::Matrix<double, 4, 3> turn;
        for (int i = 0; i < 3; ++i) {
            Eigen::Vector4d axis = Eigen::Vector4d::Zero();
            axis[1 + i] = 0.5;
            turn.col(i) = quaternionMultiply(axis, q);
        }
        covariance.block<4, 4>(index.ori, index.ori) += covarianceScale * angleVariance * turn * turn.transpose();
    }
}

} // namespace odometry
} // namespace kelvaro
