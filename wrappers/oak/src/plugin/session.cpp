// The plug-in session's lifecycle: construction from a pipeline and an
// opened device, the worker thread, the caller's operations and close.

#include "plugin/session_impl.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <map>
#include <stdexcept>
#include <utility>

#include "kelvaro/camera.hpp"
#include "plugin/depthai_operations.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"
#include "wrapper_error.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {
namespace {

const std::string USB_RULE(76, '#');

// The session whose mapper callback this thread is running, if any.
thread_local const void *mapperCallbackOf = nullptr;

// The IMU queues of the devices that have a session, with that session
// (see claimDevice). A session is alive while it holds its claim.
std::mutex claimedDevicesMutex;
std::map<const void *, const SessionImpl *> claimedDevices;

void checkUsbSpeed(const py::object &device, const Configuration &configuration) {
    const py::object speed = device.attr("getUsbSpeed")();
    const py::object unknown = depthaiValue("UsbSpeed.UNKNOWN");
    // By value: the package may hand out a new object for the same member.
    if (speed.is(unknown) || speed.equal(unknown)) {
        if (!configuration.silenceUsbWarnings) {
            util::warn("UNKNOWN USB SPEED!\n\n" + USB_RULE + "\n" +
                       "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
                       "unnecessary. However, if you are seeing this while using USB cable, make\n"
                       "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
                       "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
                       USB_RULE + "\n\n");
        }
        return;
    }
    const long value = speed.attr("value").cast<long>();
    if (value >= depthaiValue("UsbSpeed.SUPER").attr("value").cast<long>()) return;
    const std::string text = "LOW USB SPEED!\n\n" + USB_RULE + "\n" + "Your USB connection speed '" +
                             py::str(speed.attr("name")).cast<std::string>() + "' is lower than required.\n" +
                             "Please check that you have connected the device to an USB 3 port with an\n"
                             "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
                             "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
                             USB_RULE + "\n";
    // Longer than the printf form's limit: reported whole.
    if (configuration.ensureSufficientUsbSpeed) wrapperError(text);
    if (!configuration.silenceUsbWarnings) util::warn(text + "\n");
}

} // namespace

Session::~Session() = default;

void SessionDeleter::operator()(Session *session) const {
    if (session) session->dispose();
}

SessionPointer Pipeline::startSession(py::object device) { return SessionPointer(new SessionImpl(*this, device)); }

