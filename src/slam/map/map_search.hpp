#ifndef KELVARO_SLAM_MAP_SEARCH_HPP
#define KELVARO_SLAM_MAP_SEARCH_HPP

// Neighbourhood questions over a map: which keyframes share map points with
// a keyframe, which map points those neighbours see, which keyframes follow
// an id, which keyframe lies nearest in space; and the full check of the
// map's invariants. An instance keeps scratch containers between calls and
// serves one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kelvaro {
namespace slam {

class Map;
struct KeyFrame;

class MapSearch {
public:
    using KeyFrameCallback = std::function<void(std::int32_t keyFrameId)>;
    using MapPointCallback = std::function<void(std::int32_t mapPointId)>;

    static std::unique_ptr<MapSearch> create();
    virtual ~MapSearch() = default;

    // Calls back, in ascending id, every other keyframe that shares at least
    // minShared (and at least one) map points with the keyframe.
    virtual void forEachCovisibleKeyFrame(
        const Map &map, std::int32_t keyFrameId, const KeyFrameCallback &callback, int minShared) = 0;
    // The map points of the covisible keyframes, each once, in ascending
    // keyframe id then list order; the keyframe's own only with includeOwn.
    virtual void findSecondNeighborMapPoints(const Map &map, std::int32_t keyFrameId,
        const MapPointCallback &callback, bool includeOwn, int minShared) = 0;
    // Throws "Kelvaro error: x:<rule>" at the first violated invariant.
    virtual void fullConsistencyCheck(const Map &map) = 0;
    // The first n committed keyframes with an id above keyFrameId.
    virtual std::vector<KeyFrame *> keyFramesAfter(Map &map, std::int32_t keyFrameId, std::size_t n) = 0;
    // The candidate (not the keyframe itself, one with a point cloud) whose
    // cloud's reference point lies nearest to the keyframe's, strictly within
    // maxDistance; null when none, when maxDistance is negative or when the
    // keyframe has no point cloud.
    virtual KeyFrame *findNearestKeyFrame(
        Map &map, const std::vector<std::int32_t> &candidates, const KeyFrame &keyFrame, float maxDistance) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
