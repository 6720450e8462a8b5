// The factor-graph drivers' map publication to a debug sink.

#include "slam/step/debug_map_publishing.hpp"

#include <memory>
#include <set>

#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace slam {
namespace {

// Reports the state of a map to a DebugPublisher as one publication. publishDebugMap sends the
// frames, then opens the map, sends the re-recognition result, the keyframes with their flags and
// the map points, and closes the map. publishDebugKeyFrame does the work for one keyframe, whether
// the map holds it or it is the current one that has not been added. Both return early when the
// map has no camera 0. The map itself is not changed.
constexpr int kMinSharedForNeighbours = 1;

void setFlag(std::bitset<11> &flags, DebugKeyFrameFlag flag) { flags.set(static_cast<std::size_t>(flag)); }

} // namespace

bool debugMapPointFlag(const ReRecognition *, std::int32_t) { return false; }

// A frame set without a first image publishes nothing.
void publishFrameSetImage(DebugPublisher &publisher, const tracker::FrameSet &frameSet) {
    if (frameSet.images[0]) publisher.publishImage(frameSet.images[0], frameSet.number);
}

// flags comes by value: the bit added here for a prior does not reach the caller's copy.
void publishDebugKeyFrame(
    DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &kf, std::bitset<11> flags) {
    if (!map.hasCamera(0)) return;
    const std::int32_t id = static_cast<std::int32_t>(kf.id);
    // The keyframe goes out with its pose combined with the inverse of camera 0's pose, whereas
    // absolute-pose priors and loop closures below use kf.pose as it is.
    const util::SE3 cameraToKeyFrame = map.camera(0).pose.inverse();
    // The priors are walked before publishKeyFrame because one of them can still set a flag that
    // goes out with it.
    for (const KeyFramePrior &prior : map.priors(id)) {
        if (prior.kind == KeyFramePrior::Kind::AbsolutePose) publisher.publishAbsolutePose(prior, kf.pose.matrix());
        if (prior.kind == KeyFramePrior::Kind::VelocityAndBiases) setFlag(flags, DebugKeyFrameFlag::VelocityAndBiasPrior);
    }
    publisher.publishKeyFrame(id, kf.time, (kf.pose * cameraToKeyFrame).matrix(), flags);
    if (map.hasVelocityAndBiases(id)) {
        const VelocityAndBiases &state = map.velocityAndBiases(id);
        // The nine leading values go out as three consecutive triples, narrowed to float.
        publisher.publishImuState(id, Eigen::Vector3d(state.values[0], state.values[1], state.values[2]).cast<float>(),
            Eigen::Vector3d(state.values[3], state.values[4], state.values[5]).cast<float>(),
            Eigen::Vector3d(state.values[6], state.values[7], state.values[8]).cast<float>());
    }
    // A previous keyframe alone is not enough; the map must also hold the link between the two.
    if (kf.previous != nullptr && map.hasLink(static_cast<std::int32_t>(kf.previous->id), id)) {
        publisher.publishLink(id, static_cast<std::int32_t>(kf.previous->id), DebugLinkKind::PreviousKeyFrame);
    }
    // A keyframe that this lookup does not find in the map gets no covisibility links, so the
    // search is not asked about it.
    if (map.findKeyFrame(id, false) != nullptr) {
        mapSearch.forEachCovisibleKeyFrame(map, id, [&](std::int32_t other) {
            // Covisibility shows up from both ends, so the pair is published from the higher id:
            // for 3 and 7, the visit to 7 sends it and the visit to 3 does not.
            if (other < id) publisher.publishLink(other, id, DebugLinkKind::Covisibility);
        }, kMinSharedForNeighbours);
    }
    if (kf.pointCloud) publisher.publishPointCloud(id, kf.pointCloud);
    for (const auto &entry : map.loopClosuresFrom(id)) {
        const KeyFrame *to = map.findKeyFrame(entry.first, true);
        // The far end of a closure may not be found in the map; without its position there is no
        // line to draw.
        if (to != nullptr) publisher.publishLoopClosure(kf.pose.translation(), to->pose.translation(), entry.second.weight);
    }
    for (const LandmarkObservation &observation : map.landmarkObservationsOf(id)) {
        // An observation can name a landmark that the map does not hold; it is passed over.
        const Landmark *landmark = map.hasLandmark(observation.landmarkId) ? map.findLandmark(observation.landmarkId)
                                                                           : nullptr;
        if (landmark != nullptr) {
            publisher.publishMarker(landmark->pose.matrix(), observation.pose.matrix(), observation.valid);
        }
    }
}

