// The whole odometry with simulated global pose inputs: external poses in a
// frame of their own must bring the estimate into that frame, GNSS positions
// must pin the position and altitude, and unusable inputs must be refused at
// the control's entry with their warnings.

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/control/control.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/pose_inputs.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace global_pose_run {

struct Delivered {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time;
    int status;
    int globalStatus;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // (w, x, y, z), world to IMU
};
using DeliveredList = std::vector<Delivered, Eigen::aligned_allocator<Delivered>>;

odometry::Parameters runParameters() {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    // Process on the feeding thread so that runs repeat exactly.
    parameters.odometry.vioThread = false;
    return parameters;
}

// Plays the sequence through one control; `poseAt(t)` may add global inputs
// just before the IMU sample at time t. Returns the outputs and what the
// run wrote to standard error.
struct RunResult {
    DeliveredList outputs;
    std::string warnings;
};

RunResult runWithPoses(SyntheticSequence &sequence, const odometry::Parameters &parameters, double poseRate,
    const std::function<std::vector<slam::PoseSampleMaybeWgs>(double)> &posesAt) {
    RunResult result;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &out) {
            result.outputs.push_back(
                {out.time, out.status, out.globalStatus, out.getPosition(), out.getOrientation()});
        },
        nullptr);
    double nextPose = 0.0;
    testing::internal::CaptureStderr();
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            if (poseRate > 0 && s.time >= nextPose) {
                for (const slam::PoseSampleMaybeWgs &p : posesAt(s.time)) control->addPoseSample(p);
                nextPose += 1.0 / poseRate;
            }
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
        },
        [&](int k) { control->addFrameSet(sequence.frameSet(k, parameters)); });
    control.reset();
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

std::vector<std::string> linesContaining(const std::string &text, const std::string &part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
}

SequenceSettings shortStereo() {
    SequenceSettings settings;
    settings.duration = 8.0;
    return settings;
}

struct ExternalPoseCase {
    const char *name;
    bool orientationUpdates; // also the VIO initialisation starts from the input's orientation
    Eigen::Vector3d offset;
};

TEST(GlobalPoseRun, ExternalPosesBringTheEstimateIntoTheirFrame) {
    const ExternalPoseCase cases[] = {
        // The filter starts from gravity alone; the first input turns and
        // moves it into the input frame, later inputs are position updates.
        {"reset by the first input, far from the origin", false, Eigen::Vector3d(100, -50, 20)},
        // The defaults: the filter starts at the input pose; position and
        // orientation updates follow.
        {"started at the input, orientation updates", true, Eigen::Vector3d(10, -5, 2)},
        // Far from the origin the stereo initialisation must keep the heading.
        {"started at the input far from the origin", true, Eigen::Vector3d(100, -50, 20)},
    };
    for (const ExternalPoseCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = runParameters();
        parameters.odometry.useExternalPoseOrientation = c.orientationUpdates;
        SyntheticSequence sequence(shortStereo(), parameters);
        sequence.configureImu(parameters);
        GlobalPoseStream stream;
        stream.yaw = 1.0;
        stream.offset = c.offset;
        stream.withOrientation = true;
        stream.kind = 1;
        std::mt19937 random(stream.seed);
        const RunResult run = runWithPoses(sequence, parameters, 2.0, [&](double t) {
            return std::vector<slam::PoseSampleMaybeWgs>{stream.sample(sequence.truth(t), random)};
        });

        // After the first input has placed the pose, outputs are compared
        // with the truth in the input frame directly, without any fitted
        // alignment.
        double positionSquares = 0, angleSquares = 0;
        int count = 0, globallyUpdated = 0;
        for (const Delivered &d : run.outputs) {
            if (d.time < 2.0 || odometry::toApiTrackingStatus(d.status) != odometry::ApiTrackingStatus::TRACKING) {
                continue;
            }
            const TrajectoryState truth = sequence.truth(d.time);
            positionSquares += (d.position - stream.globalPosition(truth.position)).squaredNorm();
            const Eigen::Matrix3d imuToWorld = odometry::quaternionToRotationMatrix(d.orientation).transpose();
            const Eigen::Matrix3d error = (stream.rotation() * truth.imuToWorld).transpose() * imuToWorld;
            angleSquares += std::pow(Eigen::AngleAxisd(error).angle(), 2);
            globallyUpdated += d.globalStatus;
            ++count;
        }
        ASSERT_GT(count, 100);
        const double positionRmse = std::sqrt(positionSquares / count);
        const double angleRmse = std::sqrt(angleSquares / count);
        std::printf("external poses, %s: %d outputs, position RMSE %.4f m, orientation RMSE %.4f rad in the input "
                    "frame\n",
            c.name, count, positionRmse, angleRmse);
        const double POSITION_LIMIT = 0.02; // metres
        // The inputs are taken at IMU times and applied to the nearest frame's
        // pose, up to half a frame interval away; a filter that trusts its
        // gyroscope only as far as the IMU's datasheet says (and learns its
        // biases) lets them pull the orientation further: about 0.017 rad.
        const double ANGLE_LIMIT = 0.02; // radians
        EXPECT_LT(positionRmse, POSITION_LIMIT);
        EXPECT_LT(angleRmse, ANGLE_LIMIT);
        EXPECT_EQ(globallyUpdated, count); // each output is marked as recently updated
    }
}

