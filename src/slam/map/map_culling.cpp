/*
 * Thins the map in two passes that share one scratch set. One drops a keyframe's barely observed
 * points that have no descriptors, the other drops poorly observed points that do, once their
 * keyframe is older than the newest few. Both gather ids first and erase afterwards, because
 * erasing edits the id list being walked. The second pass can also drop the oldest keyframe.
 */
#include "slam/map/map_culling.hpp"

#include <algorithm>
#include <iterator>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

namespace {

class MapCullingImpl final : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::ParametersSlam &parameters) : parameters(parameters) {}

    void cullKeyFrame(Map &map, std::int32_t keyFrameId) override {
        removable.clear();
        for (std::int32_t m : map.observedMapPointIds(keyFrameId)) {
            if (map.observerCount(m) <= 1 && !map.hasDescriptors(m)) removable.insert(m);
        }
        map.removeMapPoints(removable);
        if (map.hasFeatures(keyFrameId)) map.removeFeatures(keyFrameId);
    }

    bool cullMap(Map &map) override {
        // A negative delay skips no keyframe.
        const std::size_t recent = static_cast<std::size_t>(std::max(0, parameters.mapCullingKeyframeDelay));
        const auto newestFirst = map.keyFramesNewestFirst();
        if (map.keyFrameCount() <= recent) return false;
        // With ids 1 to 10 and a delay of 3, ids 10, 9 and 8 are skipped and 7 is culled. The
        // count test above ensures this element exists.
        const std::int32_t culled = std::next(newestFirst.begin(), static_cast<std::ptrdiff_t>(recent))->first;

        removable.clear();
        const std::size_t minObservers =
            static_cast<std::size_t>(std::max(0, parameters.mapCullingMinObservations));
        for (std::int32_t m : map.observedMapPointIds(culled)) {
            if (map.hasDescriptors(m) && map.observerCount(m) < minObservers) removable.insert(m);
        }
        map.removeMapPoints(removable);

        // Zero means no limit. At most one keyframe goes per call, so a map far above the limit
        // shrinks over several calls.
        if (parameters.maxKeyframes != 0 && map.keyFrameCount() > parameters.maxKeyframes) {
            map.removeKeyFrame(map.keyFrames().begin()->first, false);
            return true;
        }
        return false;
    }

private:
    const odometry::ParametersSlam &parameters;
    Map::IdSet removable;
};

} // namespace

std::unique_ptr<MapCulling> MapCulling::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

} // namespace slam
} // namespace kelvaro
