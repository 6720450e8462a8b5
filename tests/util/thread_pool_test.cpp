/*
 * Exercises the thread pool through the futures it returns: job order, parallel running,
 * submission from inside a job, shutdown, and what becomes of errors. Gate holds a job at a known
 * point so that a test does not depend on timing, and outcome turns whatever a future's wait does
 * into text that can be compared. Jobs capture locals of their test by reference, so a test must
 * wait for them, or destroy the pool, before those locals go away. The logging tests also depend
 * on when stderr capture starts and ends relative to the job and its future.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_pool.hpp"
#include "util/thread_setup.hpp"

namespace {

using kelvaro::util::Future;
using kelvaro::util::Processor;

// Generous guard so that a broken pool fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(30);

// A one-shot signal between a test and its jobs.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so a waiter cannot check the flag, miss this change and then sleep
        // through the notification.
        isOpen = true;
        cv.notify_all();
    }
    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns true at once if the gate is already open, so open may come before the wait.
        // False means the guard time ran out.
        return cv.wait_for(lock, kGuard, [this] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool isOpen = false;
};

// Which outcome a future reports; "broken" for a job discarded unrun.
std::string outcome(const Future &f) {
    try {
        f.wait();
        return "done";
    } catch (const std::future_error &e) {
        // std::future_error derives from std::exception, so this handler must stand before the
        // general one; otherwise a discarded job would be reported as an "error: " text.
        if (e.code() == std::future_errc::broken_promise) return "broken";
        if (e.code() == std::future_errc::no_state) return "no state";
        return "future_error";
    } catch (const std::exception &e) {
        return std::string("error: ") + e.what();
    } catch (int n) {
        // A job may throw something that is not a std::exception; the int case stands for those.
        return "int " + std::to_string(n);
    }
}

TEST(ThreadPool, OneWorkerRunsJobsInSubmissionOrderOneAtATime) {
    auto pool = Processor::createThreadPool(1);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::vector<Future> futures;
    for (int i = 0; i < 200; ++i) {
        // i is captured by value because the loop moves on before the job runs. The plain vector
        // needs no lock as long as a single worker runs the jobs one at a time.
        futures.push_back(pool->submit([&, i] {
            const int now = ++running;
            if (now > maxRunning) maxRunning = now;
            order.push_back(i);
            --running;
        }));
    }
    // Waiting on the last job implies every earlier one has finished.
    futures.back().wait();
    ASSERT_EQ(200u, order.size());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(i, order[i]);
    EXPECT_EQ(1, maxRunning.load());
    for (const Future &f : futures) EXPECT_EQ("done", outcome(f));
    // A finished future can be waited on again.
    EXPECT_EQ("done", outcome(futures.front()));
}

TEST(ThreadPool, SeveralWorkersRunJobsAtTheSameTime) {
    auto pool = Processor::createThreadPool(2);
    Gate secondStarted;
    std::atomic<bool> firstSawSecond{false};
    // The first job blocks until the second has started. Were the jobs run one after the other,
    // the gate would time out and firstSawSecond would stay false.
    Future first = pool->submit([&] { firstSawSecond = secondStarted.waitOpen(); });
    Future second = pool->submit([&] { secondStarted.open(); });
    first.wait();
    second.wait();
    EXPECT_TRUE(firstSawSecond);
}

TEST(ThreadPool, TaskSubmitsToItsOwnPool) {
    auto pool = Processor::createThreadPool(1);
    std::promise<Future> inner;
    std::atomic<bool> innerRan{false};
    // The promise carries the inner job's future out of the outer job. The outer job must not wait
    // for it itself: it occupies the only worker, so the inner job could never start.
    Future outer = pool->submit([&] { inner.set_value(pool->submit([&] { innerRan = true; })); });
    outer.wait();
    auto innerFuture = inner.get_future();
    ASSERT_EQ(std::future_status::ready, innerFuture.wait_for(kGuard));
    innerFuture.get().wait();
    EXPECT_TRUE(innerRan);
}

TEST(ThreadPool, PoolWithoutWorkersDiscardsItsJobs) {
    std::atomic<int> ran{0};
    std::vector<Future> futures;
    {
        // The pool lives in its own block so that it is destroyed before the checks, while the
        // futures outlive it. With no worker to take them, the three jobs are still queued at that
        // point.
        auto pool = Processor::createThreadPool(0);
        for (int i = 0; i < 3; ++i) futures.push_back(pool->submit([&] { ++ran; }));
    }
    EXPECT_EQ(0, ran.load());
    for (const Future &f : futures) EXPECT_EQ("broken", outcome(f));
}

TEST(ThreadPool, DestructionLetsTheRunningJobFinish) {
    auto pool = Processor::createThreadPool(1);
    Gate started;
    Gate release;
    std::atomic<bool> firstFinished{false};
    Future first = pool->submit([&] {
        started.open();
        release.waitOpen();
        firstFinished = true;
    });
    Future second = pool->submit([] {});
    // Makes sure the worker is inside the first job before the pool is destroyed; otherwise that
    // job might still be queued and be discarded.
    ASSERT_TRUE(started.waitOpen());
    // Destruction runs on another thread because it has to wait for the first job, which itself
    // waits for release. Done here, the reset would come before release.open() and stall until the
    // guard time ran out.
    std::thread destroyer([&] { pool.reset(); });
    release.open();
    destroyer.join();
    EXPECT_TRUE(firstFinished);
    EXPECT_EQ("done", outcome(first));
    // Whether the queued job ran depends on when the stop arrived; either way
    // its future must resolve instead of blocking.
    const std::string secondOutcome = outcome(second);
    EXPECT_TRUE(secondOutcome == "done" || secondOutcome == "broken") << secondOutcome;
}

TEST(ThreadPool, DestroyedRightAfterCreation) {
    for (int i = 0; i < 50; ++i) {
        auto pool = Processor::createThreadPool(3);
        // Odd rounds leave a job behind, even rounds stop workers that never had one, so shutdown
        // is tried in both states.
        if (i % 2) pool->submit([] {});
    }
}

TEST(ThreadPoolFuture, EmptyFutureHasNoState) { EXPECT_EQ("no state", outcome(Future())); }

TEST(ThreadPoolFuture, TaskExceptionsReachEveryWaiter) {
    struct Case {
        std::function<void()> task;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, "error: boom"},
        {[] { throw std::out_of_range("invalid vector subscript"); }, "error: invalid vector subscript"},
        {[] { throw 7; }, "int 7"},
        {[] { kelvaro::util::setCpuAffinity("0,1"); }, "error: Kelvaro error: x:278"},
    };
    // Capture starts before the pool exists and is read after the inner block has destroyed it, so
    // a late message from the worker or from a dropped future would be seen too.
    testing::internal::CaptureStderr();
    {
        auto pool = Processor::createThreadPool(1);
        for (const Case &c : cases) {
            Future f = pool->submit(c.task);
            Future copy = f;
            EXPECT_EQ(c.expected, outcome(f));
            // A second wait on the same future, and one on its copy, must throw the same error
            // again: reading it does not use it up.
            EXPECT_EQ(c.expected, outcome(f));
            EXPECT_EQ(c.expected, outcome(copy));
        }
        // The worker survives its failed tasks.
        std::atomic<bool> ran{false};
        pool->submit([&] { ran = true; }).wait();
        EXPECT_TRUE(ran);
    }
    // Errors that were waited for are not logged again.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(ThreadPoolFuture, ErrorNobodyWaitsForIsLogged) {
    auto pool = Processor::createThreadPool(1);

    // Future dropped before the job ran: logged by the worker.
    testing::internal::CaptureStderr();
    pool->submit([] { throw std::runtime_error("dropped at once"); });
    // With one worker, this job finishes after the failed one, so waiting for it ensures the
    // failure has happened before the capture is read.
    pool->submit([] {}).wait();
    EXPECT_EQ("Kelvaro ERROR: Thread pool job failed and nobody waited for it: dropped at once\n",
        testing::internal::GetCapturedStderr());

    // Future kept but never waited on: logged when it is dropped.
    testing::internal::CaptureStderr();
    Future kept = pool->submit([] { throw std::logic_error("kept"); });
    pool->submit([] {}).wait();
    // The first capture is closed before the drop, since Google Test allows one stderr capture at
    // a time. It shows that nothing is logged while the future is still held.
    const std::string beforeDrop = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Assigning an empty future releases the last handle to the failed job, which triggers the
    // message.
    kept = Future();
    EXPECT_EQ("", beforeDrop);
    EXPECT_EQ("Kelvaro ERROR: Thread pool job failed and nobody waited for it: kept\n",
        testing::internal::GetCapturedStderr());
}

} // namespace
