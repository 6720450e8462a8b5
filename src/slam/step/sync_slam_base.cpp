/*
 * Runs one bundle adjustment of the map per request and steers which keyframes and map points a
 * local one works on. A request passes through optimizeMap, which picks the adjustment and, for a
 * windowed local one, first asks chooseLowerBound for the keyframe bound. Local and VIO
 * adjustments get a scoring callback that ranks map points and records each one it scores.
 * Afterwards those records update the list of points held fixed, which feeds the scores of the
 * next run, so the state carries over from one request to the next.
 */
#include "slam/step/sync_slam_base.hpp"

#include <algorithm>

#include "slam/map/map.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

// slamParameters points into this object's own copy of the configuration, so the caller's
// parameters need not outlive the constructor.
SyncSlamBase::SyncSlamBase(const char *name, const odometry::Parameters &p, DebugPublisher *debugPublisher)
    : name(name), parameters(p), slamParameters(&parameters.slam), debugPublisher(debugPublisher),
      bundleAdjuster(makeBundleAdjuster(parameters)), map(Map::create()) {
    if (!slamParameters->calibrationResultPath.empty()) {
        calibrationValidator = makeOptimizedCalibrationValidator(parameters);
    }
    // The callback captures this, which stays valid because the class cannot be copied.
    priority = [this](std::int32_t mapPointId, const MapSlice::Builder &builder) {
        return mapPointPriority(mapPointId, builder);
    };
}

// Defined here because the header only forward-declares Map and the validator, and unique_ptr
// needs the complete types to delete them.
SyncSlamBase::~SyncSlamBase() = default;

std::int32_t SyncSlamBase::chooseLowerBound() {
    const std::uint32_t repeatLimit = slamParameters->localBundleAdjustmentAnchorRepeats;
    if (repeatLimit == 0) return -1;
    const auto newest = map->keyFramesNewestFirst();
    if (newest.empty()) return localLowerBound;

    // Walk back from the newest keyframe: the bound advances by one keyframe
    // at a time and is used at most repeatLimit times in a row.
    const std::uint32_t maxMoves = slamParameters->localBundleAdjustmentKeyframes;
    // With a repeat limit of 2, a move limit of 10 and linked keyframes 0 to 5, the first bound is
    // 0, where the chain ends. After keyframe 6 arrives, 0 is used a second time; after 7 the
    // count reaches 3, so the bound becomes 1.
    const KeyFrame *keyFrame = &newest.begin()->second;
    std::int32_t bound = localLowerBound;
    for (std::uint32_t moves = 0;; ++moves) {
        const std::int32_t id = static_cast<std::int32_t>(keyFrame->id);
        const KeyFrame *previous = keyFrame->previous;
        // The move limit is tested first, so a bound that has fallen too far behind the newest
        // keyframe is given up whatever its repeat count.
        if (previous == nullptr || moves >= maxMoves || id == localLowerBound) {
            bound = id;
            break;
        }
        const std::int32_t previousId = static_cast<std::int32_t>(previous->id);
        if (previousId > localLowerBound) {
            keyFrame = previous;
            continue;
        }
        if (previousId == localLowerBound) {
            ++localLowerBoundRepeats;
            bound = static_cast<std::uint32_t>(localLowerBoundRepeats) <= repeatLimit ? localLowerBound : id;
        } else {
            // The chain skips the old bound, so the oldest keyframe still above it takes over.
            bound = id;
        }
        break;
    }
    // A changed bound starts at 1 because this call is already its first use.
    if (bound != localLowerBound) localLowerBoundRepeats = 1;
    localLowerBound = bound;
    return bound;
}

