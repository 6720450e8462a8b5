// The VIO-SLAM channel: the asynchronous one with its slot pool and worker,
// and the synchronous one that runs the SLAM step inside `post`.

#include "odometry/factor_graph/vio_slam_channel.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_slam.hpp"
#include "slam/step/async_slam.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace aft {
namespace {

class ChannelBase : public Channel {
protected:
    ChannelBase(std::unique_ptr<SyncSlam> slam, std::shared_ptr<slam::MapSuccession> succession)
        : succession(std::move(succession)), slam(std::move(slam)) {}

    // Runs once a derived channel has stopped its worker: no step is under way.
    ~ChannelBase() override {
        if (!succession) return;
        // A side that never stepped holds no map: the one waiting stays the last.
        if (!stepped && slam) slam->replaceByNewMap();
        succession->park(stepped ? std::move(slam) : nullptr, stepped);
    }

    // Before every step, on the thread that runs it: the first one makes
    // this side's map the newest of the succession.
    void beginStep() {
        if (stepped) return;
        stepped = true;
        if (succession) succession->replaceParked(*slam);
    }

    std::shared_ptr<slam::MapSuccession> succession;
    // Destroyed last: its destructor does the end-of-run SLAM work.
    std::unique_ptr<SyncSlam> slam;
    // Written by the thread that runs the steps; read after it ended.
    bool stepped = false;
};

class ChannelAsync : public ChannelBase {
public:
    ChannelAsync(std::unique_ptr<SyncSlam> slamSide, const odometry::Parameters &parameters,
        std::shared_ptr<slam::MapSuccession> succession)
        : ChannelBase(std::move(slamSide), std::move(succession)), parameters(parameters) {
        const unsigned slotCount = channelSlotCount(parameters);
        if (slotCount == 0) KELVARO_FAIL(128);
        slots.resize(slotCount);
        for (std::size_t i = 0; i < slotCount; ++i) freeSlots.insert(i);
        worker = std::thread([this] { work(); });
    }

    ~ChannelAsync() override {
        stopPool();
        if (worker.joinable()) worker.join();
    }

    bool post(const Fill &fill) override {
        std::size_t index;
        {
            std::unique_lock<std::mutex> lock(slotMutex);
            slotCondition.wait(lock, [this] { return slotStopped || !freeSlots.empty(); });
            if (slotStopped) return true;
            index = *freeSlots.begin();
            freeSlots.erase(freeSlots.begin());
        }
        // The slot is the caller's until it is queued.
        try {
            fill(slots[index]);
        } catch (...) {
            // A fill that failed (a map operation) must not cost the pool a slot.
            releaseSlot(index);
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queueStopped) return true;
            queue.push_back(index);
        }
        queueCondition.notify_one();
        return true;
    }

    bool fetch(const Use &use, bool mayWait) override {
        {
            std::unique_lock<std::mutex> lock(responseMutex);
            // A worker that has stopped publishes nothing more: never wait for it.
            if (mayWait) responseCondition.wait(lock, [this] { return ready || workerEnded; });
            if (!ready) return false;
            // The worker does not replace the published response while it is read.
            reading = true;
        }
        try {
            use(published);
        } catch (...) {
            consumed();
            throw;
        }
        consumed();
        return true;
    }

private:
    void consumed() {
        {
            std::lock_guard<std::mutex> lock(responseMutex);
            reading = false;
            ready = false;
        }
        responseCondition.notify_all();
    }

    void releaseSlot(std::size_t index) {
        {
            std::lock_guard<std::mutex> lock(slotMutex);
            freeSlots.insert(index);
        }
        slotCondition.notify_all();
    }