// The pointers for the bundle adjuster, shared variables, re-recognition result and frame set may
// be null; the part or flags that depend on a null one are left out.
void publishDebugMap(DebugPublisher &publisher, const Map &map, const KeyFrame &currentKeyFrame,
    const std::vector<MapOptimizer::DebugObservation> &, const aft::KeyFrameCreator *, BundleAdjuster *bundleAdjuster,
    const odometry::ParametersSlam &, const std::unordered_set<VariableId> *sharedVariables,
    const ReRecognition *reRecognition, const ReRecognition::Result *reRecognitionResult,
    const tracker::FrameSet *frameSet, bool loopFound) {
    std::unique_ptr<MapSearch> mapSearch = MapSearch::create();
    // Returning before beginPublication means that no publication is opened and then left without
    // its end.
    if (!map.hasCamera(0)) return;
    publisher.beginPublication();
    const std::int32_t currentId = static_cast<std::int32_t>(currentKeyFrame.id);
    if (frameSet != nullptr) {
        publishFrameSetImage(publisher, *frameSet);
        std::vector<tracker::FrameImpl *> frames;
        frameSet->getTrackerFrames(frames);
        publisher.publishFrames(frames, currentId);
    }
    publisher.beginMap(map);
    std::set<std::int32_t> neighbours;
    // Gathered once for the map point loop below. When the current keyframe is not in the map the
    // set stays empty, and bit 5 stays clear on each point.
    if (map.findKeyFrame(currentId, false) != nullptr) {
        mapSearch->findSecondNeighborMapPoints(map, currentId, [&](std::int32_t id) { neighbours.insert(id); }, true,
            kMinSharedForNeighbours);
    }
    if (reRecognitionResult != nullptr) {
        // The result is published even when it matched no keyframe; the link and the extra
        // keyframe below need a match.
        publisher.publishReRecognition(*reRecognitionResult, loopFound);
        if (const KeyFrame *matched = reRecognitionResult->matchedKeyFrame) {
            const std::int32_t matchedId = static_cast<std::int32_t>(matched->id);
            // Both ends must be in the map, or the link would refer to a keyframe that is not
            // published from it.
            if (map.findKeyFrame(currentId, false) != nullptr && map.findKeyFrame(matchedId, false) != nullptr) {
                publisher.publishLink(currentId, matchedId, DebugLinkKind::ReRecognitionMatch);
            }
            // An additional entry under the fixed id -2, with all eleven flags set: it shows the
            // pose found by re-recognition at the time of the current keyframe.
            publisher.publishKeyFrame(-2, currentKeyFrame.time, reRecognitionResult->pose.matrix(), std::bitset<11>().set());
        }
    }
    std::set<std::int32_t> inPrior;
    if (map.hasDensePrior()) {
        for (const VariableId &variable : map.densePriorVariables()) inPrior.insert(variable.id);
    }
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &kf = entry.second;
        // Starts empty for each keyframe, so no flag carries over from the one before.
        std::bitset<11> flags;
        if (bundleAdjuster != nullptr) {
            if (bundleAdjuster->isKeyFrameSelected(entry.first)) setFlag(flags, DebugKeyFrameFlag::SelectedByLastAdjustment);
            if (bundleAdjuster->isKeyFrameFixed(entry.first)) setFlag(flags, DebugKeyFrameFlag::FixedInLastAdjustment);
        }
        if (kf.frameNumber < 0) setFlag(flags, DebugKeyFrameFlag::NegativeFrameNumber);
        if (sharedVariables != nullptr && sharedVariables->count(VariableId::keyFrame(entry.first)) != 0) {
            setFlag(flags, DebugKeyFrameFlag::SharedWithSlam);
        }
        if (inPrior.count(entry.first) != 0) setFlag(flags, DebugKeyFrameFlag::InDensePrior);
        publishDebugKeyFrame(publisher, map, *mapSearch, kf, flags);
    }
    // The loop above covers just the keyframes in the map. A current one that is not there yet is
    // published here by itself, with Uncommitted as its initial flag.
    if (map.findKeyFrame(currentId, false) == nullptr) {
        std::bitset<11> flags;
        setFlag(flags, DebugKeyFrameFlag::Uncommitted);
        publishDebugKeyFrame(publisher, map, *mapSearch, currentKeyFrame, flags);
    }
    const std::set<std::int32_t> observedNow(
        map.observedMapPointIds(currentId).begin(), map.observedMapPointIds(currentId).end());
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t id = entry.first;
        // One bit per property, combined freely: a point with a single observer, descriptors and
        // an observation in the current keyframe gets 1 + 8 + 16 = 25.
        int flags = 0;
        // Bit 0 marks points with fewer than two observers, those with none included.
        if (map.observerCount(id) < 2) flags |= 1 << 0;
        if (bundleAdjuster != nullptr && bundleAdjuster->isMapPointSelected(id)) flags |= 1 << 1;
        if (bundleAdjuster != nullptr && bundleAdjuster->isMapPointFixed(id)) flags |= 1 << 2;
        if (map.hasDescriptors(id)) flags |= 1 << 3;
        if (observedNow.count(id) != 0) flags |= 1 << 4;
        if (neighbours.count(id) != 0) flags |= 1 << 5;
        if (debugMapPointFlag(reRecognition, id)) flags |= 1 << 7;
        publisher.publishMapPoint(id, entry.second.position, flags);
    }
    publisher.endMap();
}

} // namespace slam
} // namespace kelvaro
