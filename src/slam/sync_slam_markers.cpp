// The marker side of the SLAM step (see sync_slam_markers.hpp).

#include "slam/sync_slam_markers.hpp"

#include "parameters/parameters.hpp"
#include "slam/april_tag.hpp"
#include "slam/localizer.hpp"
#include "slam/map.hpp"

namespace kelvaro {
namespace slam {
namespace {

// Runs marker detection and landmark localisation for the SLAM step, each switched by its own
// parameter. localize turns the landmark localiser's state and result into a MarkerStep, which
// tells the caller whether to skip tracking, expect a moved map or start again. That localiser
// also answers both lost() under useLandmarks and localized().
class SlamMarkersImpl final : public SlamMarkers {
public:
    SlamMarkersImpl(
        const odometry::Parameters &parameters, LoopClosureOptimizer &loopClosureOptimizer, DebugPublisher *publisher)
        : slam(parameters.slam), aprilTag(AprilTag::create(parameters, publisher)),
          landmarkLocalizer(LandmarkLocalizer::create(slam, loopClosureOptimizer)) {}

    void detect(const tracker::FrameSet &frames, Map &map) override {
        if (slam.markerDetection) aprilTag->detect(frames, map);
    }

    MarkerStep localize(Map &map, ReRecognition::Result &loopState, bool trackable) override {
        MarkerStep step;
        if (!slam.useLandmarks) return step;
        step.used = true;
        // Read before localising, so the step still reports lost when this very call places the
        // map.
        step.lost = !landmarkLocalizer->isLocalized();
        if (step.lost) {
            // Until the landmarks place the map, every keyframe is kept as the
            // odometry put it: the sightings gathered are what places it.
            step.skipTracking = true;
            step.mapMoved = landmarkLocalizer->localize(map, loopState);
            return step;
        }
        if (!trackable) return step;
        // A success replaces local-map tracking for this keyframe. After a failure tracking still
        // goes ahead, unless the localiser gives up and asks for a restart.
        if (landmarkLocalizer->localize(map, loopState)) {
            step.skipTracking = true;
        } else {
            step.restart = landmarkLocalizer->shouldGiveUp(map);
        }
        return step;
    }

    bool lost(bool localized) const override {
        return slam.useLandmarks ? !landmarkLocalizer->isLocalized() : !localized;
    }

    bool localized() const override { return landmarkLocalizer->isLocalized(); }

private:
    // Refers into the caller's parameters, which must outlive this object. Declared first because
    // members are initialised in declaration order and landmarkLocalizer is built from it.
    const odometry::ParametersSlam &slam;
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
};

} // namespace

std::unique_ptr<SlamMarkers> SlamMarkers::create(
    const odometry::Parameters &parameters, LoopClosureOptimizer &loopClosureOptimizer, DebugPublisher *publisher) {
    return std::make_unique<SlamMarkersImpl>(parameters, loopClosureOptimizer, publisher);
}

void checkMarkerSettings(const odometry::Parameters &parameters) {
    // The module is dropped at once; only the errors thrown while building it matter.
    if (parameters.slam.markerDetection) AprilTag::create(parameters, nullptr);
}

} // namespace slam
} // namespace kelvaro
