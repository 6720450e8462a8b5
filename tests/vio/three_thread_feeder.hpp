#ifndef KELVARO_TESTS_VIO_THREE_THREAD_FEEDER_HPP
#define KELVARO_TESTS_VIO_THREE_THREAD_FEEDER_HPP

// Feeds a rendered sequence to a Vio from three threads (gyroscope,
// accelerometer, camera) in the orders live devices and replays produce.

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace rendered_run {

enum Stream { GYROSCOPE = 0, ACCELEROMETER = 1, CAMERA = 2, STREAM_COUNT = 3 };

// When each input of a stream is handed over, in data seconds: the input's
// own time minus the stream's lead, or, in bursts, the end of the burst the
// input falls in.
struct Order {
    const char *name;
    double imuLead = 0;   // seconds the IMU threads run ahead
    double frameLead = 0; // seconds the camera thread runs ahead
    bool bursts = false;  // each stream hands its inputs over in random bursts
    std::string configuration;
};

// Longest burst of one stream; with the turn slack it stays inside the
// frame queue.
const double MAX_BURST_SECONDS = 0.15;
// How far a thread may get ahead of the others' next turns: real overlap of
// the three threads, while the data order stays the one asked for.
const double TURN_SLACK_SECONDS = 0.05;

inline std::vector<double> handOverTimes(const std::vector<double> &times, double lead, bool bursts, unsigned seed) {
    std::vector<double> out;
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> burstLength(0.0, MAX_BURST_SECONDS);
    double burstEnd = -std::numeric_limits<double>::infinity();
    for (double t : times) {
        if (bursts && t > burstEnd) burstEnd = t + burstLength(engine);
        out.push_back((bursts ? burstEnd : t) - lead);
    }
    return out;
}

// Three threads take turns by hand-over time: a thread hands over its next
// input once that input's time is at most the others' next times plus a
// little slack. The thread whose next input is earliest can always go on.
class ThreeThreadFeeder {
public:
    ThreeThreadFeeder(const RenderedSequence &rendered, const Order &order)
        : ThreeThreadFeeder(rendered.sequence, rendered.images, order, rendered.sequence.frameCount()) {}

    // The first `frameCount` frames of a sequence with its images (per
    // frame, left and right), and its IMU samples up to 0.1 s after them.
    ThreeThreadFeeder(const SyntheticSequence &sequence, const std::vector<std::vector<cv::Mat>> &images,
        const Order &order, int frameCount)
        : sequence(sequence), images(images) {
        const double end = sequence.frameTime(frameCount - 1) + 0.1;
        std::vector<double> imuTimes, frameTimes;
        for (const ImuSample &s : sequence.imu()) {
            if (s.time <= end) imuTimes.push_back(s.time);
        }
        for (int k = 0; k < frameCount; ++k) frameTimes.push_back(sequence.frameTime(k));
        turns[GYROSCOPE] = handOverTimes(imuTimes, order.imuLead, order.bursts, 1);
        turns[ACCELEROMETER] = handOverTimes(imuTimes, order.imuLead, order.bursts, 2);
        turns[CAMERA] = handOverTimes(frameTimes, order.frameLead, order.bursts, 3);
    }

    // Hands input i of a stream over in place of the clean one when it
    // returns true; a call that throws is the caller's to catch.
    using Replacement = std::function<bool(Vio &vio, Stream stream, std::size_t i)>;
    Replacement replace;

    void run(Vio &vio) {
        for (int s = 0; s < STREAM_COUNT; ++s) next[s] = turns[s].empty() ? INFINITE : turns[s][0];
        std::vector<std::thread> threads;
        for (int s = 0; s < STREAM_COUNT; ++s) {
            threads.emplace_back([this, s, &vio] {
                for (std::size_t i = 0; i < turns[s].size(); ++i) {
                    waitForTurn(s);
                    handOver(vio, static_cast<Stream>(s), i);
                    advance(s, i + 1 < turns[s].size() ? turns[s][i + 1] : INFINITE);
                }
            });
        }
        for (std::thread &t : threads) t.join();
    }

private:
    static constexpr double INFINITE = std::numeric_limits<double>::infinity();

    void handOver(Vio &vio, Stream stream, std::size_t i) {
        if (replace && replace(vio, stream, i)) return;
        if (stream == CAMERA) {
            const int k = static_cast<int>(i);
            const std::vector<cv::Mat> &pair = images[i];
            vio.addFrameStereo(sequence.frameTime(k), pair[0].cols, pair[0].rows, pair[0].data, pair[1].data,
                ColorFormat::GRAY, k);
            return;
        }
        const ImuSample &s = sequence.imu()[i];
        if (stream == GYROSCOPE) {
            vio.addGyro(s.time, toApi(s.gyroscope));
        } else {
            vio.addAcc(s.time, toApi(s.accelerometer));
        }
    }

    void waitForTurn(int stream) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            for (int s = 0; s < STREAM_COUNT; ++s) {
                if (s != stream && next[stream] > next[s] + TURN_SLACK_SECONDS) return false;
            }
            return true;
        });
    }

    void advance(int stream, double time) {
        std::lock_guard<std::mutex> lock(mutex);
        next[stream] = time;
        changed.notify_all();
    }

    const SyntheticSequence &sequence;
    const std::vector<std::vector<cv::Mat>> &images;
    std::vector<double> turns[STREAM_COUNT];
    std::mutex mutex;
    std::condition_variable changed;
    double next[STREAM_COUNT] = {};
};

} // namespace rendered_run
} // namespace test
} // namespace kelvaro

#endif
