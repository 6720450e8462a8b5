#ifndef KELVARO_SLAM_SYNC_SLAM_HPP
#define KELVARO_SLAM_SYNC_SLAM_HPP

// The synchronous SLAM of the EKF path: one step per SLAM input turns the
// input into a keyframe, tracks it against the local map, optimises and culls
// the map, re-aligns its vertical with the odometry and fills the result the
// odometry applies. With a mapper callback registered, each step also hands
// one mapper output to the output processor, and destruction hands over the
// final map and waits until it has been delivered. The asynchronous service
// runs it on its worker thread or inline.
//
// Threads: one thread at a time, the one that runs the service's work items.

#include <cstddef>
#include <memory>

#include "slam/map/slam.hpp"

namespace kelvaro {
namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
struct ParametersSlam;
} // namespace odometry
namespace slam {

class DebugPublisher;
class Map;

// A SLAM map that a newer one may replace when the odometry starts again
// after a tracking loss (see MapSuccession): the SLAM step of the EKF path
// and the factor-graph back end's SLAM side.
class SuccessiveMap {
public:
    virtual ~SuccessiveMap() = default;
    // A newer map replaces this one (the odometry started again after a
    // tracking loss): the destruction then writes no file and gives no final
    // mapper output, which the newer map's end does; a warning says what is
    // dropped.
    virtual void replaceByNewMap() {}
    // This map replaces `previous` (before its first step): the mapper
    // output reports the previous map's ids as changed.
    virtual void followMapOf(SuccessiveMap &previous) { (void)previous; }
};

// The warning that a map of `dropped` keyframes (none: no warning) is
// replaced by a newer one, naming the files the newer map writes instead.
void warnMapReplaced(const odometry::ParametersSlam &parameters, std::size_t dropped);

class SyncSlam : public SuccessiveMap {
public:
    // The first input's frame set gives the SLAM its cameras (and the
    // mapper its template). The output processor, which must outlive the
    // SLAM, and the publisher may be null. Loads `mapLoadPath` (with
    // `fixedMap`). Throws for a setting whose feature this version does not
    // have and for a map file that cannot be loaded.
    static std::unique_ptr<SyncSlam> create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher);
    // Writes `mapSavePath` and `trajectoryOutputFile`; a file that cannot be
    // written is reported as one "Kelvaro ERROR: …" line, never thrown.
    virtual ~SyncSlam() = default;
    // One step; the result is cleared before it is filled. Throws
    // "Kelvaro error: x:913" for an input without a pose trail, before the
    // map or the result is touched. Always returns true.
    virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;
};

// Whether keyframe `keyFrameId` of the map may be dropped as redundant: an
// older keyframe lies closer than `maxDistance` metres with its optical axis
// within `maxAngleDegrees`. Keyframes with loop closures, with markers while
// lost, and the first with an absolute-pose prior are kept.
bool keyFrameIsRedundant(const Map &map, std::int32_t keyFrameId, bool lost, float maxDistance,
    float maxAngleDegrees);

} // namespace slam
} // namespace kelvaro

#endif
