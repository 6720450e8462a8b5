#include "odometry/sync/sample_sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>

#include "odometry/math/time_ring.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr double MONOTONIC_WARNING_SECONDS = 100.0;
constexpr double IMU_GAP_WARNING_SECONDS = 0.1;
// Frames this many seconds of their time beyond the last IMU sample, with no
// IMU sample arriving meanwhile, wait for IMU data that does not come: their
// drops are blamed on the IMU; from the second value on the silence is
// reported once.
constexpr double IMU_QUIET_SECONDS = 0.25;
constexpr double IMU_SILENCE_SECONDS = 0.5;
constexpr double LIDAR_MAX_AGE_SECONDS = 3.0;
// IMU data this many seconds of its own time, all older than data already
// processed and none newer among it, is a clock that went back (a device
// that reset its clock), not a glitch of one sample.
constexpr double CLOCK_BACK_SECONDS = 0.5;
constexpr std::size_t RATE_RING_CAPACITY = 15;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

float sampleRate(const TimeRing &ring) {
    if (ring.count() < 2) return 0.0f;
    const double span = ring.newest() - ring.oldest();
    if (!(span > 0)) return 0.0f;
    return static_cast<float>(static_cast<double>(ring.count() - 1) / span);
}

// Thinned warning: at the first occurrence, then each time the count reaches
// a threshold that grows by `factor` after every warning.
struct GrowingWarning {
    explicit GrowingWarning(std::size_t factor) : factor(factor) {}
    bool count() {
        ++n;
        if (n < next) return false;
        next *= factor;
        return true;
    }
    std::size_t n = 0;
    std::size_t next = 1;
    std::size_t factor;
};

template <typename T>
struct ByTime {
    bool operator()(const T &a, const T &b) const { return a.time > b.time; }
};

template <typename T>
using TimeHeap = std::priority_queue<T, std::vector<T>, ByTime<T>>;

