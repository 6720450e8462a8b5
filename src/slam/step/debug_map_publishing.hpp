#ifndef KELVARO_SLAM_DEBUG_MAP_PUBLISHING_HPP
#define KELVARO_SLAM_DEBUG_MAP_PUBLISHING_HPP

// What the factor-graph drivers show an attached inspection tool after each
// step: cameras, every keyframe with its flags, priors, links and IMU state,
// every map point with its flags, and the current frame.
//
// Called on the thread that owns the map, at the end of its step.

#include <bitset>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "slam/optimization/map_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
}
namespace aft {
class KeyFrameCreator;
}
namespace slam {

class BundleAdjuster;
class DebugPublisher;
class Map;
class MapSearch;
struct KeyFrame;

// Keyframe flag bits (4 and 10: the SLAM step's publication only).
enum class DebugKeyFrameFlag : int {
    SelectedByLastAdjustment = 0,
    FixedInLastAdjustment = 1,
    Uncommitted = 2,
    OdometryPose = 4,
    NegativeFrameNumber = 5,
    SharedWithSlam = 6,
    InDensePrior = 7,
    VelocityAndBiasPrior = 9,
    GaugeOfLastAdjustment = 10,
};

// The re-recognition's map-point query, asked for map-point flag bit 7
// (false without a re-recognition).
bool debugMapPointFlag(const ReRecognition *reRecognition, std::int32_t mapPointId);

// Every pointer may be null; nothing is published when the map has no camera
// 0. The re-recognition and its result come with the SLAM side; the VIO side
// passes neither. With a result, it is handed over with `loopFound`, and a
// recognised place is shown as a link (kind 2) and a virtual keyframe of id
// -2 at the pose recognition estimated, with every flag bit set.
void publishDebugMap(DebugPublisher &publisher, const Map &map, const KeyFrame &currentKeyFrame,
    const std::vector<MapOptimizer::DebugObservation> &debugObservations, const aft::KeyFrameCreator *keyFrameCreator,
    BundleAdjuster *bundleAdjuster, const odometry::ParametersSlam &parameters,
    const std::unordered_set<VariableId> *sharedVariables, const ReRecognition *reRecognition,
    const ReRecognition::Result *reRecognitionResult, const tracker::FrameSet *frameSet, bool loopFound = false);

// The frame set's own image (camera 0's tracker image, when its producer
// built one) with the frame set's number; nothing without one.
void publishFrameSetImage(DebugPublisher &publisher, const tracker::FrameSet &frameSet);

void publishDebugKeyFrame(
    DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &kf, std::bitset<11> flags);

} // namespace slam
} // namespace kelvaro

#endif
