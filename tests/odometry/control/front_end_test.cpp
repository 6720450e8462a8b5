// The IMU-rate front end on hand-made back-end outputs and IMU pairs: a level
// device, accelerometer exactly cancelling gravity, so the dead reckoning
// moves at the base output's velocity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "odometry/control/front_end.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace front_end_test {

// Fits runs of a few integration steps; the checks that follow thousands of steps or a blend use
// 1e-6 instead.
constexpr double POSITION_TOLERANCE = 1e-9;

// The quaternion is w first, so (1, 0, 0, 0) is level with no turn. With the default vx of 1 m/s
// the dead reckoning advances 0.01 m per 10 ms sample, which is where the expected x values in the
// tests come from.
Output baseOutput(double time, double x, double vx = 1.0) {
    Output o;
    o.time = time;
    o.status = 2;
    o.setPosition(Eigen::Vector3d(x, 0, 0));
    o.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    o.setVelocity(Eigen::Vector3d(vx, 0, 0));
    return o;
}

// Both switches must be written into `parameters` before createFrontEnd() gets them, which is why
// they are constructor arguments and not set by the tests afterwards.
struct FrontEndRig {
    explicit FrontEndRig(bool smoothing = false, bool imuRate = false) {
        parameters.odometry.frontEndSmoothing = smoothing;
        parameters.odometry.outputAtImuTimes = imuRate;
        frontEnd = createFrontEnd(parameters);
    }

    void imu(double t) {
        ImuPair pair;
        pair.time = t;
        pair.accelerometerTime = t;
        // The magnitude comes from the same parameters the front end was created with, so the
        // cancellation holds whatever gravity is configured.
        pair.accelerometer = Eigen::Vector3d(0, 0, parameters.odometry.gravityMagnitude);
        frontEnd->addImuSample(pair);
    }

    // IMU pairs every 10 ms over [from, to].
    void imuRange(double from, double to) {
        // Rounding to integer steps avoids truncation: 0.29 * 100 is slightly below 29 in floating
        // point and a plain cast would give 28. Both ends are included, so back-to-back ranges
        // must start one step later, as in 0.9 to 1.0 and then 1.01 to 1.03, or a sample is added
        // twice.
        for (int k = static_cast<int>(std::lround(from * 100)); k <= static_cast<int>(std::lround(to * 100)); ++k) {
            imu(0.01 * k);
        }
    }

    // Takes what is ready now. A request that still waits for IMU data stays in the front end and
    // can come out of a later drain.
    std::vector<Output> drain() {
        std::vector<Output> out;
        Output o;
        while (frontEnd->popOutput(o)) out.push_back(o);
        return out;
    }

    // Declared before `frontEnd`, so it is constructed first and destroyed last.
    Parameters parameters;
    std::unique_ptr<FrontEnd> frontEnd;
};

TEST(FrontEnd, NothingIsEmittedBeforeTheFirstBackEndOutputAndIdleImuStaysBounded) {
    FrontEndRig rig;
    for (int k = 0; k < 3000; ++k) {
        rig.imu(0.01 * k);
        rig.frontEnd->addTrigger(0.01 * k, -1);
        if (k % 10 == 0) rig.frontEnd->addFrameTime(0.01 * k, k / 10);
    }
    EXPECT_TRUE(rig.drain().empty());
    // 30 s of IMU without a base: only the last 10 s are kept.
    EXPECT_LE(rig.frontEnd->bufferedImuSamples(), 1002u);
    // The lower bound catches a buffer that throws away too much: 10 s at 100 Hz is about 1000
    // pairs, and the margins leave room for how the edge of the window is counted.
    EXPECT_GE(rig.frontEnd->bufferedImuSamples(), 990u);
}

TEST(FrontEnd, ImuStaysBoundedWhileNoBackEndOutputArrivesAndPropagationGoesOn) {
    FrontEndRig rig;
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
    rig.imuRange(1.01, 31.0);
    EXPECT_LE(rig.frontEnd->bufferedImuSamples(), 1002u);
    // The dropped pairs were integrated first: the pose is still continuous.
    rig.frontEnd->addTrigger(31.0, 1);
    const std::vector<Output> out = rig.drain();
    ASSERT_EQ(out.size(), 1u);
    // 30 s at 1 m/s from x = 5 gives 35. The tolerance is wider than POSITION_TOLERANCE because
    // rounding adds up over 3000 steps.
    EXPECT_NEAR(out[0].getPosition().x(), 35.0, 1e-6);
}

