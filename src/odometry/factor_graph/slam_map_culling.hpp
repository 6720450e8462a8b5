#ifndef KELVARO_SLAM_SLAM_MAP_CULLING_HPP
#define KELVARO_SLAM_SLAM_MAP_CULLING_HPP

// Keeps the SLAM side's map of the factor-graph back end small: stretches
// of keyframes behind the newest ones become single recovered VIO factors,
// redundant keyframes go (`cullRedundantKeyframes`), the keyframe count is
// held at `maxKeyframes` and weakly observed map points are removed.
// Keyframes shared with the VIO side are never removed by the redundancy
// and limit steps; while the oldest keyframe is shared the map may stay
// above the limit.
//
// One thread at a time: the SLAM step's.

#include <memory>
#include <unordered_set>

#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class Map;
} // namespace slam

namespace aft {

class SlamMapCulling {
public:
    virtual ~SlamMapCulling() = default;
    // False when a VIO factor recovery or a keyframe removal failed (the
    // stretch being culled is then left as it was).
    virtual bool cull(slam::Map &map) = 0;
    // Weak map points of the newest keyframe (with includeNewest) and of the
    // keyframe delayFrames + factorGraphCullingKeyframeDelay behind it.
    virtual void cullMapPoints(slam::Map &map, bool includeNewest) = 0;
    // The recoverer's working map of the last recovery.
    virtual void publishDebug(slam::DebugPublisher &publisher) = 0;
};

// shared: the keyframes the VIO side holds (kept by pointer; null: no
// stretch culling and no protection).
std::unique_ptr<SlamMapCulling> makeSlamMapCulling(
    const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *shared);

} // namespace aft
} // namespace kelvaro

#endif
