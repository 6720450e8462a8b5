/*
 * Exercises the hand-over of outputs from a producer to the user, either polled with getOutput and
 * waitForOutput or passed to callbacks on the producing thread or on one or two delivery threads.
 * Settings choose the mode, callbacks are registered before the first output is added, and tagged
 * outputs then show what arrived and in which order. Promises, a condition variable and joins
 * order the threads, with HANG_GUARD bounding the timed waits. Captured stderr shows what was
 * reported as dropped. The last tests cover the ways to end: stop, beginShutdown, finish and plain
 * destruction.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../error_text.hpp"
#include "api/output_processor.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {
namespace output_processor_test {

using api::OutputProcessorSettings;

// A generous bound that only turns a hang into a failure.
constexpr auto HANG_GUARD = std::chrono::seconds(20);

// The warnings include their newline, so comparing one with the whole captured text also proves
// that it was written exactly once.
const char *const POLLING_WARNING =
    "Kelvaro WARN: Discarding output! You are not reading outputs fast enough. (polling)\n";
const char *const CALLBACK_WARNING =
    "Kelvaro WARN: Discarding output! You are not reading outputs fast enough. (callback)\n";
const char *const MAPPER_WARNING =
    "Kelvaro WARN: Discarding mapper output! You are not reading outputs fast enough.\n";

std::shared_ptr<const VioOutput> taggedOutput(int tag) {
    auto output = std::make_shared<VioOutput>();
    output->tag = tag;
    return output;
}

// Leaves dropOldest at its default, under which a full queue drops its oldest entry; tests of a
// waiting queue turn it off afterwards.
OutputProcessorSettings pollingSettings(int capacity) {
    OutputProcessorSettings s;
    s.pollVioOutputs = true;
    s.vioQueueSize = capacity;
    return s;
}

// Counts lines of a captured stderr text equal to `line`.
int countLines(const std::string &text, const std::string &line) {
    int count = 0;
    // Continues behind the previous match, so `line` must not be empty. find matches anywhere in
    // the text, which lets a caller pass just the beginning of a message.
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
}

TEST(OutputProcessor, PollingQueueDropsOldestWithOneWarning) {
    auto processor = api::createOutputProcessor(pollingSettings(30));
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_EQ(nullptr, processor->getOutput());
    testing::internal::CaptureStderr();
    // One more than the capacity of 30: output 1 is dropped and 2 to 31 remain, in order.
    for (int i = 1; i <= 31; ++i) processor->addVioOutput(taggedOutput(i));
    EXPECT_EQ(POLLING_WARNING, testing::internal::GetCapturedStderr());
    EXPECT_TRUE(processor->hasOutput());
    for (int i = 2; i <= 31; ++i) {
        const auto output = processor->getOutput();
        ASSERT_NE(nullptr, output);
        EXPECT_EQ(i, output->tag);
    }
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_EQ(nullptr, processor->getOutput());
    processor->addVioOutput(taggedOutput(40));
    EXPECT_EQ(40, processor->waitForOutput()->tag);
}

TEST(OutputProcessor, CapacityOneKeepsTheLatestSilently) {
    auto processor = api::createOutputProcessor(pollingSettings(1));
    testing::internal::CaptureStderr();
    // With room for one, each output replaces the unread one before it. That is the normal working
    // of this mode, so no warning is written.
    for (int i = 1; i <= 5; ++i) processor->addVioOutput(taggedOutput(i));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(5, processor->getOutput()->tag);
    EXPECT_EQ(nullptr, processor->getOutput());
}

TEST(OutputProcessor, InvalidQueueSizesAreRejected) {
    for (int size : {0, -3}) {
        OutputProcessorSettings s;
        s.vioQueueSize = size;
        EXPECT_THROW(api::createOutputProcessor(s), std::runtime_error) << size;
        // Back to a valid size, so that only the mapper queue size can cause the second throw.
        s.vioQueueSize = 30;
        s.mapperQueueSize = size;
        EXPECT_THROW(api::createOutputProcessor(s), std::runtime_error) << size;
    }
}

TEST(OutputProcessor, CallbackRegistrationRules) {
    {
        auto processor = api::createOutputProcessor(pollingSettings(30));
        EXPECT_EQ("Kelvaro error: Output callback not supported with '-pollVioOutputs'",
            test::errorText<std::runtime_error>([&] { processor->setOutputCallback([](auto) {}); }));
        EXPECT_FALSE(processor->hasMapperCallback());
        processor->setMapperCallback([](auto) {});
        EXPECT_TRUE(processor->hasMapperCallback());
    }
    {
        OutputProcessorSettings s;
        s.useThreads = false;
        auto processor = api::createOutputProcessor(s);
        std::vector<int> first;
        processor->setOutputCallback([&](std::shared_ptr<const VioOutput> o) { first.push_back(o->tag); });
        // Dropped for lack of a callback or not, the first output starts processing.
        processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
        // A single output of either kind closes registration for both: here a mapper output locks
        // the VIO callback too.
        EXPECT_EQ("Kelvaro error: Output callback must be set before any processing.",
            test::errorText<std::runtime_error>([&] { processor->setOutputCallback([](auto) {}); }));
        EXPECT_EQ("Kelvaro error: Mapper callback must be set before any processing.",
            test::errorText<std::runtime_error>([&] { processor->setMapperCallback([](auto) {}); }));
        // The stored callback is unchanged.
        processor->addVioOutput(taggedOutput(9));
        // Without threads the callback has finished when addVioOutput returns, so the vector can
        // be read at once and without a lock.
        EXPECT_EQ(std::vector<int>{9}, first);
    }
}

TEST(OutputProcessor, WithoutThreadsCallbacksRunOnTheProducingThread) {
    OutputProcessorSettings s;
    s.useThreads = false;
    auto processor = api::createOutputProcessor(s);
    // Neither callback nor polling: dropped without a word.
    testing::internal::CaptureStderr();
    processor->addVioOutput(taggedOutput(1));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    // A new processor is needed, because the first one has already taken an output and accepts no
    // more callbacks.
    auto processor2 = api::createOutputProcessor(s);
    // A default-constructed id belongs to no thread, so a callback that never ran would fail the
    // comparison as well.
    std::thread::id vioThread, mapperThread;
    processor2->setOutputCallback([&](std::shared_ptr<const VioOutput>) { vioThread = std::this_thread::get_id(); });
    processor2->setMapperCallback([&](auto) { mapperThread = std::this_thread::get_id(); });
    processor2->addVioOutput(taggedOutput(1));
    processor2->addMapperOutput(std::make_shared<api::MapperOutputTask>());
    EXPECT_EQ(std::this_thread::get_id(), vioThread);
    EXPECT_EQ(std::this_thread::get_id(), mapperThread);
}

// Collects delivered tags and lets a test wait for a number of them.
struct Collector {
    // Guards both vectors, which delivery threads append to while the test thread waits.
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<int> tags;
    // Parallel to tags: threads[i] is the thread that delivered tags[i].
    std::vector<std::thread::id> threads;

    void add(int tag) {
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(tag);
        threads.push_back(std::this_thread::get_id());
        condition.notify_all();
    }
    // Returns false on timeout. The predicate is checked under the lock before blocking, so tags
    // added before the call count and a spurious wake-up does no harm.
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, HANG_GUARD, [&] { return tags.size() >= n; });
    }
};

TEST(OutputProcessor, ThreadedCallbacksDeliverInOrderAndSurviveThrowingCallbacks) {
    for (bool twoThreads : {false, true}) {
        SCOPED_TRACE(twoThreads ? "two threads" : "one thread");
        OutputProcessorSettings s;
        s.twoThreads = twoThreads;
        s.vioQueueSize = 100;
        auto processor = api::createOutputProcessor(s);
        Collector collector;
        processor->setOutputCallback([&](std::shared_ptr<const VioOutput> o) {
            // The tag is stored before the throw, so 3 is in the list too and the wait for six can
            // succeed. Tags 4 to 6 arrive only if the delivery thread outlives the exception.
            collector.add(o->tag);
            if (o->tag == 3) throw std::runtime_error("user callback failed");
        });
        testing::internal::CaptureStderr();
        for (int i = 1; i <= 6; ++i) processor->addVioOutput(taggedOutput(i));
        ASSERT_TRUE(collector.waitFor(6));
        // Ends delivery before stderr and the tags are read. It also has to come before the end of
        // the scope, where the collector, declared later, is destroyed ahead of the processor its
        // callbacks belong to.
        processor.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("Kelvaro ERROR: Output callback threw an exception: user callback failed\n", err);
        EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), collector.tags);
        EXPECT_NE(std::this_thread::get_id(), collector.threads.front());
    }
}

TEST(OutputProcessor, SeparateThreadsKeepVioOutputsFlowingPastASlowMapperCallback) {
    OutputProcessorSettings s;
    s.twoThreads = true;
    auto processor = api::createOutputProcessor(s);
    std::promise<void> vioDelivered;
    auto vioDeliveredFuture = vioDelivered.get_future();
    std::promise<bool> mapperDone;
    // A promise can be set only once, so this test must add exactly one VIO output.
    processor->setOutputCallback([&](std::shared_ptr<const VioOutput>) { vioDelivered.set_value(); });
    processor->setMapperCallback([&](auto) {
        // Blocks until the VIO output has been delivered by the other thread.
        mapperDone.set_value(vioDeliveredFuture.wait_for(HANG_GUARD) == std::future_status::ready);
    });
    processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
    processor->addVioOutput(taggedOutput(1));
    // get blocks until the mapper callback has run. If one thread served both kinds, that callback
    // would wait out HANG_GUARD and report false, so the test would fail instead of hanging.
    EXPECT_TRUE(mapperDone.get_future().get());
}

TEST(OutputProcessor, OneDeliveryThreadServesBothKinds) {
    auto processor = api::createOutputProcessor(OutputProcessorSettings());
    Collector collector;
    processor->setOutputCallback([&](std::shared_ptr<const VioOutput> o) { collector.add(o->tag); });
    // Mapper outputs are recorded as -1. Only thread ids are compared below; the order between the
    // two kinds is left open.
    processor->setMapperCallback([&](auto) { collector.add(-1); });
    processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
    processor->addVioOutput(taggedOutput(1));
    processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
    ASSERT_TRUE(collector.waitFor(3));
    EXPECT_EQ(collector.threads[0], collector.threads[1]);
    EXPECT_EQ(collector.threads[0], collector.threads[2]);
    EXPECT_NE(std::this_thread::get_id(), collector.threads[0]);
}

TEST(OutputProcessor, ThreadedCallbackAndMapperOverflowWarnings) {
    OutputProcessorSettings s;
    s.vioQueueSize = 3;
    s.mapperQueueSize = 2;
    auto processor = api::createOutputProcessor(s);
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> first{true};
    Collector collector;
    processor->setOutputCallback([&](std::shared_ptr<const VioOutput> o) {
        // exchange returns true for the first call alone, so only output 1 holds up the delivery
        // thread.
        if (first.exchange(false)) {
            entered.set_value();
            releaseFuture.wait_for(HANG_GUARD);
        }
        collector.add(o->tag);
    });
    processor->setMapperCallback([&](auto) {});
    processor->addVioOutput(taggedOutput(1));
    // Output 1 must have left the queue before more are added. If it still took one of the three
    // places, a different number would be dropped.
    entered.get_future().wait_for(HANG_GUARD);
    testing::internal::CaptureStderr();
    // The delivery thread is held in the callback: 2..4 fill the queue, 5 drops 2.
    for (int i = 2; i <= 5; ++i) processor->addVioOutput(taggedOutput(i));
    const std::string vioErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CALLBACK_WARNING, vioErr);
    testing::internal::CaptureStderr();
    // The only delivery thread is still held, so nothing is taken out: two outputs fill the mapper
    // queue and the third causes one drop.
    for (int i = 0; i < 3; ++i) processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
    EXPECT_EQ(MAPPER_WARNING, testing::internal::GetCapturedStderr());
    release.set_value();
    ASSERT_TRUE(collector.waitFor(4));
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), collector.tags);
}

TEST(OutputProcessor, WaitingQueueBlocksTheProducerUntilTheUserReads) {
    OutputProcessorSettings s = pollingSettings(2);
    s.dropOldest = false;
    auto processor = api::createOutputProcessor(s);
    processor->addVioOutput(taggedOutput(1));
    processor->addVioOutput(taggedOutput(2));
    std::atomic<bool> thirdAdded{false};
    std::thread producer([&] {
        processor->addVioOutput(taggedOutput(3));
        thirdAdded = true;
    });
    // Gives the producer time to reach the full queue. A producer that is slower than this also
    // leaves the flag false, so bad timing cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(thirdAdded);
    // Reading output 1 makes the room the producer is waiting for, so the join below can return.
    EXPECT_EQ(1, processor->getOutput()->tag);
    producer.join();
    EXPECT_TRUE(thirdAdded);
    EXPECT_EQ(2, processor->getOutput()->tag);
    EXPECT_EQ(3, processor->getOutput()->tag);
}

// Without a VIO thread the producer is the poller: a full waiting queue
// that made it wait would never be read again.
TEST(OutputProcessor, WaitingQueueFilledOnThePollingThreadGrowsInOrder) {
    OutputProcessorSettings s = pollingSettings(2);
    s.dropOldest = false;
    s.producerMayWait = false;
    auto processor = api::createOutputProcessor(s);
    testing::internal::CaptureStderr();
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 9; ++i) processor->addVioOutput(taggedOutput(i));
    });
    // The future of std::async waits for its task when destroyed. The producer therefore has to be
    // let go by stop before FAIL leaves the test, or the test would hang after all.
    if (producer.wait_for(HANG_GUARD) != std::future_status::ready) {
        processor->stop(); // lets the producer return
        testing::internal::GetCapturedStderr();
        FAIL() << "the producer waits for room only it could make";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Nine outputs outgrow the capacity of 2, yet the warning is written only once, and nothing is
    // discarded.
    EXPECT_EQ(1, countLines(err, "Kelvaro WARN: The VIO output queue (`vioOutputQueueSize` 2) is full")) << err;
    EXPECT_EQ(std::string::npos, err.find("Discarding")) << err;
    for (int i = 1; i <= 9; ++i) {
        const auto output = processor->getOutput();
        ASSERT_NE(nullptr, output);
        EXPECT_EQ(i, output->tag);
    }
    EXPECT_EQ(nullptr, processor->getOutput());
    processor->addVioOutput(taggedOutput(10));
    EXPECT_EQ(10, processor->getOutput()->tag);
}

TEST(OutputProcessor, ShutDownReleasesQueuedOutputsAndFailsABlockedWait) {
    std::weak_ptr<const VioOutput> queued;
    {
        auto processor = api::createOutputProcessor(pollingSettings(30));
        auto output = taggedOutput(1);
        queued = output;
        // Moving the pointer in leaves the queue side as sole owner, so an expired weak pointer
        // after destruction proves the release.
        processor->addVioOutput(std::move(output));
    }
    EXPECT_TRUE(queued.expired());

    auto processor = api::createOutputProcessor(pollingSettings(30));
    std::string waitError;
    std::thread waiter([&] {
        waitError = test::errorText<std::runtime_error>([&] { processor->waitForOutput(); });
    });
    // Whether the waiter blocks before the stop or arrives after it, its wait
    // fails; the processor lives until the waiter is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    processor->stop();
    // The join comes before the read of waitError, a plain string written by the other thread.
    waiter.join();
    EXPECT_EQ("Kelvaro error: terminated during waitForOutput (not safe)", waitError);
    processor.reset();

    // A producer waiting for room (or arriving after the stop) is let go, and
    // its output released.
    OutputProcessorSettings waiting = pollingSettings(1);
    // With dropOldest off, even a queue of one makes its producer wait instead of replacing the
    // entry.
    waiting.dropOldest = false;
    auto full = api::createOutputProcessor(waiting);
    full->addVioOutput(taggedOutput(1));
    auto blockedOutput = taggedOutput(2);
    std::weak_ptr<const VioOutput> blocked = blockedOutput;
    std::thread producer([&] { full->addVioOutput(std::move(blockedOutput)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full->beginShutdown();
    producer.join();
    // The processor still exists here, so the expiry shows that output 2 was let go and not
    // queued.
    EXPECT_TRUE(blocked.expired());
    full.reset();
}

// The owner's teardown: while the producer is joined, callbacks keep making
// room; afterwards every queued output is still delivered, in order.
TEST(OutputProcessor, FinishDeliversEveryQueuedOutputBeforeTheThreadsEnd) {
    for (bool twoThreads : {false, true}) {
        SCOPED_TRACE(twoThreads ? "two threads" : "one thread");
        OutputProcessorSettings s;
        s.twoThreads = twoThreads;
        // Eight outputs do not fit in two places, so the producer has to wait for callbacks to
        // make room, even after shutdown has begun.
        s.vioQueueSize = 2;
        s.dropOldest = false;
        auto processor = api::createOutputProcessor(s);
        std::promise<void> release;
        auto releaseFuture = release.get_future().share();
        Collector collector;
        std::atomic<int> mapperOutputs{0};
        processor->setOutputCallback([&](std::shared_ptr<const VioOutput> o) {
            // Every call waits on the same shared future; once it is released, later calls pass
            // straight through.
            releaseFuture.wait_for(HANG_GUARD);
            collector.add(o->tag);
        });
        processor->setMapperCallback([&](auto) { ++mapperOutputs; });
        // With callbacks, beginning the shutdown does not refuse outputs: all eight are added
        // after this call and still delivered. The polling case above differs, as a blocked
        // producer is let go there.
        processor->beginShutdown();
        std::thread producer([&] {
            for (int i = 1; i <= 8; ++i) processor->addVioOutput(taggedOutput(i));
            processor->addMapperOutput(std::make_shared<api::MapperOutputTask>());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
        producer.join();
        // Called once the producer is joined, so no more outputs can arrive. Delivery has ended
        // when it returns, which allows the tags to be read without the lock.
        processor->finish();
        EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}), collector.tags);
        EXPECT_EQ(1, mapperOutputs.load());
        // Nothing is taken after the finish.
        processor->addVioOutput(taggedOutput(9));
        processor.reset();
        // Still eight: output 9, added after the finish, never reached the callback.
        EXPECT_EQ(8u, collector.tags.size());
    }
}

} // namespace output_processor_test
} // namespace kelvaro
