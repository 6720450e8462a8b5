#ifndef KELVARO_ODOMETRY_SYNC_DEBUG_API_HPP
#define KELVARO_ODOMETRY_SYNC_DEBUG_API_HPP

// The optional diagnostics sink of the odometry. The system contains no
// implementation: a sink is handed in from outside through the control's
// `connectDebugAPI`. Every call is made on the processing thread; nothing is
// read back.

#include <array>
#include <memory>
#include <vector>

#include "kelvaro/auto_exposure_output.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "slam/map/debug_publisher.hpp"
#include "tracker/debug_publisher.hpp"

namespace kelvaro {
namespace odometry {

// One numbered debug channel of the sink.
class DebugChannel {
public:
    virtual ~DebugChannel() = default;
    // The frame set's auxiliary record with its frame number.
    virtual void publishAuxiliaryRecord(std::shared_ptr<const void> record, int frameNumber) = 0;
    // Channel 1: every frame the auto exposure measured (brightness, and the
    // exposure time and gain in effect).
    virtual void publishAutoExposure(const AutoExposureOutput &step) { (void)step; }
};

class DebugAPI {
public:
    virtual ~DebugAPI() = default;

    // The odometry's publisher (null: none); handed to the back end's parts.
    virtual DebugPublisher *publisher() = 0;
    // A publisher for the SLAM service; `kind` is 1, the other two values
    // are passed through unread.
    virtual std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int kind, int first, int second) = 0;

    // Calls of the odometry control, in the order of one processing step.
    virtual void publishSample(
        const SyncedSample &sample,
        const std::vector<slam::PoseSampleMaybeWgs> &poseSamples,
        const std::vector<SampleSync::Trigger> &triggers) = 0;
    virtual void frameProcessed() = 0;
    virtual DebugChannel *channel(int index) = 0;
    virtual void publishStatus(int status) = 0;
    virtual void publishPose(
        double time, const std::array<double, 3> &position, const std::array<double, 4> &orientation) = 0;
    virtual void publishMotion(const std::array<float, 3> &angularVelocity, const std::array<float, 3> &acceleration) = 0;
    // The first WGS-84 pose sample set the local origin.
    virtual void publishGlobalOrigin(double latitude, double longitude) = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
