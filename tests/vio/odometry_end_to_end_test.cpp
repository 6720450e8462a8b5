// The whole odometry (control, synchronisation, tracker, filter, visual
// update) on rendered sequences with known motion: it must start tracking
// quickly and follow the true trajectory closely.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/control/control.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace end_to_end {

struct Delivered {
    double time;
    int status;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // (w, x, y, z), world to IMU
    Eigen::Vector3d velocity;
};

// Errors of the estimate after the rigid alignment of its positions.
struct TrajectoryErrors {
    double positionRmse = 0;    // metres
    double orientationRmse = 0; // radians
    double velocityRmse = 0;    // m/s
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
                outputs.push_back({out.time, out.status, out.getPosition(), out.getOrientation(), out.getVelocity()});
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

    TrajectoryErrors errors(const std::vector<Delivered> &estimates) const {
        std::vector<Eigen::Vector3d> estimate, truth;
        for (const Delivered &d : estimates) {
            estimate.push_back(d.position);
            truth.push_back(sequence.truth(d.time).position);
        }
        TrajectoryErrors e;
        e.positionRmse = alignedRmse(estimate, truth);
        const Eigen::Matrix3d align = rigidAlignment(estimate, truth).topLeftCorner<3, 3>();
        double angles = 0, velocities = 0;
        for (const Delivered &d : estimates) {
            const TrajectoryState state = sequence.truth(d.time);
            const Eigen::Matrix3d imuToWorld = align * odometry::quaternionToRotationMatrix(d.orientation).transpose();
            angles += std::pow(Eigen::AngleAxisd(state.imuToWorld.transpose() * imuToWorld).angle(), 2);
            velocities += (align * d.velocity - state.velocity).squaredNorm();
        }
        const double n = static_cast<double>(estimates.size());
        e.orientationRmse = std::sqrt(angles / n);
        e.velocityRmse = std::sqrt(velocities / n);
        return e;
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

// Orientation and velocity in the frame fixed by the position alignment: a
// wrong quaternion convention or velocity frame fails these while positions
// still match.
const double ORIENTATION_RMSE_LIMIT = 0.03; // radians
const double VELOCITY_RMSE_LIMIT = 0.05;    // m/s

TrajectoryErrors report(const char *name, const OdometryRun &run, const std::vector<Delivered> &tracked) {
    const TrajectoryErrors e = run.errors(tracked);
    std::printf("%s: first output %.3f s, %zu tracking outputs, aligned RMSE %.4f m, orientation %.4f rad, "
                "velocity %.4f m/s\n",
        name, run.outputs.front().time, tracked.size(), e.positionRmse, e.orientationRmse, e.velocityRmse);
    return e;
}

// Frames after `from` that have a TRACKING output, as a share of all frames after it.
double trackedShare(const OdometryRun &run, double from, int frames) {
    int expected = 0;
    for (int k = 0; k < frames; ++k) expected += run.sequence.frameTime(k) >= from ? 1 : 0;
    return static_cast<double>(run.tracking(from).size()) / expected;
}

// Runs the whole sequence through the control and checks that tracking starts
// within the first second, holds afterwards and follows the true trajectory.
std::vector<Delivered> expectAccurateTracking(const char *label, bool stereo, const SequenceSettings &settings,
                                              double positionRmseLimit) {
    const odometry::Parameters parameters = deterministicParameters(stereo);
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    EXPECT_FALSE(run.outputs.empty());
    if (run.outputs.empty()) return {};
    EXPECT_LT(run.outputs.front().time, 1.0);
    EXPECT_GT(trackedShare(run, 1.0, sequence.frameCount()), 0.98);
    const auto tracked = run.tracking(0);
    EXPECT_GE(tracked.size(), 3u);
    if (tracked.size() < 3) return tracked;
    const TrajectoryErrors e = report(label, run, tracked);
    EXPECT_LT(e.positionRmse, positionRmseLimit);
    EXPECT_LT(e.orientationRmse, ORIENTATION_RMSE_LIMIT);
    EXPECT_LT(e.velocityRmse, VELOCITY_RMSE_LIMIT);
    return tracked;
}

TEST(OdometryEndToEnd, StereoThirtySecondsTracksWithinFiveCentimetres) {
    SequenceSettings settings;
    settings.duration = 30.0;
    const double STEREO_RMSE_LIMIT = 0.05; // metres
    expectAccurateTracking("stereo 30 s", true, settings, STEREO_RMSE_LIMIT);
}

TEST(OdometryEndToEnd, MonoTracksWithinTenCentimetres) {
    SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 8.0;
    const double MONO_RMSE_LIMIT = 0.10; // metres
    expectAccurateTracking("mono 8 s", false, settings, MONO_RMSE_LIMIT);
}

TEST(OdometryEndToEnd, StereoStartingAtRestInitialisesAndTracks) {
    SequenceSettings settings;
    settings.restDuration = 3.0;
    settings.duration = 7.0;
    const std::vector<Delivered> tracked = expectAccurateTracking("stereo from rest 7 s", true, settings, 0.05);
    ASSERT_FALSE(tracked.empty());
    // Still while at rest.
    for (const Delivered &d : tracked) {
        if (d.time < 2.5) EXPECT_LT((d.position - tracked.front().position).norm(), 0.02) << d.time;
    }
}

// The same input gives the same outputs, bit for bit: random choices come from
// seeded engines, and nothing depends on uninitialised memory or timing.
TEST(OdometryEndToEnd, RepeatedRunGivesIdenticalOutputs) {
    const odometry::Parameters parameters = deterministicParameters(true);
    SequenceSettings settings;
    settings.duration = 2.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun first(sequence, parameters);
    first.run(-1);
    OdometryRun second(sequence, parameters);
    second.run(-1);
    ASSERT_EQ(first.outputs.size(), second.outputs.size());
    ASSERT_FALSE(first.outputs.empty());
    for (std::size_t i = 0; i < first.outputs.size(); ++i) {
        EXPECT_EQ(first.outputs[i].time, second.outputs[i].time);
        EXPECT_EQ(first.outputs[i].position, second.outputs[i].position) << i;
        EXPECT_EQ(first.outputs[i].orientation, second.outputs[i].orientation) << i;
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
