#ifndef KELVARO_SLAM_LOCALIZER_HPP
#define KELVARO_SLAM_LOCALIZER_HPP

// Placing the newest (pending) keyframe in an existing map when tracking
// against the map is not available: by the marker landmarks it sees
// (LandmarkLocalizer), or by recognising it anywhere in the map
// (Localizer, a single re-recognition over every map point).
//
// One thread at a time; the SLAM step owns one of each.

#include <cstdint>
#include <memory>

#include "slam/loop_closure/re_recognition.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

class Map;
class LoopClosureOptimizer;
struct Camera;

class LandmarkLocalizer {
public:
    // Reads `landmarkMinObservations` and `landmarkMaxFailures`. The
    // parameters and the optimiser must outlive the object.
    static std::unique_ptr<LandmarkLocalizer> create(
        const odometry::ParametersSlam &parameters, LoopClosureOptimizer &loopClosureOptimizer);
    virtual ~LandmarkLocalizer() = default;

    virtual bool isLocalized() const = 0;
    // Needs a pending keyframe with a valid observation of a landmark the
    // map holds. The first success (once the committed keyframes hold
    // `landmarkMinObservations` valid observations) moves the whole map, so
    // that the keyframe sits where the first such observation puts it; every
    // attempt then optimises the map with the landmarks. The result's
    // matched keyframe is emptied and its statistics receive the
    // optimiser's. A rejected optimisation counts as a failure.
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    // True (once) when `landmarkMaxFailures` (non-zero) consecutive failures
    // were reached in a map with keyframes; the caller then clears the map,
    // so the localised flag is reset too.
    virtual bool shouldGiveUp(const Map &map) = 0;
};

class Localizer {
public:
    // The re-recognition must outlive the object.
    static std::unique_ptr<Localizer> create(ReRecognition &reRecognition);
    virtual ~Localizer() = default;

    // Recognises the pending keyframe in the whole map; on success moves it
    // (map and odometry pose) to the recognised pose, gives it a prior on
    // that pose and re-places from their depth the points only it sees.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
