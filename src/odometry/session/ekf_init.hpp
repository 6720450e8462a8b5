#ifndef KELVARO_ODOMETRY_SESSION_EKF_INIT_HPP
#define KELVARO_ODOMETRY_SESSION_EKF_INIT_HPP

// Stereo start-up of the filter: right after the filter has been started, a
// reference frame's stereo-triangulated points are fixed in the world and the
// following frames' camera poses are solved against them (PnP). The motion
// found this way becomes position and orientation updates of the filter until
// enough of them have been made; then the regular visual update takes over.

#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {
class Camera;
class FrameImpl;
class FrameSet;
} // namespace tracker
namespace odometry {

class DebugPublisher;
class EKF;
class TrackStore;
struct Parameters;

class EkfInit {
public:
    virtual ~EkfInit();
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
    // True for a frame set without a stereo pair, or after half a camera
    // trail of successful updates.
    virtual bool isDone() const = 0;
    // One frame: `camera` is the first tracker frame's camera, `tracks` the
    // tracker's tracks of the frame (only their ids are read). True when the
    // filter was updated (and on the first call of a mono setup).
    virtual bool update(EKF &ekf, const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &tracks, const std::vector<tracker::FrameImpl *> &trackerFrames,
        const tracker::FrameSet &frameSet) = 0;
};

// Null when stereo triangulation is off; throws "Kelvaro error: EkfInit
// requires -useStereo." when stereo input is off. `parameters` must outlive
// the object.
std::unique_ptr<EkfInit> createEkfInit(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
