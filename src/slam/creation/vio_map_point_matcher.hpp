#ifndef KELVARO_SLAM_VIO_MAP_POINT_MATCHER_HPP
#define KELVARO_SLAM_VIO_MAP_POINT_MATCHER_HPP

// Ties the map points that the odometry's tracks made in a keyframe to the
// key points SLAM detected in the same image, by pixel distance, so that
// those map points receive SLAM descriptors. One thread per instance.

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/track_association.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DescriptorSet;
class Map;
struct KeyFrame;

class VioMapPointMatcher {
public:
    // stereo: the rig's configuration frame set has two tracker frames. The
    // block (`vioMapPointMatchRadius`, `orbScaleFactor`) must outlive the
    // matcher.
    static std::unique_ptr<VioMapPointMatcher> create(bool stereo, const odometry::ParametersSlam &parameters);
    virtual ~VioMapPointMatcher() = default;

    // For every track with depth whose first view is in camera 0 and whose
    // map point (through trackToMapPoint) the keyframe observes: the nearest
    // unclaimed full-resolution key point of `keyPoints` (camera 0's),
    // strictly within the match radius, is claimed. Mono rig: the key point's
    // descriptors go to the track's map point, the observation takes the
    // map point's distance as depth. Stereo rig: the map point that this
    // keyframe's stereo triangulation made from that key point (createdIds
    // with createdKeyPoints, the key point index of each, in parallel) hands
    // its descriptors over and is removed; a key point that made none hands
    // over nothing. Returns the number of tracks matched; 0 with a negative
    // radius.
    virtual std::int64_t matchTracks(Map &map, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> &tracks, const DescriptorSet &keyPoints,
        const std::vector<std::int32_t> &createdIds, const std::vector<std::int32_t> &createdKeyPoints,
        const KeyFrame &keyFrame, const TrackMapPointTable &trackToMapPoint) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
