// Loop-closure optimiser: chain collection, the scratch-map optimisation and
// its acceptance checks.

#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

// The kind of loop, named in the error of a broken chain.
const char *const ICP_PREFIX = "ICP:    ";
const char *const SPARSE_PREFIX = "Sparse: ";

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(
        Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : parameters(parameters.slam), mapOptimizer(makeMapOptimizer(parameters, 1)), deduplicator(deduplicator),
          debugPublisher(debugPublisher), scratch(Map::create()), sliceBuilder(makeMapSliceBuilder()) {}

    bool optimizeWithLandmarks(Map &map, const KeyFrame *, Statistics &statistics) override {
        sliceBuilder->reset(map);
        sliceBuilder->addAllCameras(true);
        sliceBuilder->addAllKeyFrames(true);
        sliceBuilder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        return optimizeAndCheck(map, true, statistics);
    }

    bool optimizeLoop(Map &map, KeyFrame &current, KeyFrame &loop, const util::SE3 *icpPose,
        const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap, Statistics &statistics) override {
        const std::string prefix = icpPose != nullptr ? ICP_PREFIX : SPARSE_PREFIX;
        if (debugPublisher != nullptr) statistics.loopAttempted = true;
        collectChain(map, current, loop, maxIdGap, prefix);
        if (debugPublisher != nullptr) statistics.chainLength = chain.size();
        if (chain.size() < 2) return false;
        if (apply && chain.size() < parameters.loopClosureMinPathKeyframes) return false;
        const KeyFrame &anchor = *chain.back();
        chain.pop_back();

        const std::int32_t currentId = static_cast<std::int32_t>(current.id);
        const std::int32_t loopId = static_cast<std::int32_t>(loop.id);
        const std::int32_t anchorId = static_cast<std::int32_t>(anchor.id);
        sliceBuilder->reset(map);
        sliceBuilder->addAllCameras(true);
        if (icpPose != nullptr) sliceBuilder->addFixedKeyFrame(currentId);
        sliceBuilder->addFixedKeyFrame(loopId);
        if (anchorId != loopId) sliceBuilder->addFixedKeyFrame(anchorId);
        for (const KeyFrame *keyFrame : chain) sliceBuilder->addKeyFrameOnce(static_cast<std::int32_t>(keyFrame->id));
        for (const KeyFrame *keyFrame : chain) {
            for (const auto &entry : map.loopClosuresFrom(static_cast<std::int32_t>(keyFrame->id))) {
                if (!sliceBuilder->containsKeyFrame(entry.first)) sliceBuilder->addFixedKeyFrame(entry.first);
            }
        }
        sliceBuilder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);

        if (icpPose == nullptr) addMatchConstraints(map, currentId, matches);
        if (icpPose != nullptr) scratch->keyFrame(currentId, false).pose = *icpPose;

        if (!optimizeAndCheck(map, apply, statistics)) return false;
        if (icpPose != nullptr && apply) current.pose = *icpPose;
        if (!matches.empty()) deduplicator.merge(map, matches);
        return true;
    }

