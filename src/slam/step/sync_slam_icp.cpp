// The point-cloud side of the SLAM step (see sync_slam_icp.hpp).

#include "slam/step/sync_slam_icp.hpp"

#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

// Runs point-cloud registration for a SLAM step and writes the results back into the map as poses,
// links and loop closures. beginStep comes first: it clears the step's record, gives the keyframe
// its cloud and sets icpActive, which refinesLoops and detectByProximity then read. Registrations
// leave their result and the poses of both keyframes in that record, which callers read through
// step(). A loop found by proximity is first optimised and, if accepted, can be stored through
// addLoopClosureConstraint. Multiway registration covers the whole map and follows its own
// switches, not icpActive.
void addLoopClosureConstraint(
    Map &map, const KeyFrame &current, std::int32_t to, const util::SE3 &relativePose, float weight) {
    const std::int32_t currentId = static_cast<std::int32_t>(current.id);
    LoopClosure &closure = map.addLoopClosure(currentId, to);
    closure.relativePose = relativePose;
    // As trusted as the incoming odometry link, times the weight given to
    // registrations.
    if (current.previous && map.hasLink(static_cast<std::int32_t>(current.previous->id), currentId)) {
        // Read only once hasLink has confirmed the link; with no previous keyframe or no link, the
        // closure keeps the statistics addLoopClosure gave it.
        closure.statistics = map.link(static_cast<std::int32_t>(current.previous->id), currentId).statistics;
        for (float &value : closure.statistics) value *= weight;
    }
}

namespace {

// The input's own cloud: a lidar delivers no reference point, and the
// proximity search compares keyframes by it.
std::shared_ptr<util::PointCloud> copyInputCloud(const util::PointCloud &input) {
    auto cloud = std::make_shared<util::PointCloud>(input);
    // An exactly zero centroid counts as not set. The mean replaces it: points (0,0,0), (2,0,0)
    // and (4,0,3) give (2,0,1). An empty cloud is left alone, which avoids dividing by zero.
    if (cloud->centroid.isZero() && !cloud->points.empty()) {
        // Summed in double so that a large scan does not lose precision as the total grows.
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &p : cloud->points) sum += p.cast<double>();
        cloud->centroid = (sum / static_cast<double>(cloud->points.size())).cast<float>();
    }
    return cloud;
}

} // namespace

void checkPointCloudSettings(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &sp = parameters.slam;
    // Either multiway switch also brings in the ICP checks, even with icpEnabled off.
    if (sp.icpEnabled || sp.multiwayRegistrationAtEnd || sp.multiwayRegistrationAfterLoopClosure) {
        checkIcpParameters(sp);
    }
    if (sp.multiwayRegistrationAtEnd || sp.multiwayRegistrationAfterLoopClosure) checkMultiwayParameters(sp);
}

SyncSlamIcp::SyncSlamIcp(const odometry::Parameters &parameters) : parameters(parameters) {
    checkPointCloudSettings(parameters);
    const odometry::ParametersSlam &sp = parameters.slam;
    if (sp.icpEnabled) {
        mapSearch = MapSearch::create();
        // The ICP service gets a plain pointer to mapSearch. Members are destroyed in reverse
        // order of declaration, so mapSearch must stay declared before icp to outlive it.
        icp = makeIcp(parameters, mapSearch.get());
    }
    if (sp.multiwayRegistrationAtEnd || sp.multiwayRegistrationAfterLoopClosure) {
        multiway = makeMultiwayRegistration(parameters);
    }
}

// Defined here because the header only forward-declares MapSearch and MultiwayRegistration, and
// unique_ptr needs the complete types to delete them.
SyncSlamIcp::~SyncSlamIcp() = default;

// Depends on the keyframe's cloud, so the answer is meaningful only after beginStep has assigned
// it.
bool SyncSlamIcp::active(const KeyFrame &current) const {
    return icp && parameters.slam.icpEnabled && current.pointCloud;
}

