#ifndef KELVARO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define KELVARO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

// Runs tasks in push order on one worker thread of its own while the producer
// may run ahead by at most `capacity` tasks. Capacity 0 makes every push a
// direct call on the producing thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread_pool.hpp"

namespace kelvaro {
namespace util {

class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::uint64_t capacity, const std::string &name);
    // Runs every task still queued, then joins the worker. Failures of tasks
    // nobody waited for are reported as "Kelvaro ERROR: ..." lines.
    virtual ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // Queues the task; blocks while `capacity` earlier tasks are unfinished.
    // With `wait`, returns only after this task has run. An exception thrown by
    // a task is rethrown to the producer: by the waiting push itself, or by the
    // push that next reuses the failed task's slot. A task must not push into
    // its own queue with `wait` set.
    void push(const std::function<void()> &task, bool wait);

    std::uint64_t getCapacity() const { return capacity; }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<Future>> slots;
    std::uint64_t nextSlot = 0;
    std::uint64_t capacity;
    std::unique_ptr<Processor> worker;
};

} // namespace util
} // namespace kelvaro

#endif
