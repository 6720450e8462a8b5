#ifndef KELVARO_TRACKER_TRACKER_MULTI_HPP
#define KELVARO_TRACKER_TRACKER_MULTI_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/tracker.hpp"

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
}
namespace tracker {

// Tracking variant for frame sets of one or more plain camera frames:
// temporal optical flow per camera, then stereo matching of single-view
// tracks into overlapping cameras; new features per camera, matched into the
// overlapping cameras the same way. Ids, checks, culling and output are the
// driver's.
class TrackerMulti {
public:
    using FrameSets = std::vector<std::shared_ptr<const FrameSet>>;
    using TrackLists = std::vector<std::vector<Feature>>;
    using IndexMaps = std::vector<std::vector<std::uint64_t>>;

    virtual ~TrackerMulti();
    // Follows each camera's previous tracks into its current frame. Index map
    // j gets, for each previous track of camera j, its position in `tracks`.
    virtual void track(const Tracker::Input &input, const FrameSets &previousFrameSets,
        const TrackLists &previousTracks, std::vector<Feature> &tracks, IndexMaps &indexMaps,
        odometry::FrameVisualization *visualization) = 0;
    // Fresh records (no id) for new corners away from the previous tracks.
    virtual void detectNewFeatures(const Tracker::Input &input, const TrackLists &previousTracks,
        std::vector<Feature> &newFeatures, int maskRadius, odometry::FrameVisualization *visualization) = 0;
    // For a call whose new features cannot be accepted: the detection with
    // its lasting effects (adaptive thresholds, exported masks, random
    // draws) but without building and matching the records. Returns how
    // many records detectNewFeatures would have made.
    virtual std::size_t skipNewFeatures(const Tracker::Input &input, const TrackLists &previousTracks,
        int maskRadius, odometry::FrameVisualization *visualization) = 0;

    // `overlapRectangles` must outlive the tracker; the frame set fixes the
    // camera count.
    static std::unique_ptr<TrackerMulti> build(const FrameSet &frameSet,
        const std::vector<OverlapRect> *overlapRectangles, const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
