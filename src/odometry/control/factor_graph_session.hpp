#ifndef KELVARO_ODOMETRY_CONTROL_FACTOR_GRAPH_SESSION_HPP
#define KELVARO_ODOMETRY_CONTROL_FACTOR_GRAPH_SESSION_HPP

// The factor-graph back end. Only its factories are declared in this
// version: its setting is rejected when the odometry control is built.

#include <memory>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// Both throw "Kelvaro error: useFactorGraphBackEnd is not available in this version".
std::unique_ptr<BackEnd> createAftSession(const Parameters &parameters, api::OutputProcessor *outputProcessor);
std::unique_ptr<BackEnd> recreateAftSession(std::unique_ptr<BackEnd> oldSession);

} // namespace odometry
} // namespace kelvaro

#endif
