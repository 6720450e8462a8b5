#ifndef KELVARO_SLAM_VIO_MAP_POINT_CREATOR_HPP
#define KELVARO_SLAM_VIO_MAP_POINT_CREATOR_HPP

// Map points from the odometry's feature tracks of each new keyframe: a
// track with depth becomes a map point at once; one without is triangulated
// between the two cameras of a stereo observation, or between this keyframe
// and the earlier keyframe farthest away that saw the same track. Sightings
// that cannot be triangulated yet are parked and written into the map, as
// observations of their keyframes, the moment the track becomes a map point.
//
// One thread per instance.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "slam/map/map_records.hpp"
#include "slam/map/slam.hpp"
#include "slam/map/track_association.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameImpl;
}
namespace slam {

class Map;

class VioMapPointCreator {
public:
    // Counter (shared with the rest of SLAM; every new id is drawn by
    // post-increment) and parameters must outlive the creator; `spare` is
    // kept for the owner and not read.
    static std::unique_ptr<VioMapPointCreator> create(
        std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare);
    virtual ~VioMapPointCreator() = default;

    // Turns the input's tracks into map points and observations of
    // `keyFrame` (already in the map with its map pose set). trackerFrames:
    // the frame set's tracker frames, frame i supplying camera i. The two
    // tables are updated as exact inverses and afterwards hold only tracks of
    // this keyframe; `associations` is only appended to (with
    // `vioMapPointTrackPairs`). Nothing at all without `vioMapPoints`.
    virtual void createFromTracks(Map &map, const KeyFrame &keyFrame, TrackMapPointTable &trackToMapPoint,
        TrackMapPointTable &mapPointToTrack, std::vector<KeyPointAssociation> &associations,
        const std::vector<tracker::FrameImpl *> &trackerFrames, const Slam::Input &input) = 0;

    // Tracks with parked sightings, for inspection.
    virtual std::size_t pendingTrackCount() const = 0;
};

// The descriptors of the two views of track `trackIndex` in an input's
// descriptor list; a view is absent when the track has none. A track index
// beyond the list, or a record index beyond its records, throws
// std::out_of_range.
std::array<std::optional<DescriptorObservationView>, 2> trackDescriptorObservations(
    const DescriptorObservationStore &descriptors, std::size_t trackIndex);

} // namespace slam
} // namespace kelvaro

#endif
