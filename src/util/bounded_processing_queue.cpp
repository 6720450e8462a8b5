#include "util/bounded_processing_queue.hpp"

#include <exception>
#include <utility>

#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::uint64_t capacity, const std::string &name)
    : capacity(capacity) {
    if (capacity == 0) return;
    slots.resize(capacity);
    worker = Processor::createThreadPool(1);
    push([name] { setThreadName(name); }, false);
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
    // The pool itself discards queued jobs when destroyed; every pushed task is
    // waited for first, oldest first, so none is lost.
    std::lock_guard<std::mutex> lock(mutex);
    for (std::uint64_t i = 0; i < slots.size(); ++i) {
        std::shared_ptr<Future> &slot = slots[(nextSlot + i) % slots.size()];
        if (!slot) continue;
        try {
            slot->wait();
        } catch (const std::exception &e) {
            try {
                logError(std::string("Queued task failed: ") + e.what());
            } catch (...) {
            }
        } catch (...) {
        }
        slot.reset();
    }
    worker.reset();
}

void BoundedProcessingQueue::push(const std::function<void()> &task, bool wait) {
    if (!worker) {
        task();
        return;
    }
    std::shared_ptr<Future> pushed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<Future> &slot = slots[nextSlot];
        if (slot) {
            // Emptied before waiting so that a failure is rethrown once only.
            std::shared_ptr<Future> previous = std::move(slot);
            slot.reset();
            previous->wait();
        }
        slot = std::make_shared<Future>(worker->submit(task));
        nextSlot = (nextSlot + 1) % capacity;
        if (wait) pushed = slot;
    }
    if (!pushed) return;
    try {
        pushed->wait();
    } catch (...) {
        // Reported here; the slot must not report it a second time.
        std::lock_guard<std::mutex> lock(mutex);
        for (std::shared_ptr<Future> &slot : slots) {
            if (slot == pushed) slot.reset();
        }
        throw;
    }
}

} // namespace util
} // namespace kelvaro
