#ifndef KELVARO_SLAM_BUNDLE_ADJUSTER_HPP
#define KELVARO_SLAM_BUNDLE_ADJUSTER_HPP

// Bundle adjustment of the SLAM map: which part of the map one adjustment
// optimises, the optimisation of that part in place, and the cleaning
// afterwards (outlier observations removed, map points behind a camera or
// left with too few observers deleted, observation depths refreshed).
//
// Four kinds, each with its label:
//   local  "local BA": the newest keyframes of a window and their map points
//          free, the next older keyframe and covisible keyframes fixed;
//   global "global BA": every keyframe and every map point seen by enough
//          keyframes; the oldest keyframe fixed or the gauge keyframe;
//   VIO    "VIO BA": every keyframe outside a given list, and their points;
//   loop   "loop closure BA post": the keyframes from the newest down to the
//          loop keyframe, which is fixed.
//
// Threads: none; the thread that runs the SLAM step owning the map.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;

class BundleAdjuster {
public:
    using Status = OptimizationStatus;
    // The priority of a map point for the slice being built; higher is kept
    // first when the map points are capped. May be empty.
    using Score = MapSlice::Builder::Priority;

    virtual ~BundleAdjuster() = default;
    // Keyframes older than minKeyFrameId (-1: none) stay fixed; the newest
    // is always free. Status NotOptimized without doing anything when local
    // adjustment is off (`localBundleAdjustmentEnabled`).
    virtual Status localBA(Map &map, std::int32_t minKeyFrameId, const Score &score) = 0;
    virtual Status vioBA(Map &map, const std::vector<std::int32_t> &fixedKeyFrameIds, const Score &score) = 0;
    virtual Status globalBA(Map &map) = 0;
    virtual Status loopClosureBAPost(Map &map, std::int32_t loopKeyFrameId) = 0;
    // An external pose anchors the map from now on: global adjustments
    // neither fix the oldest keyframe nor name a gauge keyframe.
    virtual void setExternallyAnchored() = 0;
    // What the last selection held.
    virtual bool isMapPointSelected(std::int32_t id) const = 0;
    virtual bool isMapPointFixed(std::int32_t id) const = 0;
    virtual bool isKeyFrameSelected(std::int32_t id) const = 0;
    virtual bool isKeyFrameFixed(std::int32_t id) const = 0;
    virtual bool isGaugeKeyFrame(std::int32_t id) const = 0;
    virtual void setName(const char *name) = 0;
    virtual MapOptimizer &mapOptimizer() = 0;
    // The global selection without optimising; the slice of the last run
    // stays when the selection is too small.
    virtual const MapSlice &selectGlobal(Map &map) = 0;

    // Of the last run: its label (empty before the first), its status, the
    // map points it deleted and the observations it removed as outliers.
    virtual const std::string &label() const = 0;
    virtual Status lastStatus() const = 0;
    virtual int removedMapPointCount() const = 0;
    virtual int outlierObservationCount() const = 0;
};

std::unique_ptr<BundleAdjuster> makeBundleAdjuster(const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
