#ifndef KELVARO_SLAM_ASYNC_SLAM_HPP
#define KELVARO_SLAM_ASYNC_SLAM_HPP

// The SLAM service the EKF odometry feeds: runs the synchronous SLAM step
// once per input, on a worker thread of its own (`slamOwnThread`) or inline
// on the caller's thread, and answers each input through a pooled future.

#include <functional>
#include <memory>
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

class SyncSlam;

struct AsyncSlamOptions {
    using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
        const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, DebugPublisher *)>;
    // Builds the synchronous SLAM with the first input; empty: `SyncSlam::create`.
    SyncSlamFactory syncSlamFactory;
    // Comma-separated CPU cores for the worker thread; empty: not pinned. A
    // list that cannot be applied leaves the worker unpinned with a warning.
    std::string cpuCores;
};

// The parameters must outlive the service; the output processor may be null.
// The service's destructor lets a step in progress finish; inputs still queued
// stay unprocessed and their futures report a broken promise.
std::unique_ptr<Slam> makeAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
    AsyncSlamOptions options = AsyncSlamOptions());

} // namespace slam
} // namespace kelvaro

#endif
