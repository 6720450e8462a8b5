#include "api/output_processor.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvaro/vio_output.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace api {
namespace {

// Set while this thread delivers a mapper output inline (no delivery
// threads), that is inside the SLAM step that made it.
thread_local bool inlineMapperDelivery = false;

// Larger queues are a configuration mistake, not a wish to reserve gigabytes.
constexpr int MAX_QUEUE_SIZE = 100000;

// Bounded first-in first-out queue of shared pointers. One condition variable
// serves both directions (room for producers, entries for consumers), so every
// wake-up re-checks its condition.
template <typename T>
class OutputQueue {
public:
    OutputQueue(int capacity, bool dropOldest) : slots(static_cast<std::size_t>(capacity)), dropOldest(dropOldest) {}

    // True when an older entry was discarded to make room. A producer that
    // may not wait (it runs on the thread that reads the queue) makes room
    // instead, and `*grew` tells so.
    bool push(T entry, bool mayWait = true, bool *grew = nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped || closed) return false;
        if (!dropOldest && !mayWait && count == static_cast<int>(slots.size())) {
            growLocked();
            if (grew) *grew = true;
        }
        const int capacity = static_cast<int>(slots.size());
        bool discarded = false;
        if (dropOldest) {
            if (count == capacity) {
                readIndex = (readIndex + 1) % capacity;
                discarded = true;
            } else {
                ++count;
            }
        } else {
            ++waiters;
            condition.wait(lock, [&] { return count < capacity || stopped || closed; });
            --waiters;
            if (stopped || closed) {
                // Let a destructor waiting for the waiters go on.
                condition.notify_all();
                return false;
            }
            ++count;
        }
        std::swap(slots[static_cast<std::size_t>(writeIndex)], entry);
        writeIndex = (writeIndex + 1) % capacity;
        lock.unlock();
        condition.notify_all();
        // `entry` now holds what the slot held (a discarded output) and is
        // released here, outside the lock.
        return discarded;
    }

    // Waits for an entry; empty once the queue is stopped, even if entries
    // remain, or once it is closed and empty. `endedByStop` tells whether
    // the queue was stopped.
    T popWait(bool *endedByStop = nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        condition.wait(lock, [&] { return count > 0 || stopped || closed; });
        --waiters;
        if (stopped || count == 0) {
            if (endedByStop) *endedByStop = stopped;
            // The destructor may be waiting for the last waiter to leave; wake
            // it while the lock keeps the queue alive.
            condition.notify_all();
            return T();
        }
        T entry = popLocked();
        lock.unlock();
        condition.notify_all();
        return entry;
    }

    // Never blocks; empty when empty or stopped.
    T tryPop() {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped || count == 0) return T();
        T entry = popLocked();
        lock.unlock();
        condition.notify_all();
        return entry;
    }

    bool hasEntryOrStopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return count > 0 || stopped || closed;
    }

    // No more entries: waiting consumers take what is queued, then get empty.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        condition.notify_all();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        condition.notify_all();
    }

    // After `stop`: returns once no thread waits inside `push` or `popWait`
    // any more, so that the queue can be destroyed under nobody's feet.
    void waitForWaitersToLeave() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return waiters == 0; });
    }

    int capacity() const { return static_cast<int>(slots.size()); }

private:
    // Doubles the ring, keeping the entries in order.
    void growLocked() {
        std::vector<T> larger(slots.size() * 2);
        for (int i = 0; i < count; ++i) {
            larger[static_cast<std::size_t>(i)] = std::move(slots[static_cast<std::size_t>((readIndex + i) % static_cast<int>(slots.size()))]);
        }
        slots = std::move(larger);
        readIndex = 0;
        writeIndex = count;
    }

    T popLocked() {
        T entry = std::move(slots[static_cast<std::size_t>(readIndex)]);
        --count;
        readIndex = (readIndex + 1) % static_cast<int>(slots.size());
        return entry;
    }

    std::vector<T> slots;
    int writeIndex = 0;
    int readIndex = 0;
    int count = 0;
    int waiters = 0;
    bool stopped = false;
    bool closed = false;
    std::mutex mutex;
    std::condition_variable condition;
    const bool dropOldest;
};

int checkedQueueSize(int size, const char *which) {
    if (size < 1 || size > MAX_QUEUE_SIZE) {
        util::throwErrorf("%s output queue size must be between 1 and %d, got %d.", which, MAX_QUEUE_SIZE, size);
    }
    return size;
}