private:
    void collectChain(Map &map, KeyFrame &current, const KeyFrame &loop, int maxIdGap, const std::string &prefix) {
        chain.clear();
        KeyFrame *keyFrame = &current;
        chain.push_back(keyFrame);
        while (true) {
            KeyFrame *previous = keyFrame->previous;
            if (previous == nullptr) util::throwError(prefix + "detached loop closure");
            if (!map.hasLink(static_cast<std::int32_t>(previous->id), static_cast<std::int32_t>(keyFrame->id))) break;
            chain.push_back(previous);
            const bool gap = maxIdGap > 0 &&
                static_cast<std::int64_t>(keyFrame->id) - static_cast<std::int64_t>(previous->id) > maxIdGap;
            if (previous == &loop || gap) break;
            keyFrame = previous;
        }
    }

    // The older points, fixed, seen by the free keyframes of the chain: the
    // current keyframe through its sightings of the matched points, the
    // others through their own sightings of the older points.
    void addMatchConstraints(const Map &map, std::int32_t currentId, const std::vector<cv::DMatch> &matches) {
        for (const cv::DMatch &match : matches) {
            if (scratch->hasMapPoint(match.trainIdx)) continue;
            copyMapPointPosition(map.mapPoint(match.trainIdx), scratch->addMapPoint(match.trainIdx));
            const VariableId point = VariableId::mapPoint(match.trainIdx);
            slice.variables.push_back(point);
            slice.fixed.insert(point);
        }
        for (const KeyFrame *keyFrame : chain) {
            const std::int32_t k = static_cast<std::int32_t>(keyFrame->id);
            if (slice.isFixed(VariableId::keyFrame(k))) continue;
            for (const cv::DMatch &match : matches) {
                if (scratch->hasObservation(k, match.trainIdx)) continue;
                if (k == currentId) {
                    if (!map.hasObservation(k, match.queryIdx)) continue;
                    KeyFrameObservation &added = scratch->addObservation(k, match.trainIdx);
                    copyKeyFrameObservation(map.observation(k, match.queryIdx), added);
                    added.mapPointId = static_cast<std::uint32_t>(match.trainIdx);
                } else if (map.hasObservation(k, match.trainIdx)) {
                    copyKeyFrameObservation(
                        map.observation(k, match.trainIdx), scratch->addObservation(k, match.trainIdx));
                }
            }
        }
    }

    bool optimizeAndCheck(Map &map, bool apply, Statistics &statistics) {
        for (const auto &entry : scratch->keyFrames()) {
            scratch->removePriorsOfKind(entry.first, KeyFramePrior::Kind::VioPose);
        }
        if (mapOptimizer->optimize(*scratch, slice) == OptimizationStatus::NumericalFailure) {
            if (debugPublisher != nullptr) statistics.numericalFailure = true;
            return false;
        }

        // The down direction in each free keyframe's frame, before and
        // after: the loop may bend the path but not tilt it.
        float smallestDot = 1.0f;
        const Eigen::Vector3d down(0, 0, -1);
        for (const auto &entry : scratch->keyFrames()) {
            if (slice.isFixed(VariableId::keyFrame(entry.first))) continue;
            const Eigen::Vector3d optimized = entry.second.pose.quaternion().inverse() * down;
            const Eigen::Vector3d before = map.keyFrame(entry.first, true).pose.quaternion().inverse() * down;
            smallestDot = std::min(smallestDot, optimized.cast<float>().dot(before.cast<float>()));
        }
        const double change = std::acos(std::max(-1.0f, std::min(1.0f, smallestDot))) * 180.0 / M_PI;
        if (debugPublisher != nullptr) statistics.gravityChange = change;
        if (change > parameters.loopClosureMaxTiltChange) return false;

        if (!odometryLinksAreValid()) {
            if (debugPublisher != nullptr) statistics.odometryLinksInvalid = true;
            return false;
        }
        if (parameters.globalBundleAdjustmentAfterLoopClosure) return true;
        if (apply) {
            MapSlice::ApplyArgs args;
            args.source = scratch.get();
            args.target = &map;
            args.distanceThreshold = 0;
            args.angleThreshold = 0;
            args.moveByTransform = true;
            MapSlice::applyOptimizedValues(slice, args);
        }
        return true;
    }

    bool odometryLinksAreValid() {
        bool valid = true;
        mapOptimizer->odometryLinkValidity(*scratch, [&](std::int32_t, std::int32_t, bool linkValid) {
            valid = valid && linkValid;
        });
        return valid;
    }

    const odometry::ParametersSlam &parameters;
    std::unique_ptr<MapOptimizer> mapOptimizer;
    Deduplicator &deduplicator;
    DebugPublisher *debugPublisher;
    MapSlice slice;
    std::vector<KeyFrame *> chain;
    std::unique_ptr<Map> scratch;
    MapSliceBuilderPtr sliceBuilder;
};

} // namespace

std::unique_ptr<LoopClosureOptimizer> makeLoopClosureOptimizer(
    Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher);
}

} // namespace slam
} // namespace kelvaro
