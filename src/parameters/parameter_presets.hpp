#ifndef KELVARO_PARAMETERS_PARAMETER_PRESETS_HPP
#define KELVARO_PARAMETERS_PARAMETER_PRESETS_HPP

#include <vector>

#include "parameters/parameter_parser.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// A named, fixed group of parameter values, recognised by the digest of its
// name. Applying it stores its constants in order and reads nothing.
struct ParameterPreset {
    ParameterNameDigest nameDigest;
    void (*apply)(Parameters &parameters);
};

// The constant preset table, in its fixed order.
const std::vector<ParameterPreset> &parameterPresets();

} // namespace odometry
} // namespace kelvaro

#endif