SessionImpl::SessionImpl(const Pipeline &pipeline, const py::object &device)
    : hooks(pipeline.hooks), configuration(pipeline.configuration) {
    mainThreadIdent = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    cameraControl = depthaiValue("CameraControl")();
    calibration = buildCalibrationJson(configuration, pipeline.imuToCameraLeft, device);
    rgbCamera = Camera::buildPinhole(calibration.rgbIntrinsics, calibration.rgbSize.width, calibration.rgbSize.height);
    primarySize = configuration.useColor ? calibration.rgbSize : calibration.monoSize;
    depthSize = calibration.monoSize;

    queueSync = internal::createQueueSync(0.01);
    const auto monoQueueSize = static_cast<std::int32_t>(configuration.monoQueueSize);
    const auto depthQueueSize = static_cast<std::int32_t>(configuration.depthQueueSize);
    if (pipeline.xoutPrimary.present()) queueSync->addQueue(device, "primary", monoQueueSize, false);
    if (pipeline.xoutSecondary.present()) queueSync->addQueue(device, "secondary", monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.present()) queueSync->addQueue(device, "primaryScript", monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.present())
        queueSync->addQueue(device, "secondaryScript", monoQueueSize, true);
    if (pipeline.xoutDepth.present()) queueSync->addQueue(device, "depth", depthQueueSize, false);
    if (pipeline.xoutFeatures.present()) queueSync->addFeatureQueue(device, "trackedFeatures", depthQueueSize);
    imuQueue = device.attr("getOutputQueue")(
        std::string(STREAM_PREFIX) + "imu", static_cast<std::int32_t>(configuration.imuQueueSize), false);
    if (pipeline.xinControl.present()) controlQueue = device.attr("getInputQueue")(std::string(STREAM_PREFIX) + "control");
    claimDevice();
    // The claim ends with the session; a failed start leaves no session.
    struct ClaimGuard {
        SessionImpl *session;
        ~ClaimGuard() {
            if (session) session->releaseDevice();
        }
    } claimGuard{this};

    checkUsbSpeed(device, configuration);
    // These settings turn tracking off: without a folder the session runs
    // and keeps nothing (its hooks still see the data).
    if (configuration.recordingFolder.empty()) {
        for (const auto &[set, field] : {std::pair<bool, const char *>{configuration.recordingOnly, "recordingOnly"},
                 {configuration.disableCameras, "disableCameras"},
                 {configuration.useEncodedVideo, "useEncodedVideo"}}) {
            if (set) {
                util::warn(std::string(field) +
                           " without recordingFolder: the session neither tracks nor records anything");
                break;
            }
        }
    }

    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.kelvaroConfigurationYAML)
                               .setCalibrationJSONScaled(calibration.calibrationJson, primarySize.width, primarySize.height)
                               .setRecordingFolder(configuration.recordingFolder)
                               .setRecordingOnly(configuration.recordingOnly || configuration.disableCameras ||
                                                 configuration.useEncodedVideo);
    if (pipeline.mapperCallback) {
        // Marks the thread while the user's callback runs: a close from it
        // must not wait for a close on another thread, which waits for it.
        builder.setMapperCallback([this, user = pipeline.mapperCallback](
                                      std::shared_ptr<const mapping::MapperOutput> output) {
            const void *outer = mapperCallbackOf;
            mapperCallbackOf = this;
            try {
                user(std::move(output));
            } catch (const std::exception &e) {
                // Was printed, and the session went on as if all was well:
                // the worker stops on it, and the caller's next call raises it.
                noteMapperFailure(e.what());
            } catch (...) {
                noteMapperFailure("unknown exception");
            }
            mapperCallbackOf = outer;
        });
    }
    if (configuration.useVioAutoExposure) {
        // On the worker, inside a Vio frame call (the lock released there).
        builder.setAutoExposureCallback([this](const AutoExposureOutput &exposure) {
            py::gil_scoped_acquire lock;
            try {
                cameraControl.attr("setManualExposure")(exposure.exposureTime, exposure.gain);
                if (controlQueue) controlQueue.attr("send")(cameraControl);
            } catch (py::error_already_set &e) {
                util::logError(std::string("exposure command failed: ") + e.what());
            }
        });
    }
    {
        // A Vio starts and, on failure, stops threads that may wait for the lock.
        py::gil_scoped_release release;
        std::unique_ptr<Vio> built = builder.build();
        auto *polling = dynamic_cast<api::PollingAPI *>(built.get());
        if (!polling) wrapperError("the estimator cannot be polled for outputs");
        built.release();
        vio.reset(polling);
    }
    try {
        checkUsbSpeed(device, configuration);
        stopRequested = false;
        worker = std::make_unique<std::thread>([this] { runWorker(); });
        workerId = worker->get_id();
    } catch (...) {
        destroyVio();
        throw;
    }
    claimGuard.session = nullptr;
}

SessionImpl::~SessionImpl() {
    if (vio || worker) close();
    releaseDevice();
}

void SessionImpl::claimDevice() {
    // A device hands out the same queue object for a stream name, so the
    // queue identifies the device while this session holds it.
    std::lock_guard<std::mutex> lock(claimedDevicesMutex);
    const auto claim = claimedDevices.emplace(imuQueue.ptr(), this);
    if (!claim.second) {
        // Closed, but its worker still runs: closed from inside one of its
        // hooks, the worker stops only once that hook has returned.
        if (claim.first->second->stopRequested) {
            wrapperError("the device's previous session is closing and has not stopped yet (a session closed from "
                         "inside one of its hooks stops once that hook returns): start the new session once it has "
                         "stopped");
        }
        // Its worker stopped on an error (an unplugged or restarted device, say),
        // but the session holds the device until it is closed.
        if (claim.first->second->workerFailed) {
            wrapperError("the device's previous session stopped on an error and has not been closed: close it before "
                         "starting another one on the same device");
        }
        wrapperError("the device already has a running session: close it before starting another one on the same "
                     "device (each session would get only part of the device's messages)");
    }
    deviceClaimed = true;
}

void SessionImpl::releaseDevice() {
    std::lock_guard<std::mutex> lock(claimedDevicesMutex);
    if (!deviceClaimed) return;
    claimedDevices.erase(imuQueue.ptr());
    deviceClaimed = false;
}

void SessionImpl::destroyVio() {
    if (!vio) return;
    // Taken out under the interpreter lock, so that a close on another
    // thread finds it gone rather than half destroyed.
    std::unique_ptr<api::PollingAPI> doomed = std::move(vio);
    py::gil_scoped_release release;
    {
        std::unique_lock<std::mutex> lock(callsMutex);
        callsLeft.wait(lock, [this] { return callsInside == 0; });
    }
    doomed.reset();
}

bool SessionImpl::onWorker() const { return !workerJoined && std::this_thread::get_id() == workerId; }

bool SessionImpl::onMainThread() const { return mainThreadIdent == PyThread_get_thread_ident(); }

