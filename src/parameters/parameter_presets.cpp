#include "parameters/parameter_presets.hpp"

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {

const std::vector<ParameterPreset> &parameterPresets() {
    static const std::vector<ParameterPreset> table;
    return table;
}

} // namespace odometry
} // namespace kelvaro
