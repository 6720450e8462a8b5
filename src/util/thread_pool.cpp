#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

// Completion state shared by a job and its futures. A task's exception is kept
// here and handed to whoever waits; if nobody ever does, it is logged when the
// last holder lets go, so a failure is never silently lost.
class StateImpl : public Future::State {
public:
    ~StateImpl() override {
        if (outcome != Outcome::Failed || errorSeen) return;
        try {
            logError("Thread pool job failed and nobody waited for it: " + exceptionMessage(error));
        } catch (...) {
        }
    }

    void wait() override {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return outcome != Outcome::Pending; });
        if (outcome == Outcome::Failed) {
            errorSeen = true;
            std::rethrow_exception(error);
        }
        if (outcome == Outcome::Discarded) throw std::future_error(std::future_errc::broken_promise);
    }

    void finish(std::exception_ptr taskError) {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::move(taskError);
        outcome = error ? Outcome::Failed : Outcome::Done;
        changed.notify_all();
    }

    void discard() {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = Outcome::Discarded;
        changed.notify_all();
    }

private:
    enum class Outcome { Pending, Done, Failed, Discarded };

    std::mutex mutex;
    std::condition_variable changed;
    Outcome outcome = Outcome::Pending;
    std::exception_ptr error;
    bool errorSeen = false;
};

class ThreadPool : public Processor {
public:
    struct Job {
        std::shared_ptr<StateImpl> state;
        std::function<void()> task;
    };

    struct JobQueue {
        std::deque<Job> jobs;
        std::mutex mutex;
        std::condition_variable workAvailable;
        std::condition_variable stateChanged;
        bool stop = false;
        int activeWorkers = 0;
    };

    explicit ThreadPool(int threadCount) : queue(new JobQueue()) {
        try {
            for (int i = 0; i < threadCount; ++i) {
                JobQueue *jobQueue = queue.get();
                workers.emplace_back([jobQueue] { workerMain(*jobQueue); });
            }
        } catch (...) {
            // Workers already started would otherwise wait forever on a queue
            // that is about to disappear.
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                queue->stop = true;
                queue->workAvailable.notify_all();
            }
            for (std::thread &worker : workers) worker.join();
            throw;
        }
    }

    ~ThreadPool() override {
        {
            // Every started thread must have entered its loop before the
            // queue can go away.
            std::unique_lock<std::mutex> lock(queue->mutex);
            const int started = static_cast<int>(workers.size());
            queue->stateChanged.wait(lock, [&] { return queue->activeWorkers == started; });
        }
        std::unique_ptr<JobQueue> stopped = std::move(queue);
        {
            std::unique_lock<std::mutex> lock(stopped->mutex);
            stopped->stop = true;
            stopped->workAvailable.notify_all();
            stopped->stateChanged.wait(lock, [&] { return stopped->activeWorkers == 0; });
        }
        for (Job &job : stopped->jobs) job.state->discard();
        stopped.reset();
        for (std::thread &worker : workers) worker.join();
    }

    Future submit(const std::function<void()> &task) override {
        auto state = std::make_shared<StateImpl>();
        Future future(state);
        Job job{std::move(state), task};
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
        queue->workAvailable.notify_one();
        return future;
    }

    // Runs queued jobs: with `block`, sleeps until there is work or a stop;
    // with `loop`, keeps going until stopped. True when at least one job ran.
    static bool runJobs(JobQueue &q, bool loop, bool block) {
        std::unique_lock<std::mutex> lock(q.mutex);
        // Keeps the active count right on every way out.
        struct ActiveMark {
            JobQueue &q;
            std::unique_lock<std::mutex> &lock;
            ActiveMark(JobQueue &q, std::unique_lock<std::mutex> &lock) : q(q), lock(lock) {
                ++q.activeWorkers;
                q.stateChanged.notify_all();
            }
            ~ActiveMark() {
                if (!lock.owns_lock()) lock.lock();
                --q.activeWorkers;
                q.stateChanged.notify_all();
            }
        } mark(q, lock);

        bool ran = false;
        for (;;) {
            if (block) q.workAvailable.wait(lock, [&] { return q.stop || !q.jobs.empty(); });
            if (q.stop || q.jobs.empty()) break;
            std::shared_ptr<StateImpl> state = std::move(q.jobs.front().state);
            std::function<void()> task = std::move(q.jobs.front().task);
            q.jobs.pop_front();
            lock.unlock();

            std::exception_ptr error;
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
            state->finish(std::move(error));
            // Dropped outside the lock: this may be the last reference, whose
            // release reports an error nobody waited for.
            task = nullptr;
            state.reset();

            lock.lock();
            ran = true;
            if (!loop) break;
        }
        return ran;
    }

private:
    static void workerMain(JobQueue &q) {
        try {
            runJobs(q, true, true);
        } catch (const std::exception &e) {
            logError(std::string("Thread pool worker stopped: ") + e.what());
        } catch (...) {
            logError("Thread pool worker stopped: unknown exception");
        }
    }

    std::vector<std::thread> workers;
    std::unique_ptr<JobQueue> queue;
};

} // namespace

Future::State::~State() = default;

Future::Future(std::shared_ptr<State> state) : state(std::move(state)) {}

void Future::wait() const {
    if (!state) throw std::future_error(std::future_errc::no_state);
    state->wait();
}

Processor::~Processor() = default;

std::unique_ptr<Processor> Processor::createThreadPool(int threadCount) {
    return std::unique_ptr<Processor>(new ThreadPool(threadCount));
}

} // namespace util
} // namespace kelvaro
