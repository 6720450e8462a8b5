// The SLAM side's map culling of the factor-graph back end: stretches of
// keyframes become recovered VIO factors, redundant keyframes go, the
// keyframe limit holds, weak map points are removed.

#include "odometry/factor_graph/slam_map_culling.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/map_culling_helpers.hpp"
#include "slam/map/map_slice.hpp"
#include "odometry/factor_graph/vio_map_culling.hpp"

namespace kelvaro {
namespace aft {
namespace {

// The defaults mean that no keyframe qualified: the pointer is null and the infinite distance
// fails any path length limit. The pointer leads into the map and is good only until that keyframe
// is removed.
struct RemovalCandidate {
    const slam::KeyFrame *keyFrame = nullptr;
    std::int32_t newerId = -1;
    float neighbourDistance = std::numeric_limits<float>::infinity();
};

class SlamMapCullingImpl : public SlamMapCulling {
public:
    // `shared` may be null, in which case no keyframe counts as shared and no stretches are
    // recovered. The set is not copied, so changes its owner makes between calls are seen here.
    SlamMapCullingImpl(const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *shared)
        : parameters(parameters), shared(shared),
          remover(mapCullingHelpers::makeKeyFrameRemover(false, parameters)),
          recoverer(mapCullingHelpers::makeVioFactorRecoverer(parameters)), builder(slam::makeMapSliceBuilder()) {}

    // Stretches come first, then redundant keyframes, then the limit. False means that a step
    // failed; whatever the earlier steps removed stays removed.
    bool cull(slam::Map &map) override {
        bool failed = false;
        // A pass that returns true has moved the anchor on to a later keyframe, so the loop ends
        // once no stretch end is left beyond it.
        while (cullStretch(map, failed)) {}
        if (failed) return false;

        // Descriptor sources are needed only while a keyframe is new.
        bool second = false;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            if (!second) {
                second = true;
                continue;
            }
            // The walk stops at the first keyframe with nothing to remove, taking the older ones
            // as stripped by earlier passes.
            if (map.removeFeatures(entry.first) == 0) break;
        }

        if (parameters.slam.cullRedundantKeyframes && !removeRedundantKeyFrames(map)) return false;

        bool removedOldest = false;
        const std::size_t limit = parameters.slam.maxKeyframes;
        // A limit of 0 means no limit. Candidates are searched for anew in each round, since a
        // removal changes the neighbours and distances of those that remain.
        while (limit != 0 && map.keyFrameCount() > limit) {
            const RemovalCandidate candidate = findRemovalCandidate(map);
            // The anchor is spared because the next stretch starts at it. When the best candidate
            // is the anchor, or would leave too long a gap, the oldest keyframe goes instead.
            if (candidate.keyFrame != nullptr && candidate.neighbourDistance < parameters.slam.slamMapCullingMaxPathLength
                && static_cast<std::int32_t>(candidate.keyFrame->id) != anchorKeyFrameId) {
                // One removal a pass would never bring a map back to its
                // limit once it is above it (one new keyframe a pass): go on.
                if (!remover->cullKeyFrame(map, *candidate.keyFrame, candidate.newerId, -1)) return false;
                continue;
            }
            const std::int32_t oldest = map.keyFrames().begin()->first;
            // The VIO side still needs this keyframe, so the map is allowed to stay above its
            // limit. If an unshared oldest keyframe was the anchor, repairAnchor picks the new
            // oldest one on the next cull.
            if (isShared(oldest)) break;
            map.removeKeyFrame(oldest, false);
            removedOldest = true;
        }
        // The limit was at least 1 if anything was removed here, so a first keyframe is sure to
        // exist.
        if (removedOldest) {
            slam::KeyFrame &first = map.keyFrames().begin()->second;
            first.vioPose = first.pose;
        }
        return true;
    }

