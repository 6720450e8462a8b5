#ifndef KELVARO_SLAM_SYNC_SLAM_BASE_HPP
#define KELVARO_SLAM_SYNC_SLAM_BASE_HPP

// The common base of the SLAM drivers: a private copy of the configuration,
// the map, its bundle adjuster and, with `calibrationResultPath` set, the
// optimised calibration validator; the dispatch of a map optimisation
// request to one bundle adjustment, and the map-point priority with which a
// local adjustment chooses its map points.
//
// Threads: used by one thread at a time, the one that runs its driver.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"

namespace kelvaro {
namespace slam {

class DebugPublisher;
class Map;
class OptimizedCalibrationValidator;

class SyncSlamBase {
public:
    enum class MapOptimizationKind : int {
        Local = 0,
        Global = 1,
        Vio = 2,
        LoopClosurePost = 3, // after a loop closure of the factor-graph SLAM side
    };

    struct MapOptimizationArgs {
        MapOptimizationKind kind = MapOptimizationKind::Local;
        // Kind LoopClosurePost: the loop keyframe, held fixed.
        std::int32_t loopKeyFrameId = -1;
        // Kind Vio: the keyframes held fixed.
        const std::vector<std::int32_t> *keyFrameIds = nullptr;
    };

    virtual ~SyncSlamBase();
    SyncSlamBase(const SyncSlamBase &) = delete;
    SyncSlamBase &operator=(const SyncSlamBase &) = delete;

protected:
    // `name` labels the driver ("SLAM", "VIO" or null); the debug publisher
    // may be null.
    SyncSlamBase(const char *name, const odometry::Parameters &parameters, DebugPublisher *debugPublisher);

    // One bundle adjustment of the map. A local request does nothing (status
    // NotOptimized) unless `localBundleAdjustmentEnabled`; with
    // `alwaysGlobalBundleAdjustment` it runs a global one. An optimised map
    // is offered to the calibration validator.
    BundleAdjuster::Status optimizeMap(const MapOptimizationArgs &args);

    // 100000 x (seen by the map's newest keyframe) + 10000 x (most cameras of
    // one keyframe seeing it) + 1000 x (not held fixed lately) + 10 x
    // (observing keyframes of the slice) + (optimisations since it was last
    // held fixed).
    float mapPointPriority(std::int32_t mapPointId, const MapSlice::Builder &builder);
    // The keyframe below which a local adjustment holds keyframes fixed.
    std::int32_t chooseLowerBound();

    const char *name;
    std::int32_t localLowerBound = -1;
    std::int32_t localLowerBoundRepeats = 0;
    odometry::Parameters parameters;
    odometry::ParametersSlam *slamParameters;
    DebugPublisher *debugPublisher;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Map> map;
    std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
    std::vector<MapOptimizer::DebugObservation> debugObservations;
    // The map points scored by the last optimisation (sorted and without
    // repeats once it is done), and during one its newest keyframe (-1 for
    // none), which the scoring otherwise looks up.
    static constexpr std::int64_t kNewestUnknown = -2;
    std::vector<std::int32_t> candidateMapPoints;
    std::int64_t newestKeyFrameId = kNewestUnknown;
    std::unordered_map<std::int32_t, std::int32_t> lastHeldFixed;
    std::uint32_t optimisationCount = 0;
    MapSlice::Builder::Priority priority;
};

} // namespace slam
} // namespace kelvaro

#endif
