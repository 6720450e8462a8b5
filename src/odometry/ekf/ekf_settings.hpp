#ifndef KELVARO_ODOMETRY_EKF_EKF_SETTINGS_HPP
#define KELVARO_ODOMETRY_EKF_EKF_SETTINGS_HPP

// The filter's view of the configuration record, read once when a filter is
// built (the record does not change while the odometry runs). Defaults are
// those of a default record.

#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

struct Parameters;

struct EkfSettings {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Every covariance the filter holds is the true one times noiseScale^2.
    double noiseScale = 500.0;

    // Initial standard deviations.
    double initialPositionStd = 1e-5;
    double initialVelocityStd = 0.1;
    double initialOrientationStd = 0.0316227766;
    double initialGyroscopeBiasStd = 5e-3;
    double initialAccelerometerBiasStd = 5e-2;
    double initialMagnetometerBiasStd = 0.0; // > 0 adds the BMA block
    double initialAccelerometerTransformStd = 1e-5; // > 0 adds the BAT block
    double initialTimeShiftStd = 1e-5;
    double trailPositionStd = 100.0;
    double trailOrientationStd = 3.16227766;
    // Variance of the yaw direction when initialising without global alignment.
    double relativeYawVariance = 1e-6;
    double conditionedPoseStd = 100.0;
    double featurePointStd = 100.0;

    // Initial means, used only when they hold exactly three values.
    std::vector<double> initialPosition;
    std::vector<double> initialVelocity;
    std::vector<double> initialGyroscopeBias;
    std::vector<double> initialAccelerometerBias;
    std::vector<double> initialAccelerometerTransform;
    std::vector<double> initialMagnetometerBias;
    // From the IMU calibration.
    Eigen::Vector3d calibrationAccelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d calibrationGyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();

    // Inertial process noise (continuous-time densities: white noise per
    // √Hz, bias walk per √s) and bias mean-reversion rates (1/s).
    double accelerometerNoise = 2.12e-4;
    double gyroscopeNoise = 1.2e-5;
    double accelerometerBiasRandomWalk = 1.41e-5;
    double gyroscopeBiasRandomWalk = 7.1e-6;
    double magnetometerBiasRandomWalk = 0.0;
    double accelerometerBiasMeanReversion = 0.0;
    double gyroscopeBiasMeanReversion = 1e-5;
    double magnetometerBiasMeanReversion = 0.0;
    double gravity = 9.819;

    // Stationary handling.
    bool freezeWhenStationary = true;
    bool stationaryAveraging = true;
    double stationaryVelocityVariance = 1e-7;
    double stationaryGyroscopeBiasVariance = 1e-6; // <= 0: none

    // Joseph form of the covariance update.
    bool josephForm = false;

    // Zero-velocity pseudo-measurements after the filter starts.
    double initialVelocityVariance = 1e-4;
    double initialVelocityVarianceTime = 4.0;
    double initialVelocityUpdateInterval = 0.1;
    double initialVelocityUpdateDuration = 2.0;

    static EkfSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry
} // namespace kelvaro

#endif
