// The SLAM step's publication to a debug sink (see sync_slam_publishing.hpp).

#include "slam/step/sync_slam_publishing.hpp"

#include <unordered_set>

#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/creation/keyframe_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Sends the state of one SLAM step to a debug publisher, reading the map without changing it.
// publishSlamStep sets the order: the publication is opened, the frame image goes out, and then
// everything that belongs to the map is sent between beginMap and endMap. Keyframes go through
// publishSlamKeyFrame, first those in the map and then the step's own if it is still pending. Map
// points get their flags from the map and from whichever step modules were supplied; a null module
// leaves its flags unset.
std::bitset<11> flagsOf(std::initializer_list<DebugKeyFrameFlag> flags) {
    std::bitset<11> bits;
    for (DebugKeyFrameFlag flag : flags) bits.set(static_cast<std::size_t>(flag));
    return bits;
}

// The enum holds bit positions, not masks: HasDescriptors (3) gives 8 and ObservedByKeyFrame (4)
// gives 16, so a point with both carries 24.
int bit(SlamMapPointFlag flag) { return 1 << static_cast<int>(flag); }

// The member pointer selects which kind of registration is reported. A null result means it was
// not attempted, and nothing is sent.
void publishIcp(const IcpPublication &icp,
    void (DebugPublisher::*publish)(const ICP::Result &, const util::SE3 &, const util::SE3 &),
    DebugPublisher &publisher) {
    if (icp.result != nullptr) (publisher.*publish)(*icp.result, icp.firstPose, icp.secondPose);
}

} // namespace

// Also called for a pending keyframe, so whatever needs the keyframe to be in the map has to be
// guarded.
void publishSlamKeyFrame(
    DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame, std::bitset<11> flags) {
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    publisher.publishKeyFrame(id, keyFrame.time, keyFrame.pose.matrix(), flags);
    // Drawn whether or not the map holds their link (a dropped keyframe's
    // successor keeps its place in the chain).
    if (keyFrame.previous != nullptr) {
        publisher.publishLink(id, static_cast<std::int32_t>(keyFrame.previous->id), DebugLinkKind::PreviousKeyFrame);
    }
    if (map.findKeyFrame(id, false) != nullptr) {
        mapSearch.forEachCovisibleKeyFrame(map, id, [&](std::int32_t other) {
            // Covisibility is mutual, so the link is sent from the lower id only: 3 and 7 are
            // joined when 3 is published, not again for 7.
            if (id < other) publisher.publishLink(id, other, DebugLinkKind::Covisibility);
        }, 1);
    }
    if (keyFrame.pointCloud) publisher.publishPointCloud(id, keyFrame.pointCloud);
    for (const auto &entry : map.loopClosuresFrom(id)) {
        const KeyFrame *to = map.findKeyFrame(entry.first, true);
        // A closure whose other keyframe is not found has no end position to draw to, so it is
        // skipped.
        if (to != nullptr) {
            publisher.publishLoopClosure(keyFrame.pose.translation(), to->pose.translation(), entry.second.weight);
        }
    }
    for (const KeyFramePrior &prior : map.priors(id)) {
        // Odometry priors are left out here; publishSlamStep shows that pose separately for the
        // step's keyframe.
        if (prior.kind != KeyFramePrior::Kind::AbsolutePose) continue;
        publisher.publishAbsolutePose(prior, keyFrame.pose.matrix());
    }
    for (const LandmarkObservation &observation : map.landmarkObservationsOf(id)) {
        // The landmark is looked up and dereferenced below, so it must be known to the map first.
        if (!observation.valid || !map.hasLandmark(observation.landmarkId)) continue;
        publisher.publishMarker(
            map.findLandmark(observation.landmarkId)->pose.matrix(), observation.pose.matrix(), observation.valid);
    }
}

