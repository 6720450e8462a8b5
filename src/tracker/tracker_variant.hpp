#ifndef KELVARO_TRACKER_TRACKER_VARIANT_HPP
#define KELVARO_TRACKER_TRACKER_VARIANT_HPP

#include <memory>
#include <vector>

#include "tracker/tracker.hpp"

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
}
namespace tracker {

// A tracking variant that works on camera 0 only (tracker images, RGB-D
// pairs, pre-tracked input). The driver hands it a copy of camera 0's
// previous tracks in `tracks` and owns ids, checks, culling and output.
class TrackerVariant {
public:
    virtual ~TrackerVariant() = default;
    virtual void track(const Tracker::Input &input, const std::shared_ptr<const FrameSet> &previousFrameSet,
        const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
        odometry::FrameVisualization *visualization) = 0;
    virtual void detectNewFeatures(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
        std::vector<Feature> &newFeatures, int maskRadius, odometry::FrameVisualization *visualization) = 0;
};

} // namespace tracker
} // namespace kelvaro

#endif
