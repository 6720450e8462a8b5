// The SLAM step's localisation state and relocalisation (see
// sync_slam_relocalization.hpp).

#include "slam/step/sync_slam_relocalization.hpp"

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/map/map.hpp"
#include "slam/step/sync_slam_images.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Keeps track of whether the SLAM step is localised in its map and, when it is not, tries to place
// the pending keyframe. trackingDecided takes the outcome of a tracked step and can declare the
// SLAM lost; relocalize ends that state by matching, merging map points and asking the caller to
// confirm. Both share the localised flags and two failure counters, which a success on either path
// resets. In landmark mode lost() follows the landmark localiser's own state instead of these
// flags.
class SlamLocalizationImpl final : public SlamLocalization {
public:
    // Without a loaded map the object starts localised, yet wasEverLocalized stays false until a
    // first success.
    SlamLocalizationImpl(const odometry::ParametersSlam &parameters, ReRecognition &reRecognition,
        Deduplicator &deduplicator, LoopClosureOptimizer &loopClosureOptimizer, DebugPublisher *debugPublisher,
        bool mapLoaded)
        : parameters(parameters), reRecognition(reRecognition), deduplicator(deduplicator),
          debugPublisher(debugPublisher), singleShotLocalizer(Localizer::create(reRecognition)),
          landmarkLocalizer(LandmarkLocalizer::create(parameters, loopClosureOptimizer)), mapLoaded(mapLoaded),
          isLocalized(!mapLoaded) {}

    bool lost() const override {
        return parameters.useLandmarks ? !landmarkLocalizer->isLocalized() : !isLocalized;
    }
    bool localized() const override { return isLocalized; }
    bool everLocalized() const override { return wasEverLocalized; }
    bool landmarkLocalized() const override { return landmarkLocalizer->isLocalized(); }

    bool relocalize(Map &map, const Camera &camera, ReRecognition::Result &state, const Confirm &confirm,
        const cv::Mat &image) override {
        KeyFrame *keyFrame = map.pendingKeyFrame();
        if (keyFrame == nullptr) return false;
        // Both poses are copied by value because the attempts below may move the keyframe; a
        // failed call puts these copies back.
        const util::SE3 pose = keyFrame->pose;
        const util::SE3 vioPose = keyFrame->vioPose;
        bool placed = false;
        if (wasEverLocalized) {
            reRecognition.matchMapPointsOutsideLocalMap(map, *keyFrame, camera, false, true, state);
            // Only an empty match list counts as a miss: a candidate that confirm later rejects
            // still resets the streak. With maxTrackingFailures 3, the third input in a row
            // without matches goes on to the single-shot localiser in the same call.
            reRecognitionMisses = state.matches.empty() ? reRecognitionMisses + 1 : 0;
            if (!state.matches.empty()) {
                publishStepImage(debugPublisher, DebugImageChannel::ReRecognition, image,
                    [&] { return reRecognition.debugImage(image); });
                // Tracking starts from where the keyframe was recognised,
                // with the points only it sees placed from there: the merge
                // then ties the old keyframes to points in the map's frame.
                keyFrame->pose = state.pose;
                // Must follow the pose assignment, since the new point positions are computed from
                // keyFrame.pose.
                replaceOwnMapPoints(map, *keyFrame);
                placed = mergeAndConfirm(map, *keyFrame, state, confirm);
            }
        }
        if (!placed && (!wasEverLocalized || reRecognitionMisses >= parameters.maxTrackingFailures)) {
            keyFrame->pose = pose;
            keyFrame->vioPose = vioPose;
            if (singleShotLocalizer->localize(map, camera, state)) {
                publishStepImage(debugPublisher, DebugImageChannel::SingleShotLocalizer, image,
                    [&] { return singleShotLocalizer->debugImage(image); });
                placed = mergeAndConfirm(map, *keyFrame, state, confirm);
            }
        }
        if (!placed) {
            keyFrame->pose = pose;
            keyFrame->vioPose = vioPose;
            return false;
        }
        isLocalized = wasEverLocalized = true;
        fixedMapFailures = 0;
        reRecognitionMisses = 0;
        return true;
    }

    bool localizeWithLandmarks(Map &map, ReRecognition::Result &state) override {
        return landmarkLocalizer->localize(map, state);
    }

    bool landmarksGiveUp(const Map &map) override { return landmarkLocalizer->shouldGiveUp(map); }

    bool trackingDecided(bool tracked) override {
        if (tracked) {
            isLocalized = wasEverLocalized = true;
            fixedMapFailures = 0;
            reRecognitionMisses = 0;
            return false;
        }
        // Failures count only against a loaded map under fixedMap; otherwise a failed step leaves
        // the localised flag as it is. With maxTrackingFailures 3, the first two failures return
        // false and the third clears the flag and returns true; a tracked step in between restarts
        // the count.
        if (!mapLoaded || !parameters.fixedMap) return false;
        if (++fixedMapFailures < parameters.maxTrackingFailures) return false;
        fixedMapFailures = 0;
        isLocalized = false;
        return true;
    }

private:
    // The merge is kept only when the placement is confirmed; otherwise the
    // old map points come back as they were.
    bool mergeAndConfirm(Map &map, KeyFrame &keyFrame, const ReRecognition::Result &state, const Confirm &confirm) {
        // The merge comes first so that confirm judges the keyframe with the merged points in
        // place. A rejection must hand the same undo record back before another merge uses it.
        deduplicator.merge(map, state.matches, undo);
        if (confirm(keyFrame)) return true;
        deduplicator.undo(map, undo);
        return false;
    }

    static void replaceOwnMapPoints(Map &map, const KeyFrame &keyFrame) {
        for (const KeyFrameObservation &observation : map.observationsOf(static_cast<std::int32_t>(keyFrame.id))) {
            const std::int32_t id = static_cast<std::int32_t>(observation.mapPointId);
            // A point with two or more observers is not this keyframe's alone, so it keeps its
            // position. A point without a usable depth position also stays where it was.
            if (map.observerCount(id) >= 2) continue;
            Eigen::Vector3d position;
            if (computeMapPointFromDepth(observation, map, keyFrame.pose, position)) {
                map.mapPoint(id).position = position;
            }
        }
    }

    const odometry::ParametersSlam &parameters;
    ReRecognition &reRecognition;
    Deduplicator &deduplicator;
    DebugPublisher *debugPublisher;
    std::unique_ptr<Localizer> singleShotLocalizer;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    Deduplicator::Undo undo;
    const bool mapLoaded;
    bool isLocalized;
    // trackingDecided can clear isLocalized but leaves this set, so a SLAM that gets lost later
    // tries re-recognition first.
    bool wasEverLocalized = false;
    std::uint32_t fixedMapFailures = 0;
    std::uint32_t reRecognitionMisses = 0;
};

} // namespace

std::unique_ptr<SlamLocalization> SlamLocalization::create(const odometry::ParametersSlam &parameters,
    ReRecognition &reRecognition, Deduplicator &deduplicator, LoopClosureOptimizer &loopClosureOptimizer,
    DebugPublisher *debugPublisher, bool mapLoaded) {
    return std::make_unique<SlamLocalizationImpl>(
        parameters, reRecognition, deduplicator, loopClosureOptimizer, debugPublisher, mapLoaded);
}

} // namespace slam
} // namespace kelvaro