class OutputProcessorImpl : public OutputProcessor {
public:
    explicit OutputProcessorImpl(const OutputProcessorSettings &settings)
        : vioQueue(checkedQueueSize(settings.vioQueueSize, "VIO"), settings.dropOldest),
          mapperQueue(checkedQueueSize(settings.mapperQueueSize, "Mapper"), settings.dropOldest),
          twoThreads(settings.twoThreads), useThreads(settings.useThreads), pollVioOutputs(settings.pollVioOutputs),
          producerMayWait(settings.producerMayWait), nominalVioQueueSize(settings.vioQueueSize) {
        if (!useThreads) return;
        // A failed start leaves the started thread running: stop and join it
        // before the constructor's exception leaves.
        try {
            if (pollVioOutputs) {
                firstThread = std::thread([this] { mapperLoop(); });
            } else if (twoThreads) {
                secondThread = std::thread([this] { mapperLoop(); });
                firstThread = std::thread([this] { vioLoop(); });
            } else {
                firstThread = std::thread([this] { allLoop(); });
            }
        } catch (...) {
            shutDown();
            throw;
        }
    }

    ~OutputProcessorImpl() override { shutDown(); }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        processingStarted = true;
        if (!mapperCallback || stopped) return;
        if (!useThreads) {
            // On the SLAM thread: a throwing callback must not fail its step.
            const bool outer = inlineMapperDelivery;
            inlineMapperDelivery = true;
            deliver(mapperCallback, task ? task->output : nullptr, "Mapper");
            inlineMapperDelivery = outer;
            return;
        }
        if (mapperQueue.push(std::move(task))) {
            util::warn("Discarding mapper output! You are not reading outputs fast enough.");
        }
        if (!twoThreads && !pollVioOutputs) wakeSingleThread();
    }

    void addVioOutput(std::shared_ptr<const VioOutput> output) override {
        processingStarted = true;
        if (stopped) return;
        if (pollVioOutputs) {
            // Without a VIO thread the outputs are made on the thread that
            // polls: waiting there for room would wait for itself forever.
            bool grew = false;
            if (vioQueue.push(std::move(output), producerMayWait, &grew) && vioQueue.capacity() >= 2) {
                util::warn("Discarding output! You are not reading outputs fast enough. (polling)");
            }
            if (grew && !warnedGrowth.exchange(true)) {
                util::warnf("The VIO output queue (`vioOutputQueueSize` %d) is full and is filled on the thread that "
                            "polls it; it grows instead of waiting forever. Read outputs between inputs, or set "
                            "`discardOldOutputs: true`.",
                    nominalVioQueueSize);
            }
            return;
        }
        if (!outputCallback) return;
        if (!useThreads) {
            outputCallback(std::move(output));
            return;
        }
        if (vioQueue.push(std::move(output)) && vioQueue.capacity() >= 2) {
            util::warn("Discarding output! You are not reading outputs fast enough. (callback)");
        }
        if (!twoThreads) wakeSingleThread();
    }

    void setOutputCallback(VioOutputCallback callback) override {
        if (processingStarted) util::throwError("Output callback must be set before any processing.");
        if (pollVioOutputs) util::throwError("Output callback not supported with '-pollVioOutputs'");
        outputCallback = std::move(callback);
    }

    void setMapperCallback(MapperOutputCallback callback) override {
        if (processingStarted) util::throwError("Mapper callback must be set before any processing.");
        mapperCallback = std::move(callback);
    }

    bool hasMapperCallback() const override { return static_cast<bool>(mapperCallback); }

    bool hasOutput() override { return vioQueue.hasEntryOrStopped(); }

    std::shared_ptr<const VioOutput> getOutput() override { return vioQueue.tryPop(); }

    std::shared_ptr<const VioOutput> waitForOutput() override {
        bool endedByStop = false;
        std::shared_ptr<const VioOutput> output = vioQueue.popWait(&endedByStop);
        // The processor is being destroyed: returning would let the caller
        // believe the session simply ended while its Vio is going away.
        if (endedByStop) util::throwError("terminated during waitForOutput (not safe)");
        return output;
    }

    void beginShutdown() override {
        // A polled queue has no reader once its owner goes away.
        if (pollVioOutputs) vioQueue.stop();
    }

    void finish() override {
        vioQueue.close();
        mapperQueue.close();
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            wakeCondition.notify_all();
        }
        if (firstThread.joinable()) firstThread.join();
        if (secondThread.joinable()) secondThread.join();
        stop();
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopped = true;
        vioQueue.stop();
        mapperQueue.stop();
        wakeCondition.notify_all();
    }

