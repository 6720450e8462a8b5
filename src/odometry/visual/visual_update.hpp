#ifndef KELVARO_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP
#define KELVARO_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP

// The filter's visual measurement step: once per frame, feature tracks are
// visited in a sampled order, given a 3-D point (triangulated over the pose
// trail, or taken from the filter's feature slots or the SLAM map), gated and
// applied to the filter as reprojection measurements over the trail poses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual/map_updates.hpp"
#include "odometry/visual/trail_camera_pose.hpp"

namespace kelvaro {
namespace tracker {
struct Feature;
}
namespace odometry {

class DebugPublisher;
class EKF;
class TrackStore;
struct FrameVisualization;
struct Parameters;

// A SLAM map point in odometry world coordinates.
struct SlamMapPoint {
    std::int32_t id = -1;
    std::int32_t trackId = -1; // -1: no odometry track
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

enum VisualUpdateTrackStatus : std::int32_t {
    TRACK_NO_POINT = 0,
    TRACK_TRIANGULATED = 1,
    TRACK_FEATURE_POINT = 2,
    TRACK_MAP_POINT = 3,
    TRACK_REJECTED = 4,
};

// One visited track as reported to the caller.
struct VisualUpdateTrackResult {
    std::int32_t trackId = -1;
    std::int32_t status = TRACK_NO_POINT;
    float x = 0.0f; // the track's pixel in its first camera
    float y = 0.0f;
    Eigen::Vector3d point = Eigen::Vector3d::Zero(); // zero when none
};

// Owned and zeroed by the caller before each update.
struct VisualUpdateCounters {
    std::int32_t measured = 0; // tracks that reached the measurement
    std::int32_t accepted = 0; // tracks used in the filter or put into a feature slot
    std::vector<std::size_t> acceptedTracks; // indices of accepted triangulated tracks
    std::vector<std::int32_t> blacklisted;  // ids added to the blacklist
};

// Per-category counts of the visited tracks: 0 used, 1 too few frames,
// 2 blacklisted, 3 triangulation failed, 4 measurement failed, 5 RMS gate,
// 6 chi-square gate, 8 unclassified. The maps and totals are kept when the
// configuration enables the statistics; the latest update's counts always.
struct VisualUpdateStatistics {
    static constexpr int CATEGORY_COUNT = 9;
    bool enabled = false;
    std::int32_t candidatesSeen = 0;
    std::int32_t candidatesTotal = 0;
    std::map<int, std::int32_t> current;
    std::map<int, std::int32_t> cumulative;
    // The tracks of the latest update, by category.
    std::array<std::int32_t, CATEGORY_COUNT> latest{};

    // Of the latest update: the tracks that reached the measurement, and
    // those of them that failed it or the gate instead of being used.
    std::int32_t latestMeasured() const { return latest[0] + latestRejected(); }
    std::int32_t latestRejected() const { return latest[3] + latest[4] + latest[5] + latest[6]; }
};

class VisualUpdate {
public:
    virtual ~VisualUpdate();
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
    // One visual update. frames: the frame set's frames by camera index (null
    // entries allowed); tracks: the tracker's records of this frame;
    // candidates: the indices listed by the frame track preparation, which
    // runs first. mapPoints and trackToMapPoint come from the SLAM side.
    // referenceDistance is passed to the track sampler.
    virtual void update(
        EKF &ekf,
        TrackStore &store,
        const TrailFrames &frames,
        const std::vector<tracker::Feature> &tracks,
        const std::vector<SlamMapPoint> &mapPoints,
        const std::unordered_map<int, int> &trackToMapPoint,
        std::vector<VisualUpdateTrackResult> &results,
        bool isUpdateFrame,
        bool tracking,
        const std::optional<double> &referenceDistance,
        const std::vector<std::size_t> &candidates,
        VisualUpdateCounters &counters,
        FrameVisualization *visualization) = 0;
    // A VPS sample against the trail frame closest to it (see map_updates.hpp).
    virtual VpsUpdateResult vpsUpdate(
        EKF &ekf, const TrackStore &store, const TrailFrames &frames, const VpsSample &sample) = 0;
    // A SLAM result already in the odometry's world frame; matched lists its
    // keyframes still in the trail. Returns the number of map-point updates.
    virtual int slamMapUpdate(EKF &ekf, TrackStore &store, const TrailFrames &frames,
        const slam::Slam::Result &result, const std::vector<SlamMatchedFrame> &matched) = 0;
    // Valid after an update; the latest update's counts also when the
    // statistics are not enabled.
    virtual const VisualUpdateStatistics &statistics() const = 0;

    static std::unique_ptr<VisualUpdate> build(const Parameters &parameters);
};

} // namespace odometry
} // namespace kelvaro

#endif
