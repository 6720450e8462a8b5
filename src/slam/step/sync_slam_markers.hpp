#ifndef KELVARO_SLAM_SYNC_SLAM_MARKERS_HPP
#define KELVARO_SLAM_SYNC_SLAM_MARKERS_HPP

// The marker side of the SLAM step: AprilTag detection on each new keyframe
// (`markerDetection`). The sightings become landmark observations of the
// keyframe, which the landmark localiser uses under `useLandmarks`.
//
// Threads: one thread at a time, the SLAM step's.

#include <memory>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DebugPublisher;
class Map;

class SlamMarkers {
public:
    // Builds the marker module (reads `aprilTagPath`); throws the module's
    // errors. The publisher (may be null) must outlive the object.
    static std::unique_ptr<SlamMarkers> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
    virtual ~SlamMarkers() = default;

    // Detects markers for the map's pending keyframe; nothing without
    // `markerDetection`.
    virtual void detect(const tracker::FrameSet &frames, Map &map) = 0;
};

// The marker settings checked as the SLAM step would check them, so that a
// bad marker file or family fails when the session is built rather than on
// the SLAM thread at the first keyframe. Nothing without `markerDetection`.
void checkMarkerSettings(const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
