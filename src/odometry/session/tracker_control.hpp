#ifndef KELVARO_ODOMETRY_SESSION_TRACKER_CONTROL_HPP
#define KELVARO_ODOMETRY_SESSION_TRACKER_CONTROL_HPP

// The odometry's front door to feature tracking: once per frame set it runs
// the tracker with a motion prediction from the back end, then decides from
// the returned tracks whether the image content moved since the last motion
// reference and whether the device has been still long enough to count as
// stationary. Used on the odometry processing thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
class Tracker;
} // namespace tracker
namespace odometry {

class DebugPublisher;
class OpticalFlowPredictorCallbacks;
struct Parameters;

class TrackerControl {
public:
    // Result of the motion test.
    enum Motion : std::int32_t {
        MOTION_STATIC = 0,
        MOTION_UNDETERMINED = 1,
        MOTION_MOVING = 2,
    };

    struct Input {
        // When set, features are predicted on the horizontal plane this far
        // (metres) below the previous camera.
        std::optional<double> groundDistance;
    };

    struct Output {
        // The tracker's result for the frame set, copied through unchanged.
        std::vector<tracker::Feature> tracks;
        std::int32_t motion = MOTION_UNDETERMINED;
        // No motion seen for at least the configured stationary time.
        bool stationary = false;
        // Input time of this frame set minus that of the previous one; 0 on
        // the first call.
        double frameInterval = 0.0;
    };

    virtual ~TrackerControl();

    // Tracks the frame set and fills `output` (see the fields). Errors of
    // the tracker propagate; a track whose camera index lies beyond the
    // frame set's tracker frames throws std::out_of_range.
    virtual void apply(const OpticalFlowPredictorCallbacks &callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
        const Input &input, Output &output) = 0;
    // The tracker drops the track before its next step (nothing before the
    // tracker exists).
    virtual void blacklistTrack(int trackId) = 0;
    // Forgets the motion reference: the next motion test is undetermined and
    // its frame becomes the new reference.
    virtual void resetMotionReference() = 0;
    // Not owned; null disconnects. Passed on to the tracker.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// Per tracker frame: the stretch of frames whose images gave the tracker no
// feature, for the warning about such a camera. Kept by the session's core so
// that a session rebuilt meanwhile does not warn again of the same stretch.
struct FeaturelessCameras {
    struct Run {
        double since = -1.0; // frame time of its first frame; negative: features now
        bool warned = false;
        std::size_t count = 0; // stretches of at least a second so far
    };
    std::vector<Run> runs;
};

// `parameters` must outlive the object. The tracker is built on first use.
// `featureless`, when given, must outlive it too.
std::unique_ptr<TrackerControl> createTrackerControl(
    const Parameters &parameters, FeaturelessCameras *featureless = nullptr);

// The same around a given tracker instead of the built-in one (a replacement
// tracking front end, or a scripted one in tests).
std::unique_ptr<TrackerControl> createTrackerControl(
    const Parameters &parameters, std::unique_ptr<tracker::Tracker> tracker);

} // namespace odometry
} // namespace kelvaro

#endif
