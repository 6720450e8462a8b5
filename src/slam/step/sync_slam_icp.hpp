#ifndef KELVARO_SLAM_SYNC_SLAM_ICP_HPP
#define KELVARO_SLAM_SYNC_SLAM_ICP_HPP

// The point-cloud side of the SLAM step: the keyframe's cloud (the input's
// lidar cloud, else the depth frame's), ICP of each new keyframe against the
// previous one, ICP refinement of loop closures and relocalisations, loops
// found from geometry alone (proximity detection), and multiway registration
// of the whole map after a closure and at shutdown. Registrations run only
// with `icpEnabled` and only between keyframes that carry clouds; multiway
// registration runs with its own switches.
//
// Threads: the SLAM step's only (one instance per step object).

#include <cstdint>
#include <memory>

#include "slam/registration/icp.hpp"
#include "slam/map/slam.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class LoopClosureOptimizer;
class Map;
class MapSearch;
class MultiwayRegistration;
struct KeyFrame;

// Adds the loop closure from `current` to the older keyframe `to` with the
// given relative pose (current's coordinates into `to`'s frame) and the
// statistics of current's incoming odometry link times `weight`.
void addLoopClosureConstraint(
    Map &map, const KeyFrame &current, std::int32_t to, const util::SE3 &relativePose, float weight);

// Refuses, naming key and value, an ICP setting (with `icpEnabled`) or a
// multiway setting (with one of its switches) that no registration could
// use. The SLAM service runs it when it is built, before any input.
void checkPointCloudSettings(const odometry::Parameters &parameters);

class SyncSlamIcp {
public:
    // What the registrations of one step gave (reset by beginStep).
    // The poses are the map poses of the first and the second keyframe
    // after the registration (the keyframes may be gone by the end of the
    // step).
    struct StepRecord {
        bool consecutiveAttempted = false;
        ICP::Result consecutive;
        util::SE3 consecutivePoses[2];
        bool loopRefined = false;
        ICP::Result loop;
        util::SE3 loopPoses[2];
        bool proximityTried = false;
        bool proximityFound = false;
        // Id of the keyframe the proximity search found; -1 when none.
        std::int32_t proximityKeyFrameId = -1;
        ICP::Result proximity;
        util::SE3 proximityPoses[2];
    };

    // Builds the ICP service only with `icpEnabled` and the multiway
    // registration only with one of its switches, so that their settings
    // are checked (and refused, naming the key) only when they are used.
    // The parameters must outlive the object.
    explicit SyncSlamIcp(const odometry::Parameters &parameters);
    ~SyncSlamIcp();
    SyncSlamIcp(const SyncSlamIcp &) = delete;
    SyncSlamIcp &operator=(const SyncSlamIcp &) = delete;

    // Gives the pending keyframe its cloud, then registers it against the
    // previous keyframe: on success the keyframe is moved to the registered
    // pose and the link between them holds the registered motion. Returns
    // whether that registration succeeded. Cloud errors (missing normals,
    // hostile points) pass to the caller.
    bool beginStep(Map &map, KeyFrame &current, KeyFrame *previous, const Slam::Input &input);

    // ICP refines (and must confirm) loop closures and relocalisations in
    // this step (`icpRefineLoopClosures`).
    bool refinesLoops() const;
    // The loop keyframe's neighbourhood against current's history placed by
    // `estimate`; on success `icpPose` is current's registered map pose.
    bool refineLoop(Map &map, const KeyFrame &loop, const KeyFrame &current, const util::SE3 &estimate,
        util::SE3 &icpPose);
    // The relative pose of the last successful loop refinement.
    const util::SE3 &loopRelativePose() const { return record.loop.relativePose; }

    // With `icpProximityDetection`, when the step found no loop: the nearest
    // older keyframe whose clouds register with current's is closed as a
    // loop (and, with `loopClosureLinks`, kept as a constraint). True when
    // a closure was made.
    bool detectByProximity(Map &map, KeyFrame &current, LoopClosureOptimizer &loopClosureOptimizer);

    // After a step that closed a loop (`multiwayRegistrationAfterLoopClosure`).
    void afterClosure(Map &map);
    // At shutdown (`multiwayRegistrationAtEnd`), when the final map is
    // written or handed to a mapper: whether multiway registration runs.
    bool registersAtShutdown(bool mapIsKept) const;
    void registerMap(Map &map);

    const StepRecord &step() const { return record; }

private:
    bool active(const KeyFrame &current) const;

    const odometry::Parameters &parameters;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiway;
    StepRecord record;
    bool icpActive = false;
};

} // namespace slam
} // namespace kelvaro

#endif
