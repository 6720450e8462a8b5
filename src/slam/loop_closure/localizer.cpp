// The landmark and the single-shot localisers.

#include "slam/loop_closure/localizer.hpp"

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Keeps two pieces of state between calls: whether the map has been placed on the landmarks, and
// how many optimisations in a row were rejected. The early returns of localize touch neither, so a
// keyframe without a usable landmark does not count as a failure.
class LandmarkLocalizerImpl final : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::ParametersSlam &parameters, LoopClosureOptimizer &loopClosureOptimizer)
        : parameters(parameters), loopClosureOptimizer(loopClosureOptimizer) {}

    bool isLocalized() const override { return localized; }

    bool localize(Map &map, ReRecognition::Result &result) override {
        // Cleared before any return, so that a match from an earlier call cannot remain in the
        // result.
        result.matchedKeyFrame = nullptr;
        KeyFrame *keyFrame = map.pendingKeyFrame();
        if (keyFrame == nullptr) return false;
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame->id);
        // An observation of a landmark the map does not hold would move the
        // whole map to nowhere: only valid sightings of known landmarks count.
        const LandmarkObservation *first = nullptr;
        for (const LandmarkObservation &observation : map.landmarkObservationsOf(keyFrameId)) {
            if (observation.valid && map.hasLandmark(observation.landmarkId)) {
                first = &observation;
                break;
            }
        }
        if (first == nullptr) return false;

        // Until the first success, valid sightings are counted over the committed keyframes. With
        // a minimum of 3 and only 2 found, the call ends here, however many the pending keyframe
        // has itself.
        if (!localized) {
            std::size_t observations = 0;
            for (const auto &entry : map.keyFrames()) {
                for (const LandmarkObservation &observation : map.landmarkObservationsOf(entry.first)) {
                    if (observation.valid) ++observations;
                }
            }
            if (observations < parameters.landmarkMinObservations) return false;
            moveMapOnto(map, *keyFrame, *first);
        }

        if (!loopClosureOptimizer.optimizeWithLandmarks(map, keyFrame, result.statistics)) {
            ++failures;
            return false;
        }
        failures = 0;
        // Set only once the optimiser has accepted the map, so after a rejected first attempt the
        // next call moves the map again. Later failures do not clear it; only shouldGiveUp does.
        localized = true;
        return true;
    }

    bool shouldGiveUp(const Map &map) override {
        if (map.keyFrameCount() == 0) return false;
        // A maximum of zero turns giving up off. With 3, the third rejection in a row makes this
        // true, and the count then starts again from zero.
        if (parameters.landmarkMaxFailures == 0 || failures < parameters.landmarkMaxFailures) return false;
        failures = 0;
        // The caller clears the map: an empty map is not localised.
        localized = false;
        return true;
    }

private:
    // T carries the keyframe from where the odometry put it to where the
    // observation puts it; the committed keyframes and the map points move
    // with it, so that the map stays consistent.
    void moveMapOnto(Map &map, KeyFrame &keyFrame, const LandmarkObservation &observation) {
        // The lookup is dereferenced unchecked: localize passes only observations whose landmark
        // the map holds.
        const Landmark &landmark = *map.findLandmark(observation.landmarkId);
        // Camera to map, then keyframe to camera.
        util::SE3 target = landmark.pose * observation.pose;
        if (map.hasCamera(observation.cameraIndex)) target = target * map.camera(observation.cameraIndex).pose;
        // Taken before the keyframe's pose is overwritten, since it needs the old one. For pure
        // translations, a keyframe at x = 2 with its target at x = 5 gives a shift of 3; a map
        // point at x = 4 goes to 7 and stays 2 ahead of the keyframe.
        const util::SE3 T = target * keyFrame.pose.inverse();
        keyFrame.pose = (T * keyFrame.pose).normalized();
        for (auto &entry : map.keyFrames()) entry.second.pose = (T * entry.second.pose).normalized();
        for (auto &entry : map.mapPoints()) entry.second.position = T.transformPoint(entry.second.position);
    }

    const odometry::ParametersSlam &parameters;
    LoopClosureOptimizer &loopClosureOptimizer;
    std::uint64_t failures = 0;
    bool localized = false;
};

class SingleShotLocalizer final : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition &reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
        KeyFrame *keyFrame = map.pendingKeyFrame();
        if (keyFrame == nullptr) return false;
        reRecognition.relocalizeInWholeMap(map, *keyFrame, camera, result);
        // No matches means not recognised, and the pose in the result is then left unused.
        if (result.matches.empty()) return false;
        keyFrame->pose = result.pose;
        // The prior added below is of the VioPose kind, so the odometry pose has to agree with the
        // recognised one.
        keyFrame->vioPose = result.pose;
        const std::int32_t id = static_cast<std::int32_t>(keyFrame->id);
        // Added only when missing, so a keyframe that already has this prior does not get a
        // second.
        if (map.findPrior(id, KeyFramePrior::Kind::VioPose) == nullptr) map.addPrior(id) = makeKeyFramePriorKind3();
        for (const KeyFrameObservation &observation : map.observationsOf(id)) {
            const std::int32_t m = static_cast<std::int32_t>(observation.mapPointId);
            // Points with two or more observers keep their position, as other keyframes see them
            // too. The rest are recomputed from the pose set above, so this loop must follow that
            // assignment.
            if (map.observerCount(m) >= 2) continue;
            Eigen::Vector3d position;
            // When no position can be computed from the depth, the point stays where it was.
            if (computeMapPointFromDepth(observation, map, keyFrame->pose, position)) {
                map.mapPoint(m).position = position;
            }
        }
        return true;
    }

    cv::Mat debugImage(const cv::Mat &image) override { return reRecognition.debugImage(image); }

private:
    ReRecognition &reRecognition;
};

} // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(
    const odometry::ParametersSlam &parameters, LoopClosureOptimizer &loopClosureOptimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, loopClosureOptimizer);
}

std::unique_ptr<Localizer> Localizer::create(ReRecognition &reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

} // namespace slam
} // namespace kelvaro
