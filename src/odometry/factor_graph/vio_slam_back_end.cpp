// The VIO-SLAM back end: message fill with the shared-keyframe selection,
// and the application of SLAM responses to the VIO map.

#include "odometry/factor_graph/vio_slam_back_end.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_slam.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_transform.hpp"
#include "odometry/factor_graph/vio_slam_channel.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace {

// Each frame's window growth becomes a slice in sendUpdates, which fillMessage copies into a
// channel message; fetchResponses takes the answer back and applyResponse writes it into the same
// VIO map. Both directions meet in `shared` and `lastSentKeyFrameId`: sending advances them, and a
// response resets `shared` to what the SLAM side now holds plus the newest keyframe sent.
class BackEndImpl : public SlamBackEnd {
public:
    explicit BackEndImpl(const odometry::Parameters &parameters) : parameters(parameters) {}

    // Separate from the constructor because a channel may keep a reference to this object's own
    // parameters, which must exist first.
    void setChannel(std::unique_ptr<Channel> newChannel) { channel = std::move(newChannel); }
    const odometry::Parameters &ownParameters() const { return parameters; }

    bool fetchResponses(slam::Map &map, bool blocking, bool &failed) override {
        failed = false;
        // Before the first post no response can come: a waiting fetch would throw on the
        // synchronous channel and block on the asynchronous one.
        if (unsent) return false;
        const bool nonBlocking = parameters.slam.slamLimitQueuedInputs;
        // In the blocking exchange a call without `blocking` does not even look for a response; in
        // the non-blocking one `blocking` has no effect and the fetch never waits.
        if (!nonBlocking && !blocking) return false;
        // Kept apart from fetch's own result, which only tells that a response was handed out. A
        // response that failed or named a culled keyframe is consumed too, but leaves this false.
        bool applied = false;
        channel->fetch(
            [&](const SlamToVioResponse &response) {
                if (response.failed) {
                    failed = true;
                    return;
                }
                applied = applyResponse(map, response);
            },
            !nonBlocking);
        return applied;
    }

    // Gathers all cameras, the keyframes from the last sent one on, and the map points seen by the
    // new ones. With 12 sent last and 13 and 14 new, the slice names keyframes 12, 13 and 14, but
    // collects map points from 13 and 14 only.
    bool sendUpdates(slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frames,
        std::unordered_map<std::int32_t, slam::AbsolutePoseSample> &samples) override {
        slice.clear();
        slice.secondFlag = false;
        for (const auto &entry : map.cameras()) slice.variables.push_back(slam::VariableId::camera(entry.first));

        sliceMapPoints.clear();
        std::int32_t largestId = lastSentKeyFrameId;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            const std::int32_t k = entry.first;
            if (k < lastSentKeyFrameId) continue;
            // The last sent keyframe goes again: it ties the new part to the SLAM map.
            slice.variables.push_back(slam::VariableId::keyFrame(k));
            if (k == lastSentKeyFrameId) continue;
            largestId = std::max(largestId, k);
            for (std::int32_t mapPointId : map.observedMapPointIds(k)) {
                // A map point seen by several new keyframes enters the slice once.
                if (sliceMapPoints.insert(mapPointId).second) {
                    slice.variables.push_back(slam::VariableId::mapPoint(mapPointId));
                }
            }
        }
        // Still -1 only when no keyframe has ever been seen; such calls do not count towards the
        // warm-up.
        if (largestId == -1) return !unsent;
        // Advances during the warm-up as well, so the first message starts at the newest keyframe
        // of the last held-back call, not at the start of the window. It must also precede the
        // post, since the fill reads it as the newest keyframe.
        lastSentKeyFrameId = largestId;

        // The first keyframes go unsent: the SLAM side starts from a settled window.
        if (sendCount < parameters.slam.slamUpdateMinKeyframes) {
            ++sendCount;
            return !unsent;
        }
        // Set before posting, so warmingUp() ends even when the post returns false or throws.
        postTried = true;
        const bool posted =
            channel->post([&](VioToSlamMessage &message) { fillMessage(map, frames, samples, message); });
        // Cleared only after the post: fillMessage runs inside it and recognises the first message
        // by `unsent` still being true.
        if (posted) unsent = false;
        return !unsent;
    }

    bool warmingUp() const override { return unsent && !postTried; }
    const std::unordered_set<slam::VariableId> &sharedVariables() const override { return shared; }
    const std::vector<slam::VariableId> &updatedKeyFrames() const override { return updated; }