TEST(FrontEnd, TriggersGetThePoseOfTheLastImuSampleAtOrBeforeThemAndWaitForImu) {
    FrontEndRig rig;
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
    rig.imuRange(1.01, 1.03);
    rig.frontEnd->addTrigger(1.025, 42);
    std::vector<Output> out = rig.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].time, 1.025);
    EXPECT_EQ(out[0].tag, 42u);
    // The last sample at or before 1.025 is the one at 1.02, so x is 5 + 0.02. The pose is not
    // extrapolated to the trigger, although the output carries the trigger's own time.
    EXPECT_NEAR(out[0].getPosition().x(), 5.02, POSITION_TOLERANCE);

    rig.frontEnd->addTrigger(1.055, 43);
    // The newest sample is at 1.03, so the pose for 1.055 cannot be settled yet. Samples up to
    // 1.06 release it with the pose of 1.05.
    EXPECT_TRUE(rig.drain().empty());
    rig.imuRange(1.04, 1.06);
    out = rig.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].time, 1.055);
    EXPECT_NEAR(out[0].getPosition().x(), 5.05, POSITION_TOLERANCE);
}

TEST(FrontEnd, BackEndOutputIsAppliedOnlyOnceNewerImuArrived) {
    FrontEndRig rig;
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
    rig.frontEnd->addTrigger(1.0, 1);
    EXPECT_TRUE(rig.drain().empty()) << "not running before the output is applied";
    rig.imu(1.01);
    rig.frontEnd->addTrigger(1.01, 2);
    // One output, not two: the trigger at 1.0 came before a base was running and is not answered
    // afterwards.
    ASSERT_EQ(rig.drain().size(), 1u);
}

TEST(FrontEnd, FrameTimeOutputIsTheBackEndOutputOfThatFrame) {
    FrontEndRig rig(false, true);
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
    rig.imuRange(1.01, 1.1);
    rig.drain();
    rig.frontEnd->addFrameTime(1.1, 7);
    rig.imuRange(1.11, 1.15);
    // Dead reckoning from the first base would give x = 5.1, no turn and 1 m/s at this time. The
    // back end's values differ in all three, so the exact comparisons below can tell which source
    // was used.
    Output backEnd = baseOutput(1.1, 5.3, 2.0);
    // Half angles: a turn of 0.1 rad about z.
    backEnd.setOrientation(Eigen::Vector4d(std::cos(0.05), 0, 0, std::sin(0.05)));
    rig.frontEnd->addVioOutput(backEnd);
    bool found = false;
    for (const Output &o : rig.drain()) {
        if (o.tag != 7u) continue;
        found = true;
        EXPECT_EQ(o.time, 1.1);
        EXPECT_EQ(o.getPosition(), backEnd.getPosition());
        EXPECT_EQ(o.getOrientation(), backEnd.getOrientation());
        EXPECT_EQ(o.getVelocity(), backEnd.getVelocity());
    }
    EXPECT_TRUE(found);
}

