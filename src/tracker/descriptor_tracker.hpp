#ifndef KELVARO_TRACKER_DESCRIPTOR_TRACKER_HPP
#define KELVARO_TRACKER_DESCRIPTOR_TRACKER_HPP

#include <memory>
#include <vector>

#include "tracker/descriptor_observation_store.hpp"
#include "tracker/flow_predictor.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
class DebugPublisher;
struct FrameVisualization;
struct Parameters;
} // namespace odometry
namespace tracker {

class FrameImpl;

// Tracks features that arrive with binary descriptors (ORB or FREAK, in the
// frames' feature lists): previous features of each camera are matched to
// the current ones by descriptor distance near a predicted pixel, unmatched
// ones start tracks, stereo pairs are matched, outliers rejected and surplus
// tracks culled. One thread per instance.
class DescriptorTracker {
public:
    struct Output {
        std::vector<Feature> tracks;
        // Observation entry k holds the descriptors of track k.
        slam::DescriptorObservationStore store;
    };

    virtual ~DescriptorTracker();
    // frames: the frame set's frames indexed by camera, all present with a
    // camera model; frameSetNumber grows by one per frame set.
    virtual void track(const std::vector<FrameImpl *> &frames, const FlowPredictor &predictor, int frameSetNumber,
        Output &output, odometry::FrameVisualization *visualization) = 0;
    virtual void setDebugPublisher(odometry::DebugPublisher *publisher) = 0;

    // kind: 1 ORB, 2 FREAK (FrameDescriptorKind). odometry: the odometry's
    // tracker (true) or SLAM's. The parameters must outlive the tracker.
    static std::unique_ptr<DescriptorTracker> build(int kind, bool odometry,
        const std::vector<OverlapRect> &cameraPairs, const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
