#ifndef KELVARO_AFT_NOISE_PARAMETERS_HPP
#define KELVARO_AFT_NOISE_PARAMETERS_HPP

// Optimisation noise values of the SLAM back end, derived once from the
// configuration and copied into every problem. Only the members that the
// residuals read are declared here.

#include <array>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

struct NoiseParameters {
    // Reprojection Huber threshold; the loss applies when positive.
    float huberThreshold = 1.5f;
    // Scale of the inertial weights (see imu weights below).
    float imuScale = 1.0f;
    float gravityMagnitude = 9.819f;
    float imuPositionWeight = 1.0f;
    float imuVelocityWeight = 1.0f;
    float imuRotationWeight = 1.0f;
    float accelerometerBiasWalk = 1.0f;
    float gyroscopeBiasWalk = 1.0f;
    // Inverse standard deviations of the velocity-and-bias priors.
    float velocityPriorWeight = 1.0f;
    float gyroscopeBiasPriorWeight = 1.0f;
    float accelerometerBiasPriorWeight = 1.0f;
    float gaugeFixWeight = 1.0f;

    NoiseParameters() = default;
    explicit NoiseParameters(const odometry::Parameters &parameters);

    // 9 x 9, column-major, diagonal blocks on velocity, gyroscope bias and
    // accelerometer bias.
    std::array<float, 81> velocityBiasPriorStiffness() const;
    // 9 x 9, column-major, only the velocity triple.
    std::array<float, 81> velocityPriorStiffness() const;
    std::array<float, 9> velocityBiasPriorMean() const;
};

} // namespace slam
} // namespace kelvaro

#endif
