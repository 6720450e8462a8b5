#ifndef KELVARO_SLAM_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP
#define KELVARO_SLAM_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP

// Map points of keyframes whose frame sets carry the tracker's descriptors:
// a descriptor tracker of SLAM's own follows the key points from keyframe to
// keyframe (positions predicted from the map and the motion since the
// previous keyframe), and its tracks become map points through a map-point
// creator from tracks of its own. Optionally, key points tied both to one of
// these map points and to another map point of the odometry's tracks have
// the two merged.
//
// One thread per instance.

#include <cstdint>
#include <memory>

#include "slam/map/track_association.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class Map;
struct KeyFrame;

class DescriptorTrackerMapPointCreator {
public:
    // Counter and parameters must outlive the creator; `spare` goes to its
    // map-point creator from tracks.
    static std::unique_ptr<DescriptorTrackerMapPointCreator> create(
        std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare);
    virtual ~DescriptorTrackerMapPointCreator() = default;

    // Tracks the keyframe's (at most two) frames when there is a previous
    // keyframe, relativePose being the previous keyframe's body in this
    // keyframe's body frame, and makes map points of the tracks. The two
    // tables are those of the map-point creator from tracks. Returns 1.
    virtual std::int64_t processSlamDescriptorTracker(Map &map, const KeyFrame &keyFrame, bool hasPrevious,
        const util::SE3 &relativePose, TrackMapPointTable &trackToMapPoint, TrackMapPointTable &mapPointToTrack,
        const tracker::FrameSet &frameSet) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
