#ifndef KELVARO_ODOMETRY_CONTROL_FACTOR_GRAPH_SESSION_HPP
#define KELVARO_ODOMETRY_CONTROL_FACTOR_GRAPH_SESSION_HPP

// The factor-graph back end of the odometry control: every synchronised
// sample goes to the factor-graph VIO side, frames first through tracker
// control; external poses are buffered for the keyframes; the engine's
// output is completed with time, tag and the tracking-quality status.
// Triggers get no output on this back end.
//
// Runs on the odometry processing thread under the control's mutex.

#include <memory>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

std::unique_ptr<BackEnd> createAftSession(const Parameters &parameters, api::OutputProcessor *outputProcessor);
// A new session on the old one's core (stored pose, last output, debug
// interface); everything else is rebuilt.
std::unique_ptr<BackEnd> recreateAftSession(std::unique_ptr<BackEnd> oldSession);

} // namespace odometry
} // namespace kelvaro

#endif
