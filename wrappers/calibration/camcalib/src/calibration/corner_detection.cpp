// Parallel corner detection over a dataset.

#include "camcalib/calibration/corner_detection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace camcalib {
namespace {

constexpr std::size_t WORKER_COUNT = 10;
// How often a producer waiting for the workers asks whether to stop.
constexpr std::chrono::milliseconds INTERRUPT_CHECK_INTERVAL(5);
// Bytes the images queued or in detection take at once, with their
// detections: twenty 48-megapixel images in flight took 4.5 GB with a
// checkerboard and 7.5 GB with an AprilTag grid. Small images never reach
// the bound; larger ones are detected fewer at a time, one at least.
constexpr std::size_t MAX_BYTES_IN_FLIGHT = std::size_t(3) << 30;

struct CornerDetectionTask {
    float progress = -1; // fraction of the frames done, printed when above 0
    uint64_t camera_index = 0;
    int64_t source_timestamp_ns = 0;
    FrameCameraKey key;
    std::shared_ptr<ImageU16> image;
};

std::size_t pixelsOf(const CornerDetectionTask &task) { return task.image ? task.image->w * task.image->h : 0; }

// The workers and what they share. Everything below `mutex` is guarded by it.
class CornerDetectionPool {
public:
    CornerDetectionPool(const CalibrationPattern &pattern, CornerMap &corners, CornerMap &rejected,
        const std::function<void()> &checkInterrupt)
        : checkInterrupt(checkInterrupt), bytesPerPixel(pattern.detectionBytesPerPixel()), corners(corners),
          rejected(rejected) {
        for (std::size_t k = 0; k < WORKER_COUNT; ++k) detectors.push_back(pattern.createPattern());
        for (std::size_t k = 0; k < WORKER_COUNT; ++k) threads.emplace_back([this, k] { work(k); });
    }

    // Stops the workers if `finish` was not reached (an exception left the
    // producer), so that no thread outlives the pool.
    ~CornerDetectionPool() { stopAndJoin(); }

    // Producer side: waits while the queue is full.
    void add(CornerDetectionTask task) {
        const std::size_t bytes = pixelsOf(task) * bytesPerPixel;
        std::unique_lock<std::mutex> lock(mutex);
        waitUntil(lock, [this, bytes] {
            return (queue.size() < WORKER_COUNT && (bytesInFlight == 0 || bytesInFlight + bytes <= MAX_BYTES_IN_FLIGHT))
                || failure;
        });
        rethrowFailure();
        bytesInFlight += bytes;
        queue.push_back(std::move(task));
        lock.unlock();
        changed.notify_one();
    }

    // Drains the queue, stops and joins the workers; returns the number of
    // images without corners.
    uint64_t finish() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            waitUntil(lock, [this] { return queue.empty() || failure; });
        }
        stopAndJoin();
        std::lock_guard<std::mutex> lock(mutex);
        rethrowFailure();
        return failures;
    }

private:
    // Waits on `changed` until `done`; with an interruption check, in slices
    // between which the check runs with the mutex released.
    template <typename Done>
    void waitUntil(std::unique_lock<std::mutex> &lock, Done done) {
        if (!checkInterrupt) {
            changed.wait(lock, done);
            return;
        }
        while (!changed.wait_for(lock, INTERRUPT_CHECK_INTERVAL, done)) {
            lock.unlock();
            checkInterrupt();
            lock.lock();
        }
    }

    void stopAndJoin() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread &thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

    // Called with the mutex held.
    void rethrowFailure() {
        if (failure) std::rethrow_exception(failure);
    }

    // Worker k: owns detector k and its two result records.
    void work(std::size_t k) {
        DetectedCorners found, discarded;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop || !queue.empty(); });
            if (stop) return;
            CornerDetectionTask task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            changed.notify_all();
            found.clear();
            discarded.clear();
            std::exception_ptr error;
            try {
                detectors[k]->detectCorners(task.image, found, discarded, task.source_timestamp_ns,
                    static_cast<int>(task.camera_index));
            } catch (...) {
                error = std::current_exception();
            }
            const std::size_t bytes = pixelsOf(task) * bytesPerPixel;
            task.image.reset();
            lock.lock();
            bytesInFlight -= bytes;
            changed.notify_all(); // a producer may wait for these bytes
            if (error) {
                // The first failure stops the run; the producer rethrows it.
                if (!failure) failure = error;
                changed.notify_all();
                continue;
            }
            corners.emplace(task.key, found);
            rejected.emplace(task.key, discarded);
            if (found.corners.empty()) ++failures;
            if (task.progress > 0) {
                std::printf("\rCorner detection progress %.0f%%", 100.0 * static_cast<double>(task.progress));
                std::fflush(stdout);
            }
        }
    }

    const std::function<void()> &checkInterrupt;
    const std::size_t bytesPerPixel;
    std::vector<std::unique_ptr<AbstractCalibrationPattern>> detectors;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<CornerDetectionTask> queue;
    bool stop = false;
    std::exception_ptr failure;
    CornerMap &corners;
    CornerMap &rejected;
    uint64_t failures = 0;
    std::size_t bytesInFlight = 0; // of the images queued or in detection
};

} // namespace

void detectDatasetCorners(VioDataset &dataset, const CalibrationPattern &pattern, CornerMap &corners,
    CornerMap &rejected, const std::function<void()> &checkInterrupt) {
    corners.clear();
    rejected.clear();
    const std::vector<int64_t> &times = dataset.frameTimestamps();
    const std::vector<int64_t> &sourceTimes = dataset.recordedFrameTimestamps();
    const std::size_t n = times.size();
    uint64_t failures = 0;
    {
        CornerDetectionPool pool(pattern, corners, rejected, checkInterrupt);
        for (std::size_t i = 0; i < n; ++i) {
            if (checkInterrupt) checkInterrupt();
            const std::vector<DatasetImage> images = dataset.imagesAt(times[i]);
            for (std::size_t j = 0; j < images.size(); ++j) {
                if (!images[j].img) continue;
                CornerDetectionTask task;
                if (j == 0 && i % 100 == 1) task.progress = static_cast<float>(i) / static_cast<float>(n);
                task.camera_index = j;
                task.source_timestamp_ns = i < sourceTimes.size() ? sourceTimes[i] : times[i];
                task.key = FrameCameraKey{times[i], j};
                task.image = images[j].img;
                pool.add(std::move(task));
            }
        }
        failures = pool.finish();
    }
    std::printf("\n");
    if (failures > 0) {
        std::printf("Failed detections %zu/%zu.\n", static_cast<std::size_t>(failures),
            n * dataset.cameraCount());
    }
}

} // namespace camcalib