    void stopPool() {
        {
            std::lock_guard<std::mutex> lock(slotMutex);
            slotStopped = true;
        }
        slotCondition.notify_all();
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.clear();
            queueStopped = true;
        }
        queueCondition.notify_all();
    }

    // Runs one queued message through the step; true when the response failed.
    // An error of the step ends the SLAM side with a failed response instead
    // of the process.
    bool runStep(std::size_t index) {
        try {
            beginStep();
            slam->step(slots[index], working);
            return working.failed;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Kelvaro ERROR: SLAM step failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "Kelvaro ERROR: SLAM step failed\n");
        }
        working.failed = true;
        return true;
    }

    void work() {
        util::setThreadName("kelvaro-fgslam");
        const std::string &cores = parameters.odometry.workerCpuAffinity;
        try {
            util::setCpuAffinity(cores);
        } catch (const std::exception &error) {
            util::warnf("SLAM worker runs on any core: cannot apply the core list \"%s\": %s", cores.c_str(),
                error.what());
        }
        for (;;) {
            std::size_t index;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueCondition.wait(lock, [this] { return queueStopped || !queue.empty(); });
                if (queueStopped) break;
                index = queue.front();
                queue.pop_front();
            }
            const bool failed = runStep(index);
            releaseSlot(index);
            // Stopped before the failure is published: once the caller has
            // seen it, no post queues anything.
            if (failed) stopPool();
            {
                std::unique_lock<std::mutex> lock(responseMutex);
                responseCondition.wait(lock, [this] { return !reading; });
                std::swap(working, published);
                ready = true;
            }
            responseCondition.notify_all();
            if (failed) break;
        }
        {
            std::lock_guard<std::mutex> lock(responseMutex);
            workerEnded = true;
        }
        responseCondition.notify_all();
    }

    const odometry::Parameters &parameters;
    // Slot storage; a slot is touched by the caller between taking and
    // queueing it and by the worker between dequeuing and freeing it.
    std::vector<VioToSlamMessage> slots;

    // Guards queue and queueStopped.
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<std::size_t> queue;
    bool queueStopped = false;

    // Guards freeSlots and slotStopped.
    std::mutex slotMutex;
    std::condition_variable slotCondition;
    std::set<std::size_t> freeSlots;
    bool slotStopped = false;

    // Worker only.
    SlamToVioResponse working;

    // Guards ready, reading, workerEnded and the exchange of published.
    std::mutex responseMutex;
    std::condition_variable responseCondition;
    bool ready = false;
    bool reading = false;
    bool workerEnded = false;
    SlamToVioResponse published;

    std::thread worker;
};

class ChannelSync : public ChannelBase {
public:
    ChannelSync(std::unique_ptr<SyncSlam> slamSide, std::shared_ptr<slam::MapSuccession> succession)
        : ChannelBase(std::move(slamSide), std::move(succession)) {}

    bool post(const Fill &fill) override {
        fill(message);
        hasResponse = true;
        beginStep();
        slam->step(message, response);
        return true;
    }

    bool fetch(const Use &use, bool mayWait) override {
        if (!hasResponse) {
            // Nothing was posted since the last fetch: there is nothing to wait for.
            if (mayWait) KELVARO_FAIL(56);
            return false;
        }
        hasResponse = false;
        use(response);
        return true;
    }

private:
    VioToSlamMessage message;
    bool hasResponse = false;
    SlamToVioResponse response;
};

} // namespace

unsigned channelSlotCount(const odometry::Parameters &parameters) {
    return parameters.slam.slamLimitQueuedInputs ? parameters.slam.slamMaxQueuedInputs : 1u;
}

std::unique_ptr<Channel> makeChannel(std::unique_ptr<SyncSlam> slam, const odometry::Parameters &parameters,
    std::shared_ptr<slam::MapSuccession> succession) {
    if (parameters.slam.slamOwnThread) {
        return std::make_unique<ChannelAsync>(std::move(slam), parameters, std::move(succession));
    }
    return std::make_unique<ChannelSync>(std::move(slam), std::move(succession));
}

} // namespace aft
} // namespace kelvaro
