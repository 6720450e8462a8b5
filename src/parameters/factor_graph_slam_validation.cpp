// Refusals of factor-graph SLAM settings at build time.

#include "parameters/factor_graph_slam_validation.hpp"

#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

void validateFactorGraphSlamSettings(const Parameters &parameters) {
    const ParametersSlam &slam = parameters.slam;
    validateSlamOutputFiles(slam);
    if (slam.slamOwnThread && slam.slamLimitQueuedInputs && slam.slamMaxQueuedInputs == 0) {
        util::throwError(
            "slamMaxQueuedInputs must be a positive number of message slots for the SLAM worker with "
            "useFactorGraphBackEnd, useSlam, slamOwnThread and slamLimitQueuedInputs (current value 0)");
    }
    // The SLAM side is built on the first sample; refuse its unsupported
    // settings now, by key.
    // Keys the factor-graph SLAM side would otherwise ignore silently.
    auto unavailable = [](const char *key) {
        util::throwErrorf("%s is not available with useFactorGraphBackEnd and useSlam", key);
    };
    if (slam.useLandmarks) unavailable("useLandmarks");
    if (slam.markerDetection) unavailable("markerDetection");
    if (!slam.aprilTagPath.empty()) unavailable("aprilTagPath");
    if (!slam.mapLoadPath.empty()) unavailable("mapLoadPath");
    if (slam.icpEnabled) unavailable("icpEnabled");
    if (slam.multiwayRegistrationAtEnd) unavailable("multiwayRegistrationAtEnd");
    if (slam.multiwayRegistrationAfterLoopClosure) unavailable("multiwayRegistrationAfterLoopClosure");
    if (slam.reconstructionEnabled) unavailable("reconstructionEnabled");
}

} // namespace odometry
} // namespace kelvaro
