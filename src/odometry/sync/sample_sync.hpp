#ifndef KELVARO_ODOMETRY_SYNC_SAMPLE_SYNC_HPP
#define KELVARO_ODOMETRY_SYNC_SAMPLE_SYNC_HPP

// Orders the odometry inputs in time and cuts them into synchronised
// samples, one per IMU pair, handed to a process callback on the "vio"
// worker thread or on the thread that adds IMU data. A frame goes with the
// IMU pair nearest its time; one that comes after that pair was processed
// (the IMU ran beyond its queue), or that lies in a gap of the IMU data, is
// dropped with a warning, never attached to a later time. An IMU that falls
// silent while frames keep coming is reported, not blamed on speed.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

class SampleSync {
public:
    struct Trigger {
        double time = 0;
        double inputTime = 0;
        std::int32_t tag = 0;
    };

    // Returns whether the step produced output; the synchroniser starts
    // delivering triggers after the first true.
    using Callback = std::function<bool(
        SyncedSample &sample,
        const std::vector<slam::PoseSampleMaybeWgs> &poseSamples,
        const std::vector<Trigger> &triggers)>;

    // Settings without a configuration key.
    struct Options {
        // Hold IMU pairs until the oldest queued frame is covered.
        bool waitForFrames = true;
        // Before the first frame, synchronise IMU data without waiting.
        bool syncBeforeFirstFrame = false;
        // Called once per silence of the IMU, when frames have kept coming
        // for half a second of their time beyond the last IMU sample and no
        // IMU sample arrived meanwhile, with how long the frames have waited
        // (seconds). Runs on the processing thread, without the
        // synchroniser's mutex, between synchronised samples.
        std::function<void(double seconds)> onImuSilence;
        // Called once when the inputs' clock went back (IMU data keeps
        // coming older than data already processed; it is dropped, and so is
        // everything until the clock passes the processed data again). Runs
        // like `onImuSilence`.
        std::function<void()> onClockBack;
    };

    // Joins the worker first; a pending task is discarded without running.
    virtual ~SampleSync() = default;
    // May block (blockingReplay with a worker thread) or thin the queue.
    virtual void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addImu(const ImuPair &pair) = 0;
    virtual void addBarometer(double time, double pressure, std::optional<double> temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    virtual void setWorldMagneticField(const Eigen::Vector3d &field) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    virtual void addPoseSample(const slam::PoseSampleMaybeWgs &sample) = 0;
    virtual void addVelocity(const VelocitySample &sample) = 0;
    virtual void addSpeed(const SpeedSample &sample) = 0;
    // Camera-to-IMU time offset subtracted from frame times.
    virtual void setTimeShift(double seconds) = 0;
    // Runs `task` on the processing thread at the start of the next
    // synchronisation step; with `wait`, returns only after it ran.
    virtual void runInSyncStep(std::function<void()> task, bool wait) = 0;
};

// A frame rides on the IMU pair nearest its time, up to half an IMU interval
// away. The time a back end's step for `sample` takes its estimate to: the
// frame's own time when the sample brings a frame stamped that near its pair
// and later than `estimateTime` (the time the estimate is at, when it has
// one), else the pair's time. The pair's reading carries the estimate there;
// the next pair goes on from it.
double sampleStepTime(const SyncedSample &sample, std::optional<double> estimateTime);

std::unique_ptr<SampleSync> createSampleSync(
    const Parameters &parameters, SampleSync::Callback callback, SampleSync::Options options = {});

} // namespace odometry
} // namespace kelvaro

#endif
