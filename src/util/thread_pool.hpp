#ifndef KELVARO_UTIL_THREAD_POOL_HPP
#define KELVARO_UTIL_THREAD_POOL_HPP

#include <functional>
#include <memory>

namespace kelvaro {
namespace util {

// Completion handle of one submitted job. Copies share the same job.
class Future {
public:
    class State {
    public:
        virtual ~State();
        virtual void wait() = 0;
    };

    Future() = default;
    explicit Future(std::shared_ptr<State> state);

    // Blocks until the job's task has returned; returns at once when it has.
    // - An exception that left the task is rethrown here, to every waiter and
    //   on every call.
    // - A job discarded unrun (its pool was destroyed first) throws
    //   std::future_error(broken_promise) instead of blocking forever.
    // - A default-constructed future throws std::future_error(no_state).
    // When a task fails and nobody calls `wait` before the last handle of the
    // job is gone, the error is written as one "Kelvaro ERROR: " line then.
    void wait() const;

private:
    std::shared_ptr<State> state;
};

// Runs submitted tasks on worker threads. With one worker, tasks run one at a
// time in submission order.
class Processor {
public:
    virtual ~Processor();

    // Queues a copy of the task; never blocks longer than the queue lock.
    // Any thread may submit, including a task of the same processor.
    virtual Future submit(const std::function<void()> &task) = 0;

    // Starts `threadCount` workers (none for 0 or less: tasks are then queued
    // and never run). Throws std::system_error when a thread cannot start.
    // Destroying the pool lets a running task finish, discards queued ones and
    // joins the workers; it must not run on one of the pool's own workers.
    static std::unique_ptr<Processor> createThreadPool(int threadCount);
};

} // namespace util
} // namespace kelvaro

#endif
