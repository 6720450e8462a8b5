#ifndef KELVARO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define KELVARO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

// Runs tasks in push order on one worker thread of its own while the producer
// may run ahead by at most `capacity` tasks. Capacity 0 makes every push a
// direct call on the producing thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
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

// A prefetching source of items: a producer fills pooled items on the queue's
// worker, up to `capacity` ahead of the consumer (capacity 0: each `next`
// fills the following item on the calling thread before it returns).
template <typename T>
class BoundedInputQueue {
public:
    // Fills one item; false when the input has ended.
    using Producer = std::function<bool(T &)>;
    // Makes an item empty, which marks the end for the consumer.
    using Clear = std::function<void(T &)>;

    BoundedInputQueue(std::uint64_t capacity, const std::string &name, Producer producer, Clear clear,
        typename Allocator<T>::Factory factory)
        : producer(std::move(producer)), clear(std::move(clear)),
          allocator(std::move(factory), name, capacity > 0 ? capacity : 1), ringSize(capacity > 0 ? capacity : 1),
          queue(new BoundedProcessingQueue(capacity, name)) {}

    // Joins the worker (the item in progress finishes) before anything the
    // producer uses goes away.
    ~BoundedInputQueue() { queue.reset(); }

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    // The next item, completely produced. A producer failure is rethrown here,
    // at the item it failed on and at every later call.
    std::shared_ptr<T> next() {
        if (failure) std::rethrow_exception(failure);
        try {
            if (ring.empty()) {
                for (std::uint64_t i = 0; i < ringSize; ++i) {
                    ring.push_back(allocator.next());
                    startJob(ring.back());
                }
            }
            std::shared_ptr<T> result = ring[readIndex];
            ring[readIndex] = allocator.next();
            const std::uint64_t filled = readIndex;
            readIndex = (readIndex + 1) % ringSize;
            if (queue->getCapacity() == 0) {
                // A direct queue fills the following item now; its failure
                // belongs to the next call, not to `result`.
                try {
                    startJob(ring[filled]);
                } catch (...) {
                    failure = std::current_exception();
                }
                return result;
            }
            // This push waits for the job that filled `result` (it holds the
            // slot being reused) and rethrows its failure.
            startJob(ring[filled]);
            return result;
        } catch (...) {
            failure = std::current_exception();
            throw;
        }
    }

private:
    void startJob(const std::shared_ptr<T> &item) {
        Producer &produce = producer;
        Clear &empty = clear;
        queue->push(
            [&produce, &empty, item] {
                if (!produce(*item)) empty(*item);
            },
            false);
    }

    Producer producer;
    Clear clear;
    Allocator<T> allocator;
    std::vector<std::shared_ptr<T>> ring;
    std::uint64_t readIndex = 0;
    std::uint64_t ringSize;
    std::exception_ptr failure;
    std::unique_ptr<BoundedProcessingQueue> queue; // last: destroyed first
};

} // namespace util
} // namespace kelvaro

#endif