    // Works in two steps: first, on request, points of the newest keyframe that no other keyframe
    // sees, then weak points of one keyframe far enough behind. Points without descriptors are
    // spared in both. Ids are collected first and removed together, so nothing is removed while
    // the observations are being walked.
    void cullMapPoints(slam::Map &map, bool includeNewest) override {
        if (map.keyFrameCount() == 0) return;
        if (includeNewest) {
            weakMapPoints.clear();
            for (std::int32_t m : map.observedMapPointIds(map.keyFramesNewestFirst().begin()->first)) {
                if (map.observerCount(m) < 2 && map.hasDescriptors(m)) weakMapPoints.insert(m);
            }
            if (!weakMapPoints.empty()) map.removeMapPoints(weakMapPoints);
        }
        // With delayFrames 5 and a culling delay of 3 the distance is 8: the target is the ninth
        // newest keyframe, and a map of eight or fewer is left alone. One keyframe is examined per
        // call, so calling this for each new keyframe lets each one be examined as it reaches that
        // age.
        const std::size_t distance =
            static_cast<std::size_t>(parameters.slam.delayFrames) + parameters.slam.factorGraphCullingKeyframeDelay;
        if (map.keyFrameCount() <= distance) return;
        std::size_t i = 0;
        std::int32_t target = -1;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            if (i++ == distance) {
                target = entry.first;
                break;
            }
        }
        weakMapPoints.clear();
        // A negative setting is raised to 0, which removes nothing. Cast directly, it would become
        // a huge count and every target point with descriptors would go.
        const std::size_t protection = static_cast<std::size_t>(std::max(0, parameters.slam.mapCullingMinObservations));
        for (std::int32_t m : map.observedMapPointIds(target)) {
            if (map.observerCount(m) < protection && map.hasDescriptors(m)) weakMapPoints.insert(m);
        }
        if (!weakMapPoints.empty()) map.removeMapPoints(weakMapPoints);
    }

    void publishDebug(slam::DebugPublisher &publisher) override { recoverer->publishDebug(publisher); }

private:
    bool isShared(std::int32_t id) const {
        return shared != nullptr && shared->count(slam::VariableId::keyFrame(id)) != 0;
    }

    // A stretch end or a redundant keyframe removed by another step may have
    // been the anchor: the stretch then starts at the keyframe before it.
    void repairAnchor(const slam::Map &map) {
        if (anchorKeyFrameId == -1 || map.findKeyFrame(anchorKeyFrameId, true) != nullptr) return;
        std::int32_t replacement = -1;
        // Newest first, so the first smaller id is the nearest older keyframe. With keyframes 3, 7
        // and 12, a lost anchor 9 becomes 7; a lost anchor 2 has nothing before it and becomes 3,
        // the oldest.
        for (const auto &entry : map.keyFramesNewestFirst()) {
            if (entry.first < anchorKeyFrameId) {
                replacement = entry.first;
                break;
            }
        }
        if (replacement == -1 && map.keyFrameCount() > 0) replacement = map.keyFrames().begin()->first;
        anchorKeyFrameId = replacement;
    }

