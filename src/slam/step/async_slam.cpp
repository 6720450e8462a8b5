// The asynchronous SLAM service (see async_slam.hpp): a first-in first-out
// queue of inputs served by one worker thread, or inline steps, with pooled
// results and handles.

#include "slam/step/async_slam.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/step/sync_slam.hpp"
#include "slam/step/sync_slam_icp.hpp"
#include "slam/step/sync_slam_markers.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace slam {
namespace {

// The step saves the files when it goes away; one that was never built (no
// keyframe reached SLAM) saves nothing, and a user who asked for the files
// learns why there are none.
void reportFilesNotSaved(const odometry::Parameters &parameters) noexcept {
    const odometry::ParametersSlam &sp = parameters.slam;
    const char *reason = "SLAM received no keyframe in this session";
    if (!sp.mapSavePath.empty()) {
        util::logErrorf("could not save the SLAM map to %s: %s", sp.mapSavePath.c_str(), reason);
    }
    if (!sp.trajectoryOutputFile.empty()) {
        util::logErrorf("could not save the keyframe trajectory to %s: %s", sp.trajectoryOutputFile.c_str(), reason);
    }
    if (sp.reconstructionEnabled && !sp.meshSavePath.empty()) {
        util::logErrorf("could not save the mesh to %s: %s", sp.meshSavePath.c_str(), reason);
    }
}

class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor, AsyncSlamOptions options)
        : parameters(parameters), outputProcessor(outputProcessor), options(std::move(options)),
          asyncResultPool("SLAM async result store"), resultPool("SLAM result store") {
        if (!this->options.syncSlamFactory) this->options.syncSlamFactory = SyncSlam::create;
        if (parameters.slam.slamOwnThread) worker = std::thread([this] { run(); });
    }

    ~AsyncSlam() override {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                stopRequested = true;
            }
            queueCondition.notify_one();
            worker.join();
        }
        // Queued handles are released unsatisfied: their futures report a
        // broken promise.
        queue.clear();
        if (options.succession) {
            options.succession->park(std::move(slam), inputReceived);
            return;
        }
        // A step that failed to build has reported its error already.
        if (!slam && !inputReceived) reportFilesNotSaved(parameters);
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (!input) util::throwError("SLAM input is null");
        if (!worker.joinable()) {
            std::shared_ptr<AsyncResult> handle = handOut();
            runWorkItem(*input, *handle);
            return handle;
        }
        std::shared_ptr<AsyncResult> handle;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            handle = handOut();
            queue.emplace_back(std::move(input), handle);
        }
        queueCondition.notify_one();
        return handle;
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        std::lock_guard<std::mutex> lock(queueMutex);
        debugPublisher = publisher;
    }

private:
    std::shared_ptr<AsyncResult> handOut() {
        std::shared_ptr<AsyncResult> handle = asyncResultPool.next();
        handle->promise = std::promise<std::shared_ptr<Result>>();
        handle->future = handle->promise.get_future();
        return handle;
    }

    // Any error of the step, the pool's included, goes to the caller through
    // the handle: the worker keeps serving and the promise is never left
    // pending.
    void runWorkItem(const Input &input, AsyncResult &handle) {
        inputReceived = true;
        try {
            std::shared_ptr<Result> result = resultPool.next();
            if (!slam) {
                DebugPublisher *publisher;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    publisher = debugPublisher;
                }
                slam = options.syncSlamFactory(parameters, input, outputProcessor, publisher);
                if (!slam) util::throwError("SLAM could not be created");
                // Only once the new map exists: a step that fails to build
                // leaves the earlier map the last one.
                if (options.succession) options.succession->replaceParked(*slam);
            }
            slam->process(input, *result);
            handle.promise.set_value(std::move(result));
        } catch (...) {
            handle.promise.set_exception(std::current_exception());
        }
    }

    void run() {
        util::setThreadName("kelvaro-slam");
        try {
            util::setCpuAffinity(options.cpuCores);
        } catch (const std::exception &e) {
            util::warnf("SLAM worker runs on any core: cannot apply the core list \"%s\": %s",
                options.cpuCores.c_str(), e.what());
        }
        for (;;) {
            std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>> item;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // A stop wins over queued inputs: they stay unprocessed.
                queueCondition.wait(lock, [this] { return stopRequested || !queue.empty(); });
                if (stopRequested) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            runWorkItem(*item.first, *item.second);
        }
    }

    const odometry::Parameters &parameters;
    api::OutputProcessor *outputProcessor;
    AsyncSlamOptions options;
    // Worker thread (caller's thread inline) only.
    std::unique_ptr<SyncSlam> slam;
    bool inputReceived = false;
    // Caller's thread only, under queueMutex when threaded.
    util::Allocator<AsyncResult> asyncResultPool;
    // Worker thread (caller's thread inline) only.
    util::Allocator<Result> resultPool;
    // Guards debugPublisher, stopRequested and queue.
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    DebugPublisher *debugPublisher = nullptr;
    bool stopRequested = false;
    std::deque<std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>>> queue;
    std::thread worker;
};

} // namespace

MapSuccession::MapSuccession(const odometry::Parameters &parameters) : parameters(parameters) {}

MapSuccession::~MapSuccession() {
    // The step's destructor finishes the last map and never throws; it goes
    // before its publisher.
    if (parked) {
        parked.reset();
    } else if (anyServiceEnded && !anyInputReceived) {
        reportFilesNotSaved(parameters);
    }
    parkedPublisher.reset();
}

void MapSuccession::park(std::unique_ptr<SuccessiveMap> step, bool inputReceived) {
    // Declared so that the step goes before its publisher.
    std::unique_ptr<DebugPublisher> replacedPublisher;
    std::unique_ptr<SuccessiveMap> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        anyServiceEnded = true;
        anyInputReceived = anyInputReceived || inputReceived;
        publisherWanted = step != nullptr;
        if (!step) return;
        // A service replaces the parked step as soon as it builds its own, so
        // nothing waits here; kept for a service that did not.
        if (parked) parked->replaceByNewMap();
        replaced = std::move(parked);
        replacedPublisher = std::move(parkedPublisher);
        parked = std::move(step);
    }
}

void MapSuccession::keepPublisher(std::unique_ptr<DebugPublisher> publisher) {
    std::lock_guard<std::mutex> lock(mutex);
    if (publisherWanted) parkedPublisher = std::move(publisher);
    publisherWanted = false;
}

void MapSuccession::replaceParked(SuccessiveMap &successor) {
    // Declared so that the step goes before its publisher.
    std::unique_ptr<DebugPublisher> replacedPublisher;
    std::unique_ptr<SuccessiveMap> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!parked) return;
        successor.followMapOf(*parked);
        parked->replaceByNewMap();
        replaced = std::move(parked);
        replacedPublisher = std::move(parkedPublisher);
    }
}

std::unique_ptr<Slam> makeAsyncSlam(
    const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor, AsyncSlamOptions options) {
    // Refused before any input: the step itself is built with the first one,
    // on the worker.
    checkMarkerSettings(parameters);
    checkPointCloudSettings(parameters);
    return std::unique_ptr<Slam>(new AsyncSlam(parameters, outputProcessor, std::move(options)));
}

} // namespace slam
} // namespace kelvaro
