/*
 * Turns the configuration record into the filter's own settings value, field by field, renaming
 * some fields on the way. Most values come from the odometry section; the IMU calibration comes
 * from the top level of the record. Numbers pass through without range checks or unit conversion,
 * so deviations are still unsquared and not yet multiplied by noiseScale.
 */
#include "odometry/ekf/ekf_settings.hpp"

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {

EkfSettings EkfSettings::fromParameters(const Parameters &parameters) {
    const ParametersMain &p = parameters.odometry;
    // Starts from the header defaults, each of which is overwritten below; a field added to the
    // struct without a line here would silently keep its default.
    EkfSettings s;
    s.noiseScale = p.noiseScale;

    s.initialPositionStd = p.initialPositionStd;
    s.initialVelocityStd = p.initialVelocityStd;
    s.initialGyroscopeBiasStd = p.initialGyroscopeBiasStd;
    s.initialAccelerometerBiasStd = p.initialAccelerometerBiasStd;
    // EKFStateIndex tests the same record field to decide whether the BMA block exists, so
    // settings and layout must be built from the same record.
    s.initialMagnetometerBiasStd = p.initialMagnetometerBiasStd;
    s.initialAccelerometerTransformStd = p.initialAccelerometerTransformStd;
    s.initialTimeShiftStd = p.initialTimeShiftStd;
    s.trailPositionStd = p.trailPositionStd;
    s.trailOrientationStd = p.trailOrientationStd;
    s.conditionedPoseStd = p.conditionedPoseStd;
    s.initialOrientationStd = p.initialOrientationStd;
    // A variance among deviations: the default 1e-6 corresponds to a deviation of 1e-3.
    s.relativeYawVariance = p.relativeYawVariance;
    s.featurePointStd = p.featurePointStd;

    s.initialPosition = p.initialPosition;
    s.initialVelocity = p.initialVectorB;
    s.initialGyroscopeBias = p.initialGyroscopeBias;
    s.initialAccelerometerBias = p.initialAccelerometerBias;
    s.initialAccelerometerTransform = p.initialAccelerometerTransform;
    s.initialMagnetometerBias = p.initialMagnetometerBias;
    s.calibrationAccelerometerBias = parameters.accelerometerAdditiveBias;
    s.calibrationGyroscopeBias = parameters.gyroscopeAdditiveBias;
    s.imuForward = parameters.imuForward;

    s.accelerometerNoise = p.accelerometerNoise;
    s.gyroscopeNoise = p.gyroscopeNoise;
    s.accelerometerBiasRandomWalk = p.accelerometerBiasRandomWalk;
    s.gyroscopeBiasRandomWalk = p.gyroscopeBiasRandomWalk;
    s.magnetometerBiasRandomWalk = p.magnetometerBiasRandomWalk;
    s.accelerometerBiasMeanReversion = p.accelerometerBiasMeanReversion;
    s.gyroscopeBiasMeanReversion = p.gyroscopeBiasMeanReversion;
    s.magnetometerBiasMeanReversion = p.magnetometerBiasMeanReversion;
    s.gravity = p.gravityMagnitude;

    s.freezeWhenStationary = p.imuStationaryPropagation;
    s.stationaryAveraging = p.imuStationaryAveraging;
    s.stationaryVelocityVariance = p.imuStationaryVelocityVariance;
    s.stationaryGyroscopeBiasVariance = p.imuStationaryGyroBiasVariance;

    // When set, trackUpdate also goes through kalmanUpdate with a fully formed Jacobian instead of
    // its symmetric downdate.
    s.josephForm = p.alternativeCovarianceUpdate;

    s.initialVelocityVariance = p.initialVelocityVariance;
    s.initialVelocityVarianceTime = p.initialVelocityVarianceTime;
    s.initialVelocityUpdateInterval = p.initialVelocityUpdateInterval;
    s.initialVelocityUpdateDuration = p.initialVelocityUpdateDuration;
    return s;
}

} // namespace odometry
} // namespace kelvaro