    // Replaces the keyframes between the anchor and a chosen end by one VIO factor and makes that
    // end the new anchor. True asks the caller to try again; false means nothing to do or, with
    // `failed` set, that the recovery failed.
    bool cullStretch(slam::Map &map, bool &failed) {
        failed = false;
        if (shared == nullptr || map.keyFrameCount() == 0) return false;
        repairAnchor(map);
        if (anchorKeyFrameId == -1) anchorKeyFrameId = map.keyFrames().begin()->first;
        std::int32_t c = chooseStretchEnd(map);
        if (c == -1) return false;
        firstStretch = false;
        if (c <= anchorKeyFrameId) return false;

        const bool visualOnly = parameters.slam.slamIgnoreImu;
        const slam::KeyFrame &anchor = map.keyFrame(anchorKeyFrameId, true);
        // A shared anchor stays: moving back to take it along would only
        // end the stretch at it again.
        if (anchor.previous != nullptr && !isShared(anchorKeyFrameId)) {
            const std::int32_t previousId = static_cast<std::int32_t>(anchor.previous->id);
            // An anchor close to an older keyframe is redundant: the stretch
            // takes it along.
            if (findCloseOlderKeyFrame(map, anchor, parameters.slam.keyframeMinDistance,
                    parameters.slam.keyframeViewAngle, parameters.slam.cullRedundantKeyframes ? previousId : -1)
                != nullptr) {
                // The former anchor is now an inner keyframe of the stretch and is removed with
                // the others below.
                anchorKeyFrameId = previousId;
            }
        }
        // A keyframe the VIO side holds is never culled: the stretch ends at
        // the oldest shared one inside it instead.
        for (const slam::KeyFrame *k = map.keyFrame(c, true).previous;
             k != nullptr && static_cast<std::int32_t>(k->id) > anchorKeyFrameId; k = k->previous) {
            if (isShared(static_cast<std::int32_t>(k->id))) c = static_cast<std::int32_t>(k->id);
        }

        slam::KeyFrame &end = map.keyFrame(c, true);
        builder->reset(map);
        builder->addAllCameras(true);
        builder->addKeyFrame(anchorKeyFrameId);
        builder->addKeyFrame(c);
        const slam::MapSlice::Builder::Filter unfiltered;
        builder->addKeyFrameMapPointsFiltered(c, unfiltered);
        builder->addKeyFrameMapPointsFiltered(anchorKeyFrameId, unfiltered);
        const slam::KeyFrame *k = end.previous;
        // No keyframe lies between the two ends, so there is nothing to recover or remove. Their
        // link stays as it is and only the anchor moves on.
        if (k == nullptr || static_cast<std::int32_t>(k->id) <= anchorKeyFrameId) {
            builder->build(slice);
            anchorKeyFrameId = c;
            return true;
        }
        for (; k != nullptr && static_cast<std::int32_t>(k->id) > anchorKeyFrameId; k = k->previous) {
            builder->addKeyFrame(static_cast<std::int32_t>(k->id));
            builder->addKeyFrameMapPointsFiltered(static_cast<std::int32_t>(k->id), unfiltered);
        }
        builder->pruneMapPoints(2);
        builder->build(slice);

        const std::int32_t old = anchorKeyFrameId;
        slam::VioFactorRecord factor;
        // With the IMU ignored no factor is recovered, and after the removal the two ends are left
        // without a link between them.
        if (!visualOnly) {
            util::SE3 optimizedPose;
            // The recovery runs before anything is removed: it needs the inner keyframes, and a
            // failure then leaves the stretch in the map with its links.
            if (!recoverer->recover(map, slice, old, c, factor, &optimizedPose,
                    parameters.slam.vioFactorRecoveryOptimize)) {
                failed = true;
                return false;
            }
            end.vioPose = optimizedPose;
        }
        anchorKeyFrameId = c;
        // Newest first, so that each removed keyframe has already lost its
        // link to its successor.
        slam::KeyFrame *x = &end;
        // With anchor 10, inner keyframes 12 and 15 and end 18, this drops link 15-18, link 12-15
        // with keyframe 15, then link 10-12 with keyframe 12; the new link 10-18 follows.
        // `previous` has to be read before the removal, as x may be gone after it.
        while (x != nullptr && static_cast<std::int32_t>(x->id) != old) {
            slam::KeyFrame *previous = x->previous;
            const std::int32_t id = static_cast<std::int32_t>(x->id);
            if (previous != nullptr) map.removeLink(static_cast<std::int32_t>(previous->id), id);
            if (x != &end) map.removeKeyFrame(id, false);
            x = previous;
        }
        if (!visualOnly) {
            slam::KeyFrameLink link = slam::makeKeyFrameLinkKind4(factor);
            slam::swapKeyFrameLink(link, map.addLink(old, c));
        }
        return true;
    }

    // Returns the keyframe at which the next stretch should end, or -1 while none is far enough
    // from the anchor and old enough.
    std::int32_t chooseStretchEnd(const slam::Map &map) const {
        const slam::KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
        const slam::KeyFrame &anchor = map.keyFrame(anchorKeyFrameId, true);
        // The least frame number an end may have. For an anchor at frame 100 and a delay of 10 it
        // is 110, or 109 for the first stretch.
        const long long minIndex = static_cast<long long>(anchor.frameNumber)
            + parameters.slam.factorGraphCullingKeyframeDelay - (firstStretch ? 1 : 0);
        if (parameters.slam.useAbsolutePosePrior) {
            std::int32_t withPrior = -1;
            // The walk goes on after a hit, so the oldest keyframe with an absolute pose prior in
            // range is chosen. As a stretch end it is kept, and its prior with it; the frame delay
            // below does not apply to it.
            for (const auto &entry : map.keyFramesNewestFirst()) {
                if (entry.second.frameNumber < minIndex) break;
                for (const slam::KeyFramePrior &prior : map.priors(entry.first)) {
                    if (prior.kind == slam::KeyFramePrior::Kind::AbsolutePose) withPrior = entry.first;
                }
            }
            if (withPrior != -1) return withPrior;
        }
        // Signed, so that it can go below zero while the newest frame number is still smaller than
        // the delay. With the newest frame at 130, a delay of 5 and a minimum of 110, the newest
        // keyframe from frames 110 to 125 is taken.
        const long long delayed = static_cast<long long>(newest.frameNumber) - parameters.slam.delayFrames;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            if (entry.second.frameNumber < minIndex) return -1;
            if (entry.second.frameNumber <= delayed) return entry.first;
        }
        return -1;
    }