void SessionImpl::close() {
    if (onWorker()) {
        // From a hook: the worker cannot wait for itself, so it only stops
        // here and destroys the Vio once the hook has returned.
        stopRequested = true;
        stoppedOnWorker = true;
        if (vio) vio->stopPolling();
        return;
    }
    // One close at a time; a second one returns once the first has finished.
    // It waits without the interpreter lock, which the first one's join may
    // need the worker to take.
    std::unique_lock<std::mutex> closing(closeMutex, std::defer_lock);
    if (mapperCallbackOf == this) {
        // A close under way on another thread destroys the Vio, which waits
        // for this callback to return: it finishes the work.
        if (!closing.try_lock()) {
            stopRequested = true;
            if (vio) vio->stopPolling();
            return;
        }
    } else {
        py::gil_scoped_release release;
        closing.lock();
    }
    stopRequested = true;
    // Gets a waitForOutput blocked on another thread out of the Vio.
    if (vio) vio->stopPolling();
    if (worker) {
        if (worker->joinable()) {
            py::gil_scoped_release release;
            awaitWorkerEnd();
            worker->join();
        }
        workerJoined = true;
        worker.reset();
    }
    destroyVio();
    // The worker no longer reads the device: another session may start on it.
    releaseDevice();
}

void SessionImpl::awaitWorkerEnd() {
    constexpr auto PATIENCE = std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(workerEndMutex);
    if (workerEnd.wait_for(lock, PATIENCE, [this] { return workerLoopEnded; })) return;
    // The worker ends its pass before it stops: the close cannot be cut
    // short, as the Vio and the session must outlive the pass.
    const char *hook = hookRunning.load();
    if (hook) {
        util::warnf("close() has waited %lld s for the hooks.%s callback to return: the session closes once it "
                    "returns",
            static_cast<long long>(PATIENCE.count()), hook);
    } else {
        util::warnf("close() has waited %lld s for the session's worker to finish a DepthAI call or a frame: the "
                    "session closes once it does",
            static_cast<long long>(PATIENCE.count()));
    }
    workerEnd.wait(lock, [this] { return workerLoopEnded; });
}

void SessionImpl::dispose() {
    if (onWorker()) {
        close();
        deleteOnWorkerExit = true;
        return;
    }
    delete this;
}

void SessionImpl::noteMapperFailure(const std::string &what) {
    std::lock_guard<std::mutex> lock(mapperFailureMutex);
    if (mapperFailed) return;
    mapperFailure = what;
    mapperFailed = true;
}

void SessionImpl::checkDeviceSilence(bool imuTaken) {
    constexpr auto SILENCE = std::chrono::seconds(2);
    const auto now = std::chrono::steady_clock::now();
    if (imuTaken) {
        lastImuMessage = now;
        deviceSilenceWarned = false;
        return;
    }
    if (deviceSilenceWarned || now - lastImuMessage < SILENCE) return;
    deviceSilenceWarned = true;
    util::warnf("The device has sent nothing for %lld s, not even IMU data: it or its link has stalled; outputs come "
                "again once it sends",
        static_cast<long long>(SILENCE.count()));
}

