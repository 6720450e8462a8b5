/*
 * Checks two bounded queues: one that runs pushed tasks on a worker thread, and one that hands out
 * items made ahead of their consumer by a callback. The tasks and callbacks leave marks in
 * captured variables, and a test compares these with what push() or next() had returned by then.
 * Capacity 0 is tried beside larger ones, because the task queue then works on the calling thread.
 * Failures thrown inside a task or callback have to come out on the thread that uses the queue.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/bounded_processing_queue.hpp"
#include "util/bitmap.hpp"

namespace bounded_queue_test {

using kelvaro::util::BoundedInputQueue;
using kelvaro::util::BoundedProcessingQueue;

// A gate the worker's tasks block on until the test opens it.
struct Gate {
    std::mutex mutex;
    bool open = false;
    void wait() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (open) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
};

TEST(BoundedProcessingQueue, CapacityZeroRunsOnTheCallingThread) {
    BoundedProcessingQueue queue(0, "direct");
    for (bool wait : {false, true}) {
        std::thread::id ranOn;
        bool ran = false;
        // The plain variables need no lock here, since the task has to finish on this same thread
        // before push() returns, whether or not the caller asked to wait.
        queue.push([&] { ran = true, ranOn = std::this_thread::get_id(); }, wait);
        EXPECT_TRUE(ran);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

TEST(BoundedProcessingQueue, ProducerRunsAtMostCapacityAhead) {
    for (std::uint64_t capacity : {1u, 3u}) {
        Gate gate;
        std::atomic<int> started{0};
        std::atomic<int> pushed{0};
        std::vector<int> order;
        std::mutex orderMutex;
        {
            // Declared after everything the tasks capture and inside its own block, so its
            // destructor runs the remaining tasks while the gate and the vector still exist, and
            // before the order is checked.
            BoundedProcessingQueue queue(capacity, "bounded");
            std::thread producer([&] {
                for (int i = 0; i < 8; ++i) {
                    queue.push(
                        [&, i] {
                            ++started;
                            gate.wait();
                            std::lock_guard<std::mutex> lock(orderMutex);
                            order.push_back(i);
                        },
                        false);
                    ++pushed;
                }
            });
            // The first task blocks the worker: `capacity` pushes return, the
            // next one waits for the blocked task.
            for (int i = 0; i < 5000 && pushed.load() < int(capacity); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Time for a producer that is not held back to push too much; without it the count
            // could be read just before it overshoots.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The running task counts towards the capacity: with 3, tasks 0, 1 and 2 are accepted
            // and the push of task 3 waits. A fatal assertion here would leave the block with a
            // joinable thread, which terminates the program.
            EXPECT_EQ(pushed.load(), int(capacity)) << "capacity " << capacity;
            EXPECT_EQ(started.load(), 1);
            // Must come before the join, as the producer is still blocked inside push() until the
            // worker can go on.
            gate.release();
            producer.join();
        }
        // Destroying the queue ran every pushed task, in push order.
        ASSERT_EQ(order.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(order[i], i);
    }
}

TEST(BoundedProcessingQueue, WaitingPushReturnsAfterItsTaskAndRunsOnTheWorker) {
    BoundedProcessingQueue queue(4, "worker");
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    queue.push(
        [&] {
            // Makes an early return visible: a push that did not wait would come back while done
            // is still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ranOn = std::this_thread::get_id();
            done = true;
        },
        true);
    EXPECT_TRUE(done.load());
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(BoundedProcessingQueue, TaskFailureReachesTheProducerOnce) {
    // A waiting push rethrows its own task's failure.
    BoundedProcessingQueue queue(2, "failing");
    EXPECT_THROW(queue.push([] { throw std::runtime_error("boom"); }, true), std::runtime_error);
    // A failure that stayed stored after being rethrown would come out of one of these pushes and
    // fail the test.
    queue.push([] {}, true);
    queue.push([] {}, true);

    // A task pushed without waiting fails; the push that reuses its slot
    // reports it, and the queue keeps working afterwards.
    BoundedProcessingQueue other(1, "failing2");
    // With capacity 1 the next push needs this task's slot, so it has to wait for the task and
    // meets its failure.
    other.push([] { throw std::runtime_error("late"); }, false);
    EXPECT_THROW(other.push([] {}, false), std::runtime_error);
    EXPECT_NO_THROW(other.push([] {}, true));
}

// Produced items count up from 0, so -1 marks an item that holds nothing.
struct Counter {
    int value = -1;
};

TEST(BoundedInputQueue, DeliversProducedItemsInOrderThenEmptyOnes) {
    for (std::uint64_t capacity : {0u, 1u, 4u}) {
        std::atomic<int> produced{0};
        BoundedInputQueue<Counter> queue(
            capacity, "items",
            [&](Counter &item) {
                if (produced >= 6) return false;
                item.value = produced++;
                return true;
            },
            [](Counter &item) { item.value = -1; }, [] { return std::unique_ptr<Counter>(new Counter()); });
        // Keeping the pointers stops the queue from recycling these items, which the last loop
        // relies on.
        std::vector<std::shared_ptr<Counter>> held;
        held.push_back(queue.next());
        EXPECT_EQ(held.back()->value, 0);
        // Nothing runs ahead of the consumer by more than the ring.
        if (capacity == 0) EXPECT_EQ(produced.load(), 2) << "the first call decodes one item ahead";
        EXPECT_LE(produced.load(), int(capacity) + 2);
        for (int i = 1; i < 6; ++i) {
            held.push_back(queue.next());
            EXPECT_EQ(held.back()->value, i) << "capacity " << capacity;
        }
        // After the sixth item the callback returns false, and next() goes on handing out cleared
        // items instead of blocking or throwing.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.next()->value, -1) << "capacity " << capacity;
        // Items still held were never reused underneath the holder.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(held[i]->value, i);
    }
}

TEST(BoundedInputQueue, ProducerFailureIsRethrownAtItsItemAndAfter) {
    for (std::uint64_t capacity : {0u, 4u}) {
        int produced = 0;
        BoundedInputQueue<Counter> queue(
            capacity, "items",
            [&](Counter &item) {
                // The count stays at 3 once this throws, so items 0, 1 and 2 come out first, even
                // if the failure happened ahead of the consumer, and the fourth and fifth calls
                // both throw.
                if (produced == 3) throw std::runtime_error("decoder broke");
                item.value = produced++;
                return true;
            },
            [](Counter &item) { item.value = -1; }, [] { return std::unique_ptr<Counter>(new Counter()); });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.next()->value, i) << "capacity " << capacity;
        EXPECT_THROW(queue.next(), std::runtime_error) << "capacity " << capacity;
        EXPECT_THROW(queue.next(), std::runtime_error) << "capacity " << capacity;
    }
}

} // namespace bounded_queue_test
