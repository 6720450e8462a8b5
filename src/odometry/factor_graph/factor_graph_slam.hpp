#ifndef KELVARO_SLAM_FACTOR_GRAPH_SLAM_HPP
#define KELVARO_SLAM_FACTOR_GRAPH_SLAM_HPP

// The SLAM side of the factor-graph back end. It keeps the SLAM map, merges
// every message of the VIO side into it, adds SLAM map points for the
// newest keyframe, culls the map, tries to close loops, bundle-adjusts and
// answers with the state of the keyframes the VIO side takes over. At the
// end of a run its destructor runs the final bundle adjustment, the
// calibration validation and writes the map and keyframe trajectory files,
// unless a newer map replaced it (the odometry started again after a
// tracking loss), which then does that work instead.
//
// Threads: `step` runs on the channel's worker (or inside `post` on the
// caller's thread with the synchronous channel), one at a time; the
// destructor on the thread that destroys the back end, after the worker
// ended. Nothing is locked.

#include <memory>

#include "odometry/factor_graph/vio_slam_messages.hpp"
#include "slam/step/sync_slam.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
}

namespace aft {

class SyncSlam : public slam::SuccessiveMap {
public:
    virtual ~SyncSlam() = default;
    // One SLAM step: merges the message, answers into the response. Module
    // errors propagate to the caller (the channel's worker).
    virtual void step(VioToSlamMessage &message, SlamToVioResponse &response) = 0;
};

// The publisher may be null and must outlive the result.
std::unique_ptr<SyncSlam> makeSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *publisher);

} // namespace aft
} // namespace kelvaro

#endif
