// The IMU-rate front end on a whole synthetic run, against the same run
// without it: frame outputs must be the back end's own, IMU-rate outputs one
// per IMU pair and free of jumps, and all of them in time order, also while
// the back end runs behind on its worker thread.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "odometry/control/control.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace front_end_run {

// Largest step between consecutive IMU-rate outputs beyond the true motion
// between their samples.
constexpr double EXCESS_STEP_LIMIT = 0.002; // metres

struct Delivered {
    double time;
    std::uint32_t tag;
    int status;
    Eigen::Vector3d position;
};

std::vector<Delivered> runWith(SyntheticSequence &sequence, const odometry::Parameters &parameters) {
    std::vector<Delivered> out;
    auto control = odometry::createControl(
        parameters, [&](const odometry::Output &o) { out.push_back({o.time, o.tag, o.status, o.getPosition()}); },
        nullptr);
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            control->addGyro(s.time, s.gyroscope);
            control->drainFrontEndOutputs();
            control->addAcc(s.time, s.accelerometer);
            control->drainFrontEndOutputs();
        },
        [&](int k) {
            control->addFrameSet(sequence.frameSet(k, parameters));
            control->drainFrontEndOutputs();
        });
    control.reset();
    return out;
}

// Outputs older than the one before them.
int outputsBackInTime(const std::vector<Delivered> &outputs) {
    int count = 0;
    for (std::size_t i = 1; i < outputs.size(); ++i) count += outputs[i].time < outputs[i - 1].time ? 1 : 0;
    return count;
}

SequenceSettings smallMonoSequence(double duration) {
    SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = duration;
    settings.intrinsics.width = 320;
    settings.intrinsics.height = 200;
    settings.intrinsics.focalLength = 200.0;
    settings.intrinsics.principalPointX = 159.5;
    settings.intrinsics.principalPointY = 99.5;
    settings.room.supersampling = 1;
    return settings;
}

TEST(FrontEndRun, FrameOutputsAreTheBackEndsAndImuRateOutputsAreContinuous) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    parameters.odometry.vioThread = false;
    SyntheticSequence sequence(smallMonoSequence(8.0), parameters);

    const std::vector<Delivered> plain = runWith(sequence, parameters);
    parameters.odometry.useFrontEnd = true;
    parameters.odometry.outputAtImuTimes = true;
    parameters.odometry.frontEndSmoothing = true;
    const std::vector<Delivered> fronted = runWith(sequence, parameters);
    ASSERT_GT(plain.size(), 100u);
    EXPECT_EQ(outputsBackInTime(fronted), 0);

    std::map<double, Eigen::Vector3d> backEnd;
    for (const Delivered &d : plain) backEnd[d.time] = d.position;

    std::vector<Delivered> imuRate;
    std::size_t frameOutputs = 0;
    for (const Delivered &d : fronted) {
        if (d.tag == static_cast<std::uint32_t>(-1)) {
            imuRate.push_back(d);
            continue;
        }
        ++frameOutputs;
        const auto found = backEnd.find(d.time);
        ASSERT_NE(found, backEnd.end()) << "frame output at " << d.time;
        EXPECT_EQ(d.position, found->second) << d.time;
    }
    // All but the first: its frame time is requested before the front end
    // has a base.
    EXPECT_EQ(frameOutputs, plain.size() - 1);

    ASSERT_FALSE(imuRate.empty());
    std::vector<double> imuTimes;
    for (const ImuSample &s : sequence.imu()) {
        if (s.time >= imuRate.front().time && s.time <= sequence.frameTime(sequence.frameCount() - 1) + 0.1) {
            imuTimes.push_back(s.time);
        }
    }
    ASSERT_EQ(imuRate.size(), imuTimes.size());
    double largestExcess = 0;
    for (std::size_t i = 0; i < imuRate.size(); ++i) {
        EXPECT_EQ(imuRate[i].time, imuTimes[i]);
        if (i == 0) continue;
        const double step = (imuRate[i].position - imuRate[i - 1].position).norm();
        const double trueStep =
            (sequence.truth(imuRate[i].time).position - sequence.truth(imuRate[i - 1].time).position).norm();
        largestExcess = std::max(largestExcess, step - trueStep);
    }
    std::printf("IMU-rate outputs %zu, largest step beyond the true motion %.5f m\n", imuRate.size(), largestExcess);
    EXPECT_LT(largestExcess, EXCESS_STEP_LIMIT);
}

TEST(FrontEndRun, OutputsLeaveInTimeOrderWhileTheWorkerRunsBehind) {
    // The back end's output of a frame comes after IMU samples of later
    // times have reached the front end; its IMU-rate outputs must wait.
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.useFrontEnd = true;
    parameters.odometry.outputAtImuTimes = true;
    SyntheticSequence sequence(smallMonoSequence(4.0), parameters);
    const std::vector<Delivered> outputs = runWith(sequence, parameters);
    std::size_t frameOutputs = 0;
    for (const Delivered &d : outputs) frameOutputs += d.tag != static_cast<std::uint32_t>(-1) ? 1 : 0;
    std::printf("worker run: %zu outputs, %zu at frames\n", outputs.size(), frameOutputs);
    // 120 frames, of which the first second and a half go to aligning the
    // moving start with the IMU (one camera); late frames give no output.
    EXPECT_GT(frameOutputs, 40u);
    EXPECT_GT(outputs.size(), 5 * frameOutputs);
    EXPECT_EQ(outputsBackInTime(outputs), 0);
}

} // namespace front_end_run
} // namespace test
} // namespace kelvaro
