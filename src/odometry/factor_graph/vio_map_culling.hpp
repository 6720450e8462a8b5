#ifndef KELVARO_SLAM_VIO_MAP_CULLING_HPP
#define KELVARO_SLAM_VIO_MAP_CULLING_HPP

// Keeps the factor-graph VIO window at `cameraTrailLength` keyframes: after
// every frame at most one keyframe leaves, a redundant second-newest one
// first, otherwise one chosen so that recent keyframes stay dense and older
// ones thin out geometrically. The keyframe remover decides how it leaves:
// merged out of its two IMU links, marginalised into the dense prior when it
// is the oldest, or removed plainly. With a SLAM side and
// `windowedVioMapCulling`, keyframes the SLAM side placed in the window
// (outside the IMU chain) do not count against its size.
//
// One thread: the VIO side's.

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
struct KeyFrame;
} // namespace slam

namespace aft {
namespace mapCullingHelpers {

class KeyFrameRemover {
public:
    virtual ~KeyFrameRemover() = default;
    // Removes kf; newerId is the next newer keyframe (-1: kf is the newest),
    // anchorId the keyframe up to which a full marginaliser works (-1: none).
    // False when a removal component failed (the map keeps kf).
    virtual bool cullKeyFrame(slam::Map &map, const slam::KeyFrame &kf, int newerId, int anchorId) = 0;
    virtual void responseApplied(slam::Map &map) = 0;
};

// mode: build the marginalising components; with `useFullMarginalization`
// also the first-estimate marginaliser, which then removes every keyframe
// up to anchorId, and which responseApplied resets from the map's prior.
std::unique_ptr<KeyFrameRemover> makeKeyFrameRemover(bool mode, const odometry::Parameters &parameters);

} // namespace mapCullingHelpers

class VioMapCulling {
public:
    virtual ~VioMapCulling() = default;
    // Removes at most one keyframe when the window is over its size; false
    // when that removal failed.
    virtual bool cull(slam::Map &map) = 0;
    virtual void responseApplied(slam::Map &map) = 0;
};

// sharedVariables: the keyframes the SLAM side holds (null without one).
// Without local adjustment on the SLAM side, the window marginalises its
// oldest keyframes as it does without a SLAM side: the SLAM side then moves
// keyframes only on loops, and the window must keep what it learnt of the
// ones it drops.
std::unique_ptr<VioMapCulling> makeVioMapCulling(
    const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *sharedVariables);

// The first keyframe older than k (ids from `lowestId` up) whose map-pose
// position lies within `distance` and whose z axis lies within
// `angleDegrees` of k's; null when none, when k has loop closures, or when k
// carries an absolute-pose prior that its predecessor lacks.
const slam::KeyFrame *findCloseOlderKeyFrame(
    const slam::Map &map, const slam::KeyFrame &k, float distance, float angleDegrees, std::int32_t lowestId);

} // namespace aft
} // namespace kelvaro

#endif