bool SyncSlamIcp::beginStep(Map &map, KeyFrame &current, KeyFrame *previous, const Slam::Input &input) {
    record = StepRecord();
    // Every keyframe keeps its cloud (ICP, the dense reconstruction and the
    // mapper read it), as a copy: the pooled depth frame is reused by later
    // frames.
    if (parameters.odometry.useLidar) {
        // With lidar on, an empty scan leaves the keyframe's cloud as it was; the depth frame is
        // not tried instead.
        if (!input.pointCloud.points.empty()) current.pointCloud = copyInputCloud(input.pointCloud);
    } else if (input.frameSet) {
        TrackerFrames frames;
        if (frameHasDepth(*input.frameSet, frames)) {
            std::shared_ptr<tracker::DepthFrame> depth = frameDepth(*input.frameSet, frames);
            std::shared_ptr<util::PointCloud> cloud = depth ? depth->getPointCloud() : nullptr;
            if (cloud) current.pointCloud = std::make_shared<util::PointCloud>(*cloud);
        }
    }
    // The registrations' point-to-plane minimiser (and angle filter) need
    // normals, which depth without `computePointCloudNormals` and lidar
    // scans do not bring: the keyframe's cloud gets them once, here, and
    // keeps them in the map and its files.
    if (current.pointCloud && (icp || multiway) && registrationNeedsNormals(parameters.slam)
        && current.pointCloud->normals.size() != current.pointCloud->points.size()) {
        // A count that differs from the points means missing or partial normals, so leftovers are
        // dropped before estimating.
        current.pointCloud->normals.clear();
        estimateCloudNormals(*current.pointCloud, parameters.slam);
    }
    // Set before the early return below, so the later loop calls see the right value even for a
    // first keyframe that has nothing to register against.
    icpActive = active(current);
    if (!icpActive || !previous || !previous->pointCloud || !parameters.slam.icpRefineKeyframes) return false;
    record.consecutiveAttempted = true;
    record.consecutive = icp->refineVioTransform(map, *previous, current);
    if (record.consecutive.success) {
        const util::SE3 &relative = record.consecutive.relativePose;
        KeyFrameLink &link = map.link(static_cast<std::int32_t>(previous->id), static_cast<std::int32_t>(current.id));
        // The registered motion replaces whatever the odometry link held;
        // its statistics stay the odometry's.
        KeyFrameLink registered;
        // relative takes current's coordinates into previous's frame, while the link stores the
        // opposite direction. With translations only, previous at x = 2 and a relative of +1 put
        // current at x = 3, and the link holds -1.
        registered.kind = KeyFrameLink::Kind::RelativePose;
        registered.relativePose = relative.inverse();
        registered.statistics = link.statistics;
        link = registered;
        current.pose = previous->pose * relative;
    }
    // Recorded on failure too; current.pose is then still the pose it came in with.
    record.consecutivePoses[0] = previous->pose;
    record.consecutivePoses[1] = current.pose;
    return record.consecutive.success;
}

bool SyncSlamIcp::refinesLoops() const { return icpActive && parameters.slam.icpRefineLoopClosures; }

// Uses icp without a check, so refinesLoops must have returned true in this step. Neither keyframe
// is moved here: the caller gets the registered pose in icpPose, which stays untouched on failure.
bool SyncSlamIcp::refineLoop(
    Map &map, const KeyFrame &loop, const KeyFrame &current, const util::SE3 &estimate, util::SE3 &icpPose) {
    record.loopRefined = true;
    record.loop = icp->refineLoopClosureTransform(map, loop, current, estimate);
    record.loopPoses[0] = loop.pose;
    record.loopPoses[1] = current.pose;
    if (!record.loop.success) return false;
    icpPose = loop.pose * record.loop.relativePose;
    return true;
}

bool SyncSlamIcp::detectByProximity(Map &map, KeyFrame &current, LoopClosureOptimizer &loopClosureOptimizer) {
    if (!icpActive || !parameters.slam.icpProximityDetection) return false;
    record.proximityTried = true;
    KeyFrame *found = nullptr;
    record.proximity = icp->proximityDetection(map, found, current);
    // No candidate was found, so the record keeps the id -1. A candidate whose registration fails
    // still leaves its id and poses for the debug output.
    if (!found) return false;
    record.proximityKeyFrameId = static_cast<std::int32_t>(found->id);
    record.proximityPoses[0] = found->pose;
    record.proximityPoses[1] = current.pose;
    if (!record.proximity.success) return false;
    const util::SE3 icpPose = found->pose * record.proximity.relativePose;
    // Held at the registered pose: there are no point matches to tie it.
    std::vector<cv::DMatch> noMatches;
    LoopClosureOptimizer::Statistics statistics;
    record.proximityFound = loopClosureOptimizer.optimizeLoop(map, current, *found, &icpPose, noMatches, true,
        static_cast<int>(parameters.slam.loopClosureMaxKeyframeGap), statistics);
    // Read again because optimizeLoop gets both keyframes as mutable and may have moved them.
    record.proximityPoses[0] = found->pose;
    record.proximityPoses[1] = current.pose;
    // Only an accepted closure becomes a constraint, and it carries the measured relative pose
    // rather than one derived from the optimised poses.
    if (record.proximityFound && parameters.slam.loopClosureLinks) {
        addLoopClosureConstraint(map, current, record.proximityKeyFrameId, record.proximity.relativePose,
            parameters.slam.registrationLinkWeight);
    }
    return record.proximityFound;
}

void SyncSlamIcp::afterClosure(Map &map) {
    if (multiway && parameters.slam.multiwayRegistrationAfterLoopClosure) multiway->registerAndOptimize(map);
}

bool SyncSlamIcp::registersAtShutdown(bool mapIsKept) const {
    return multiway && parameters.slam.multiwayRegistrationAtEnd && mapIsKept;
}

// Tests only that the registration was built; whether it should run at shutdown is answered by
// registersAtShutdown.
void SyncSlamIcp::registerMap(Map &map) {
    if (multiway) multiway->registerAndOptimize(map);
}

} // namespace slam
} // namespace kelvaro
