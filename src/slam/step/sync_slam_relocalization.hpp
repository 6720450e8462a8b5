#ifndef KELVARO_SLAM_SYNC_SLAM_RELOCALIZATION_HPP
#define KELVARO_SLAM_SYNC_SLAM_RELOCALIZATION_HPP

// Where the SLAM step stands in its map, and what puts the newest keyframe
// back into the map once it is lost: relocalisation (re-recognition, then the
// single-shot localiser over the whole map), or the landmark localiser in
// landmark mode. A SLAM that loaded a map starts lost; under `fixedMap`,
// `maxTrackingFailures` consecutive tracking failures make it lost again.
// A relocalisation that fails leaves the map as it was: the merge of the
// matched map points is taken back, so a wrong recognition never rewrites
// old map points.
//
// Threads: the thread of the SLAM step that owns it.

#include <cstdint>
#include <functional>
#include <memory>

#include "slam/loop_closure/re_recognition.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

class Deduplicator;
class DebugPublisher;
class LoopClosureOptimizer;
class Map;
struct Camera;
struct KeyFrame;

class SlamLocalization {
public:
    // Confirms a placement of the pending keyframe once the matched map
    // points are merged (local-map tracking with the relaxed minimum, or a
    // registration that may move the keyframe again); false rejects it.
    using Confirm = std::function<bool(KeyFrame &pendingKeyFrame)>;

    // mapLoaded: the map held keyframes when the SLAM started, so it starts
    // lost. Parameters, modules and publisher (may be null) must outlive the
    // object.
    static std::unique_ptr<SlamLocalization> create(const odometry::ParametersSlam &parameters,
        ReRecognition &reRecognition, Deduplicator &deduplicator, LoopClosureOptimizer &loopClosureOptimizer,
        DebugPublisher *debugPublisher, bool mapLoaded);
    virtual ~SlamLocalization() = default;

    // The step must place its keyframe before tracking: with `useLandmarks`
    // the landmark localiser is not localised, else not `localized()`.
    virtual bool lost() const = 0;
    // The newest keyframe is tracked in the map.
    virtual bool localized() const = 0;
    // Set with every success, never cleared: what the result reports.
    virtual bool everLocalized() const = 0;
    // The landmark localiser's own flag (landmark mode's result).
    virtual bool landmarkLocalized() const = 0;

    // While lost, without `useLandmarks`: places the map's pending keyframe.
    // Re-recognition first once the SLAM was ever localised; the single-shot
    // localiser before that, or after `maxTrackingFailures` inputs in a row
    // without a re-recognition candidate. A candidate puts the keyframe at
    // the recognised pose, merges the matched map points and asks `confirm`.
    // On failure the keyframe's poses are restored and the merge is undone.
    // `image` (may be empty) is drawn on for the debug channels.
    virtual bool relocalize(Map &map, const Camera &camera, ReRecognition::Result &state, const Confirm &confirm,
        const cv::Mat &image) = 0;

    // Landmark mode: the landmark localiser on the pending keyframe.
    virtual bool localizeWithLandmarks(Map &map, ReRecognition::Result &state) = 0;
    // Landmark mode, after a failed localisation while tracking: true when
    // the map is to be cleared and the input processed again.
    virtual bool landmarksGiveUp(const Map &map) = 0;

    // The tracking decision of a step that was not lost. Returns true when
    // the SLAM has become lost by it: a loaded fixed map failed to track
    // `maxTrackingFailures` times in a row.
    virtual bool trackingDecided(bool tracked) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
