#ifndef KELVARO_SLAM_MAP_CULLING_HPP
#define KELVARO_SLAM_MAP_CULLING_HPP

// Keeps the SLAM map lean: drops map points that can no longer contribute
// and bounds the number of keyframes. Settings: mapCullingKeyframeDelay (the
// newest keyframes left alone), mapCullingMinObservations, maxKeyframes.

#include <cstdint>
#include <memory>

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

class Map;

class MapCulling {
public:
    // The parameters must outlive the culling.
    static std::unique_ptr<MapCulling> create(const odometry::ParametersSlam &parameters);
    virtual ~MapCulling() = default;

    // For the previous keyframe once a new one exists: removes its map points
    // that at most one keyframe observes and that have no descriptors (those
    // with descriptors can still be recognised), and its feature store.
    virtual void cullKeyFrame(Map &map, std::int32_t keyFrameId) = 0;
    // Removes the map points with descriptors that fewer than the minimum
    // observers see, of the keyframe just older than the recent ones; then,
    // above the keyframe limit, the oldest keyframe. True when a keyframe was
    // removed.
    virtual bool cullMap(Map &map) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
