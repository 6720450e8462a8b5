#ifndef KELVARO_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP
#define KELVARO_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP

// Closes a loop that re-recognition, ICP or marker observations found: the
// keyframes of the loop chain are copied into a scratch map, optimised there
// against the fixed older side, and the result is written back only when it
// passes the checks (no numerical failure, every free keyframe's down
// direction kept within `loopClosureMaxTiltChange` degrees, every odometry
// link still consistent, the loop's own measured error no larger than the
// odometry can have drifted since the current keyframe was last tied to the
// older map, and no keyframe moved or turned far beyond that error). An
// error beyond what odometry surely drifts closes the loop only once a
// second recognition of a nearby keyframe measured the same error. In the
// loop's problem each link weighs by the inverse of the covariance the
// odometry gave it, so the correction goes where the odometry was least
// sure; an accepted loop moves the keyframes' odometry poses with them. A
// rejected loop leaves the map as it was.
//
// One thread per instance (the scratch map and slice are members).

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/map/debug_publisher.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;
class Deduplicator;
struct KeyFrame;

class LoopClosureOptimizer {
public:
    using Statistics = DebugPublisher::CurrentLoopClosureStats;

    virtual ~LoopClosureOptimizer() = default;

    // Every keyframe of the map, the pending one included, optimised
    // together (with the marker residuals under `useLandmarks`); the
    // keyframe argument is not read. Accepted: written back.
    virtual bool optimizeWithLandmarks(Map &map, const KeyFrame *keyFrame, Statistics &statistics) = 0;

    // Closes the loop from `current` (pending included) back to the older
    // `loop` keyframe. The chain runs from `current` along its previous
    // keyframes while they are linked, up to `loop` or to an id jump above
    // maxIdGap (when positive); its last keyframe is the fixed anchor. With
    // an ICP pose (current's map pose found by ICP; null when none) current
    // is held there; without, the matches (query: current's map point,
    // train: the older one) tie current to the fixed older points. With
    // apply, a chain shorter than `loopClosureMinPathKeyframes` is refused,
    // and an accepted loop is written back and its matched points merged.
    // Throws "Kelvaro error: <prefix>detached loop closure" for a keyframe
    // of the chain without previous keyframe.
    virtual bool optimizeLoop(Map &map, KeyFrame &current, KeyFrame &loop, const util::SE3 *icpPose,
        const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap, Statistics &statistics) = 0;
};

// Statistics are written only with a debug publisher. The deduplicator, the
// parameters and the publisher (may be null) must outlive the object.
std::unique_ptr<LoopClosureOptimizer> makeLoopClosureOptimizer(
    Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *debugPublisher);

} // namespace slam
} // namespace kelvaro

#endif