TEST(FrontEnd, OutputsLeaveInTimeOrderWhateverTheBackEndLag) {
    // IMU every 10 ms with an IMU-rate request each; a frame every 50 ms,
    // registered after the IMU sample of its time, whose back-end output
    // comes `lagSteps` IMU samples later (at once in the caller's thread, or
    // from a busy worker). One frame is
    // processed without an output to deliver; one arrives three samples late,
    // which leaves it without an output once later outputs have gone.
    constexpr int SKIPPED = 160, LATE = 140, LAST_FRAME = 180, LAST_IMU = 200;
    // `lateFrameServed` tells whether the LATE frame still gets its output at this lag. With lag
    // 3, frame 135 is answered at step 138, so later outputs have left before frame 140 is
    // registered at step 143. With lag 12, frame 135 is pending until step 147 and holds them
    // back, so 140 still fits in order.
    struct Case {
        int lagSteps;
        bool lateFrameServed;
    };
    for (const Case &c : {Case{1, false}, Case{3, false}, Case{12, true}}) {
        SCOPED_TRACE(c.lagSteps);
        FrontEndRig rig(false, true);
        rig.imuRange(0.9, 1.0);
        rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
        auto backEndX = [](double t) { return 5.0 + (t - 1.0) + 0.002; }; // the base is a little off
        std::multimap<int, int> dueAt; // IMU step -> frame step whose back-end output comes then
        std::vector<Output> out;
        // Captured per case, because the warning about the late frame is expected for some lags
        // and must be absent for the others.
        testing::internal::CaptureStderr();
        for (int k = 101; k <= LAST_IMU; ++k) {
            rig.imu(0.01 * k);
            rig.frontEnd->addTrigger(0.01 * k, -1);
            // Back-end outputs due at this step go in after its IMU sample, so newer IMU data than
            // the frame is present and the output can be applied.
            const auto due = dueAt.equal_range(k);
            for (auto it = due.first; it != due.second; ++it) {
                const double frameTime = 0.01 * it->second;
                if (it->second == SKIPPED) {
                    rig.frontEnd->skipFrameTime(frameTime);
                } else {
                    rig.frontEnd->addVioOutput(baseOutput(frameTime, backEndX(frameTime)));
                }
            }
            // Step 143 registers frame 140, step 140 registers nothing, and other multiples of 5
            // register themselves; -1 means no frame at this step.
            const int frame = k == LATE + 3 ? LATE : (k % 5 == 0 && k != LATE ? k : -1);
            if (frame > 0 && frame <= LAST_FRAME) {
                rig.frontEnd->addFrameTime(0.01 * frame, frame / 5);
                // The due step must lie ahead of the loop. Frame 140 with lag 1 would be due at
                // 141, already past when it is registered at 143, and would never be delivered;
                // the maximum moves it to 144.
                dueAt.emplace(std::max(k + 1, frame + c.lagSteps), frame);
            }
            for (const Output &o : rig.drain()) out.push_back(o);
        }
        const std::string err = testing::internal::GetCapturedStderr();

        int imuRate = 0;
        std::set<int> framesServed;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i > 0) EXPECT_GE(out[i].time, out[i - 1].time) << "output " << i;
            if (out[i].tag == static_cast<std::uint32_t>(-1)) {
                ++imuRate;
                continue;
            }
            // Undoes the frame / 5 used as tag at registration: tag 28 is step 140.
            const int frame = static_cast<int>(out[i].tag) * 5;
            framesServed.insert(frame);
            EXPECT_EQ(out[i].time, 0.01 * frame);
            EXPECT_EQ(out[i].getPosition().x(), backEndX(0.01 * frame)) << "frame outputs are the back end's own";
        }
        // Each trigger from step 101 to 200 must be answered. LAST_FRAME leaves room for this:
        // even at lag 12 its output comes at step 192, so no frame holds back outputs at the end.
        EXPECT_EQ(imuRate, LAST_IMU - 100);
        std::set<int> expectedFrames;
        for (int frame = 105; frame <= LAST_FRAME; frame += 5) {
            if (frame != SKIPPED && (frame != LATE || c.lateFrameServed)) expectedFrames.insert(frame);
        }
        EXPECT_EQ(framesServed, expectedFrames);
        // The warning must appear exactly when the late frame is dropped, and not for the skipped
        // frame's sake or at the long lag.
        EXPECT_EQ(err.find("Kelvaro WARN: No output for frame 28 at 1.400000 s") != std::string::npos,
            !c.lateFrameServed)
            << err;
    }
}

TEST(FrontEnd, ResetRepeatsTheLastOutputAsLostAndIgnoresTriggersUntilTheNextBase) {
    FrontEndRig rig;
    rig.frontEnd->resetVioOutput();
    EXPECT_TRUE(rig.drain().empty()) << "nothing emitted yet";

    rig.imuRange(0.9, 1.01);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 5.0));
    rig.imu(1.02);
    rig.frontEnd->addTrigger(1.01, 1);
    rig.frontEnd->addTrigger(1.02, 2);
    rig.frontEnd->resetVioOutput();
    std::vector<Output> out = rig.drain();
    // Two triggers were answerable but undrained. The reset leaves a single output, with the tag
    // of the later one and the lost status 3.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, 3);
    EXPECT_EQ(out[0].tag, 2u);

    rig.imu(1.03);
    rig.frontEnd->addTrigger(1.03, 3);
    EXPECT_TRUE(rig.drain().empty());
    rig.frontEnd->addVioOutput(baseOutput(1.03, 6.0));
    rig.imu(1.04);
    rig.frontEnd->addTrigger(1.04, 4);
    out = rig.drain();
    // The trigger at 1.03 fell between the reset and the new base, so it is discarded, not queued.
    // The one at 1.04 is a single step past the base: 6.0 + 0.01.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].getPosition().x(), 6.01, POSITION_TOLERANCE);
}