TEST(GlobalPoseRun, GnssPositionsPlaceThePositionAndHoldTheAltitude) {
    const odometry::Parameters parameters = runParameters();
    SyntheticSequence sequence(shortStereo(), parameters);
    GlobalPoseStream stream;
    stream.offset = Eigen::Vector3d(30, 40, 15);
    stream.positionSigma = 0.01;
    std::mt19937 random(stream.seed);
    const RunResult run = runWithPoses(sequence, parameters, 1.0, [&](double t) {
        return std::vector<slam::PoseSampleMaybeWgs>{stream.sample(sequence.truth(t), random)};
    });

    // Without heading alignment the inputs are not fused as positions: the
    // first one moves the estimate, the others hold the altitude.
    double worstHorizontal = 0, altitudeSquares = 0;
    int count = 0;
    for (const Delivered &d : run.outputs) {
        if (d.time < 2.0 || odometry::toApiTrackingStatus(d.status) != odometry::ApiTrackingStatus::TRACKING) continue;
        const Eigen::Vector3d truth = stream.globalPosition(sequence.truth(d.time).position);
        worstHorizontal = std::max(worstHorizontal, (d.position - truth).head<2>().norm());
        altitudeSquares += std::pow(d.position.z() - truth.z(), 2);
        EXPECT_EQ(d.globalStatus, 0);
        ++count;
    }
    ASSERT_GT(count, 100);
    const double altitudeRmse = std::sqrt(altitudeSquares / count);
    std::printf("GNSS positions: %d outputs, worst horizontal error %.3f m, altitude RMSE %.4f m\n", count,
        worstHorizontal, altitudeRmse);
    // The heading is unknown, so horizontal errors are bounded by the
    // device's distance from the first fix (about a metre in the room).
    const double HORIZONTAL_LIMIT = 2.5; // metres
    const double ALTITUDE_LIMIT = 0.05;  // metres
    EXPECT_LT(worstHorizontal, HORIZONTAL_LIMIT);
    EXPECT_LT(altitudeRmse, ALTITUDE_LIMIT);
}

TEST(GlobalPoseRun, UnusableInputsAreRefusedAtTheEntryWithThinnedWarnings) {
    const odometry::Parameters parameters = runParameters();
    SequenceSettings settings = shortStereo();
    settings.duration = 3.0;
    SyntheticSequence sequence(settings, parameters);
    GlobalPoseStream uncertain;
    uncertain.positionSigma = 7.0; // above maxGnssUncertainty (6)
    std::mt19937 random(uncertain.seed);
    int uncertainSent = 0, nanSent = 0;
    // 100 uncertain GNSS fixes, then three non-finite inputs between good ones.
    const RunResult run = runWithPoses(sequence, parameters, 50.0, [&](double t) {
        std::vector<slam::PoseSampleMaybeWgs> out;
        if (uncertainSent < 100) {
            out.push_back(uncertain.sample(sequence.truth(t), random));
            ++uncertainSent;
        } else if (nanSent < 6) {
            slam::PoseSampleMaybeWgs bad = uncertain.sample(sequence.truth(t), random);
            bad.positionCovariance.setIdentity();
            if (nanSent % 2 == 0) bad.position.x() = std::nan("");
            out.push_back(bad);
            ++nanSent;
        }
        return out;
    });
    EXPECT_EQ(linesContaining(run.warnings, "global pose inputs"),
        (std::vector<std::string>{
            "Kelvaro WARN: Dropping `GNSS` global pose inputs (count 1). Consider increasing `maxGnssUncertainty` "
            "(current value 6.0).",
            "Kelvaro WARN: Dropping `GNSS` global pose inputs (count 10). Consider increasing `maxGnssUncertainty` "
            "(current value 6.0).",
            "Kelvaro WARN: Dropping `GNSS` global pose inputs (count 100). Consider increasing `maxGnssUncertainty` "
            "(current value 6.0).",
        }));
    // Bad, good, bad, good, bad, good: three drops, counted, warned at the first.
    EXPECT_EQ(linesContaining(run.warnings, "non-finite"),
        (std::vector<std::string>{"Kelvaro WARN: Ignoring pose input with non-finite values (count 1)"}));
    ASSERT_FALSE(run.outputs.empty());
    for (const Delivered &d : run.outputs) ASSERT_TRUE(d.position.allFinite());
}

} // namespace global_pose_run
} // namespace test
} // namespace kelvaro
