// SLAM with its loop closure on a walk that keeps coming back to the same
// places, as a user runs it: started in full motion, an IMU with datasheet
// noise and initial biases, configured from its datasheet. Closing loops
// must not make the estimate worse than the odometry alone, must not make
// the output jump, and no output far from the truth may claim TRACKING.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/control/control.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace kelvaro {
namespace test {
namespace slam_loop_end_to_end {

// An output farther than this from the truth (after the gravity-keeping
// alignment) must not be TRACKING.
constexpr double FAR_DISTANCE = 0.15; // metres
// The largest difference between an output's step and the true step.
constexpr double MAX_STEP_ERROR = 0.05; // metres

struct LoopRunFigures {
    TrajectoryErrors errors;
    double worstStep = 0; // metres
    std::size_t outputs = 0;
};

// Runs the sequence through one control (processing on the feeding thread,
// SLAM results applied when due: the run repeats exactly) and judges its
// outputs against the truth.
LoopRunFigures runLoopWalk(SyntheticSequence &sequence, const odometry::Parameters &parameters) {
    EstimatesAndTruth poses;
    std::mutex mutex;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &out) {
            EstimateAndTruth pose;
            pose.time = out.time;
            pose.tracking =
                odometry::toApiTrackingStatus(out.status) == odometry::ApiTrackingStatus::TRACKING;
            pose.position = out.getPosition();
            pose.imuToWorld = odometry::quaternionToRotationMatrix(out.getOrientation()).transpose();
            const TrajectoryState truth = sequence.truth(out.time);
            pose.truePosition = truth.position;
            pose.trueImuToWorld = truth.imuToWorld;
            std::lock_guard<std::mutex> lock(mutex);
            poses.push_back(pose);
        },
        nullptr);
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
        },
        [&](int k) { control->addFrameSet(sequence.frameSet(k, parameters)); });
    control.reset();

    LoopRunFigures figures;
    figures.outputs = poses.size();
    figures.errors = trajectoryErrors(poses, 0.0, 0.0, FAR_DISTANCE);
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const EstimateAndTruth &pose : poses) {
        if (!pose.tracking) continue;
        estimate.push_back(pose.position);
        truth.push_back(pose.truePosition);
    }
    if (estimate.size() < 3) return figures;
    const Eigen::Matrix3d turn = gravityKeepingAlignment(estimate, truth).topLeftCorner<3, 3>();
    for (std::size_t i = 1; i < estimate.size(); ++i) {
        const Eigen::Vector3d step = turn * (estimate[i] - estimate[i - 1]);
        figures.worstStep = std::max(figures.worstStep, (step - (truth[i] - truth[i - 1])).norm());
    }
    return figures;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Stereo, two laps of a brisk room walk (each place passed twice), three
// seeds: SLAM with its defaults (loop closure on) against the odometry alone.
TEST(SlamLoopEndToEnd, LoopClosureOnARoomWalkIsNoWorseThanTheOdometryAlone) {
    std::vector<double> alone, withSlam;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SequenceSettings settings;
        settings.motion = SequenceMotion::roomLoop;
        settings.loopPeriod = 8.0;
        settings.duration = 16.5;
        settings.frameRate = 20.0;
        settings.movingStart = true;
        settings.seed = seed;
        settings.room.supersampling = 1;
        odometry::Parameters parameters;
        parameters.tracker.useStereo = true;
        parameters.odometry.vioThread = false;
        SyntheticSequence sequence(settings, parameters);
        sequence.configureImu(parameters);

        const LoopRunFigures odometryOnly = runLoopWalk(sequence, parameters);
        parameters.slam.useSlam = true;
        parameters.slam.slamLimitQueuedInputs = false;
        const LoopRunFigures slam = runLoopWalk(sequence, parameters);
        std::printf("seed %u: ATE (gravity kept) %.2f cm alone, %.2f cm with SLAM; worst step error %.2f / %.2f cm; "
                    "far TRACKING outputs %zu / %zu\n",
            seed, 100 * odometryOnly.errors.gravityKeepingAte, 100 * slam.errors.gravityKeepingAte,
            100 * odometryOnly.worstStep, 100 * slam.worstStep, odometryOnly.errors.farTracking,
            slam.errors.farTracking);
        for (const LoopRunFigures *run : {&odometryOnly, &slam}) {
            EXPECT_GT(run->errors.poses, 0.9 * run->outputs);
            EXPECT_EQ(0u, run->errors.farTracking);
            EXPECT_LT(run->worstStep, MAX_STEP_ERROR);
        }
        alone.push_back(odometryOnly.errors.gravityKeepingAte);
        withSlam.push_back(slam.errors.gravityKeepingAte);
    }
    // Two laps leave the odometry about a centimetre off: little for a loop
    // to take out, and a few millimetres either way per seed. What SLAM gains
    // over a long walk is measured by the long-loop benchmark; here it must
    // not lose more than that spread.
    EXPECT_LE(medianOf(withSlam), medianOf(alone) + 0.003);
}

} // namespace slam_loop_end_to_end
} // namespace test
} // namespace kelvaro
