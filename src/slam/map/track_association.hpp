#ifndef KELVARO_SLAM_TRACK_ASSOCIATION_HPP
#define KELVARO_SLAM_TRACK_ASSOCIATION_HPP

// How the map-building modules tie the odometry's feature tracks and the
// key points of a keyframe to map points.

#include <cstdint>
#include <unordered_map>

namespace kelvaro {
namespace slam {

// Track id -> map point id, or map point id -> track id; the two tables of
// one owner are kept as exact inverses of each other.
using TrackMapPointTable = std::unordered_map<std::int32_t, std::int32_t>;

// A key point of a keyframe (camera index, index in that camera's key
// points) that was made into or tied to a map point.
struct KeyPointAssociation {
    std::int64_t cameraIndex = 0;
    std::int64_t keyPointIndex = 0;
    std::int32_t mapPointId = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