    RemovalCandidate findRemovalCandidate(const slam::Map &map) const {
        RemovalCandidate best;
        float bestScore = std::numeric_limits<float>::infinity();
        const slam::KeyFrame *newer = nullptr;
        std::size_t i = 0;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            const slam::KeyFrame &x = entry.second;
            const std::size_t index = i++;
            // The neighbour is remembered before any skip, so a protected or shared keyframe still
            // serves as the newer neighbour of the next one.
            const slam::KeyFrame *newerNeighbour = newer;
            newer = &x;
            // The newest keyframes of the local bundle adjustment, shared keyframes and those
            // lacking a neighbour on either side cannot be candidates.
            if (index < parameters.slam.localBundleAdjustmentKeyframes || newerNeighbour == nullptr
                || x.previous == nullptr || isShared(entry.first)) {
                continue;
            }
            const float e = static_cast<float>((x.pose.translation() - x.previous->pose.translation()).norm()
                + (newerNeighbour->pose.translation() - x.pose.translation()).norm());
            // Dividing by the root of the age favours thinning out old parts of the map. A path of
            // 0.6 at index 2 scores 0.6 / 2 = 0.3, while a longer path of 1.0 at index 14 scores
            // 1.0 / 4 = 0.25 and goes first.
            const float score = e / std::sqrt(static_cast<float>(index + 2));
            if (best.keyFrame == nullptr || score < bestScore || bestScore == 0) {
                best = {&x, static_cast<std::int32_t>(newerNeighbour->id), e};
                bestScore = score;
            }
        }
        return best;
    }

    // Removes redundant keyframes behind the protected newest ones, newest
    // first, until one is not redundant.
    bool removeRedundantKeyFrames(slam::Map &map) {
        // The keyframe judged is the one before the current entry, hence one less: with 5
        // protected keyframes 4 entries are skipped, and the first that can be judged has index 5.
        const std::size_t skipped =
            parameters.slam.localBundleAdjustmentKeyframes > 0 ? parameters.slam.localBundleAdjustmentKeyframes - 1 : 0;
        // A removal changes the map being walked, so the walk is left at once and begun again from
        // the newest keyframe.
        for (bool restart = true; restart;) {
            restart = false;
            std::size_t i = 0;
            for (const auto &entry : map.keyFramesNewestFirst()) {
                if (i++ < skipped) continue;
                const slam::KeyFrame *q = entry.second.previous;
                if (q == nullptr || static_cast<std::int32_t>(q->id) == redundancyMarker) return true;
                // Passes on while the keyframe before q is newer than the marker, which leads to
                // the oldest one not yet judged. With marker 20, keyframes 20, 24, 27 and 30 and
                // the walk starting at 30, q = 27 is passed over and 24 is judged.
                if (q->previous != nullptr && static_cast<std::int32_t>(q->previous->id) > redundancyMarker) continue;
                const std::int32_t qId = static_cast<std::int32_t>(q->id);
                // Returns without moving the marker, so this keyframe is judged in a later pass,
                // once it is no longer shared.
                if (isShared(qId)) return true;
                // Set before the test, so that a keyframe found worth keeping is not tested again
                // on the next pass.
                redundancyMarker = qId;
                if (q->previous == nullptr
                    || findCloseOlderKeyFrame(map, *q, parameters.slam.keyframeMinDistance,
                           parameters.slam.keyframeViewAngle, 0)
                        == nullptr) {
                    return true;
                }
                if (!remover->cullKeyFrame(map, *q, entry.first, -1)) return false;
                restart = true;
                break;
            }
        }
        return true;
    }

    // A copy, fixed at construction, whereas `shared` below is a live view of a set that its owner
    // must keep alive.
    const odometry::Parameters parameters;
    const std::unordered_set<slam::VariableId> *shared;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover;
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer;
    // The keyframe where the next stretch starts, kept from one cull to the next; -1 until the
    // first stretch is looked for. Other steps may remove it, so cullStretch repairs it before
    // use.
    std::int32_t anchorKeyFrameId = -1;
    std::int32_t redundancyMarker = -1;
    bool firstStretch = true;
    slam::MapSlice slice;
    slam::MapSliceBuilderPtr builder;
    slam::Map::IdSet weakMapPoints;
};

} // namespace

std::unique_ptr<SlamMapCulling> makeSlamMapCulling(
    const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *shared) {
    return std::make_unique<SlamMapCullingImpl>(parameters, shared);
}

} // namespace aft
} // namespace kelvaro