private:
    void fillMessage(const slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frames,
        std::unordered_map<std::int32_t, slam::AbsolutePoseSample> &samples, VioToSlamMessage &message) {
        if (!message.map) message.map = slam::Map::create();
        slam::Map &sent = *message.map;
        slam::MapSlice::copyBetweenMaps(slice, map, sent);
        // The SLAM side holds its map to the odometry's estimate (gravity
        // priors, the gauge orientation). Here that estimate is the window's
        // adjusted pose; the pose a keyframe was created with is only the
        // IMU's prediction, tilted as much as the window was before it
        // adjusted (degrees on a moving start).
        for (auto &entry : sent.keyFrames()) entry.second.vioPose = entry.second.pose;

        const bool hasKeyFrames = sent.keyFrameCount() > 0;
        // The SLAM map's first keyframe anchors its velocity and biases.
        if (unsent && hasKeyFrames && !parameters.slam.slamIgnoreImu) {
            const std::int32_t oldest = sent.keyFrames().begin()->first;
            // An anchor that came along with the copied keyframe is kept; a second one would
            // constrain the same state twice.
            if (sent.findPrior(oldest, slam::KeyFramePrior::Kind::Anchor) == nullptr) {
                // The window's velocity there, not rest: the device may have
                // been moving all along.
                slam::KeyFramePrior anchor = slam::makeKeyFramePriorKind4();
                if (sent.hasVelocityAndBiases(oldest)) {
                    anchor.velocity = sent.velocityAndBiases(oldest).velocity();
                    anchor.velocityStd = parameters.odometry.initialVelocityStd;
                }
                sent.addPrior(oldest) = anchor;
            }
        }
        // The count checks come first because begin() of an empty map must not be dereferenced.
        const bool newestOfWindow = hasKeyFrames && map.keyFrameCount() > 0
            && sent.keyFramesNewestFirst().begin()->first == map.keyFramesNewestFirst().begin()->first;
        message.frames = newestOfWindow ? frames : nullptr;

        for (const auto &entry : samples) {
            // A sample whose keyframe is not in this message is dropped by the clear below rather
            // than kept for a later one. Samples from held-back calls stay with the caller, as no
            // fill runs then.
            if (sent.findKeyFrame(entry.first, false) == nullptr) continue;
            sent.addPrior(entry.first) = slam::makeKeyFramePriorKind1(entry.second);
        }
        samples.clear();

        selectSharedKeyFrames(map, message);
    }

    // Asks for the newest keyframe and, with full marginalisation, for earlier shared ones that
    // still see enough of the same map points. Candidates come from `sharedHistory`, so a keyframe
    // passed over once can be chosen again later.
    void selectSharedKeyFrames(const slam::Map &map, VioToSlamMessage &message) {
        message.sharedVariables.clear();
        const slam::VariableId newest = slam::VariableId::keyFrame(lastSentKeyFrameId);
        shared.insert(newest);
        message.sharedVariables.insert(newest);
        if (!parameters.slam.useFullMarginalization) return;

        newestKeyFrameMapPoints.clear();
        if (map.findKeyFrame(lastSentKeyFrameId, false) != nullptr) {
            const auto &ids = map.observedMapPointIds(lastSentKeyFrameId);
            newestKeyFrameMapPoints.insert(ids.begin(), ids.end());
        }
        for (const slam::VariableId &variable : shared) {
            if (variable.kind != slam::VariableKind::KeyFrame || variable.id >= lastSentKeyFrameId) continue;
            if (map.findKeyFrame(variable.id, false) != nullptr) sharedHistory.insert(variable.id);
        }
        // Signed: a short trail allows the newest keyframe only.
        const long limit = static_cast<long>(parameters.odometry.cameraTrailLength)
            - static_cast<long>(parameters.slam.keyframeCandidateInterval) - 1;
        const int minShared = parameters.slam.sharedKeyframeMinMapPoints;
        // The set is ordered by id, so walking it backwards prefers the most recent keyframes when
        // the limit cuts the selection short.
        for (auto it = sharedHistory.rbegin(); it != sharedHistory.rend(); ++it) {
            if (static_cast<long>(message.sharedVariables.size()) >= limit) break;
            // The history keeps ids of keyframes culled since; they are skipped here.
            if (map.findKeyFrame(*it, false) == nullptr) continue;
            int common = 0;
            for (std::int32_t mapPointId : map.observedMapPointIds(*it)) {
                common += static_cast<int>(newestKeyFrameMapPoints.count(mapPointId));
            }
            // Strictly more: with a threshold of 20, 20 common map points are not enough and 21
            // are.
            if (common > minShared) message.sharedVariables.insert(slam::VariableId::keyFrame(*it));
        }
    }

    // False when the response named a keyframe the window no longer has.
    bool applyResponse(slam::Map &map, const SlamToVioResponse &response) {
        // Comes before the check for culled keyframes, so the window follows the SLAM map's move
        // even when the rest of the response is dropped.
        if (response.aligned) {
            map.setAligned(true);
            slam::transformMap(map, response.alignment);
        }
        // Checks every shared keyframe before `shared`, the prior or any pose changes, because the
        // dense prior spans all of them and cannot be applied in part.
        for (const slam::VariableId &variable : response.sharedVariables) {
            if (map.findKeyFrame(variable.id, false) != nullptr) continue;
            // Culled on this side while the SLAM side worked: expected without blocking.
            if (!parameters.slam.slamLimitQueuedInputs) util::warn("unexpected missing variable");
            return false;
        }
        shared.clear();
        updated.clear();
        shared.insert(response.sharedVariables.begin(), response.sharedVariables.end());
        // The response may answer an older message, so the newest keyframe sent since is added
        // back.
        shared.insert(slam::VariableId::keyFrame(lastSentKeyFrameId));

        // The new prior replaces the old one instead of adding to it. A response must carry a
        // prior, a map or both; with a prior alone, `updated` stays empty.
        if (response.hasPrior) {
            if (map.hasDensePrior()) map.clearDensePrior();
            map.setDensePrior(response.prior, response.sharedVariables);
        } else if (!response.map) {
            util::throwError("unexpected");
        }
        if (!response.map) return true;

        const slam::Map &slamMap = *response.map;
        for (const auto &entry : slamMap.keyFrames()) {
            const std::int32_t id = entry.first;
            const slam::KeyFrame &source = entry.second;
            if (parameters.slam.windowedVioMapCulling) {
                applyFixedKeyFrame(map, slamMap, source);
                shared.insert(slam::VariableId::keyFrame(id));
            } else {
                slam::KeyFrame &target = map.keyFrame(id, true);
                target.pose = source.pose;
                if (slamMap.hasVelocityAndBiases(id)) {
                    map.velocityAndBiases(id) = slamMap.velocityAndBiases(id);
                }
            }
            updated.push_back(slam::VariableId::keyFrame(id));
        }
        return true;
    }

    // Takes a keyframe over as the SLAM side has it. One already in the window keeps its
    // observations and gets the SLAM pose and priors; an absent one is added with its
    // observations.
    static void applyFixedKeyFrame(slam::Map &map, const slam::Map &slamMap, const slam::KeyFrame &source) {
        const std::int32_t id = static_cast<std::int32_t>(source.id);
        if (slam::KeyFrame *target = map.findKeyFrame(id, false)) {
            target->pose = source.pose;
            // Velocity and biases are written only where both maps hold them, so a keyframe
            // without them gains none.
            if (map.hasVelocityAndBiases(id) && slamMap.hasVelocityAndBiases(id)) {
                map.velocityAndBiases(id) = slamMap.velocityAndBiases(id);
            }
            // The old priors go first, otherwise each response would stack another set on the
            // keyframe.
            map.removePriors(id);
            for (const slam::KeyFramePrior &prior : slamMap.priors(id)) map.addPrior(id) = prior;
            return;
        }
        slam::KeyFrame &added = map.addKeyFrame(id);
        slam::copyKeyFrameRecord(source, added);
        // Without a predecessor the keyframe stays outside the window's IMU chain.
        added.previous = nullptr;
        for (const slam::KeyFrameObservation &observation : slamMap.observationsOf(id)) {
            const std::int32_t mapPointId = static_cast<std::int32_t>(observation.mapPointId);
            // Observations of map points the window lacks are left out, as they would refer to
            // nothing here.
            if (!map.hasMapPoint(mapPointId)) continue;
            slam::copyKeyFrameObservation(observation, map.addObservation(id, mapPointId));
        }
    }

    // Destroyed last, after the channel that reads it.
    const odometry::Parameters parameters;
    std::unique_ptr<Channel> channel;
    // Handed out by reference through sharedVariables(), so it is changed in place.
    std::unordered_set<slam::VariableId> shared;
    std::vector<slam::VariableId> updated;
    bool unsent = true;
    bool postTried = false;
    // Newest keyframe id passed to a post or held back in the warm-up; -1 until there is one.
    std::int32_t lastSentKeyFrameId = -1;
    std::uint32_t sendCount = 0;
    slam::MapSlice slice;
    std::set<std::int32_t> sliceMapPoints;
    std::set<std::int32_t> newestKeyFrameMapPoints;
    // Ids only ever added, each older than the newest keyframe at that time.
    std::set<std::int32_t> sharedHistory;
};

} // namespace

std::unique_ptr<SlamBackEnd> makeBackEnd(const odometry::Parameters &parameters, void *,
    slam::DebugPublisher *publisher, std::shared_ptr<slam::MapSuccession> succession) {
    // Built before its channel: the object stays at one heap address when the pointer is returned,
    // so references to its parameters remain valid.
    auto backEnd = std::make_unique<BackEndImpl>(parameters);
    // The channel's worker reads the back end's own copy of the parameters.
    const odometry::Parameters &own = backEnd->ownParameters();
    backEnd->setChannel(makeChannel(makeSyncSlam(own, publisher), own, std::move(succession)));
    return backEnd;
}

// The channel must not be null, since sendUpdates calls it unconditionally after the warm-up.
std::unique_ptr<SlamBackEnd> makeBackEnd(const odometry::Parameters &parameters, std::unique_ptr<Channel> channel) {
    auto backEnd = std::make_unique<BackEndImpl>(parameters);
    backEnd->setChannel(std::move(channel));
    return backEnd;
}

} // namespace aft
} // namespace kelvaro