private:
    void shutDown() {
        stop();
        if (firstThread.joinable()) firstThread.join();
        if (secondThread.joinable()) secondThread.join();
        vioQueue.waitForWaitersToLeave();
        mapperQueue.waitForWaitersToLeave();
    }

    void wakeSingleThread() {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakeCondition.notify_all();
    }

    // A throwing user callback must not end delivery, nor the process.
    template <typename Callback, typename Argument>
    static void deliver(const Callback &callback, Argument argument, const char *what) {
        if (!callback) return;
        try {
            callback(std::move(argument));
        } catch (const std::exception &e) {
            util::logErrorf("%s callback threw an exception: %s", what, e.what());
        } catch (...) {
            util::logErrorf("%s callback threw an exception.", what);
        }
    }

    void vioLoop() {
        util::setThreadName("vioOutput");
        for (;;) {
            std::shared_ptr<const VioOutput> output = vioQueue.popWait();
            if (!output) break;
            deliver(outputCallback, std::move(output), "Output");
        }
    }

    void mapperLoop() {
        util::setThreadName("mapperOutput");
        for (;;) {
            std::shared_ptr<MapperOutputTask> task = mapperQueue.popWait();
            if (!task) break;
            deliver(mapperCallback, task->output, "Mapper");
        }
    }

    void allLoop() {
        util::setThreadName("allOutput");
        bool vioActive = true;
        bool mapperActive = true;
        while (vioActive || mapperActive) {
            {
                std::unique_lock<std::mutex> lock(wakeMutex);
                wakeCondition.wait(
                    lock, [&] { return vioQueue.hasEntryOrStopped() || mapperQueue.hasEntryOrStopped(); });
            }
            if (vioActive && vioQueue.hasEntryOrStopped()) {
                std::shared_ptr<const VioOutput> output = vioQueue.popWait();
                if (!output) {
                    vioActive = false;
                } else {
                    deliver(outputCallback, std::move(output), "Output");
                }
            }
            if (mapperActive && mapperQueue.hasEntryOrStopped()) {
                std::shared_ptr<MapperOutputTask> task = mapperQueue.popWait();
                if (!task) {
                    mapperActive = false;
                } else {
                    deliver(mapperCallback, task->output, "Mapper");
                }
            }
        }
    }

    OutputQueue<std::shared_ptr<const VioOutput>> vioQueue;
    OutputQueue<std::shared_ptr<MapperOutputTask>> mapperQueue;
    const bool twoThreads;
    const bool useThreads;
    const bool pollVioOutputs;
    const bool producerMayWait;
    const int nominalVioQueueSize;
    std::atomic<bool> warnedGrowth{false};
    std::atomic<bool> processingStarted{false};
    // Also stops the callbacks of the thread-less mode.
    std::atomic<bool> stopped{false};
    VioOutputCallback outputCallback;
    MapperOutputCallback mapperCallback;
    std::thread firstThread;
    std::thread secondThread;
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
};

} // namespace

OutputProcessor::~OutputProcessor() = default;

bool deliversMapperOutputInline() { return inlineMapperDelivery; }

MapperOutputTask::~MapperOutputTask() {
    if (!completion) return;
    // Destructors run on delivery threads and in queue teardown: nothing may
    // escape them.
    try {
        completion();
    } catch (const std::exception &e) {
        util::logErrorf("Mapper output completion failed: %s", e.what());
    } catch (...) {
        util::logError("Mapper output completion failed.");
    }
}

OutputProcessorSettings outputProcessorSettings(const odometry::Parameters &parameters) {
    const odometry::ParametersMain &p = parameters.odometry;
    // Checked here, where the settings are named, so that the error gives
    // the key and the value as set.
    odometry::validateOutputQueueSizes(p);
    OutputProcessorSettings settings;
    settings.vioQueueSize = static_cast<int>(p.vioOutputQueueSize);
    settings.mapperQueueSize = static_cast<int>(p.mapperOutputQueueSize);
    settings.dropOldest = p.discardOldOutputs;
    settings.twoThreads = p.separateOutputThreads;
    settings.useThreads = p.outputThreads;
    settings.pollVioOutputs = p.pollVioOutputs;
    settings.producerMayWait = p.vioThread;
    return settings;
}

std::unique_ptr<OutputProcessor> createOutputProcessor(const OutputProcessorSettings &settings) {
    return std::unique_ptr<OutputProcessor>(new OutputProcessorImpl(settings));
}

} // namespace api
} // namespace kelvaro
