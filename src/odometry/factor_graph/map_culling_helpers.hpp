#ifndef KELVARO_SLAM_MAP_CULLING_HELPERS_HPP
#define KELVARO_SLAM_MAP_CULLING_HELPERS_HPP

// What keeps the information of a keyframe that the factor-graph back end
// culls from its window: the factor merger joins the two inertial links
// around a keyframe into one link from its predecessor to its successor; the
// simple marginaliser folds the oldest keyframe into a dense prior on its
// successor. The VIO factor recoverer, which turns a stretch of keyframes
// into one VIO factor, is declared for the merger's branch of links that
// hold such a factor and for the SLAM side's culling.
//
// None starts threads or takes locks: each belongs to one keyframe remover
// and runs on the thread of the map's owner.

#include <cstdint>
#include <memory>

#include "aft/vio_factor_record.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace util {
class SE3;
}
namespace slam {
class DebugPublisher;
class Map;
class MapSlice;
struct KeyFrame;
} // namespace slam

namespace aft {
namespace mapCullingHelpers {

class VioFactorRecoverer {
public:
    virtual ~VioFactorRecoverer() = default;
    // The VIO factor between the two kept keyframes of `slice` that sums up
    // what the slice says about them; the caller's map is never changed.
    // newerPoseOut (when given) receives the newer keyframe's pose as the
    // recovery optimised it. False when the optimisation fails numerically,
    // the marginal cannot be computed or is not positive definite on the
    // factor's quantities; then neither output is written.
    virtual bool recover(slam::Map &map, const slam::MapSlice &slice, int olderKeyFrameId, int newerKeyFrameId,
        slam::VioFactorRecord &factor, util::SE3 *newerPoseOut, bool optimizeFirst) = 0;
    virtual void publishDebug(slam::DebugPublisher &publisher) = 0;
};

// Defined with the projection it uses (vio_factor_recovery.cpp).
std::unique_ptr<VioFactorRecoverer> makeVioFactorRecoverer(const odometry::Parameters &parameters);

class FactorMerger {
public:
    virtual ~FactorMerger() = default;
    // Removes `keyFrame` (committed, with a predecessor); when both its links
    // exist they become one link from the predecessor to keyframe
    // `nextKeyFrameId`. True when removed (plainly, when a link was missing);
    // false, with the map unchanged and a warning, when merging failed. Two
    // links of which one is not an IMU or VIO factor: "Kelvaro error: x:97".
    virtual bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId) = 0;
};

class SimpleMarginalizer {
public:
    virtual ~SimpleMarginalizer() = default;
    // Marginalises the oldest keyframe `keyFrame` into a dense prior on
    // keyframe `nextKeyFrameId`, which becomes the map's dense prior (a prior
    // the map held on `keyFrame` is folded in). False, with the map unchanged
    // (its former prior kept), when the marginal cannot be computed or is
    // not a sound square-root prior.
    virtual bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId) = 0;
};

std::unique_ptr<FactorMerger> makeFactorMerger(const odometry::Parameters &parameters);
std::unique_ptr<SimpleMarginalizer> makeSimpleMarginalizer(const odometry::Parameters &parameters);

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro

#endif