class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Parameters &parameters, Callback callback, Options options)
        : parameters(parameters),
          p(parameters.odometry),
          callback(std::move(callback)),
          options(options),
          inputFrameRate(RATE_RING_CAPACITY),
          syncedFrameRate(RATE_RING_CAPACITY) {
        validateFrameQueueSize(p);
        // A bad CPU list fails here, not on the worker.
        if (p.vioThread) util::validateCpuAffinity(p.workerCpuAffinity);
        if (p.vioThread) worker = std::thread([this] { workerLoop(); });
    }

    ~SampleSyncImplementation() override {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopRequested = true;
            }
            worker.join();
        }
    }

    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet) util::throwError("addFrame: null frame set");
        std::unique_lock<std::mutex> lock(mutex);
        raiseFailure();
        const std::size_t limit = p.frameQueueSize;
        if (p.blockingReplay && p.vioThread) {
            while (!stopRequested && frames.size() >= limit) {
                raiseFailure();
                if (!isReady()) {
                    util::warn("dropping frame instead of blocking to avoid deadlock");
                    frames.pop_front();
                }
                lock.unlock();
                sleepOneMillisecond();
                lock.lock();
            }
            raiseFailure();
        }

        const double t = frameSet->inputTime;
        if (t < lastFrameTime - MONOTONIC_WARNING_SECONDS && !nonMonotonicWarned) {
            util::warnf("Frame timestamps should increase monotonically, but %fs was followed by %fs.", lastFrameTime, t);
            nonMonotonicWarned = true;
        }
        if (!(t > lastFrameTime)) {
            if (duplicateFrames.count()) {
                util::warnf("Duplicate or unordered frame timestamps, discarded frame count %zu", duplicateFrames.n);
            }
            return;
        }
        lastFrameTime = t;

        const double silence = imuSilence(t);
        if (frames.size() >= limit) {
            double lead = 0;
            if (imuSeen) lead = (frames.front()->time - timeShift) - lastImuTime;
            std::deque<std::shared_ptr<tracker::FrameSet>> kept;
            for (std::size_t i = 0; i < frames.size(); i += 2) kept.push_back(frames[i]);
            const int dropped = static_cast<int>(frames.size() - kept.size());
            frames.swap(kept);
            // The newest frame's lead: the oldest one may have waited for
            // IMU data that is just coming in.
            const double newestLead = (frameSet->time - timeShift) - lastImuTime;
            std::string cause;
            if (imuSeen && lastImuTime - imuArrivedTime > IMU_GAP_WARNING_SECONDS) {
                // The IMU delivers times older than those it delivered before:
                // they are dropped, and the frames wait for data that comes late.
                cause = util::formatString("Likely cause: IMU timestamps went back by %.4fs", imuClockJump);
            } else if (imuSeen && lead > 0.05) {
                cause = util::formatString("Likely cause: Frames are ahead of IMU by %.4fs", lead);
            } else if (imuSeen && newestLead > IMU_QUIET_SECONDS && silence < IMU_QUIET_SECONDS) {
                cause = util::formatString("Likely cause: Frames are ahead of IMU by %.4fs", newestLead);
            } else if (silence >= IMU_QUIET_SECONDS) {
                // The frames wait for IMU data that does not come, not for the CPU.
                cause = util::formatString("Cause: no IMU data for %.1f s", silence);
            } else if (imuSeen) {
                cause = "Likely cause: VIO is running too slow (To check CPU use, set parameter "
                        "systemMetricsRecordIntervalSeconds: 10)";
            } else {
                cause = "Cause: No IMU input";
            }
            util::warnf("Dropping %d frames! %s", dropped, cause.c_str());
            ++frameDropEvents;
        }

        if (frameCount == 0) {
            firstFrameTime = t;
            wallClockStart = monotonicSeconds();
        }
        if (frameDropEvents > 0 && !inputTooFastWarned && frameCount % 5 == 0 && t - firstFrameTime >= 10.0) {
            const double wall = monotonicSeconds() - wallClockStart;
            if (wall > 0 && (t - firstFrameTime) / wall > 2.0) {
                util::warnf("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.",
                    (t - firstFrameTime) / wall);
                util::warn("  If you are playing back data from the disk, please add delay between inputs, or set "
                           "the parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.");
                inputTooFastWarned = true;
            }
        }

        const int index = static_cast<int>(frameCount);
        frameSet->inputIndex = index;
        ++frameCount;

        if (p.frameRateLimiter) {
            inputFrameRate.push(t);
            if (frames.size() > 2) {
                const float c = sampleRate(inputFrameRate);
                const float r = sampleRate(syncedFrameRate);
                if (c > 0 && r > 0) {
                    const float e = (1.0f - r / c) * 1.1f;
                    // A tiny excess would give a stride beyond any frame index.
                    const double inverse = e > 0 ? static_cast<double>(std::ceil(1.0f / e)) : 0.0;
                    if (inverse >= 1.0 && inverse < 1e9) {
                        const long long stride = static_cast<long long>(inverse);
                        if (index % stride == 0) {
                            frames.pop_front();
                            util::warn("Dropping frames! VIO is running too slow or data is being input too fast. "
                                       "(warning from frame rate limiter)");
                        }
                    }
                }
            }
        }
        frames.push_back(std::move(frameSet));
        if (silence >= IMU_SILENCE_SECONDS && !silenceReported) {
            silenceReported = true;
            silenceNotice = silence;
            util::warnf("No IMU data for %.1f s while frames arrive", silence);
            if (!worker.joinable()) {
                lock.unlock();
                runCallerLoop();
            }
        }
    }

    void addImu(const ImuPair &pair) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            raiseFailure();
            const double t = pair.time;
            if (imuSeen) {
                if (t == lastImuTime && duplicateImu.count()) {
                    util::warnf("Duplicate IMU timestamps, count %zu", duplicateImu.n);
                }
                if (t < lastImuTime - MONOTONIC_WARNING_SECONDS && !nonMonotonicWarned) {
                    util::warnf(
                        "IMU timestamps should increase monotonically, but %fs was followed by %fs.", lastImuTime, t);
                    nonMonotonicWarned = true;
                }
            }
            // A clock that went back: the samples are dropped until their
            // times pass those processed, and the frames then run ahead of
            // the IMU data by as much. Warned at the 1st, 10th, 100th ... jump.
            if (imuSeen && t < lastImuTime - IMU_GAP_WARNING_SECONDS
                && !(imuArrivedTime < lastImuTime - IMU_GAP_WARNING_SECONDS)) {
                imuClockJump = lastImuTime - t;
                imuClockJumpLanding = t;
                if (imuClockBack.count()) {
                    util::warnf("IMU timestamps went back by %.3f s (%.6f s after %.6f s, jumps: %zu): the IMU and "
                                "the cameras must share one clock; IMU samples are dropped until their times pass "
                                "%.6f s, and frames run ahead of the IMU data",
                        imuClockJump, t, lastImuTime, imuClockBack.n, lastImuTime);
                }
            }
            imuArrivedTime = t;
            if (imuQueue.empty()) {
                imuSeen = true;
                lastImuTime = t;
            } else {
                if (t > lastImuTime + IMU_GAP_WARNING_SECONDS && frameCount > 0) {
                    util::warnf("Large time gap between IMU samples: %.4fs", t - lastImuTime);
                    util::warn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
                }
                lastImuTime = std::max(lastImuTime, t);
            }
            imuQueue.push(pair);
            imuArrivedAtFrameTime = lastFrameTime;
            silenceReported = false;
            // Not handed on yet: the processing thread sees the gap itself.
            silenceNotice = 0;
        }
        if (!worker.joinable()) runCallerLoop();
    }

    void addBarometer(double time, double pressure, std::optional<double> temperature) override {
        BarometerSample s;
        s.time = time;
        s.pressure = pressure;
        s.hasTemperature = temperature.has_value();
        s.temperature = temperature.value_or(0.0);
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(barometerQueue, s, p.auxiliarySampleQueueSize, barometerDrops, "barometerSamples");
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        MagnetometerSample s;
        s.time = time;
        s.field = field;
        s.worldMagneticField = worldMagneticField;
        pushBounded(magnetometerQueue, s, p.auxiliarySampleQueueSize, magnetometerDrops, "magnetometerSamples");
    }

    void setWorldMagneticField(const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        worldMagneticField = field;
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        if (!sample) util::throwError("addLidar: null lidar sample");
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(lidarQueue, std::move(sample), p.lidarQueueSize, lidarDrops, "lidarSamples");
    }

    void addAltitude(double time, float altitude) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        AltitudeSample s;
        s.time = time;
        s.altitude = altitude;
        s.variance = 0;
        pushBounded(altitudeQueue, s, p.auxiliarySampleQueueSize, altitudeDrops, "altitudeSamples");
    }

    void addHeading(double time, float heading) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(headingQueue, HeadingSample{time, heading}, p.auxiliarySampleQueueSize, headingDrops,
            "headingSamples");
    }

    void addTrigger(double time, std::int32_t tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(triggerQueue, Trigger{time, time, tag}, p.triggerQueueSize, triggerDrops, "triggers");
    }

    void addPoseSample(const slam::PoseSampleMaybeWgs &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(poseQueue, sample, p.poseSampleQueueSize, poseDrops, "poseSamples");
    }

    void addVelocity(const VelocitySample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(velocityQueue, sample, p.poseSampleQueueSize, velocityDrops, "velocitySamples");
    }

    void addSpeed(const SpeedSample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        raiseFailure();
        pushBounded(speedQueue, sample, p.poseSampleQueueSize, speedDrops, "speedSamples");
    }

    void setTimeShift(double seconds) override {
        std::lock_guard<std::mutex> lock(mutex);
        timeShift = seconds;
    }

    void runInSyncStep(std::function<void()> task, bool wait) override {
        std::uint64_t serial = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            raiseFailure();
            while (pendingTask && !stopRequested) {
                lock.unlock();
                sleepOneMillisecond();
                lock.lock();
                raiseFailure();
            }
            pendingTask = std::move(task);
            serial = ++taskSerial;
        }
        if (!worker.joinable()) runCallerLoop();
        if (!wait) return;
        std::unique_lock<std::mutex> lock(mutex);
        while (completedTaskSerial < serial && !stopRequested) {
            raiseFailure();
            lock.unlock();
            sleepOneMillisecond();
            lock.lock();
        }
    }