void SessionImpl::runWorker() {
    util::setThreadName("oakWorker"); // found by name in tools and the benchmark
    lastImuMessage = std::chrono::steady_clock::now();
    while (!stopRequested) {
        bool done = false;
        {
            py::gil_scoped_acquire lock;
            std::string failure;
            try {
                if (mapperFailed) {
                    std::lock_guard<std::mutex> failureLock(mapperFailureMutex);
                    throw std::runtime_error("the mapper callback raised " + mapperFailure);
                }
                const bool imuDone = processImuQueue();
                checkDeviceSilence(imuDone);
                // A hook may have closed the session.
                const bool framesDone =
                    configuration.disableCameras || stopRequested ? false : processFrameGroup();
                done = imuDone || framesDone;
            } catch (py::error_already_set &e) {
                failure = std::string("Kelvaro ") + e.what();
                util::logError(e.what());
            } catch (const std::exception &e) {
                // The plug-in's own errors ("Kelvaro <message>") wrote their
                // line when thrown; the engine's did not.
                failure = e.what();
                if (failure.rfind("Kelvaro error: ", 0) == 0) {
                    util::logError(failure.substr(15));
                } else if (failure.rfind("Kelvaro ", 0) != 0) {
                    util::logError(failure);
                    failure = "Kelvaro " + failure;
                }
            } catch (...) {
                failure = "Kelvaro unknown error in the session worker";
                util::logError("unknown error in the session worker");
            }
            if (!failure.empty()) {
                workerFailure = failure;
                // What was made before the failure (a device unplugged, say)
                // stays readable.
                if (vio && vio->outputsPolled()) {
                    while (std::shared_ptr<const VioOutput> output = vio->getOutput())
                        outputsBeforeFailure.push_back(std::move(output));
                }
                workerFailed = true;
                // A waitForOutput would otherwise wait for outputs that never come.
                if (vio) vio->stopPolling();
                break;
            }
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(workerEndMutex);
        workerLoopEnded = true;
    }
    workerEnd.notify_all();
    if (!stoppedOnWorker) return;
    // Closed or dropped by a hook: whoever joins this thread later finds the
    // Vio gone; a dropped session has nobody left to join it.
    py::gil_scoped_acquire lock;
    destroyVio();
    releaseDevice();
    if (!deleteOnWorkerExit) return;
    worker->detach();
    worker.reset();
    workerJoined = true;
    delete this; // the last use of this session on this thread
}

api::PollingAPI &SessionImpl::usableVio() {
    if (stopRequested || !vio) wrapperError("the session is closed");
    if (workerFailed) throw std::runtime_error(workerFailure);
    return *vio;
}

bool SessionImpl::hasOutputBeforeFailure() const {
    return !stopRequested && vio && workerFailed && !outputsBeforeFailure.empty();
}

std::shared_ptr<const VioOutput> SessionImpl::takeOutputBeforeFailure() {
    if (!hasOutputBeforeFailure()) return nullptr;
    std::shared_ptr<const VioOutput> output = std::move(outputsBeforeFailure.front());
    outputsBeforeFailure.pop_front();
    return output;
}

bool SessionImpl::hasOutput() {
    if (hasOutputBeforeFailure()) return true;
    return usableVio().hasOutput();
}

std::shared_ptr<const VioOutput> SessionImpl::getOutput() {
    if (std::shared_ptr<const VioOutput> output = takeOutputBeforeFailure()) return output;
    return usableVio().getOutput();
}

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput() {
    // The worker makes the outputs: waiting on it would stall the session
    // until someone closes it.
    if (onWorker()) wrapperError("waitForOutput() cannot be called from a hook: the session would wait for itself");
    if (std::shared_ptr<const VioOutput> output = takeOutputBeforeFailure()) return output;
    api::PollingAPI &polling = usableVio();
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        ++callsInside;
    }
    std::shared_ptr<const VioOutput> output;
    std::exception_ptr error;
    bool interrupted = false;
    if (onMainThread() && polling.outputsPolled()) {
        // Python runs the handler of Ctrl-C only on the main thread, once a
        // call returns to it: a wait for a device that sends nothing would
        // never end. The wait is cut in slices that look for a signal.
        constexpr auto SLICE = std::chrono::milliseconds(2);
        while (!stopRequested && !workerFailed) {
            output = polling.getOutput();
            if (output) break;
            {
                py::gil_scoped_release release;
                std::this_thread::sleep_for(SLICE);
            }
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                break;
            }
        }
    } else {
        py::gil_scoped_release release;
        try {
            output = polling.waitForOutput();
        } catch (...) {
            error = std::current_exception();
        }
    }
    {
        py::gil_scoped_release release;
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            --callsInside;
        }
        callsLeft.notify_all();
    }
    // KeyboardInterrupt (or what the handler raised); the session goes on.
    if (interrupted) throw py::error_already_set();
    if (stopRequested) wrapperError("terminated during waitForOutput (not safe)");
    if (workerFailed) {
        if (output) return output;
        if (std::shared_ptr<const VioOutput> left = takeOutputBeforeFailure()) return left;
        throw std::runtime_error(workerFailure);
    }
    if (error) std::rethrow_exception(error);
    return output;
}

bool SessionImpl::work() { wrapperError("Session::work() is DEPRECATED"); }

void SessionImpl::addTrigger(double time, int tag) { usableVio().addTrigger(time, tag); }

void SessionImpl::addAbsolutePose(const Pose &pose, const Matrix3x3 &positionCovariance, double orientationVariance) {
    usableVio().addAbsolutePose(pose, positionCovariance, orientationVariance);
}

void SessionImpl::addGnss(double time, const WgsCoordinates &coordinates, const Matrix3x3 &covariance) {
    usableVio().addGnss(time, coordinates, covariance);
}

CameraPose SessionImpl::getRgbCameraPose(const VioOutput &output) {
    const CameraPose primary = output.getCameraPose(0);
    const Matrix4x4 primaryToWorld = primary.pose.asMatrix();
    Matrix4x4 rgbToWorld{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) rgbToWorld[i][j] += primaryToWorld[i][k] * calibration.rgbToPrimary[k][j];
    CameraPose result;
    result.pose = Pose::fromMatrix(primary.pose.time, rgbToWorld);
    result.velocity = primary.velocity;
    result.camera = rgbCamera;
    return result;
}

} // namespace daiPlugin
} // namespace kelvaro
