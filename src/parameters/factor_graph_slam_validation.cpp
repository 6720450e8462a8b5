// Refusals of factor-graph SLAM settings at build time.

#include "parameters/factor_graph_slam_validation.hpp"

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

void validateFactorGraphSlamSettings(const Parameters &parameters) {
    const ParametersSlam &slam = parameters.slam;
    if (slam.slamOwnThread && slam.slamLimitQueuedInputs && slam.slamMaxQueuedInputs == 0) {
        util::throwError(
            "slamMaxQueuedInputs must be a positive number of message slots for the SLAM worker with "
            "useFactorGraphBackEnd, useSlam, slamOwnThread and slamLimitQueuedInputs (current value 0)");
    }
    // The SLAM side is built on the first sample; refuse its unsupported
    // settings now, by key.
    if (slam.useLandmarks) util::throwError("useLandmarks is not available with useFactorGraphBackEnd and useSlam");
    if (!slam.mapLoadPath.empty()) {
        util::throwError("mapLoadPath is not available with useFactorGraphBackEnd and useSlam");
    }
    if (slam.icpEnabled) util::throwError("icpEnabled is not available with useFactorGraphBackEnd and useSlam");
}

} // namespace odometry
} // namespace kelvaro