void publishSlamStep(DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const SlamStepPublication &step) {
    // Returns before beginPublication, so a step without a keyframe opens nothing that would need
    // closing.
    if (step.keyFrame == nullptr) return;
    const KeyFrame &keyFrame = *step.keyFrame;
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    // A pending keyframe is not in the map yet. This decides whether neighbours are searched,
    // whether a match link is drawn and whether the keyframe is published separately.
    const bool committed = map.findKeyFrame(id, false) != nullptr;

    publisher.beginPublication();
    if (step.frameSet != nullptr) publishFrameSetImage(publisher, *step.frameSet);
    publisher.beginMap(map);
    if (step.frameSet != nullptr) {
        std::vector<tracker::FrameImpl *> frames;
        step.frameSet->getTrackerFrames(frames);
        publisher.publishFrames(frames, id);
    }

    std::unordered_set<std::int32_t> covisible;
    // For a pending keyframe the set stays empty, so no point gets the Covisible flag.
    if (committed) {
        mapSearch.findSecondNeighborMapPoints(map, id, [&](std::int32_t point) { covisible.insert(point); }, true, 1);
    }

    // Where the odometry alone puts the keyframe.
    for (const KeyFramePrior &prior : map.priors(id)) {
        if (prior.kind != KeyFramePrior::Kind::VioPose) continue;
        // The id -2 marks a pose that is not a keyframe of the map. The prior only tells that an
        // odometry pose exists; the pose sent is the keyframe's vioPose, once at most.
        publisher.publishKeyFrame(
            -2, keyFrame.time, keyFrame.vioPose.matrix(), flagsOf({DebugKeyFrameFlag::OdometryPose}));
        break;
    }

    if (step.recognition != nullptr) {
        const ReRecognition::Result &recognition = *step.recognition;
        publisher.publishReRecognition(recognition, step.loopFound);
        if (const KeyFrame *matched = recognition.matchedKeyFrame) {
            const std::int32_t matchedId = static_cast<std::int32_t>(matched->id);
            // The link needs both ends in the map, while the recognised pose below is shown even
            // if one is absent.
            if (committed && map.findKeyFrame(matchedId, false) != nullptr) {
                publisher.publishLink(id, matchedId, DebugLinkKind::ReRecognitionMatch);
            }
            // Shares the id -2 with the odometry pose; having all flag bits set tells the two
            // apart.
            publisher.publishKeyFrame(-2, keyFrame.time, recognition.pose.matrix(), std::bitset<11>().set());
        }
    }

    const BundleAdjuster *adjuster = step.bundleAdjuster;
    for (const auto &entry : map.keyFrames()) {
        std::bitset<11> flags;
        // The selection flags describe the adjuster's last run; without an adjuster they stay
        // clear.
        if (adjuster != nullptr) {
            flags.set(static_cast<std::size_t>(DebugKeyFrameFlag::SelectedByLastAdjustment),
                adjuster->isKeyFrameSelected(entry.first));
            flags.set(static_cast<std::size_t>(DebugKeyFrameFlag::FixedInLastAdjustment),
                adjuster->isKeyFrameFixed(entry.first));
            flags.set(static_cast<std::size_t>(DebugKeyFrameFlag::GaugeOfLastAdjustment),
                adjuster->isGaugeKeyFrame(entry.first));
        }
        publishSlamKeyFrame(publisher, map, mapSearch, entry.second, flags);
    }
    // The loop above covers only keyframes in the map, so this publishes a pending one without
    // ever sending a keyframe twice.
    if (!committed) {
        publishSlamKeyFrame(publisher, map, mapSearch, keyFrame, flagsOf({DebugKeyFrameFlag::Uncommitted}));
    }

    std::unordered_set<std::int32_t> observed;
    // Gathered into a set first, so that the loop over all map points needs only a quick lookup
    // for each.
    for (std::int32_t point : map.observedMapPointIds(id)) observed.insert(point);
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t point = entry.first;
        // The conditions are independent, so one point can carry several flags, for instance both
        // selected and fixed.
        int flags = 0;
        if (map.observerCount(point) < 2) flags |= bit(SlamMapPointFlag::FewerThanTwoObservers);
        if (adjuster != nullptr && adjuster->isMapPointSelected(point)) {
            flags |= bit(SlamMapPointFlag::SelectedByLastAdjustment);
        }
        if (adjuster != nullptr && adjuster->isMapPointFixed(point)) {
            flags |= bit(SlamMapPointFlag::FixedInLastAdjustment);
        }
        if (map.hasDescriptors(point)) flags |= bit(SlamMapPointFlag::HasDescriptors);
        if (observed.count(point) != 0) flags |= bit(SlamMapPointFlag::ObservedByKeyFrame);
        if (covisible.count(point) != 0) flags |= bit(SlamMapPointFlag::Covisible);
        if (step.keyFrameCreator != nullptr && step.keyFrameCreator->queryMapPointCreator(point, 0, 0)) {
            flags |= bit(SlamMapPointFlag::KeyFrameCreatorQuery);
        }
        if (step.reRecognition != nullptr && step.reRecognition->debugMapPointFlag(point)) {
            flags |= bit(SlamMapPointFlag::ReRecognitionQuery);
        }
        if (step.poseOptimizer != nullptr && step.poseOptimizer->isDebugMarked(point)) {
            flags |= bit(SlamMapPointFlag::PoseOptimizerMark);
        }
        if (step.poseOptimizer != nullptr && step.poseOptimizer->isOutlierMapPoint(point)) {
            flags |= bit(SlamMapPointFlag::PoseOptimizerOutlier);
        }
        publisher.publishMapPoint(point, entry.second.position, flags);
    }

    publishIcp(step.consecutiveIcp, &DebugPublisher::publishConsecutiveIcp, publisher);
    publishIcp(step.loopIcp, &DebugPublisher::publishLoopClosureIcp, publisher);
    publishIcp(step.proximityIcp, &DebugPublisher::publishProximityIcp, publisher);

    if (step.debugObservations != nullptr) {
        // The ids, then the residual.
        for (const MapOptimizer::DebugObservation &o : *step.debugObservations) {
            // The three ids travel as doubles in one vector, which hold 32-bit integers exactly. A
            // residual of (3, 4) is sent as (3, 4, 0) with length 5.
            publisher.publishObservation(Eigen::Vector3d(o.keyFrameId, o.mapPointId, o.cameraId),
                Eigen::Vector3d(o.residual.x(), o.residual.y(), 0.0), Eigen::Vector3d::Zero(), o.residual.norm(),
                o.mapPointId, false);
        }
    }
    for (const auto &entry : map.landmarks()) publisher.publishLandmark(entry.second.pose.matrix());
    // Closes what beginMap opened, so any new map content has to be published before this call.
    publisher.endMap();
}

} // namespace slam
} // namespace kelvaro