private:
    using FrameQueue = std::deque<std::shared_ptr<tracker::FrameSet>>;

    // A failed processing step stops the synchroniser; every later input
    // call reports that failure to its caller.
    void raiseFailure() const {
        if (failure) std::rethrow_exception(failure);
    }

    template <typename Queue, typename T>
    void pushBounded(Queue &queue, T &&sample, std::size_t limit, std::uint32_t &drops, const char *name) {
        pushOne(queue, std::forward<T>(sample));
        if (limit != 0 && queue.size() > limit) {
            if (drops % limit == 0) util::warnf("dropping %s", name);
            ++drops;
            popOldest(queue);
        }
    }

    template <typename T, typename U>
    static void pushOne(std::deque<T> &queue, U &&v) { queue.push_back(std::forward<U>(v)); }
    template <typename T, typename U>
    static void pushOne(TimeHeap<T> &queue, U &&v) { queue.push(std::forward<U>(v)); }
    template <typename T>
    static void popOldest(std::deque<T> &queue) { queue.pop_front(); }
    template <typename T>
    static void popOldest(TimeHeap<T> &queue) { queue.pop(); }

    // Seconds of frame time that frames have come beyond the last IMU sample
    // while no IMU sample arrived, as of a frame at `frameTime`; 0 when the
    // IMU keeps arriving (also when it lags) or is ahead of the frames.
    double imuSilence(double frameTime) const {
        if (!imuSeen) return 0;
        const double beyond = (frameTime - timeShift) - lastImuTime;
        const double quiet = frameTime - imuArrivedAtFrameTime;
        return std::max(0.0, std::min(beyond, quiet));
    }

    bool isReady() const {
        if (imuQueue.size() < 2) return false;
        if (options.syncBeforeFirstFrame && frameCount == 0) return true;
        if (imuQueue.top().time > lastImuTime - static_cast<double>(p.blockingImuSpanSeconds)) return false;
        if (!options.waitForFrames) return true;
        if (p.auxiliarySampleQueueSize != 0 && imuQueue.size() >= p.auxiliarySampleQueueSize) return true;
        if (frames.empty()) return false;
        return lastImuTime >= frames.front()->time - timeShift;
    }

    // Takes the last sample of `queue` that covers t; once one does, every
    // sample at or before t leaves the queue (later ones stay for later
    // synchronised samples).
    template <typename T>
    bool takeAuxiliary(std::deque<T> &queue, double t, T &out) {
        const double window = p.auxiliarySampleMaxAge;
        bool matched = false;
        for (const T &s : queue) {
            if (s.time <= t && t <= s.time + window) {
                out = s;
                matched = true;
            }
        }
        if (matched) {
            queue.erase(std::remove_if(queue.begin(), queue.end(), [t](const T &s) { return s.time <= t; }),
                queue.end());
        }
        return matched;
    }

    // A global pose older than the window at the sample it reaches (a
    // receiver that hands its fixes over late) cannot be placed on the
    // trail: it is dropped. Every such fix would be lost without a word, the
    // session going on without GNSS, so the first of each kind says why; a
    // line per fix would flood the output at the fix rate.
    void noteLatePose(const slam::PoseSampleMaybeWgs &pose, double t, double window) {
        bool &warned = latePoseWarned[pose.kind == 0 ? 0 : 1];
        if (warned) return;
        warned = true;
        util::warnf("Dropping %s inputs that arrive more than auxiliarySampleMaxAge (%.2f s) behind the IMU: the "
                    "one at %.6f s reached the IMU data at %.6f s, %.3f s later; later ones are dropped without a "
                    "warning. Hand them over sooner or raise auxiliarySampleMaxAge.",
            pose.kind == 0 ? "GNSS" : "external pose", window, pose.time, t, t - pose.time);
    }

    // One synchronisation step, under the mutex.
    bool buildSyncedSample(SyncedSample &sample, std::vector<slam::PoseSampleMaybeWgs> &poses,
        std::vector<Trigger> &triggers) {
        poses.clear();
        triggers.clear();
        if (pendingTask) {
            std::function<void()> task = std::move(pendingTask);
            pendingTask = nullptr;
            ++completedTaskSerial;
            task();
        }
        // A pair older than one already processed (one stream's clock
        // glitch into the past) would step the back end back in time, which
        // it takes for lost tracking: it is dropped here.
        while (!imuQueue.empty() && imuQueue.top().time < previousSampleTime) {
            noteLateImu(imuQueue.top().time);
            if (lateImu.count()) {
                util::warnf("Dropping IMU sample at %.6f s: IMU data up to %.6f s was already processed (late IMU "
                            "samples: %zu)",
                    imuQueue.top().time, previousSampleTime, lateImu.n);
            }
            imuQueue.pop();
        }
        if (!isReady()) return false;

        if (p.auxiliarySampleQueueSize != 0 && imuQueue.size() >= p.auxiliarySampleQueueSize) {
            if (imuBufferWarnings % p.auxiliarySampleQueueSize == 0) {
                util::warn("IMU buffer max size exceeded, not waiting for more frames");
            }
            ++imuBufferWarnings;
        }

        const ImuPair pair = imuQueue.top();
        imuQueue.pop();
        // The clock has passed the processed data again.
        lateRunFirst = std::numeric_limits<double>::quiet_NaN();
        clockBackReported = false;
        sample.time = pair.time;
        sample.accelerometerTime = pair.accelerometerTime;
        sample.gyroscope = pair.gyroscope;
        sample.accelerometer = pair.accelerometer;
        const double t = pair.time;
        const double window = p.auxiliarySampleMaxAge;

        sample.hasAltitude = takeAuxiliary(altitudeQueue, t, sample.altitude);
        sample.hasHeading = takeAuxiliary(headingQueue, t, sample.heading);
        sample.hasSpeed = takeAuxiliary(speedQueue, t, sample.speed);
        sample.hasBarometer = takeAuxiliary(barometerQueue, t, sample.barometer);

        while (magnetometerQueue.size() >= 2 && magnetometerQueue[0].time < t
            && std::abs(magnetometerQueue[0].time - t) >= std::abs(magnetometerQueue[1].time - t)) {
            if (t - magnetometerQueue[0].time > window && magnetometerLag.count()) {
                util::warnf("Discarded magnetometer sample count is %zu. Magnetometer is lagging over %.2fs behind IMU.",
                    magnetometerLag.n, window);
            }
            magnetometerQueue.pop_front();
        }
        if (!magnetometerQueue.empty()) {
            const double d = std::abs(magnetometerQueue.front().time - t);
            const bool closestPair = imuQueue.empty() || d <= std::abs(magnetometerQueue.front().time - imuQueue.top().time);
            if (d < window && closestPair) {
                sample.magnetometer = magnetometerQueue.front();
                sample.hasMagnetometer = true;
                magnetometerQueue.pop_front();
            }
        }

        attachFrame(t, sample);

        if (sample.frameSet) {
            for (auto it = lidarQueue.begin(); it != lidarQueue.end();) {
                const double l = (*it)->time;
                if (l > t) {
                    ++it;
                    continue;
                }
                if (t <= l + LIDAR_MAX_AGE_SECONDS) {
                    sample.lidarSamples.push_back(std::move(*it));
                } else {
                    util::warnf("discarding lidar sample at %f", l);
                }
                it = lidarQueue.erase(it);
            }
        }

        sample.hasVelocity = takeAuxiliary(velocityQueue, t, sample.velocity);

        while (!poseQueue.empty() && poseQueue.top().time <= t) {
            if (poseQueue.top().time >= t - window) {
                poses.push_back(poseQueue.top());
            } else {
                noteLatePose(poseQueue.top(), t, window);
            }
            poseQueue.pop();
        }
        if (outputSeen) {
            while (!triggerQueue.empty() && triggerQueue.top().time <= t) {
                if (triggerQueue.top().time >= t - window) triggers.push_back(triggerQueue.top());
                triggerQueue.pop();
            }
        }
        if (p.frameRateLimiter && sample.frameSet) syncedFrameRate.push(t);
        previousSampleTime = t;
        return true;
    }

    // A frame belongs to the IMU pair nearest its time. Once that pair has
    // gone by without it (the IMU ran beyond its queue while the frame was on
    // its way), the frame can no longer be processed at its time: it is
    // dropped, never attached to a later one. A frame whose nearest pair is
    // still more than IMU_GAP_WARNING_SECONDS away, or that follows the one
    // frame the pair before a gap carried, lies in a gap of the IMU data (the
    // IMU paused while the camera went on): no pair can carry it, so it is
    // dropped too. `t` is the pair being built, already out of the
    // queue; the front frame goes with it when it is the nearest.
    void attachFrame(double t, SyncedSample &sample) {
        // Before the first sample, a pair as far back as the next one is ahead.
        const double next = imuQueue.empty() ? t : imuQueue.top().time;
        const double previous = std::isfinite(previousSampleTime) ? previousSampleTime : 2 * t - next;
        while (!frames.empty()) {
            const double d = frames.front()->time - timeShift;
            // A repeated pair (the same time as the previous one) is as near
            // as the previous: the frame waiting through that tie is not late.
            const bool nearerPrevious = previous < t && d < 0.5 * (previous + t);
            if (!nearerPrevious) {
                // A later pair is nearer, or not known yet: the frame waits.
                if (imuQueue.empty() || !(std::abs(d - next) > std::abs(d - t))) return;
                if (std::abs(d - t) <= IMU_GAP_WARNING_SECONDS) {
                    sample.frameSet = std::move(frames.front());
                    frames.pop_front();
                    sample.frameSet->time = d;
                    return;
                }
            }
            // The pair before a gap carries one frame: the others nearer to
            // it than to the pair after the gap lie in the gap, not late.
            const bool afterGapStart = d > previous && t - previous > IMU_GAP_WARNING_SECONDS;
            if (nearerPrevious && d - previous <= IMU_GAP_WARNING_SECONDS && afterGapStart) {
                if (framesInImuGaps.count()) {
                    util::warnf("Dropping frame at %.6f s: it lies in a gap of the IMU data, from %.6f s to %.6f s "
                                "(frames in IMU gaps: %zu)",
                        d, previous, t, framesInImuGaps.n);
                }
            } else if (nearerPrevious && d - previous <= IMU_GAP_WARNING_SECONDS) {
                if (lateFrames.count()) {
                    util::warnf("Dropping frame at %.6f s: IMU data up to %.6f s was already processed without it "
                                "(late frames: %zu)",
                        d, previous, lateFrames.n);
                }
            } else if (framesInImuGaps.count()) {
                util::warnf("Dropping frame at %.6f s: no IMU data within %.1f s of it (frames in IMU gaps: %zu)", d,
                    IMU_GAP_WARNING_SECONDS, framesInImuGaps.n);
            }
            frames.pop_front();
        }
    }

    // A late IMU pair (dropped by the caller). A run of them long enough is
    // reported once: every input stays behind the processed data, so nothing
    // is processed until the clock passes it again, which may be never.
    void noteLateImu(double t) {
        if (!std::isfinite(lateRunFirst)) {
            lateRunFirst = t;
            lateRunNewest = t;
        }
        lateRunFirst = std::min(lateRunFirst, t);
        lateRunNewest = std::max(lateRunNewest, t);
        if (clockBackReported || lateRunNewest - lateRunFirst < CLOCK_BACK_SECONDS) return;
        clockBackReported = true;
        clockBackNotice = true;
        // The jump that started this run, when it was seen as the samples
        // arrived, is the one warned about then: said so, so that the two
        // reports read as one event.
        std::string cause;
        if (lateRunFirst <= imuClockJumpLanding && imuClockJumpLanding <= lateRunNewest) {
            cause = util::formatString(" (the IMU timestamps went back by %.3f s, as warned when the samples arrived)",
                imuClockJump);
        }
        util::logErrorf("Input times went back: IMU data from %.6f s on comes after data up to %.6f s was processed%s. "
                        "The odometry cannot go back in time: it drops every input until the times pass %.6f s. "
                        "If the device clock was reset, start a new session (a new Vio).",
            lateRunFirst, previousSampleTime, cause.c_str(), previousSampleTime);
    }

    // Builds and processes one sample, or hands on a silence of the IMU or
    // a clock that went back; false when neither was ready.
    bool step() {
        SyncedSample sample;
        bool seenAtStart = false;
        double silence = 0;
        bool clockBack = false;
        bool built = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failure || stopRequested) return false;
            seenAtStart = outputSeen;
            built = buildSyncedSample(sample, stepPoses, stepTriggers);
            clockBack = clockBackNotice;
            clockBackNotice = false;
            if (!built) {
                if (!(silenceNotice > 0) && !clockBack) return false;
                silence = silenceNotice;
                silenceNotice = 0;
            }
        }
        if (clockBack && options.onClockBack) options.onClockBack();
        if (!built) {
            if (silence > 0 && options.onImuSilence) options.onImuSilence(silence);
            return false;
        }
        const bool produced = callback(sample, stepPoses, stepTriggers);
        if (!seenAtStart && produced) {
            std::lock_guard<std::mutex> lock(mutex);
            outputSeen = true;
        }
        return true;
    }

    void runCallerLoop() {
        // One caller at a time builds and processes, so that samples are
        // processed in the order they were built.
        std::lock_guard<std::mutex> loopLock(callerLoopMutex);
        try {
            while (step()) {
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
            throw;
        }
    }

    void workerLoop() {
        try {
            util::setThreadName("vio");
            if (!p.workerCpuAffinity.empty()) util::setCpuAffinity(p.workerCpuAffinity);
            while (true) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stopRequested) return;
                }
                if (!step()) sleepOneMillisecond();
            }
        } catch (const std::exception &e) {
            util::logErrorf("odometry processing stopped: %s", e.what());
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
        } catch (...) {
            util::logError("odometry processing stopped: unknown failure");
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
        }
    }

    const Parameters &parameters;
    const ParametersMain &p;
    Callback callback;
    const Options options;

    std::mutex mutex;
    std::mutex callerLoopMutex;
    bool stopRequested = false;
    bool outputSeen = false;
    std::exception_ptr failure;
    std::function<void()> pendingTask;
    std::uint64_t taskSerial = 0;
    std::uint64_t completedTaskSerial = 0;
    double timeShift = 0;
    std::uint64_t frameCount = 0;
    double lastImuTime = 0;
    bool imuSeen = false;
    bool inputTooFastWarned = false;
    bool nonMonotonicWarned = false;
    std::uint64_t frameDropEvents = 0;
    double firstFrameTime = -1.0;
    double wallClockStart = -1.0;
    double lastFrameTime = -std::numeric_limits<double>::infinity();
    std::uint32_t lidarDrops = 0, poseDrops = 0, barometerDrops = 0, magnetometerDrops = 0, altitudeDrops = 0,
                  headingDrops = 0, speedDrops = 0, triggerDrops = 0, imuBufferWarnings = 0, velocityDrops = 0;
    GrowingWarning duplicateFrames{10};
    GrowingWarning duplicateImu{50};
    GrowingWarning magnetometerLag{10};
    GrowingWarning lateFrames{10};
    GrowingWarning lateImu{10};
    GrowingWarning framesInImuGaps{10};
    GrowingWarning imuClockBack{10};
    bool latePoseWarned[2] = {false, false}; // GNSS, external poses
    // The time of the IMU sample that arrived last (lastImuTime: the newest).
    double imuArrivedTime = -std::numeric_limits<double>::infinity();
    // How far the IMU's timestamps went back at the newest such jump.
    double imuClockJump = 0;
    // The time of the first sample after that jump (NaN: none yet).
    double imuClockJumpLanding = std::numeric_limits<double>::quiet_NaN();
    // The newest frame time when the last IMU sample arrived; whether the
    // present silence of the IMU was reported, and its report waiting for
    // the processing thread (seconds, 0 when none).
    double imuArrivedAtFrameTime = -std::numeric_limits<double>::infinity();
    bool silenceReported = false;
    double silenceNotice = 0;
    // Time of the last sample built; frames before it are late.
    double previousSampleTime = -std::numeric_limits<double>::infinity();
    // The present run of late IMU pairs (first and newest time; NaN: none),
    // whether it was reported as a clock that went back, and that report
    // waiting for the processing thread.
    double lateRunFirst = std::numeric_limits<double>::quiet_NaN();
    double lateRunNewest = 0;
    bool clockBackReported = false;
    bool clockBackNotice = false;
    std::deque<BarometerSample> barometerQueue;
    std::deque<MagnetometerSample> magnetometerQueue;
    std::deque<std::shared_ptr<util::LidarSample>> lidarQueue;
    std::deque<AltitudeSample> altitudeQueue;
    std::deque<HeadingSample> headingQueue;
    std::deque<SpeedSample> speedQueue;
    std::deque<VelocitySample> velocityQueue;
    FrameQueue frames;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
    TimeHeap<ImuPair> imuQueue;
    TimeHeap<Trigger> triggerQueue;
    TimeHeap<slam::PoseSampleMaybeWgs> poseQueue;
    TimeRing inputFrameRate;
    TimeRing syncedFrameRate;
    // Written by the one thread that builds samples (worker or caller loop).
    std::vector<slam::PoseSampleMaybeWgs> stepPoses;
    std::vector<Trigger> stepTriggers;
    std::thread worker;
};

} // namespace

std::unique_ptr<SampleSync> createSampleSync(
    const Parameters &parameters, SampleSync::Callback callback, SampleSync::Options options) {
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback), options);
}

double sampleStepTime(const SyncedSample &sample, std::optional<double> estimateTime) {
    // Farther off than this a frame is not stamped in the IMU clock.
    constexpr double maxFrameToSampleTime = 0.02;
    if (!sample.frameSet) return sample.time;
    const double frameTime = sample.frameSet->time;
    if (!std::isfinite(frameTime) || !(std::abs(frameTime - sample.time) <= maxFrameToSampleTime)) return sample.time;
    if (estimateTime && !(frameTime > *estimateTime)) return sample.time;
    return frameTime;
}

} // namespace odometry
} // namespace kelvaro
