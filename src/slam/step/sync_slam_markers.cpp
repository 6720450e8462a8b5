// The marker side of the SLAM step (see sync_slam_markers.hpp).

#include "slam/step/sync_slam_markers.hpp"

#include "parameters/parameters.hpp"
#include "slam/markers/april_tag.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {
namespace {

// Puts AprilTag detection behind the SlamMarkers interface for the SLAM step. The detector is
// built once, in the constructor, even with markerDetection off; detect then passes it the frames
// and the map only while the switch is on.
class SlamMarkersImpl final : public SlamMarkers {
public:
    SlamMarkersImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : slam(parameters.slam), aprilTag(AprilTag::create(parameters, publisher)) {}

    void detect(const tracker::FrameSet &frames, Map &map) override {
        if (slam.markerDetection) aprilTag->detect(frames, map);
    }

private:
    // Refers to the caller's parameters, which must outlive this object; detect reads the switch
    // afresh on each call.
    const odometry::ParametersSlam &slam;
    std::unique_ptr<AprilTag> aprilTag;
};

} // namespace

std::unique_ptr<SlamMarkers> SlamMarkers::create(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<SlamMarkersImpl>(parameters, publisher);
}

void checkMarkerSettings(const odometry::Parameters &parameters) { checkAprilTagSettings(parameters); }

} // namespace slam
} // namespace kelvaro