BundleAdjuster::Status SyncSlamBase::optimizeMap(const MapOptimizationArgs &args) {
    MapOptimizer &optimizer = bundleAdjuster->mapOptimizer();
    // Counts skipped local requests too, so the ages in the scores grow with requests, not only
    // with completed adjustments.
    ++optimisationCount;
    candidateMapPoints.clear();
    if (args.kind == MapOptimizationKind::Local && !slamParameters->localBundleAdjustmentEnabled) {
        return BundleAdjuster::Status::NotOptimized;
    }
    // The scoring asks for it once per map point; no optimisation adds or
    // removes keyframes. Forgotten however this one ends.
    const auto newest = map->keyFramesNewestFirst();
    newestKeyFrameId = newest.empty() ? -1 : static_cast<std::int64_t>(newest.begin()->first);
    struct ForgetNewest {
        std::int64_t &id;
        ~ForgetNewest() { id = kNewestUnknown; }
    } forgetNewest{newestKeyFrameId};

    BundleAdjuster::Status status = BundleAdjuster::Status::NotOptimized;
    switch (args.kind) {
    case MapOptimizationKind::Local:
        if (slamParameters->alwaysGlobalBundleAdjustment) {
            status = bundleAdjuster->globalBA(*map);
        } else {
            // Called only for a windowed adjustment, since each call may use up a repeat of the
            // current bound.
            const std::int32_t bound = chooseLowerBound();
            status = bundleAdjuster->localBA(*map, bound, priority);
        }
        break;
    case MapOptimizationKind::Global: status = bundleAdjuster->globalBA(*map); break;
    case MapOptimizationKind::Vio: {
        static const std::vector<std::int32_t> none;
        status = bundleAdjuster->vioBA(*map, args.keyFrameIds != nullptr ? *args.keyFrameIds : none, priority);
        break;
    }
    case MapOptimizationKind::LoopClosurePost:
        status = bundleAdjuster->loopClosureBAPost(*map, args.loopKeyFrameId);
        break;
    default: KELVARO_FAIL(220);
    }

    if (status == BundleAdjuster::Status::Optimized && calibrationValidator) calibrationValidator->addSnapshot(*map);
    // After a numerical failure the held-fixed list stays as it was. A global run scores no
    // points, so its empty candidate list clears the whole list here.
    if (status != BundleAdjuster::Status::NumericalFailure) {
        // The binary search below needs sorted ids.
        std::sort(candidateMapPoints.begin(), candidateMapPoints.end());
        candidateMapPoints.erase(
            std::unique(candidateMapPoints.begin(), candidateMapPoints.end()), candidateMapPoints.end());
        for (std::int32_t id : candidateMapPoints) {
            if (bundleAdjuster->isMapPointFixed(id)) lastHeldFixed[id] = static_cast<std::int32_t>(optimisationCount);
        }
        for (auto it = lastHeldFixed.begin(); it != lastHeldFixed.end();) {
            const bool candidate = std::binary_search(candidateMapPoints.begin(), candidateMapPoints.end(), it->first);
            it = candidate ? std::next(it) : lastHeldFixed.erase(it);
        }
    }
    bundleAdjuster->setName(name);
    debugObservations.clear();
    optimizer.forEachDebugObservation(
        *map, [this](const MapOptimizer::DebugObservation &observation) { debugObservations.push_back(observation); });
    return status;
}

float SyncSlamBase::mapPointPriority(std::int32_t mapPointId, const MapSlice::Builder &builder) {
    candidateMapPoints.push_back(mapPointId);
    std::int64_t count = 0;
    std::int64_t newestObserver = -1;
    std::int64_t maxViews = 0;
    // Both lists are read with the same index: entry i of one belongs to entry i of the other.
    const std::vector<std::int32_t> &observers = map->sortedObservers(mapPointId);
    const std::vector<KeyFrameObservation *> &observations = map->sortedObservations(mapPointId);
    for (std::size_t i = 0; i < observers.size(); ++i) {
        if (!builder.containsKeyFrame(observers[i])) continue;
        ++count;
        newestObserver = std::max<std::int64_t>(newestObserver, observers[i]);
        maxViews = std::max<std::int64_t>(maxViews, static_cast<std::int64_t>(observations[i]->pixels.size()));
    }
    std::int64_t notListed = 1;
    std::int64_t age = 0;
    const auto held = lastHeldFixed.find(mapPointId);
    if (held != lastHeldFixed.end()) {
        notListed = 0;
        // A point held fixed in the previous optimisation has age 1, as the counter has already
        // advanced for this one.
        age = static_cast<std::int64_t>(optimisationCount) - held->second;
    }
    std::int64_t newestId = newestKeyFrameId;
    if (newestId == kNewestUnknown) {
        const auto newest = map->keyFramesNewestFirst();
        newestId = newest.empty() ? -1 : static_cast<std::int64_t>(newest.begin()->first);
    }
    // The check for a non-negative id keeps an empty map's -1 from matching a point without
    // observers in the slice.
    const bool isNewest = newestId >= 0 && newestObserver == newestId;
    // A point seen by the newest keyframe, by two cameras and four keyframes of the slice, scores
    // 121040 if not listed, and 120043 if last held fixed three optimisations ago.
    const std::int64_t value = 100000 * (isNewest ? 1 : 0) + 10000 * maxViews + 1000 * notListed + 10 * count + age;
    return static_cast<float>(value);
}

} // namespace slam
} // namespace kelvaro
