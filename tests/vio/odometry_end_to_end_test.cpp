// The whole odometry (control, synchronisation, tracker, filter, visual
// update) on rendered sequences with known motion: it must start tracking
// quickly and follow the true trajectory closely.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace end_to_end {

struct Delivered {
    double time;
    int status;
    Eigen::Vector3d position;
};

// Feeds a sequence through one odometry control in time order and keeps
// every output the callback receives.
class OdometryRun {
public:
    OdometryRun(SyntheticSequence &sequence, const odometry::Parameters &parameters)
        : sequence(sequence), parameters(parameters) {}

    void run(int frameLimit) {
        auto control = odometry::createControl(
            parameters,
            [this](const odometry::Output &out) {
                std::lock_guard<std::mutex> lock(mutex);
                outputs.push_back({out.time, out.status, out.getPosition()});
                changed.notify_all();
            },
            nullptr);
        double lastFrameTime = 0;
        sequence.play(
            frameLimit,
            [&](const ImuSample &s) {
                control->addGyro(s.time, s.gyroscope);
                control->addAcc(s.time, s.accelerometer);
                control->drainFrontEndOutputs();
            },
            [&](int k) {
                lastFrameTime = sequence.frameTime(k);
                control->addFrameSet(sequence.frameSet(k, parameters));
                control->drainFrontEndOutputs();
            });
        if (parameters.odometry.vioThread) {
            // Let the processing thread finish the queued samples; a missing
            // output for the last frame is caught by the callers' checks.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(120),
                [&]() { return !outputs.empty() && outputs.back().time >= lastFrameTime; });
        }
        control.reset();
    }

    std::vector<Delivered> tracking(double from) const {
        std::vector<Delivered> out;
        for (const Delivered &d : outputs) {
            if (d.time >= from && odometry::toApiTrackingStatus(d.status) == odometry::ApiTrackingStatus::TRACKING) {
                out.push_back(d);
            }
        }
        return out;
    }

    double rmse(const std::vector<Delivered> &estimates) const {
        std::vector<Eigen::Vector3d> estimate, truth;
        for (const Delivered &d : estimates) {
            estimate.push_back(d.position);
            truth.push_back(sequence.truth(d.time).position);
        }
        return alignedRmse(estimate, truth);
    }

    SyntheticSequence &sequence;
    odometry::Parameters parameters;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> outputs;
};

odometry::Parameters deterministicParameters(bool stereo) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = stereo;
    // Process on the feeding thread: no frame is dropped and runs repeat exactly.
    parameters.odometry.vioThread = false;
    return parameters;
}

// Frames after `from` that have a TRACKING output, as a share of all frames after it.
double trackedShare(const OdometryRun &run, double from, int frames) {
    int expected = 0;
    for (int k = 0; k < frames; ++k) expected += run.sequence.frameTime(k) >= from ? 1 : 0;
    return static_cast<double>(run.tracking(from).size()) / expected;
}

TEST(OdometryEndToEnd, StereoThirtySecondsTracksWithinFiveCentimetres) {
    const odometry::Parameters parameters = deterministicParameters(true);
    SequenceSettings settings;
    settings.duration = 30.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    ASSERT_FALSE(run.outputs.empty());
    EXPECT_LT(run.outputs.front().time, 1.0);
    EXPECT_GT(trackedShare(run, 1.0, sequence.frameCount()), 0.98);
    const auto tracked = run.tracking(0);
    ASSERT_GE(tracked.size(), 3u);
    const double rmse = run.rmse(tracked);
    std::printf("stereo 30 s: first output %.3f s, %zu tracking outputs, aligned RMSE %.4f m\n", run.outputs.front().time,
        tracked.size(), rmse);
    const double STEREO_RMSE_LIMIT = 0.05; // metres
    EXPECT_LT(rmse, STEREO_RMSE_LIMIT);
}

TEST(OdometryEndToEnd, MonoTracksWithinTenCentimetres) {
    const odometry::Parameters parameters = deterministicParameters(false);
    SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 8.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    ASSERT_FALSE(run.outputs.empty());
    EXPECT_LT(run.outputs.front().time, 1.0);
    EXPECT_GT(trackedShare(run, 1.0, sequence.frameCount()), 0.98);
    const auto tracked = run.tracking(0);
    ASSERT_GE(tracked.size(), 3u);
    const double rmse = run.rmse(tracked);
    std::printf("mono 8 s: first output %.3f s, %zu tracking outputs, aligned RMSE %.4f m\n", run.outputs.front().time,
        tracked.size(), rmse);
    const double MONO_RMSE_LIMIT = 0.10; // metres
    EXPECT_LT(rmse, MONO_RMSE_LIMIT);
}

TEST(OdometryEndToEnd, StereoStartingAtRestInitialisesAndTracks) {
    const odometry::Parameters parameters = deterministicParameters(true);
    SequenceSettings settings;
    settings.restDuration = 3.0;
    settings.duration = 7.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    ASSERT_FALSE(run.outputs.empty());
    EXPECT_LT(run.outputs.front().time, 1.0);
    EXPECT_GT(trackedShare(run, 1.0, sequence.frameCount()), 0.98);
    const auto tracked = run.tracking(0);
    ASSERT_GE(tracked.size(), 3u);
    const double rmse = run.rmse(tracked);
    std::printf("stereo from rest 7 s: first output %.3f s, %zu tracking outputs, aligned RMSE %.4f m\n",
        run.outputs.front().time, tracked.size(), rmse);
    EXPECT_LT(rmse, 0.05);
    // Still while at rest.
    for (const Delivered &d : tracked) {
        if (d.time < 2.5) EXPECT_LT((d.position - tracked.front().position).norm(), 0.02) << d.time;
    }
}

// Default settings, processing thread included: initialising outputs are held
// back and the first output the user sees is already tracking.
TEST(OdometryEndToEnd, DefaultDeliveryStartsWithTracking) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true; // wait instead of dropping frames when fed faster than real time
    SequenceSettings settings;
    settings.duration = 3.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(odometry::ApiTrackingStatus::TRACKING, odometry::toApiTrackingStatus(run.outputs.front().status));
    for (const Delivered &d : run.outputs) {
        EXPECT_NE(odometry::ApiTrackingStatus::INIT, odometry::toApiTrackingStatus(d.status)) << d.time;
    }
    for (std::size_t i = 1; i < run.outputs.size(); ++i) EXPECT_GT(run.outputs[i].time, run.outputs[i - 1].time);
    EXPECT_NEAR(sequence.frameTime(sequence.frameCount() - 1), run.outputs.back().time, 1e-9);
}

} // namespace end_to_end
} // namespace test
} // namespace kelvaro
