#ifndef KELVARO_AFT_VELOCITY_PRIOR_HPP
#define KELVARO_AFT_VELOCITY_PRIOR_HPP

// Stiffness and mean of one velocity-and-bias prior record, shared by the
// own problem and the Ceres Solver adapter: the configured ones, unless the
// record brings a velocity of its own with a positive weight.

#include <array>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"

namespace kelvaro {
namespace aft {

// 9 x 9, column-major, over velocity, gyroscope bias and accelerometer bias.
inline std::array<float, 81> velocityAndBiasPriorStiffness(
    const slam::ProblemAdapter::ResidualBlock::VelocityAndBiasPrior &record, const slam::NoiseParameters &noise) {
    std::array<float, 81> stiffness =
        record.velocityOnly != 0 ? noise.velocityPriorStiffness() : noise.velocityBiasPriorStiffness();
    if (record.velocityWeight > 0) {
        for (int i = 0; i < 3; ++i) stiffness[static_cast<std::size_t>(i * 9 + i)] = record.velocityWeight;
    }
    return stiffness;
}

inline std::array<double, 9> velocityAndBiasPriorMean(
    const slam::ProblemAdapter::ResidualBlock::VelocityAndBiasPrior &record, const slam::NoiseParameters &noise) {
    const std::array<float, 9> configured = noise.velocityBiasPriorMean();
    std::array<double, 9> mean{};
    for (std::size_t i = 0; i < 9; ++i) mean[i] = configured[i];
    if (record.velocityWeight > 0) {
        for (std::size_t i = 0; i < 3; ++i) mean[i] = record.velocity[i];
    }
    return mean;
}

} // namespace aft
} // namespace kelvaro

#endif
