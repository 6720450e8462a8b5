#ifndef KELVARO_SLAM_ASYNC_SLAM_HPP
#define KELVARO_SLAM_ASYNC_SLAM_HPP

// The SLAM service the EKF odometry feeds: runs the synchronous SLAM step
// once per input, on a worker thread of its own (`slamOwnThread`) or inline
// on the caller's thread, and answers each input through a pooled future.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "slam/map/slam.hpp"

namespace kelvaro {
namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace slam {

class SuccessiveMap;
class SyncSlam;

// What outlives the SLAM services of one odometry: a service goes away with
// its session when the odometry starts again after a tracking loss, and the
// next session's service starts a new map. The step of the service that went
// away waits here (its map, its mapper and the debug publisher it reports
// to): when the next service builds its own step, the waiting one is
// replaced and writes nothing; when none does before the odometry shuts
// down, the waiting map is the last one and is finished here (files, final
// mapper output). So the files hold the last map and only the last map's
// end is reported as final. The factor-graph back end's SLAM side is handed
// over the same way, from its first step on.
//
// Threads: any, one call at a time under its own lock.
class MapSuccession {
public:
    explicit MapSuccession(const odometry::Parameters &parameters);
    // Finishes the waiting step, or reports the files asked for as not
    // written when no service ever received a keyframe. Never throws.
    ~MapSuccession();
    MapSuccession(const MapSuccession &) = delete;
    MapSuccession &operator=(const MapSuccession &) = delete;

    // A service that ends hands over its step (null when it built none) and
    // whether it received any input.
    void park(std::unique_ptr<SuccessiveMap> step, bool inputReceived);
    // The debug publisher of the service that ended last; kept as long as
    // the step parked by that service waits, dropped otherwise.
    void keepPublisher(std::unique_ptr<DebugPublisher> publisher);
    // A service built its step: the waiting one, if any, is replaced by it.
    void replaceParked(SuccessiveMap &successor);

private:
    const odometry::Parameters &parameters;
    std::mutex mutex;
    std::unique_ptr<SuccessiveMap> parked;
    std::unique_ptr<DebugPublisher> parkedPublisher;
    bool publisherWanted = false;
    bool anyServiceEnded = false;
    bool anyInputReceived = false;
};

struct AsyncSlamOptions {
    using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
        const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, DebugPublisher *)>;
    // Builds the synchronous SLAM with the first input; empty: `SyncSlam::create`.
    SyncSlamFactory syncSlamFactory;
    // Comma-separated CPU cores for the worker thread; empty: not pinned. A
    // list that cannot be applied leaves the worker unpinned with a warning.
    std::string cpuCores;
    // Shared by the successive services of one odometry; empty: the service
    // finishes its own step when it goes away (files, final mapper output).
    std::shared_ptr<MapSuccession> succession;
};

// The parameters must outlive the service; the output processor may be null.
// The service's destructor lets a step in progress finish; inputs still queued
// stay unprocessed and their futures report a broken promise.
std::unique_ptr<Slam> makeAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
    AsyncSlamOptions options = AsyncSlamOptions());

} // namespace slam
} // namespace kelvaro

#endif
