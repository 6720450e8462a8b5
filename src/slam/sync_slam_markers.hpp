#ifndef KELVARO_SLAM_SYNC_SLAM_MARKERS_HPP
#define KELVARO_SLAM_SYNC_SLAM_MARKERS_HPP

// The marker side of the SLAM step: AprilTag detection on each new keyframe
// (`markerDetection`) and, under `useLandmarks`, keeping the keyframe placed
// by the marker landmarks of known pose instead of by loop closure, so that
// the map sits in the coordinates of the marker file.
//
// Threads: one thread at a time, the SLAM step's.

#include <memory>

#include "slam/re_recognition.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DebugPublisher;
class LoopClosureOptimizer;
class Map;

// What the landmarks decided for the step's keyframe.
struct MarkerStep {
    bool used = false;         // `useLandmarks`: no loop search, landmarks place the map
    bool lost = false;         // not yet placed by the landmarks when the step began
    bool skipTracking = false; // kept without local-map tracking (lost, or placed by the landmarks)
    bool mapMoved = false;     // the first placement moved the whole map
    bool restart = false;      // too many failures: clear the map and run the input again
};

class SlamMarkers {
public:
    // Builds the marker module (reads `aprilTagPath`) and the landmark
    // localiser; throws the module's errors. The optimiser and the
    // publisher (may be null) must outlive the object.
    static std::unique_ptr<SlamMarkers> create(
        const odometry::Parameters &parameters, LoopClosureOptimizer &loopClosureOptimizer, DebugPublisher *publisher);
    virtual ~SlamMarkers() = default;

    // Detects markers for the map's pending keyframe; nothing without
    // `markerDetection`.
    virtual void detect(const tracker::FrameSet &frames, Map &map) = 0;
    // The landmark localisation of the pending keyframe. `trackable`: the
    // step may track the keyframe now (localised, no external pose, no
    // loaded fixed map, loop detection on). Without `useLandmarks` nothing
    // is done and `used` is false.
    virtual MarkerStep localize(Map &map, ReRecognition::Result &loopState, bool trackable) = 0;
    // Whether the step counts as lost for the keyframe decision, given its
    // own localised flag (which counts without `useLandmarks`).
    virtual bool lost(bool localized) const = 0;
    // Whether the map is placed by the landmarks (meaningful under
    // `useLandmarks`).
    virtual bool localized() const = 0;
};

// The marker settings checked as the SLAM step would check them, so that a
// bad marker file or family fails when the session is built rather than on
// the SLAM thread at the first keyframe. Nothing without `markerDetection`.
void checkMarkerSettings(const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