// IMU-rate outputs across a rebase whose base is off by `offset` metres.
std::vector<Output> rebaseRun(double offset, bool externalPose) {
    FrontEndRig rig(true, false);
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(baseOutput(1.0, 0.0));
    std::vector<Output> out;
    for (int k = 101; k <= 160; ++k) {
        const double t = 0.01 * k;
        // Samples up to 1.11 are already in, so this base for 1.1 lies in the past, as from a real
        // back end. Dead reckoning has x = 0.1 there, which makes `offset` exactly the correction.
        if (k == 112) {
            Output o = baseOutput(1.1, 0.1 + offset);
            o.externalPoseAdopted = externalPose;
            rig.frontEnd->addVioOutput(o);
        }
        rig.imu(t);
        rig.frontEnd->addTrigger(t, -1);
        for (const Output &o : rig.drain()) out.push_back(o);
    }
    return out;
}

double largestStep(const std::vector<Output> &out) {
    double largest = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        largest = std::max(largest, std::abs(out[i].getPosition().x() - out[i - 1].getPosition().x()));
    }
    return largest;
}

TEST(FrontEnd, SmoothingFadesSmallCorrectionsInAndAppliesLargeOnesAtOnce) {
    // The true motion is 1 cm per IMU sample.
    constexpr double STEP = 0.01;
    // The cases put the switch from fading to jumping somewhere between 0.15 m and 0.25 m. The
    // last one shows that an adopted external pose jumps even when the correction is small.
    struct Case {
        double offset;
        bool externalPose;
        bool jumps;
    };
    for (const Case &c : {Case{0.05, false, false}, Case{-0.15, false, false}, Case{0.25, false, true},
             Case{0.05, true, true}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " external " << c.externalPose);
        const std::vector<Output> out = rebaseRun(c.offset, c.externalPose);
        ASSERT_EQ(out.size(), 60u);
        if (c.jumps) {
            // The whole correction lands in one step on top of the motion: 0.01 + 0.25 = 0.26 m.
            EXPECT_NEAR(largestStep(out), STEP + std::abs(c.offset), 1e-6);
        } else {
            // Blend over (1.1 - 1.0) / 0.1 = 1 s: a step grows by at most offset / 100.
            EXPECT_LE(largestStep(out), STEP + std::abs(c.offset) / 100 + 1e-9);
        }
        // Either way the outputs end on the new base.
        // At 1.6 s, 0.49 s into the 1 s blend, 51 % of the correction remains.
        EXPECT_NEAR(out.back().getPosition().x(), 0.6 + c.offset - (c.jumps ? 0 : c.offset * 0.51), 1e-6);
    }
}

TEST(FrontEnd, ImuRateOutputsChangeCopiesOfTheSharedTrailAndFeatures) {
    FrontEndRig rig(false, true);
    Output base = baseOutput(1.0, 5.0);
    base.poseTrail = std::make_shared<std::vector<Output::PoseTrailPose>>(2);
    (*base.poseTrail)[0].time = 1.0;
    (*base.poseTrail)[0].frameNumber = 10;
    (*base.poseTrail)[1].time = 0.9;
    base.pointFeatures = std::make_shared<std::vector<PointFeature>>(1);
    (*base.pointFeatures)[0].pixelCoordinates = Eigen::Vector2f(10, 20);
    rig.imuRange(0.9, 1.0);
    rig.frontEnd->addVioOutput(base);
    rig.imu(1.01);
    rig.frontEnd->addTrigger(1.01, -1);
    const std::vector<Output> out = rig.drain();
    ASSERT_EQ(out.size(), 1u);
    // The newest trail entry is moved to the IMU time, which belongs to no frame, hence -1. The
    // feature likewise has no pixel position at that time.
    EXPECT_EQ(out[0].poseTrailFrameNumber(0), -1);
    EXPECT_EQ(out[0].poseTrailTime(0), 1.01);
    EXPECT_EQ((*out[0].pointFeatures)[0].pixelCoordinates, Eigen::Vector2f(-1, -1));
    // `base` holds the same vectors through shared pointers, so an in-place edit for the IMU-rate
    // output would show up here.
    EXPECT_EQ((*base.poseTrail)[0].frameNumber, 10);
    EXPECT_EQ((*base.poseTrail)[0].time, 1.0);
    EXPECT_EQ((*base.pointFeatures)[0].pixelCoordinates, Eigen::Vector2f(10, 20));
}

} // namespace front_end_test
} // namespace odometry
} // namespace kelvaro
