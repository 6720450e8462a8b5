/*
 * Yields null for all inputs, so callers must check before use.
 */
#include "odometry/external_pose_state.hpp"

namespace kelvaro {
namespace odometry {

std::unique_ptr<ExternalPoseState> createExternalPoseState(const Parameters &, bool) { return nullptr; }

} // namespace odometry
} // namespace kelvaro
