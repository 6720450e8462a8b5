// A built Vio fed from three threads (gyroscope, accelerometer, camera) in
// the orders live devices and replays produce: every order inside the input
// queues must track as well as feeding in step, and an IMU that runs beyond
// its queue must cost frames, with a warning, never a frame processed at a
// time it was not taken at.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace input_order {

using namespace rendered_run;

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

std::vector<double> handOverTimes(const std::vector<double> &times, double lead, bool bursts, unsigned seed) {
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
    ThreeThreadFeeder(const RenderedSequence &rendered, const Order &order) : rendered(rendered) {
        const SyntheticSequence &sequence = rendered.sequence;
        const double end = sequence.frameTime(sequence.frameCount() - 1) + 0.1;
        std::vector<double> imuTimes, frameTimes;
        for (const ImuSample &s : sequence.imu()) {
            if (s.time <= end) imuTimes.push_back(s.time);
        }
        for (int k = 0; k < sequence.frameCount(); ++k) frameTimes.push_back(sequence.frameTime(k));
        turns[GYROSCOPE] = handOverTimes(imuTimes, order.imuLead, order.bursts, 1);
        turns[ACCELEROMETER] = handOverTimes(imuTimes, order.imuLead, order.bursts, 2);
        turns[CAMERA] = handOverTimes(frameTimes, order.frameLead, order.bursts, 3);
    }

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
        const SyntheticSequence &sequence = rendered.sequence;
        if (stream == CAMERA) {
            const int k = static_cast<int>(i);
            const std::vector<cv::Mat> &images = rendered.images[i];
            vio.addFrameStereo(sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data, images[1].data,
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

    const RenderedSequence &rendered;
    std::vector<double> turns[STREAM_COUNT];
    std::mutex mutex;
    std::condition_variable changed;
    double next[STREAM_COUNT] = {};
};

struct OrderRun {
    std::vector<Seen> outputs;
    std::string err;
};

OrderRun runOrder(const Order &order) {
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    // Blocking input: a frame waits for room in the queue instead of thinning
    // it when processing lags; every output is delivered, also initialising
    // ones, so that the last frame's output marks the end of the run.
    std::unique_ptr<Vio> vio = buildVio(rendered, "blockingReplay: true\noutputAlways: true\n" + order.configuration);
    OrderRun run;
    std::mutex mutex;
    std::condition_variable changed;
    const int lastTag = sequence.frameCount() - 1;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        run.outputs.push_back(seen(*out));
        changed.notify_all();
    });
    testing::internal::CaptureStderr();
    ThreeThreadFeeder(rendered, order).run(*vio);
    {
        // Generous: only a broken run waits this long.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(5),
            [&] { return !run.outputs.empty() && run.outputs.back().tag == lastTag; });
    }
    vio.reset();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

TEST(InputOrder, ThreeThreadsTrackInEveryOrderInsideTheQueues) {
    const SyntheticSequence &sequence = renderedSequence().sequence;
    const std::vector<Order> orders = {
        {"in step", 0.0, 0.0, false, ""},
        {"IMU 2 s ahead", 2.0, 0.0, false, ""},
        {"frames 0.2 s ahead", 0.0, 0.2, false, ""},
        {"random bursts", 0.0, 0.0, true, ""},
    };
    double reference = -1;
    std::size_t inStepOutputs = 0;
    for (const Order &order : orders) {
        SCOPED_TRACE(order.name);
        const OrderRun run = runOrder(order);
        const double error = alignedError(sequence, run.outputs);
        std::printf("%s: %zu outputs, %zu tracking, aligned RMSE %.4f m\n", order.name, run.outputs.size(),
            tracking(run.outputs).size(), error);
        // Inside the queues no frame is lost.
        EXPECT_FALSE(hasLineStartingWith(run.err, "Kelvaro WARN: Dropping")) << run.err;
        ASSERT_GT(error, 0.0);
        if (reference < 0) {
            reference = error;
            inStepOutputs = run.outputs.size();
        }
        EXPECT_EQ(run.outputs.size(), inStepOutputs);
        EXPECT_LT(error, errorLimit(reference));
    }
}

TEST(InputOrder, ImuBeyondItsQueueCostsFramesNeverTheirTimes) {
    const SyntheticSequence &sequence = renderedSequence().sequence;
    // The IMU runs 10 s ahead, beyond an IMU queue of 1.5 s (300 pairs at
    // 200 Hz): the odometry goes on with IMU alone, and frames that come after
    // their time was processed cannot be processed at it any more. How many
    // that are depends on how far the odometry's thread got before the
    // frames came (about two thirds on an idle machine): every frame is
    // either processed at its own time or dropped with a warning.
    const Order order{"IMU 10 s ahead", 10.0, 0.0, false, "auxiliarySampleQueueSize: 300\n"};
    const OrderRun run = runOrder(order);
    const std::vector<Seen> kept = tracking(run.outputs);
    std::printf("%s: %zu outputs, %zu tracking, aligned RMSE %.4f m\n", order.name, run.outputs.size(), kept.size(),
        alignedError(sequence, run.outputs));
    EXPECT_TRUE(hasLineStartingWith(run.err, "Kelvaro WARN: IMU buffer max size exceeded")) << run.err;
    // Frames before the start have no output; after it, a frame without
    // one was dropped with a warning.
    ASSERT_FALSE(run.outputs.empty());
    const int framesSinceStart = sequence.frameCount() - run.outputs.front().tag;
    if (static_cast<int>(run.outputs.size()) < framesSinceStart) {
        EXPECT_TRUE(hasLineStartingWith(run.err, "Kelvaro WARN: Dropping frame at")) << run.err;
    }
    // Frames that came in time were processed: the last one has its output.
    EXPECT_EQ(run.outputs.back().tag, sequence.frameCount() - 1);
    ASSERT_GE(kept.size(), 3u);
    // An output made at a frame is that frame's: its time and its pose. A
    // frame processed at a later IMU time would carry the pose of that time,
    // centimetres to metres away at walking speed.
    const Eigen::Matrix4d align = alignment(sequence, kept);
    for (const Seen &s : run.outputs) {
        ASSERT_GE(s.tag, 0);
        EXPECT_NEAR(s.time, sequence.frameTime(s.tag), 1e-9);
    }
    const double LARGEST_TRACKING_ERROR = 0.05; // metres
    for (const Seen &s : kept) EXPECT_LT(positionError(sequence, align, s), LARGEST_TRACKING_ERROR) << s.time;
}

} // namespace input_order
} // namespace test
} // namespace kelvaro
