#ifndef KELVARO_ODOMETRY_SESSION_TRACKING_QUALITY_HPP
#define KELVARO_ODOMETRY_SESSION_TRACKING_QUALITY_HPP

// Tracking quality and status of the odometry. The quality in [0, 1] is the
// product of eight factors, each of which falls while one kind of trouble
// persists (warm-up after an external start, rejected visual-update tracks,
// a re-estimated pose trail that disagrees with its first estimates, a pose
// trail that became too short, an accelerometer that disagrees with the
// estimated gravity direction, gaps in the input, the cameras of a stereo
// pair that disagree) and recovers when it ends. The status follows the
// quality with hysteresis and a minimum time; it becomes TRACKING only once
// consecutive visual updates have supported the estimate, and LOST at once
// while the images stand still and the IMU turns. Used by the back end on
// the odometry processing thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/tracker_control.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace odometry {

class DebugPublisher;
struct Parameters;
struct SyncedSample;

// Display names of the quality factors, in factor order.
extern const std::array<const char *, 8> trackingQualityFactorNames;

// Fixed-capacity ring of floats; a push into a full ring overwrites the
// oldest value.
class FloatRing {
public:
    // A capacity of 0 is an internal error.
    explicit FloatRing(std::size_t capacity);
    void push(float value);
    // Mean of the newest min(n, count) values; 0 when empty.
    float meanOfLast(std::size_t n) const;
    void clear();
    std::size_t count() const { return filled; }
    std::size_t capacity() const { return values.size(); }

private:
    std::vector<float> values;
    std::size_t next = 0;
    std::size_t filled = 0;
};

// One frame compared by the pose-trail match (also handed to the debug
// output).
struct PoseTrailMatchRecord {
    Eigen::Vector3d currentPosition = Eigen::Vector3d::Zero();
    Eigen::Vector3d firstEstimatePosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d currentOrientation = Eigen::Vector4d(1, 0, 0, 0);       // (w, x, y, z)
    Eigen::Vector4d firstEstimateOrientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
    Eigen::Matrix4f cameraToWorld = Eigen::Matrix4f::Identity();
};

class TrackingQualityEstimator {
public:
    virtual ~TrackingQualityEstimator();

    // The odometry status value: 0 initialising, 2 tracking or degraded,
    // 3 lost.
    virtual std::int32_t status() const = 0;
    // The status as outputs report it: a tracking (or degraded) state is
    // reported as lost once no visual update has accepted a track (since the
    // first status step, before any did) for about the outage that empties
    // the data-gap factor, and held (1) while an update right after an IMU
    // jolt rejected nearly every track until the next update tells whether
    // the jolt moved the estimate. The filter itself keeps using status().
    virtual std::int32_t reportedStatus() const = 0;
    virtual bool isTracking() const = 0;
    // The gyroscope's mean rate over the last quarter second shows a turn
    // that still images cannot belong to.
    virtual bool imuTurning() const = 0;
    virtual bool isTrackingOrDegraded() const = 0;
    // 0 when lost, 1 after a stationary frame, else the factor product.
    virtual float trackingQuality() = 0;
    // After a start from an externally given pose: the quality starts low
    // and rises with every visual update.
    virtual void startMonitoring() = 0;
    // counts = {tracks offered to the frame's visual update, tracks
    // accepted}; frameRate may be 0 or negative when unknown. An update
    // that accepts no track (with the factor-graph back end: or again at most
    // a quarter of ten or more) right after one that rejected three quarters
    // of the ten or more tracks it measured within a quarter second of an
    // IMU jolt (over 5 g or 10 rad/s) makes the status LOST at once, with a
    // warning "Visual updates rejected ...".
    virtual void addVisualUpdateResult(const std::array<std::int32_t, 2> &counts, double time, double frameRate) = 0;
    // The rejection counters of one visual update: the tracks that reached
    // the measurement and those of them rejected (failed, or gated out).
    // When the updates of the last half second rejected nearly every track,
    // the filter no longer agrees with what the cameras see: the status
    // becomes LOST (a sustained visual rejection), so that a diverged
    // estimate is not reported as tracking. Updates that keep rejecting a
    // third of their tracks lower the "Rejected tracks" factor to LOST
    // within about two seconds (a slow drift), and
    // each call publishes its counts as a "visual update rejections" record.
    virtual void addVisualUpdateRejections(std::int32_t measured, std::int32_t rejected, double time) = 0;
    // The status step, once per processed frame. Also watches the stereo
    // matches of the frame's tracks: while fewer than a fifth of the tracks
    // with a partner camera find their match in it over half a second, the
    // cameras disagree (one warning) and the "Stereo matches" factor falls
    // to LOST within about half a second.
    virtual void updateStatus(const TrackerControl::Output &trackerOutput, double time) = 0;
    // LOST now; TRACKING cannot be re-entered before time + max(0.5 s, the
    // minimum initialisation time).
    virtual void setLost(double time) = 0;
    // Sets a sticky LOST (until reset) when the filter is too many standard
    // deviations from a global position sample.
    virtual void checkGlobalPosition(const Eigen::Vector3d &samplePosition, const Eigen::Matrix3d &sampleCovariance,
        const Eigen::Vector3d &filterPosition) = 0;
    // The output pose trail (newest first), the filter trail's time span,
    // the frame rate and the frame's frame set.
    virtual void addPoseTrail(const std::vector<Output::PoseTrailPose> &poseTrail, double trailDuration,
        double frameRate, const tracker::FrameSet &frameSet) = 0;
    virtual void addImuSample(double imuRate, const SyncedSample &sample) = 0;
    // Forgets the pose-trail comparison; for discontinuous pose changes.
    virtual void resetPoseTrailMatch() = 0;
    // "INIT", "" (tracking), "DEGRADED" or "LOST".
    virtual std::string statusText() const = 0;
    // Back to INIT with softened penalties; the monitoring penalty stays.
    virtual void reset() = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// `parameters` must outlive the estimator.
std::unique_ptr<TrackingQualityEstimator> createTrackingQualityEstimator(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
