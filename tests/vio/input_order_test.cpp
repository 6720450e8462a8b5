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
#include "three_thread_feeder.hpp"

namespace kelvaro {
namespace test {
namespace input_order {

using namespace rendered_run;

struct OrderRun {
    std::vector<Seen> outputs;
    std::string err;
};

OrderRun runOrder(const Order &order, const BackEndChoice &backEnd) {
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    // Blocking input: a frame waits for room in the queue instead of thinning
    // it when processing lags; every output is delivered, also initialising
    // ones, so that the last frame's output marks the end of the run.
    std::unique_ptr<Vio> vio = buildVio(
        rendered, "blockingReplay: true\noutputAlways: true\n" + backEnd.configuration + order.configuration);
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

// On the filter and on the factor-graph window. Not with the factor-graph
// preset: its IMU-rate front end hands outputs over only at the next input
// call, and the last frames' outputs have none after them.
class InputOrder : public testing::TestWithParam<BackEndChoice> {};

TEST_P(InputOrder, ThreeThreadsTrackInEveryOrderInsideTheQueues) {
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
        const OrderRun run = runOrder(order, GetParam());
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

TEST_P(InputOrder, ImuBeyondItsQueueCostsFramesNeverTheirTimes) {
    const SyntheticSequence &sequence = renderedSequence().sequence;
    // The IMU runs 10 s ahead, beyond an IMU queue of 1.5 s (300 pairs at
    // 200 Hz): the odometry goes on with IMU alone, and frames that come after
    // their time was processed cannot be processed at it any more. How many
    // that are depends on how far the odometry's thread got before the
    // frames came (about two thirds on an idle machine): every frame is
    // either processed at its own time or dropped with a warning.
    const Order order{"IMU 10 s ahead", 10.0, 0.0, false, "auxiliarySampleQueueSize: 300\n"};
    const OrderRun run = runOrder(order, GetParam());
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

INSTANTIATE_TEST_SUITE_P(BackEnds, InputOrder, testing::Values(EKF_BACK_END, FACTOR_GRAPH_BACK_END), backEndTestName);

} // namespace input_order
} // namespace test
} // namespace kelvaro
