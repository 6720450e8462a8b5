/*
 * Feeds a control with synthetic IMU samples, frames, poses and triggers, then checks what reached
 * the back end, the output callback and stderr. A Harness builds the control on first use around a
 * ScriptedBackEnd, which answers with statuses from a shared Script and records its calls there.
 * The Script outlives every rebuilt back end, so its counters run on across resets. With the
 * worker thread off, which is the harness default, the records can be read straight after run().
 * With it on, tests poll only framesDone and destroy the control before they read the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error_text.hpp"
#include "odometry/control/control.hpp"
#include "odometry/sync/debug_api.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace odometry {
namespace control_test {

// What the scripted back ends of one control saw and did.
struct Script {
    // Status reported for frame k (the last entry repeats).
    std::vector<int> statuses{2};
    // Runs at the very start of process(), before the sample is recorded or its frame counted, so
    // a throw from here leaves no trace of that sample in the lists below. An empty function is
    // skipped.
    std::function<void(const SyncedSample &)> onSample;
    // Counts the first construction as well as the rebuilds: one reset leaves it at 2, while
    // `resets` then holds a single entry.
    int created = 0;
    // One entry per rebuild, holding the keepInitialization flag the control passed to the
    // factory. {false, false} means two rebuilds that both gave up the initialisation.
    std::vector<bool> resets;
    // Doubles as the index into `statuses`. Because rebuilt back ends share it, a new one
    // continues with the next status instead of starting the list again.
    int frames = 0;
    std::vector<SyncedSample> samples;
    std::vector<slam::PoseSample> poses;
    // Also gets the times listed as unplaced, so it shows what the control asked for, while the
    // harness's outputs show what it delivered.
    std::vector<double> writeOutputTimes;
    bool externalPoseActive = false;
    double timeShift = 0;
    // Trigger times the back end cannot place on its trail.
    std::vector<double> unplacedTriggerTimes;
    // Readable from other threads while a worker processes.
    std::atomic<int> framesDone{0};
};

// Stands in for a real filter: it computes nothing, answers from the script and writes down what
// it was given. It keeps almost no state of its own, because the control may replace it at any
// time and the tests look at the Script afterwards.
class ScriptedBackEnd : public EkfBackEnd {
public:
    explicit ScriptedBackEnd(std::shared_ptr<Script> script) : script(std::move(script)) {}
    void connectDebugAPI(DebugAPI &) override {}
    std::string debugString() const override { return "scripted"; }
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &poses, const AhrsOutput *,
        const std::optional<util::GnssConverter> &, std::shared_ptr<const vps::AltitudeService>, Output &out) override {
        // Comes first so that a test can throw in place of the processing, or look at `created`
        // while the sample is being handled.
        if (script->onSample) script->onSample(sample);
        script->samples.push_back(sample);
        script->poses.insert(script->poses.end(), poses.begin(), poses.end());
        // Samples without a frame are recorded but yield no output, so output and status counts
        // follow the frames and not the 100 Hz IMU rate.
        if (!sample.frameSet) return NO_OUTPUT;
        const std::size_t k = static_cast<std::size_t>(script->frames++);
        // The index stops at the last entry: with {2, 0}, frame 0 gets 2 and every later frame
        // gets 0. The list must hold at least one entry, since size() - 1 would wrap round on an
        // empty one.
        out.status = script->statuses[std::min(k, script->statuses.size() - 1)];
        // The tag carries the frame number, which lets a test tell which frame an output came
        // from, and see that a reported loss repeats the tag of the output before it.
        out.tag = static_cast<std::uint32_t>(sample.frameSet->number);
        out.setPosition(Eigen::Vector3d(static_cast<double>(k), 0, 0));
        // Last step of a frame, so a thread that reads the new count also sees the records made
        // for that frame. The output callback has not run for it yet at this point.
        ++script->framesDone;
        return OUTPUT;
    }
    bool isAwaitingInitialization() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}
    // Serves trigger times. The result is judged through lastOutputValid(), which refers to the
    // latest call of this method, so the two belong together in that order.
    void writeOutput(double time, Output &out, bool interpolate) override {
        EXPECT_TRUE(interpolate);
        script->writeOutputTimes.push_back(time);
        out.status = 2;
        out.setPosition(Eigen::Vector3d(time, 1, 1));
        // Exact comparison of doubles is enough here, because the tests list the same literal that
        // they pass to addTrigger() and the control is expected to hand it on unchanged.
        placed = std::find(script->unplacedTriggerTimes.begin(), script->unplacedTriggerTimes.end(), time)
            == script->unplacedTriggerTimes.end();
    }
    bool lastOutputValid() const override { return placed; }
    void restartInitialization(const Eigen::Vector3d &, const Eigen::Vector4d &, bool) override {}
    double timeShift() const override { return script->timeShift; }
    int trackingStatus() const override { return 2; }
    bool isGlobalFrameAligned() const override { return false; }
    bool isExternalPoseActive() const override { return script->externalPoseActive; }
    Eigen::Vector3d initializationState() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d currentOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }

private:
    std::shared_ptr<Script> script;
    bool placed = true;
};

// Holds one control with everything it is fed and everything it delivers. Parameters have to be
// set before the first call of control() or run(), because that call creates the control from
// them.
struct Harness {
    // Without the worker the tests are deterministic: no sleeping or polling is needed before the
    // results are checked. Tests of the worker switch it back on before the control exists.
    Harness() { parameters.odometry.vioThread = false; }

    // The output callback captures `this`, so the harness must stay where it is once the control
    // has been created.
    Control &control() {
        if (!instance) {
            instance = createControlWithBackEnd(
                parameters,
                [this](const Output &out) {
                    outputs.push_back(out);
                    if (onOutput) onOutput(out);
                },
                [s = script](std::unique_ptr<BackEnd> previous, bool keepInitialization) -> std::unique_ptr<BackEnd> {
                    // `previous` is null at the first construction and set at a rebuild, which is
                    // how a reset is told from the initial build.
                    if (previous) s->resets.push_back(keepInitialization);
                    ++s->created;
                    return std::make_unique<ScriptedBackEnd>(s);
                });
        }
        return *instance;
    }

    // IMU at 100 Hz up to `until`, a frame every 0.1 s.
    void run(double until) {
        // The time is computed from the index rather than summed up, so rounding errors do not
        // accumulate over long runs. The 1e-9 keeps the sample at `until` itself in the run when
        // 0.01 * imuIndex lands just above it.
        for (; nextImu <= until + 1e-9; ++imuIndex, nextImu = 0.01 * imuIndex) {
            if (imuIndex % 10 == 5) {
                auto frameSet = std::make_shared<tracker::FrameSet>();
                // Each frame is stamped 0.05 s ahead of the IMU sample it arrives with: index 5
                // gives 0.05 + 0.05 = 0.1 s, index 15 gives 0.2 s. It has to wait for the IMU to
                // catch up, so run(1.0) adds ten frames and the one stamped 1.0 is still waiting
                // at the end.
                frameSet->reset(nextImu + 0.05, frameNumber++, nullptr);
                control().addFrameSet(frameSet);
            }
            control().addGyro(nextImu, Eigen::Vector3d(0.01, 0, 0));
            control().addAcc(nextImu, Eigen::Vector3d(0, 0, 9.81));
        }
    }

    std::vector<int> outputStatuses() const {
        std::vector<int> out;
        for (const Output &o : outputs) out.push_back(o.status);
        return out;
    }

    Parameters parameters;
    // Created with the harness, so a test can fill in statuses before the control exists. The
    // factory keeps its own reference.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // Filled by the callback, which runs on the worker when vioThread is on; in that case read it
    // only after `instance` has been reset.
    std::vector<Output> outputs;
    // Called from the output callback after the output is kept.
    std::function<void(const Output &)> onOutput;
    // Declared after the script, the outputs and the callback, so it is destroyed before them: a
    // worker may still be delivering into those members until the control's destructor has joined
    // it.
    std::unique_ptr<Control> instance;
    // Goes together with nextImu. A test that makes the IMU jump must set both, as run() takes the
    // first time from nextImu and the later ones from this index.
    int imuIndex = 0;
    double nextImu = 0;
    int frameNumber = 0;
};

TEST(ControlDelivery, DefaultRulesHideInitAndReportLossOnce) {
    Harness h;
    // Frames 0 and 1 are hidden, 2 and 3 delivered, 4 reported as the loss, 5 swallowed as a
    // repeat, and 6, 7 and 8 delivered, the last by repeating the final entry. That gives the six
    // outputs expected below.
    h.script->statuses = {0, 1, 2, 2, 3, 3, 2, 2};
    h.run(1.0);
    ASSERT_EQ(h.script->frames, 9);
    EXPECT_EQ(h.outputStatuses(), (std::vector<int>{2, 2, 3, 2, 2, 2}));
    // The loss is reported with the last delivered output.
    EXPECT_EQ(h.outputs[2].tag, h.outputs[1].tag);
    // Frame 3 is the second one delivered, and frames are stamped from 0.1 s in steps of 0.1 s,
    // hence 0.4. The scripted back end never sets the time, so it comes from the control.
    EXPECT_EQ(h.outputs[1].time, 0.4);
    // Each reported loss rebuilds the back end, keeping its initialisation.
    EXPECT_EQ(h.script->resets, (std::vector<bool>{true, true}));
}

// The IMU falls silent while frames go on, then comes back: the loss is
// reported once, with the last output, as soon as the silence is known; the
// back end starts again from its last good pose once, and its outputs are
// delivered again after the gap.
TEST(ControlImuGap, SilenceReportsTheLossOnceAndTheBackEndStartsAgain) {
    Harness h;
    h.run(1.0);
    const std::size_t before = h.outputs.size();
    ASSERT_GT(before, 0u);
    // Sample times that reached a rebuilt back end.
    std::vector<double> rebuiltSaw;
    // Takes the raw pointer because the script itself stores this function: a captured shared_ptr
    // would make the script own itself and never be freed.
    h.script->onSample = [script = h.script.get(), &rebuiltSaw](const SyncedSample &sample) {
        // `created` is 1 while the first back end is in use, so samples that still reach that one
        // are left out.
        if (script->created > 1) rebuiltSaw.push_back(sample.time);
    };
    testing::internal::CaptureStderr();
    // The last IMU sample is at 1.0 s and the frames run from 1.05 to 2.95 s. The silence thus
    // grows to 1.95 s, which the final warning prints as 2.0.
    for (int k = 0; k < 20; ++k) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->reset(1.05 + 0.1 * k, h.frameNumber++, nullptr);
        h.control().addFrameSet(frameSet);
    }
    const std::string silent = testing::internal::GetCapturedStderr();
    EXPECT_EQ(silent,
        "Kelvaro WARN: No IMU data for 0.6 s while frames arrive\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 1.0 s\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 1.5 s\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 2.0 s\n");
    // Exactly one more output: the loss. None of the twenty frames may produce one, because no IMU
    // data ever reaches their times.
    ASSERT_EQ(h.outputs.size(), before + 1);
    EXPECT_EQ(h.outputs.back().status, 3);
    EXPECT_EQ(h.outputs.back().tag, h.outputs[before - 1].tag);
    EXPECT_EQ(h.script->resets, std::vector<bool>{true});

    // Index 300 matches 3.0 s, 2 s after the last sample at 1.0 s. This is the gap that the
    // message below names.
    h.imuIndex = 300;
    h.nextImu = 3.0;
    testing::internal::CaptureStderr();
    h.run(3.5);
    const std::string resumed = testing::internal::GetCapturedStderr();
    EXPECT_NE(resumed.find("Kelvaro WARN: No IMU data for 2.0 s: the odometry starts again from its last good pose\n"),
        std::string::npos)
        << resumed;
    // The back end rebuilt at the silence is the one that starts again:
    // samples still queued from before the gap do not reach it, so it is
    // not rebuilt a second time when the data returns.
    EXPECT_EQ(h.script->resets, std::vector<bool>{true});
    EXPECT_EQ(h.script->created, 2);
    ASSERT_FALSE(rebuiltSaw.empty());
    EXPECT_GE(rebuiltSaw.front(), 3.0 - 1e-9);
    ASSERT_GT(h.outputs.size(), before + 1);
    EXPECT_EQ(h.outputs.back().status, 2);
}

// A gap of IMU and frames alike: the first sample after it reports the loss
// and starts the back end again.
TEST(ControlImuGap, GapWithoutFramesReportsTheLossAtTheNextSample) {
    Harness h;
    h.run(1.0);
    const std::size_t before = h.outputs.size();
    // Skips from 1.0 s straight to 2.5 s. Frames come out of run() too, so they pause with the
    // IMU, and the 1.5 s gap can only be noticed when the next sample arrives.
    h.imuIndex = 250;
    h.nextImu = 2.5;
    testing::internal::CaptureStderr();
    h.run(3.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Kelvaro WARN: Large time gap between IMU samples: 1.5000s\n", 0), 0u) << err;
    EXPECT_NE(err.find("Kelvaro WARN: No IMU data for 1.5 s: the odometry starts again from its last good pose\n"),
        std::string::npos)
        << err;
    // The frame before the gap still has its output; then the loss, once.
    ASSERT_GT(h.outputs.size(), before + 2);
    // This is the frame stamped 1.0 s, which was still waiting when the first run ended. The loss
    // that follows repeats its tag, not that of an earlier output.
    EXPECT_EQ(h.outputs[before].status, 2);
    EXPECT_EQ(h.outputs[before + 1].status, 3);
    EXPECT_EQ(h.outputs[before + 1].tag, h.outputs[before].tag);
    for (std::size_t i = before + 2; i < h.outputs.size(); ++i) EXPECT_EQ(h.outputs[i].status, 2);
    EXPECT_EQ(h.script->resets, std::vector<bool>{true});
}

// A sample stamped in the past (one stream's clock glitch) is not a gap:
// the samples after it follow the newest time before it.
TEST(ControlImuGap, SampleFromThePastIsNoGap) {
    // With only the gyroscope sample the two streams disagree about the time; with both, a
    // complete but old IMU sample exists. Neither may look like a gap of 0.8 s when the stream
    // goes on.
    for (const bool bothStreams : {false, true}) {
        Harness h;
        h.run(1.0);
        testing::internal::CaptureStderr();
        h.control().addGyro(0.2, Eigen::Vector3d(0.01, 0, 0));
        if (bothStreams) h.control().addAcc(0.2, Eigen::Vector3d(0, 0, 9.81));
        h.run(2.0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("No IMU data"), std::string::npos) << bothStreams << err;
        EXPECT_TRUE(h.script->resets.empty()) << bothStreams;
        for (const Output &o : h.outputs) EXPECT_EQ(o.status, 2) << bothStreams;
        // run(2.0) brings the total to twenty frames, and the one stamped 2.0 s may still be
        // waiting, which leaves nineteen.
        EXPECT_GE(h.outputs.size(), 19u) << bothStreams;
    }
}

// Every case plays the statuses 0, 1, 2, 3, 3. By the default rules only 2 and the first 3 would
// come out; each switch adds its own part, and outputAlways lets all five through.
TEST(ControlDelivery, SwitchesWidenWhatIsDelivered) {
    struct Case {
        const char *name;
        std::function<void(ParametersMain &)> set;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"while initialising", [](ParametersMain &p) { p.outputWhileInitializing = true; }, {0, 1, 2, 3}},
        {"while lost", [](ParametersMain &p) { p.outputWhileLost = true; }, {2, 3, 3}},
        {"always", [](ParametersMain &p) { p.outputAlways = true; }, {0, 1, 2, 3, 3}},
    };
    for (const Case &c : cases) {
        Harness h;
        h.parameters.odometry.resetOnFailure = false;
        // Has to come before run(), which creates the control from these parameters.
        c.set(h.parameters.odometry);
        h.script->statuses = {0, 1, 2, 3, 3};
        // Six frames go in, stamped 0.1 to 0.6 s, and the last is left waiting, so five are
        // processed: one for each scripted status.
        h.run(0.6);
        EXPECT_EQ(h.outputStatuses(), c.expected) << c.name;
    }
}

TEST(ControlDelivery, StalledInitialisationIsRestarted) {
    Harness h;
    h.script->statuses = {0};
    // Long enough for two restarts at 3 s intervals and too short for a third. Since tracking was
    // never reached, both restarts pass false and begin the initialisation anew.
    h.run(7.0);
    EXPECT_TRUE(h.outputs.empty());
    // First output at 0.1 s: restarts after 3 s and again 3 s later.
    EXPECT_EQ(h.script->resets, (std::vector<bool>{false, false}));
}

TEST(ControlDelivery, ZeroStatusAfterTrackingKeepsTheReportedStatus) {
    Harness h;
    // One tracked frame, then status 0 for good. Unlike a start that never tracked, the callback
    // must not see the 0, and the restart after the stall keeps the initialisation. At 3.5 s there
    // has been time for only one.
    h.script->statuses = {2, 0};
    h.run(3.5);
    ASSERT_FALSE(h.outputs.empty());
    for (const Output &o : h.outputs) EXPECT_EQ(o.status, 2);
    EXPECT_EQ(h.script->resets, std::vector<bool>{true});
}

TEST(ControlDelivery, ResetBeforeAnySampleDoesNothing) {
    Harness h;
    h.control().resetBackEnd(false);
    // The factory was called once, for the construction, and the early reset did not call it
    // again. The debug text below comes from that first back end.
    EXPECT_TRUE(h.script->resets.empty());
    EXPECT_EQ(h.script->created, 1);
    EXPECT_EQ(h.control().debugString(), "scripted");
}

TEST(ControlDelivery, WithoutFrameOutputsOnlyTriggersReachTheCallback) {
    Harness h;
    h.parameters.odometry.outputAtFrameTimes = false;
    h.run(0.3);
    EXPECT_TRUE(h.outputs.empty());
    // The trigger lies ahead of the IMU, which stands at 0.3 s, so it has to be kept until the
    // second run passes 0.45 s. Its tag is handed on to the output, in place of a frame number.
    h.control().addTrigger(0.45, 42);
    h.run(0.6);
    ASSERT_EQ(h.outputs.size(), 1u);
    EXPECT_EQ(h.outputs[0].tag, 42u);
    EXPECT_EQ(h.outputs[0].time, 0.45);
    EXPECT_EQ(h.script->writeOutputTimes, std::vector<double>{0.45});
    // No pose with WGS coordinates was added, so there is no origin to convert with.
    EXPECT_FALSE(h.outputs[0].hasGnssConverter);
}

TEST(ControlDelivery, TriggersTheBackEndCannotPlaceAreNotDelivered) {
    Harness h;
    h.parameters.odometry.outputAtFrameTimes = false;
    h.script->unplacedTriggerTimes = {0.45};
    h.run(0.3);
    h.control().addTrigger(0.45, 7);
    h.control().addTrigger(0.5, 8);
    h.run(0.7);
    // Both triggers were asked for, in time order. The first is held back only because
    // lastOutputValid() said no after it, and that must not affect the second.
    EXPECT_EQ(h.script->writeOutputTimes, (std::vector<double>{0.45, 0.5}));
    ASSERT_EQ(h.outputs.size(), 1u);
    EXPECT_EQ(h.outputs[0].tag, 8u);
}

TEST(ControlGlobalPoses, UncertainSamplesAreDroppedWithThinnedWarnings) {
    Harness h;
    h.run(0.2);
    slam::PoseSampleMaybeWgs pose;
    // The limit applies to the deviation, not the variance: sqrt(49) = 7 exceeds the 6.0 named in
    // the warning.
    pose.positionCovariance(0, 0) = 49.0; // horizontal uncertainty 7
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        pose.time = 0.25 + 0.01 * i;
        h.control().addPoseSample(pose);
    }
    // Kind 1 is an external pose, kind 0 a GNSS one, as the warnings of these tests name them.
    pose.kind = 1;
    pose.time = 0.36;
    h.control().addPoseSample(pose);
    h.run(0.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Dropping `GNSS` global pose inputs (count 1). Consider increasing `maxGnssUncertainty` "
        "(current value 6.0).\n"
        "Kelvaro WARN: Dropping `GNSS` global pose inputs (count 10). Consider increasing `maxGnssUncertainty` "
        "(current value 6.0).\n");
    // The external pose sample exceeds its own limit too; it shares the
    // counter (count 11: no warning).
    EXPECT_TRUE(h.script->poses.empty());

    Harness unlimited;
    // A limit of 0 turns the check off: the same covariance of 49 that was refused above now gets
    // through.
    unlimited.parameters.odometry.maxGnssUncertainty = 0;
    unlimited.run(0.2);
    pose.kind = 0;
    pose.time = 0.25;
    unlimited.control().addPoseSample(pose);
    unlimited.run(0.5);
    ASSERT_EQ(unlimited.script->poses.size(), 1u);
    EXPECT_EQ(unlimited.script->poses[0].time, 0.25);
}

TEST(ControlGlobalPoses, FirstWgsSampleFixesTheOriginAcrossResets) {
    Harness h;
    h.run(0.2);
    slam::PoseSampleMaybeWgs pose;
    pose.hasWgs = true;
    pose.latitude = 60.17;
    pose.longitude = 24.94;
    pose.altitude = 12.0;
    pose.time = 0.25;
    h.control().addPoseSample(pose);
    h.run(0.3);
    // The rebuild falls between the two poses. If it dropped the origin, the second pose would
    // become a new origin and land at y = 0 instead of 11.1.
    h.control().resetBackEnd(true);
    pose.latitude = 60.1701;
    pose.time = 0.35;
    h.control().addPoseSample(pose);
    h.control().addTrigger(0.4, 5);
    h.run(0.5);
    ASSERT_EQ(h.script->poses.size(), 2u);
    EXPECT_NEAR(h.script->poses[0].position.x(), 0.0, 1e-6);
    EXPECT_NEAR(h.script->poses[0].position.y(), 0.0, 1e-6);
    // Only latitude and longitude are taken relative to the first sample; the altitude of 12 m
    // stays as it is.
    EXPECT_NEAR(h.script->poses[0].position.z(), 12.0, 1e-6);
    // 0.0001 degrees of latitude is about 11.1 m north of the same origin.
    EXPECT_NEAR(h.script->poses[1].position.y(), 11.1, 0.1);
    ASSERT_FALSE(h.outputs.empty());
    EXPECT_TRUE(h.outputs.back().hasGnssConverter);
    // Must be the trigger's output: this run adds just the frames 0 to 4, so no frame can carry
    // the tag 5.
    EXPECT_EQ(h.outputs.back().tag, 5u);
}

TEST(ControlGlobalPoses, PosesAreExpressedForTheImu) {
    Harness h;
    // A pure shift of 1 m along z between the IMU and the output frame, so the conversion shows up
    // as a change of z alone.
    h.parameters.imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0, 0, 1);
    h.run(0.2);
    slam::PoseSampleMaybeWgs pose;
    pose.time = 0.25;
    pose.position = Eigen::Vector3d(1, 2, 3);
    h.control().addPoseSample(pose); // position only: unchanged
    pose.time = 0.26;
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    h.control().addPoseSample(pose);
    h.run(0.4);
    ASSERT_EQ(h.script->poses.size(), 2u);
    EXPECT_EQ(h.script->poses[0].position, Eigen::Vector3d(1, 2, 3));
    // The IMU origin lies at (0, 0, 1) in the output frame, so with an identity orientation the
    // IMU is at (1, 2, 3) + (0, 0, 1). Without an orientation that offset cannot be turned into
    // world axes, which is why the first pose stays unchanged.
    EXPECT_TRUE(h.script->poses[1].position.isApprox(Eigen::Vector3d(1, 2, 4)));
    EXPECT_TRUE(h.script->poses[1].orientation.isApprox(Eigen::Vector4d(1, 0, 0, 0)));
}

TEST(ControlGlobalPoses, ActiveExternalPoseWithholdsSamples) {
    Harness h;
    // The control asks the back end through isExternalPoseActive(); as long as the answer is yes,
    // a pose that would otherwise pass does not get to process().
    h.script->externalPoseActive = true;
    h.run(0.2);
    slam::PoseSampleMaybeWgs pose;
    pose.time = 0.25;
    h.control().addPoseSample(pose);
    h.run(0.4);
    EXPECT_TRUE(h.script->poses.empty());
}

TEST(ControlInputs, MagnetometerSamplesArePrepared) {
    Harness h;
    h.run(0.2);
    h.control().setWorldMagneticField(Eigen::Vector3d(1, 0, 0));
    h.control().addMagnetometer(0.25, Eigen::Vector3d(0.3, 0.1, 0.2));
    h.run(0.4);
    int prepared = 0;
    for (const SyncedSample &s : h.script->samples) {
        if (!s.hasMagnetometerResult) continue;
        ++prepared;
        EXPECT_EQ(s.magnetometerResult.field, Eigen::Vector3d(0.3, 0.1, 0.2));
        // Declination is counted from north, the y axis, towards east, the x axis. A field of (1,
        // 0, 0) points due east, hence 90 degrees.
        EXPECT_DOUBLE_EQ(s.magnetometerResult.declinationDegrees, 90.0);
    }
    // One reading must be attached to exactly one synced sample, neither repeated on the
    // neighbours nor lost.
    EXPECT_EQ(prepared, 1);
}

TEST(ControlInputs, AltitudeGetsItsOffset) {
    Harness h;
    h.parameters.odometry.altitudeOffset = 2.5f;
    h.run(0.2);
    h.control().addAltitude(0.25, 100.0);
    h.run(0.4);
    int seen = 0;
    for (const SyncedSample &s : h.script->samples) {
        if (!s.hasAltitude) continue;
        ++seen;
        // 100 + 2.5, a value that float represents exactly, so plain equality works.
        EXPECT_EQ(s.altitude.altitude, 102.5f);
    }
    EXPECT_EQ(seen, 1);
}

// The lines of `text` that start with `prefix`: the lines that matter to a
// check, whatever else a busy machine adds (thinned frames and the like).
std::vector<std::string> linesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts. Setting `start` to end + 1 then moves it
        // past the end of the text, which stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        start = end + 1;
    }
    return out;
}

TEST(ControlInputs, NonFiniteInputIsRejectedWithCountedWarnings) {
    Harness h;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    h.run(0.2);
    testing::internal::CaptureStderr();
    h.control().addGyro(0.205, Eigen::Vector3d(nan, 0, 0));
    h.control().addGyro(0.206, Eigen::Vector3d(0, std::numeric_limits<double>::infinity(), 0));
    h.run(0.3);
    // A time that is not a number is refused like a bad value and shares the gyroscope's counter,
    // making this the third drop; no second warning is due before the tenth.
    h.control().addGyro(nan, Eigen::Vector3d::Zero());
    h.control().addAcc(0.305, Eigen::Vector3d(0, nan, 0));
    slam::PoseSampleMaybeWgs pose;
    pose.time = 0.31;
    // The position itself is finite. One bad covariance entry is enough to refuse the whole pose.
    pose.positionCovariance(1, 1) = nan;
    h.control().addPoseSample(pose);
    h.control().addAltitude(0.31, nan);
    h.run(0.5);
    // Three bad gyroscope samples, warned about at the first.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Ignoring gyroscope input with non-finite values (count 1)\n"
        "Kelvaro WARN: Ignoring accelerometer input with non-finite values (count 1)\n"
        "Kelvaro WARN: Ignoring pose input with non-finite values (count 1)\n"
        "Kelvaro WARN: Ignoring altitude input with non-finite values (count 1)\n");
    for (const SyncedSample &s : h.script->samples) {
        EXPECT_TRUE(s.gyroscope.allFinite());
        EXPECT_TRUE(s.accelerometer.allFinite());
        EXPECT_FALSE(s.hasAltitude);
    }
    EXPECT_TRUE(h.script->poses.empty());
}

// Each case changes the defaults just enough to break one rule and expects the exact message.
// Several rules hold only in combination: a deviation of zero, for instance, is refused with
// useFactorGraphBackEnd, a negative one without it too.
TEST(ControlSettings, UnavailableAndUnsafeSettingsFailAtConstruction) {
    struct Case {
        std::function<void(Parameters &)> set;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The channel's default slot count of 0 cannot run the SLAM worker.
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.useSlam = true;
         },
            "Kelvaro error: slamMaxQueuedInputs must be a positive number of message slots for the SLAM worker with "
            "useFactorGraphBackEnd, useSlam, slamOwnThread and slamLimitQueuedInputs (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.useSlam = true;
             // Needed to get past the rule of the first case: with the default of 0 slots these
             // settings would also be refused for the queue, and the message might be that one.
             p.slam.slamMaxQueuedInputs = 2;
             p.slam.icpEnabled = true;
         },
            "Kelvaro error: icpEnabled is not available with useFactorGraphBackEnd and useSlam"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.useSlam = true;
             p.slam.slamMaxQueuedInputs = 2;
             p.slam.reconstructionEnabled = true;
         },
            "Kelvaro error: reconstructionEnabled is not available with useFactorGraphBackEnd and useSlam"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.keyframeCandidateInterval = 0;
         },
            "Kelvaro error: keyframeCandidateInterval must be at least 1 with useFactorGraphBackEnd (current value 0)"},
        // A one-keyframe window never adjusts and so never gives an output.
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.cameraTrailLength = 1;
         },
            "Kelvaro error: cameraTrailLength must be at least 2 with useFactorGraphBackEnd (current value 1)"},
        // The window divides by these deviations: at zero it never adjusts
        // and gives no output at all.
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.slamVisualNoise = 0;
         },
            "Kelvaro error: slamVisualNoise must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.visualMeasurementStd = 0;
         },
            "Kelvaro error: visualMeasurementStd must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.optimizationNoiseStd = 0;
         },
            "Kelvaro error: optimizationNoiseStd must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.initialVelocityStd = 0;
         },
            "Kelvaro error: initialVelocityStd must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.initialGyroscopeBiasStd = 0;
         },
            "Kelvaro error: initialGyroscopeBiasStd must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.odometry.initialAccelerometerBiasStd = 0;
         },
            "Kelvaro error: initialAccelerometerBiasStd must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.headingAnchorStdFactor = 0;
         },
            "Kelvaro error: headingAnchorStdFactor must be positive with useFactorGraphBackEnd (current value 0)"},
        {[](Parameters &p) { p.odometry.useAhrs = true; }, "Kelvaro error: `useAhrs` requires build with VPS support."},
        {[](Parameters &p) { p.odometry.ahrsConfiguration = "x"; },
            "Kelvaro error: `useAhrs` requires build with VPS support."},
        {[](Parameters &p) { p.odometry.useAerialVioInit = true; },
            "Kelvaro error: `useAerialVioInit` requires build with VPS support."},
        {[](Parameters &p) { p.odometry.vpsMapPath = "map"; },
            "Kelvaro error: `vpsMapPath` requires build with VPS support."},
        // Once refused only when the SLAM started, or never without SLAM.
        {[](Parameters &p) {
             p.slam.useSlam = true;
             p.slam.mapLoadPath = "map.bin";
         },
            "Kelvaro error: mapLoadPath requires: -fixedMap"},
        {[](Parameters &p) {
             p.slam.mapLoadPath = "map.bin";
             // The map needs both switches. The case above lacks fixedMap and this one lacks
             // useSlam, so each message names the switch that is absent.
             p.slam.fixedMap = true;
         },
            "Kelvaro error: mapLoadPath requires: -useSlam"},
        {[](Parameters &p) {
             p.slam.useFactorGraphBackEnd = true;
             p.slam.mapLoadPath = "map.bin";
             p.slam.fixedMap = true;
         },
            "Kelvaro error: mapLoadPath requires: -useSlam"},
        {[](Parameters &p) { p.tracker.maxTracks = -5; },
            "Kelvaro error: maxTracks must be between 0 and 100000 (current value -5)"},
        {[](Parameters &p) { p.tracker.maxTracks = 2000000000; },
            "Kelvaro error: maxTracks must be between 0 and 100000 (current value 2000000000)"},
        {[](Parameters &p) { p.tracker.opticalFlowWindow = 2; },
            "Kelvaro error: opticalFlowWindow must be between 3 and 1000 pixels (current value 2)"},
        {[](Parameters &p) { p.tracker.opticalFlowWindow = 100000; },
            "Kelvaro error: opticalFlowWindow must be between 3 and 1000 pixels (current value 100000)"},
        {[](Parameters &p) { p.tracker.opticalFlowPyramidLevels = -1; },
            "Kelvaro error: opticalFlowPyramidLevels must be between 0 and 30 (current value -1)"},
        {[](Parameters &p) { p.tracker.opticalFlowPyramidLevels = 2000000000; },
            "Kelvaro error: opticalFlowPyramidLevels must be between 0 and 30 (current value 2000000000)"},
        {[](Parameters &p) { p.odometry.visualUpdateFrameInterval = 0; },
            "Kelvaro error: visualUpdateFrameInterval must be at least 1 (current value 0)"},
        {[](Parameters &p) { p.odometry.frameQueueSize = 0; },
            "Kelvaro error: frameQueueSize must be at least 1 (current value 0)"},
        // Deviations enter squared: a negative one would pass as positive.
        {[](Parameters &p) { p.odometry.gyroscopeNoise = -1; },
            "Kelvaro error: gyroscopeNoise must not be negative: it is a standard deviation (current value -1)"},
        {[](Parameters &p) { p.odometry.visualMeasurementStd = -5; },
            "Kelvaro error: visualMeasurementStd must not be negative: it is a standard deviation (current value -5)"},
        {[](Parameters &p) { p.slam.slamVisualNoise = -0.01f; },
            "Kelvaro error: slamVisualNoise must not be negative: it is a standard deviation (current value -0.01)"},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        c.set(parameters);
        // errorText() runs the call and returns the text of the exception, or "<no exception>" if
        // none came. The factory can return null because the settings are expected to be refused
        // before a back end is used.
        EXPECT_EQ(test::errorText<std::runtime_error>([&] {
            createControlWithBackEnd(parameters, [](const Output &) {},
                [](std::unique_ptr<BackEnd>, bool) -> std::unique_ptr<BackEnd> { return nullptr; });
        }),
            c.expected);
    }
}

TEST(ControlInputs, VpsIsNotSupported) {
    Harness h;
    // Unlike the settings above, this is refused at the call: a control can be built and used as
    // long as no VPS input is added.
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { h.control().addVps(1.0); }),
        "Kelvaro error: VPS integration is not supported in this build");
}

TEST(ControlWorker, BackEndFailureReachesTheCaller) {
    Harness h;
    h.parameters.odometry.vioThread = true;
    // Throws on the worker thread, where no caller could catch it. The control has to keep the
    // error and raise it from a later add call.
    h.script->onSample = [](const SyncedSample &sample) {
        // Any frame from the third on: a worker lagging on a busy machine may
        // have dropped one of them.
        if (sample.frameSet && sample.frameSet->number >= 2) throw std::runtime_error("Kelvaro error: injected");
    };
    testing::internal::CaptureStderr();
    std::string error = "<no exception>";
    for (int round = 0; round < 5000 && error == "<no exception>"; ++round) {
        // Each round moves the end by 0.01 s and so adds one IMU sample. The error may surface in
        // any of these calls, so the loop goes on until it does, for at most 5000 rounds.
        error = test::errorText<std::runtime_error>([&] { h.run(0.01 * round); });
        // After round 50 the frames that throw, stamped 0.3 s and later, have been added. The
        // pauses then give the worker time to reach one.
        if (error == "<no exception>" && round > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(error, "Kelvaro error: injected");
    // One error line, this one; warnings may come with it when the worker
    // lags behind on a busy machine.
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "Kelvaro ERROR: "),
        std::vector<std::string>{"Kelvaro ERROR: odometry processing stopped: Kelvaro error: injected"});
    h.instance.reset(); // joins cleanly
}

// The output callback runs without the control's lock, on the caller's thread
// and on the worker: it may ask for the back end's debug text and reset the
// back end.
TEST(ControlDelivery, OutputCallbackMayCallBackIntoTheControl) {
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker" : "caller");
        Harness h;
        h.parameters.odometry.vioThread = worker;
        std::vector<std::string> texts;
        // Taken once: the harness's pointer is cleared before the control
        // it held is destroyed, while the worker may still be delivering.
        Control &control = h.control();
        h.onOutput = [&](const Output &) {
            texts.push_back(control.debugString());
            // Resets exactly once, at the second output, from within the delivery of that output.
            // If the control held its lock during the callback, this call could block for ever.
            if (texts.size() == 2) control.resetBackEnd(true);
        };
        h.run(1.0);
        // Waits up to about 20 s but leaves as soon as the ninth frame is done. The count goes up
        // before the callback runs for that frame, so the join below is still needed before
        // `texts` is read.
        for (int i = 0; i < 20000 && h.script->framesDone.load() < 9; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        h.instance.reset(); // joins the worker: `texts` is this thread's again
        EXPECT_EQ(h.script->framesDone.load(), 9);
        EXPECT_EQ(texts, std::vector<std::string>(h.outputs.size(), "scripted"));
        EXPECT_EQ(h.outputs.size(), 9u);
        EXPECT_EQ(h.script->resets, std::vector<bool>{true});
    }
}

// Values no IMU measures are dropped at the entry, counted, with a warning at
// the 1st, 10th, 100th ... drop; nothing of them reaches the back end.
TEST(ControlInputs, ImplausibleImuValuesAreDroppedWithCountedWarnings) {
    struct Case {
        const char *name;
        Eigen::Vector3d gyroscope;
        Eigen::Vector3d accelerometer;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"gyroscope 100.5 rad/s", Eigen::Vector3d(0, 0, 100.5), Eigen::Vector3d(0, 0, 9.81),
            "Kelvaro WARN: Ignoring gyroscope input beyond 100 rad/s"},
        {"accelerometer -1000.5 m/s^2", Eigen::Vector3d::Zero(), Eigen::Vector3d(-1000.5, 0, 0),
            "Kelvaro WARN: Ignoring accelerometer input beyond 1000 m/s^2"},
        {"at the bounds", Eigen::Vector3d(100, -100, 0), Eigen::Vector3d(1000, 0, -1000), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.run(0.2);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 12; ++i) {
            // The twelve times run from 0.2002 to 0.2046 s, after the sample at 0.20 and before
            // the one at 0.21, so they are in order. Twelve drops give the warnings for count 1
            // and count 10, and no more.
            const double t = 0.2002 + 0.0004 * i; // between the run's samples
            h.control().addGyro(t, c.gyroscope);
            h.control().addAcc(t, c.accelerometer);
        }
        h.run(0.5);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warning.empty()) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err, c.warning + " (count 1)\n" + c.warning + " (count 10)\n");
        for (const SyncedSample &s : h.script->samples) {
            // The harness's own samples have 0.01 rad/s and 9.81 m/s^2, well under these limits,
            // so one implausible value getting through would show.
            EXPECT_LT(s.gyroscope.cwiseAbs().maxCoeff(), 1.0);
            EXPECT_LT(s.accelerometer.cwiseAbs().maxCoeff(), 10.0);
        }
    }
}

// Altitudes no device reaches, and global poses stamped far ahead of the IMU
// and frames (another clock: they would wait for ever), are dropped at the
// entry with a warning naming them; plausible ones reach the back end.
TEST(ControlInputs, ImpossibleAltitudesAndPoseTimesAreDroppedWithWarnings) {
    struct Case {
        const char *name;
        std::function<void(Control &)> feed;
        std::string warning; // empty: the input reaches the back end
    };
    auto pose = [](double time, std::int32_t kind) {
        slam::PoseSampleMaybeWgs p;
        p.time = time;
        p.kind = kind;
        return p;
    };
    const std::vector<Case> cases = {
        {"altitude 1e9 m", [](Control &c) { c.addAltitude(0.25, 1e9); },
            "Kelvaro WARN: Ignoring altitude input beyond 1e+06 m of sea level (count 1)\n"},
        {"altitude -2e6 m", [](Control &c) { c.addAltitude(0.25, -2e6); },
            "Kelvaro WARN: Ignoring altitude input beyond 1e+06 m of sea level (count 1)\n"},
        {"altitude of a summit", [](Control &c) { c.addAltitude(0.25, 8848.0); }, ""},
        {"GNSS in seconds since an epoch", [&](Control &c) { c.addPoseSample(pose(1.7e9, 0)); },
            "Kelvaro WARN: Ignoring GNSS input at 1700000000.000000 s, 1.7e+09 s ahead of the IMU and frame inputs: "
            "its time must be in their clock (count 1)\n"},
        {"external pose 100 s ahead", [&](Control &c) { c.addPoseSample(pose(100.2, 1)); },
            "Kelvaro WARN: Ignoring external pose input at 100.200000 s, 100 s ahead of the IMU and frame inputs: "
            "its time must be in their clock (count 1)\n"},
        {"GNSS a little ahead", [&](Control &c) { c.addPoseSample(pose(0.3, 0)); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Turns the uncertainty checks off, so a pose can be dropped only for its time. The limits
        // must be set before run() creates the control.
        h.parameters.odometry.maxGnssUncertainty = 0;
        h.parameters.odometry.maxExternalPoseUncertainty = 0;
        // Leaves the newest input at 0.2 s, which makes the external pose at 100.2 s the 100 s
        // ahead that its warning states.
        h.run(0.2);
        testing::internal::CaptureStderr();
        c.feed(h.control());
        h.run(0.5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        std::size_t altitudes = 0;
        for (const SyncedSample &s : h.script->samples) altitudes += s.hasAltitude ? 1 : 0;
        // Every case feeds a single input, either an altitude or a pose, so the sum is 1 if it got
        // through and 0 if it was dropped.
        EXPECT_EQ(altitudes + h.script->poses.size(), c.warning.empty() ? 1u : 0u);
    }
}

// One time far ahead of the other inputs is a glitch: dropped with a counted
// warning, and its stream goes on. When a stream keeps the new times, the
// third such input re-anchors it.
TEST(ControlInputs, TimeJumpsAreGlitchesUntilTheStreamConfirmsThem) {
    Harness h;
    h.run(0.3);
    testing::internal::CaptureStderr();
    h.control().addGyro(1e6, Eigen::Vector3d::Zero());
    // Expected to be reported as 2e+06 s ahead. If the rejected gyroscope time of 1e6 had moved
    // the reference, the distance would come out as 1e+06 s.
    h.control().addAcc(2e6, Eigen::Vector3d(0, 0, 9.81));
    auto glitched = std::make_shared<tracker::FrameSet>();
    glitched->reset(3e6, 99, nullptr);
    h.control().addFrameSet(glitched);
    h.run(0.6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Ignoring gyroscope input at 1000000.000000 s, 1e+06 s ahead of the other inputs (timestamp "
        "glitch, count 1)\n"
        "Kelvaro WARN: Ignoring accelerometer input at 2000000.000000 s, 2e+06 s ahead of the other inputs "
        "(timestamp glitch, count 1)\n"
        "Kelvaro WARN: Ignoring frame input at 3000000.000000 s, 3e+06 s ahead of the other inputs (timestamp "
        "glitch, count 1)\n");
    const int framesBefore = h.script->frames;
    EXPECT_GE(framesBefore, 4);
    for (const SyncedSample &s : h.script->samples) {
        EXPECT_LT(s.time, 1.0);
        if (s.frameSet) EXPECT_NE(s.frameSet->number, 99);
    }

    // Every stream moves 100 s on: each loses two inputs, then follows.
    testing::internal::CaptureStderr();
    // Index and time move together, from 0.61 to 100.61 s. Adding a multiple of ten also keeps the
    // rhythm of one frame every ten samples.
    h.imuIndex += 10000;
    h.nextImu = 0.01 * h.imuIndex;
    h.run(101.5);
    const std::string err = testing::internal::GetCapturedStderr();
    // The gyroscope was last at 0.60 s. Its inputs at 100.61 and 100.62 s are taken for glitches,
    // and the third, at 100.63 s, confirms the jump: 100.63 - 0.60 = 100.03.
    EXPECT_EQ(linesStartingWith(err, "Kelvaro WARN: gyroscope input times jumped ahead by"),
        std::vector<std::string>{"Kelvaro WARN: gyroscope input times jumped ahead by 100.03 s; following the new times"});
    EXPECT_GT(h.script->frames, framesBefore + 5);
    EXPECT_GT(h.script->samples.back().time, 101.4);
}

TEST(ControlWorker, ImuFromTwoThreadsReachesTheBackEndInTimeOrder) {
    Harness h;
    h.parameters.odometry.vioThread = true;
    // Taken before the threads start, because Harness::control() creates the control on first use
    // without a lock; two threads calling it could both try to create it.
    Control &control = h.control();
    const int n = 3000;
    // One stream may run ahead of the other: long-queue warnings are fine here.
    testing::internal::CaptureStderr();
    std::thread gyro([&] {
        for (int i = 0; i < n; ++i) control.addGyro(0.01 * i, Eigen::Vector3d::Zero());
    });
    std::thread acc([&] {
        // The 1 ms offset means that the two streams never carry the same time, so the order at
        // the back end does not rest on equal stamps.
        for (int i = 0; i < n; ++i) control.addAcc(0.01 * i + 0.001, Eigen::Vector3d(0, 0, 9.81));
    });
    gyro.join();
    acc.join();
    auto frameSet = std::make_shared<tracker::FrameSet>();
    // Lies within the 29.99 s of IMU data. About 2900 sample times precede it, so once this frame
    // is done most of the stream has passed through, which is what the limit of 2800 below relies
    // on.
    frameSet->reset(29.0, 0, nullptr);
    control.addFrameSet(frameSet);
    for (int i = 0; i < 20000 && h.script->framesDone.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    h.instance.reset();
    // Ends the capture and discards the text, since queue warnings depend on how the threads
    // happened to run.
    testing::internal::GetCapturedStderr();
    ASSERT_GT(h.script->samples.size(), 2800u);
    for (std::size_t i = 1; i < h.script->samples.size(); ++i) {
        // Strictly later, so equal times are refused as well as reversed ones.
        ASSERT_GT(h.script->samples[i].time, h.script->samples[i - 1].time) << i;
    }
}

TEST(ControlEkfSession, BuildsWithoutAnOutputProcessor) {
    Parameters parameters;
    parameters.odometry.vioThread = false;
    std::vector<Output> outputs;
    // Uses the control's own back end instead of the scripted one, with null as the output
    // processor. No frame is added, so the test covers construction and IMU input only.
    auto control = createControl(parameters, [&](const Output &o) { outputs.push_back(o); }, nullptr);
    for (int i = 0; i < 30; ++i) {
        control->addGyro(0.01 * i, Eigen::Vector3d::Zero());
        control->addAcc(0.01 * i, Eigen::Vector3d(0, 0, 9.81));
    }
    EXPECT_FALSE(control->debugString().empty());
}

TEST(ControlTimeShift, FrameTimesFollowTheBackEndEstimate) {
    for (bool estimate : {true, false}) {
        Harness h;
        h.parameters.odometry.estimateTimeShift = estimate;
        h.parameters.odometry.imuToCameraTimeShift = 0.01;
        h.script->timeShift = 0.02;
        h.run(0.5);
        int frames = 0;
        for (const SyncedSample &s : h.script->samples) {
            if (!s.frameSet) continue;
            ++frames;
            // With the estimate on, the configured 0.01 and the back end's 0.02 add up: a frame
            // given at 0.1 s is processed as 0.07 s. With it off neither shift is applied and the
            // time stays as given.
            EXPECT_NEAR(s.frameSet->time, s.frameSet->inputTime - (estimate ? 0.03 : 0.0), 1e-12);
        }
        EXPECT_GT(frames, 0);
    }
}

// Counts and stores the calls a test checks and returns null for every publisher and channel, so
// the control has to cope with a debug API that offers none.
class RecordingDebugApi : public DebugAPI {
public:
    DebugPublisher *publisher() override { return nullptr; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int, int) override { return nullptr; }
    void publishSample(const SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &,
        const std::vector<SampleSync::Trigger> &) override {
        // The control is expected to publish only samples that carry a frame, which makes this
        // count comparable with the frames the back end processed.
        EXPECT_TRUE(sample.frameSet);
        ++samples;
    }
    void frameProcessed() override { ++framesProcessed; }
    DebugChannel *channel(int) override { return nullptr; }
    void publishStatus(int status) override { statuses.push_back(status); }
    void publishPose(double time, const std::array<double, 3> &, const std::array<double, 4> &) override {
        poseTimes.push_back(time);
    }
    void publishMotion(const std::array<float, 3> &, const std::array<float, 3> &) override {}
    void publishGlobalOrigin(double latitude, double longitude) override {
        origins.emplace_back(latitude, longitude);
    }
    int samples = 0;
    int framesProcessed = 0;
    std::vector<int> statuses;
    std::vector<double> poseTimes;
    std::vector<std::pair<double, double>> origins;
};

TEST(ControlDebugApi, ReceivesTheCallsOfEachStep) {
    Harness h;
    RecordingDebugApi api;
    h.script->statuses = {0, 2};
    h.control().connectDebugAPI(api);
    h.run(0.25);
    slam::PoseSampleMaybeWgs pose;
    pose.hasWgs = true;
    pose.latitude = 1.0;
    pose.longitude = 2.0;
    pose.time = 0.26;
    h.control().addPoseSample(pose);
    h.control().addTrigger(0.3, 1);
    h.run(0.45);
    EXPECT_EQ(api.samples, h.script->frames);
    EXPECT_EQ(api.framesProcessed, h.script->frames);
    // Four frames, stamped 0.1 to 0.4 s, are processed by 0.45 s. The status 0 of the first is
    // published here although the default rules keep it from the output callback.
    EXPECT_EQ(api.statuses, (std::vector<int>{0, 2, 2, 2}));
    // One entry, for the trigger at 0.3 s. Frame outputs are not published as poses, otherwise 0.2
    // and 0.4 would be in the list too.
    EXPECT_EQ(api.poseTimes, std::vector<double>{0.3});
    EXPECT_EQ(api.origins, (std::vector<std::pair<double, double>>{{1.0, 2.0}}));
}

} // namespace control_test
} // namespace odometry
} // namespace kelvaro
