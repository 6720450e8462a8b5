#ifndef KELVARO_OAK_PLUGIN_SESSION_IMPL_HPP
#define KELVARO_OAK_PLUGIN_SESSION_IMPL_HPP

// The plug-in session's one implementation, shared by its lifecycle
// (session.cpp) and its message intake (message_intake.cpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "api/internal_api.hpp"
#include "kelvaro/feature_input.hpp"
#include "lost_messages.hpp"
#include "plugin/device_calibration.hpp"
#include "plugin/pipeline.hpp"
#include "plugin/session.hpp"
#include "queue_sync/queue_sync.hpp"
#include "util/dropped_inputs.hpp"

namespace kelvaro {
namespace daiPlugin {

class SessionImpl : public Session {
public:
    // Interpreter lock held; returns with the worker running.
    SessionImpl(const Pipeline &pipeline, const pybind11::object &device);
    ~SessionImpl() override;

    bool hasOutput() override;
    std::shared_ptr<const VioOutput> getOutput() override;
    std::shared_ptr<const VioOutput> waitForOutput() override;
    bool work() override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const Pose &pose, const Matrix3x3 &positionCovariance, double orientationVariance) override;
    void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3x3 &covariance) override;
    CameraPose getRgbCameraPose(const VioOutput &output) override;
    void close() override;
    void dispose() override;

    // Message intake, on the worker with the interpreter lock held; true when
    // the call handed something to the Vio.
    bool processImuQueue();
    bool processFrameGroup();

private:
    // The Vio for a caller's operation: fails when the session is closed or
    // the worker failed. Interpreter lock held.
    api::PollingAPI &usableVio();
    void runWorker();
    // On the worker thread while it runs (in a hook).
    bool onWorker() const;
    // On the interpreter's main thread, where signal handlers run.
    bool onMainThread() const;
    // Releases the interpreter lock around a Vio frame call.
    template <class Call> void frameCall(Call &&call);
    // Calls the user's hook `name` (an attribute of Hooks) when it is set.
    void callHook(const pybind11::object &hook, const char *name, const pybind11::object &message);
    const char *primaryHookName() const { return configuration.useColor ? "color" : "monoPrimary"; }
    // Waits for the worker's loop to end; says once, naming the hook it is
    // in, when that takes long (a hook that never returns hangs the close).
    void awaitWorkerEnd();
    void destroyVio();
    // One session per device: the device's IMU queue, which every session
    // opens, names it. Two sessions on one device would each take part of
    // its messages.
    void claimDevice();
    void releaseDevice();

    Hooks hooks;
    Configuration configuration;
    DeviceCalibration calibration;
    ImageSize primarySize;
    ImageSize depthSize;
    std::unique_ptr<api::PollingAPI> vio;
    pybind11::object cameraControl;
    pybind11::object controlQueue; // null without the pipeline's control input
    std::unique_ptr<internal::QueueSync> queueSync;
    pybind11::object imuQueue;
    bool deviceClaimed = false;
    std::vector<MonocularFeature> features;
    std::shared_ptr<const Camera> rgbCamera;
    std::unique_ptr<std::thread> worker;
    std::atomic<bool> stopRequested{false};
    // Set once the worker runs, never changed: read by close on any thread
    // while another close may be resetting `worker`; the id may name another
    // thread once the worker has been joined.
    std::thread::id workerId;
    std::atomic<bool> workerJoined{false};
    // The interpreter's main thread (taken once, at the start).
    unsigned long mainThreadIdent = 0;
    // Set on the worker by a hook that closed the session (the worker then
    // destroys the Vio as it ends) or dropped it (the worker then deletes it).
    bool stoppedOnWorker = false;
    bool deleteOnWorkerExit = false;
    // Held by the one close that stops the worker and destroys the Vio.
    std::mutex closeMutex;
    // The hook the worker is in, if any.
    std::atomic<const char *> hookRunning{nullptr};
    // Set by the worker as its loop ends.
    std::mutex workerEndMutex;
    std::condition_variable workerEnd;
    bool workerLoopEnded = false;

    // Calls inside the Vio made with the interpreter lock released (only
    // waitForOutput): close waits for them to leave before destroying it.
    std::mutex callsMutex;
    std::condition_variable callsLeft;
    int callsInside = 0;
    bool closed = false;
    // Written by the worker when a pass fails (its last act), read by the
    // caller's operations; both under the interpreter lock.
    std::string workerFailure;
    std::atomic<bool> workerFailed{false};
    // The outputs the Vio had made when the worker failed, not yet read
    // (interpreter lock): the caller gets them before the failure.
    std::deque<std::shared_ptr<const VioOutput>> outputsBeforeFailure;
    // The first failure of the user's mapper callback (on the thread that
    // delivers mapper outputs): the worker stops on it at its next pass.
    void noteMapperFailure(const std::string &what);
    std::mutex mapperFailureMutex;
    std::string mapperFailure;
    std::atomic<bool> mapperFailed{false};
    bool hasOutputBeforeFailure() const;
    std::shared_ptr<const VioOutput> takeOutputBeforeFailure();

    // One sensor's reports on the worker: each new one is passed on once;
    // a value the Vio would refuse is a device glitch, dropped with a
    // counted warning so that the session goes on.
    struct ImuReports {
        explicit ImuReports(const char *sensor)
            : sensor(sensor), glitches(std::string(sensor) + " report with a non-finite or huge value from the device"),
              lost(std::string(sensor) + " report") {}
        // True with the report's device time and value when it is to be passed on.
        // Fails when the device has restarted (see there).
        bool admit(const pybind11::object &report, double &time, Vector3d &value);

        const char *sensor;
        util::DroppedInputs glitches;
        // Each sensor numbers its reports: a gap is reports the device
        // dropped (a full queue the worker did not read in time, say).
        LostMessages lost;
        bool seen = false;
        long lastSequence = 0;
        double lastTime = 0;
    };
    ImuReports accReports{"accelerometer"};
    ImuReports gyroReports{"gyroscope"};
    // Tracked features whose position the Vio would refuse (worker).
    util::DroppedInputs featureGlitches{"tracked feature with a non-finite or huge position from the device"};
    // Keyframe images from the device scripts that did not fit (worker).
    util::DroppedInputs scriptImageDrops{"keyframe images"};

    // A device that sends nothing (stalled, or its link did) leaves the
    // caller waiting without a word: said once per silence, judged by the
    // wall clock since the IMU, which a running device always sends (worker).
    void checkDeviceSilence(bool imuTaken);
    std::chrono::steady_clock::time_point lastImuMessage;
    bool deviceSilenceWarned = false;

    // A camera stream that stops (a node on the device failed) leaves every
    // group incomplete: nothing reaches the estimator, and only the IMU goes
    // on. Said once per stall, judged by the device times (worker).
    void checkFrameStall(double imuTime);
    double lastFrameGroupTime = -1; // device time of the last group handed on, or of the first IMU sample
    bool frameStallWarned = false;
    bool stallImuSeen = false;
    double lastStallImuTime = 0; // of the gyroscope report before
};

} // namespace daiPlugin
} // namespace kelvaro

#endif
