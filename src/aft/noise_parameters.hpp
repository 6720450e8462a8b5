#ifndef KELVARO_AFT_NOISE_PARAMETERS_HPP
#define KELVARO_AFT_NOISE_PARAMETERS_HPP

// Optimisation weights of the SLAM problems, derived once from the
// configuration and copied into every problem, the map optimiser and the IMU
// pre-integrator. Fifteen single-precision values, in this order.

#include <array>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

struct NoiseParameters {
    // 1: Huber threshold of the reprojection residuals (huberLossThreshold).
    float huberThreshold = 1.5f;
    // 2: noise of a reprojection observation in normalised image units
    // (slamVisualNoise; 0.01 until the configuration is read).
    float visualNoise = 0.01f;
    // 3: gravity magnitude (m/s²); the gravity vector is (0, 0, -g).
    float gravityMagnitude = 9.819f;
    // 4-6: inverse noise of the IMU factor's position, velocity and rotation.
    float imuPositionWeight = 1.0f;
    float imuVelocityWeight = 1.0f;
    float imuRotationWeight = 1.0f;
    // 7-8: bias random walks of the IMU factor.
    float accelerometerBiasWalk = 1.0f;
    float gyroscopeBiasWalk = 1.0f;
    // 9-11: inverse standard deviations of the velocity-and-bias prior.
    float velocityPriorWeight = 1.0f;
    float accelerometerBiasPriorWeight = 1.0f;
    float gyroscopeBiasPriorWeight = 1.0f;
    // 12: weight of the gauge-fix (heading anchor) constraint.
    float gaugeFixWeight = 1.0f;
    // 13: weight of the gravity-direction prior.
    float gravityPriorWeight = 1.0f;
    // 14: weight of the normal prior on camera intrinsics.
    float intrinsicsPriorWeight = 1.0f;
    // 15: weight of the velocity-only prior.
    float velocityOnlyPriorWeight = 1.0f;
    // The factor by which every inertial noise figure above is scaled, so
    // that visual and inertial terms keep the odometry's balance.
    float inertialScale = 1.0f;

    NoiseParameters() = default;
    explicit NoiseParameters(const odometry::Parameters &parameters);

    // 9 x 9, column-major, diag(w9 I3, w11 I3, w10 I3) over velocity,
    // gyroscope bias and accelerometer bias.
    std::array<float, 81> velocityBiasPriorStiffness() const;
    // 9 x 9, column-major, w15 I3 on the velocity, zero elsewhere.
    std::array<float, 81> velocityPriorStiffness() const;
    std::array<float, 9> velocityBiasPriorMean() const;
};

} // namespace slam
} // namespace kelvaro

#endif
