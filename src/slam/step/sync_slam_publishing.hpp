#ifndef KELVARO_SLAM_SYNC_SLAM_PUBLISHING_HPP
#define KELVARO_SLAM_SYNC_SLAM_PUBLISHING_HPP

// What the SLAM step of the EKF path shows an attached inspection tool after
// each step: the frames, the recognised place, every keyframe with its links,
// clouds, loops, priors and markers, every map point with its flags, the ICP
// registrations of the step, the map optimiser's observations and the
// landmarks.
//
// Called on the thread of the SLAM step, at its end; the map is not changed
// while the calls run.

#include <bitset>
#include <cstdint>
#include <vector>

#include "slam/step/debug_map_publishing.hpp"
#include "slam/registration/icp.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace slam {

class BundleAdjuster;
class DebugPublisher;
class KeyFrameCreator;
class Map;
class MapSearch;
class PoseOptimizer;
struct KeyFrame;

// Map-point flag bits of the step's publication.
enum class SlamMapPointFlag : int {
    FewerThanTwoObservers = 0,
    SelectedByLastAdjustment = 1,
    FixedInLastAdjustment = 2,
    HasDescriptors = 3,
    ObservedByKeyFrame = 4,
    Covisible = 5,
    KeyFrameCreatorQuery = 6,
    ReRecognitionQuery = 7,
    PoseOptimizerMark = 8,
    PoseOptimizerOutlier = 9,
};

// A registration of the step with the map poses of its two keyframes.
struct IcpPublication {
    const ICP::Result *result = nullptr; // null: not attempted
    util::SE3 firstPose;
    util::SE3 secondPose;
};

// One step's state. The keyframe may be pending (then published once more,
// flagged Uncommitted); every pointer may be null.
struct SlamStepPublication {
    const KeyFrame *keyFrame = nullptr;
    const tracker::FrameSet *frameSet = nullptr;
    const ReRecognition::Result *recognition = nullptr;
    bool loopFound = false;
    // Registrations of the step: between the two newest keyframes, of a
    // loop's refinement and of the proximity search.
    IcpPublication consecutiveIcp;
    IcpPublication loopIcp;
    IcpPublication proximityIcp;
    BundleAdjuster *bundleAdjuster = nullptr;
    const PoseOptimizer *poseOptimizer = nullptr;
    KeyFrameCreator *keyFrameCreator = nullptr;
    ReRecognition *reRecognition = nullptr;
    const std::vector<MapOptimizer::DebugObservation> *debugObservations = nullptr;
};

void publishSlamStep(DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const SlamStepPublication &step);

// One keyframe: its record, the link to its previous keyframe, covisibility
// links to newer keyframes, its cloud, loops, absolute-pose priors and valid
// marker sightings.
void publishSlamKeyFrame(
    DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame, std::bitset<11> flags);

} // namespace slam
} // namespace kelvaro

#endif
