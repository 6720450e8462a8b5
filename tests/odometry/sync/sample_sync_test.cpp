/*
 * Feeds the sample synchroniser with IMU pairs, frames and auxiliary samples, and checks what it
 * hands to its callback and which warnings it prints. Each IMU pair can become one output sample,
 * and the other inputs are attached to a pair by time. Most tests use Recorder, which processes on
 * the calling thread, so results can be read as soon as an add call returns; the tests near the
 * end use a worker thread. Parameters must be set before the first sync() call, as that call
 * creates the synchroniser. Many expected texts are exact, so changing a warning or its thinning
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error_text.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/lidar_sample.hpp"

namespace kelvaro {
namespace odometry {
namespace sample_sync_test {

// A pair whose two sensors share one time. The gyroscope x value repeats the time, and the
// accelerometer reads gravity along z.
ImuPair imuAt(double t) {
    ImuPair pair;
    pair.time = t;
    pair.accelerometerTime = t;
    pair.gyroscope = Eigen::Vector3d(t, 0, 0);
    pair.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    return pair;
}

// Each call allocates a new frame set, so queued frames share no state.
std::shared_ptr<tracker::FrameSet> frameAt(double t, int number) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->reset(t, number, nullptr);
    return frameSet;
}

// A synchroniser on the caller's thread that records what it hands out.
struct Recorder {
    // Turning the worker off makes the callback run inside the add calls, so the vectors below
    // need no locking.
    explicit Recorder(SampleSync::Options options = {}) : options(options) { parameters.odometry.vioThread = false; }

    // Creates the synchroniser on first use, so a test can still change parameters after building
    // the Recorder. The callback captures this, so a Recorder must stay where it is once sync()
    // has been called.
    SampleSync &sync() {
        if (!instance) {
            instance = createSampleSync(
                parameters,
                [this](SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                    const std::vector<SampleSync::Trigger> &triggerList) {
                    // The sample is copied, but its frame set is a shared pointer and still refers
                    // to the same frame.
                    samples.push_back(sample);
                    poseSamples.push_back(poses);
                    triggers.push_back(triggerList);
                    // Tells the synchroniser whether this sample led to an output. Triggers are
                    // held back until that happens.
                    return produceOutput;
                },
                options);
        }
        return *instance;
    }

    // Each time is computed from the index, so rounding does not add up over the range. The margin
    // of 1e-9 keeps the end point: 0.0 to 0.5 gives 51 pairs.
    void imuRange(double from, double to, double step = 0.01) {
        for (int i = 0; from + i * step <= to + 1e-9; ++i) sync().addImu(imuAt(from + i * step));
    }

    // Lists the frames in the order they were handed out and skips samples that carry IMU data
    // only.
    std::vector<int> frameNumbers() const {
        std::vector<int> out;
        for (const SyncedSample &s : samples) {
            if (s.frameSet) out.push_back(s.frameSet->number);
        }
        return out;
    }

    Parameters parameters;
    SampleSync::Options options;
    bool produceOutput = false;
    std::vector<SyncedSample> samples;
    std::vector<std::vector<slam::PoseSampleMaybeWgs>> poseSamples;
    std::vector<std::vector<SampleSync::Trigger>> triggers;
    // Declared last so that it is destroyed first, while the vectors its callback writes to still
    // exist.
    std::unique_ptr<SampleSync> instance;
};

TEST(SampleSyncFrames, FullQueueKeepsEveryOtherFrame) {
    Recorder r;
    // Ten frames fill the queue. The eleventh makes room by removing every second one, 1, 3, 5, 7
    // and 9, which halves the frame rate evenly instead of leaving one long hole.
    for (int i = 0; i < 10; ++i) r.sync().addFrame(frameAt(1.0 + 0.1 * i, i));
    testing::internal::CaptureStderr();
    r.sync().addFrame(frameAt(2.0, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro WARN: Dropping 5 frames! Cause: No IMU input\n");
    r.imuRange(0.9, 2.2);
    EXPECT_EQ(r.frameNumbers(), (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

TEST(SampleSyncFrames, DropCauseNamesTheLeadOverTheImu) {
    Recorder r;
    r.imuRange(0.0, 0.5);
    // The IMU has reached 0.5 and the oldest waiting frame is at 1.0, which gives the lead of 0.5
    // s in the warning.
    for (int i = 0; i < 10; ++i) r.sync().addFrame(frameAt(1.0 + 0.1 * i, i));
    testing::internal::CaptureStderr();
    r.sync().addFrame(frameAt(2.0, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Dropping 5 frames! Likely cause: Frames are ahead of IMU by 0.5000s\n");
}

// An IMU that stops while frames go on: the drops name the silence, not
// speed; the silence is reported once, at half a second, on the processing
// thread; once the IMU is back a later silence is reported again.
TEST(SampleSyncFrames, AnImuThatStopsIsReportedOnceAsSilence) {
    std::vector<double> silences;
    SampleSync::Options options;
    options.onImuSilence = [&silences](double seconds) { silences.push_back(seconds); };
    Recorder r(options);
    r.imuRange(0.0, 1.0);
    int number = 0;
    testing::internal::CaptureStderr();
    // Ten frames wait after i = 10. The eleventh, 0.37 s after the last IMU pair, causes the first
    // drop of five; five more frames fill the queue again, so further drops come at i = 16, 21 and
    // 26. The silence of half a second falls on i = 15, between the first two.
    for (int i = 1; i <= 30; ++i) r.sync().addFrame(frameAt(1.0 + i / 30.0, number++));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 0.4 s\n"
        "Kelvaro WARN: No IMU data for 0.5 s while frames arrive\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 0.5 s\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 0.7 s\n"
        "Kelvaro WARN: Dropping 5 frames! Cause: no IMU data for 0.9 s\n");
    ASSERT_EQ(silences.size(), 1u);
    EXPECT_NEAR(silences[0], 0.5, 1e-9);

    // Back for a while, then silent again.
    r.imuRange(1.01, 3.0);
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 20; ++i) r.sync().addFrame(frameAt(3.0 + i / 30.0, number++));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro WARN: No IMU data for 0.5 s while frames arrive\n"), std::string::npos) << err;
    EXPECT_EQ(silences.size(), 2u);
}

// An IMU that lags but keeps coming, and one that runs ahead of the frames,
// is never reported silent.
TEST(SampleSyncFrames, LaggingOrLeadingImuIsNotSilence) {
    int silences = 0;
    SampleSync::Options options;
    options.onImuSilence = [&silences](double) { ++silences; };
    Recorder lagging(options);
    // With a lag of 1 s at 30 frames per second about 30 frames wait, so the queue needs more room
    // than the ten of the default.
    lagging.parameters.odometry.frameQueueSize = 100;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) {
        lagging.sync().addFrame(frameAt(1.0 + i / 30.0, i));
        // The IMU arrives 1 s behind the frames.
        lagging.imuRange(i / 30.0, (i + 1) / 30.0 - 0.005, 0.005);
    }
    Recorder leading(options);
    // The IMU ends at 5 s and the last frame is before 3 s, so the frames arrive while no new IMU
    // data does. Silence must be judged by times, not by calls.
    leading.imuRange(0.0, 5.0);
    for (int i = 0; i < 60; ++i) leading.sync().addFrame(frameAt(1.0 + i / 30.0, i));
    // Ends the capture; warnings of other kinds are of no interest here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(silences, 0);
}

// Frames inside a gap of the IMU data cannot be carried by any IMU pair:
// they are dropped with a thinned warning, and the frames after the gap go
// with their own pairs.
TEST(SampleSyncFrames, FramesInAnImuGapAreDropped) {
    Recorder r;
    r.imuRange(0.0, 1.0);
    // Frames 0 and 8 are near IMU pairs, 1 to 7 in the gap.
    for (int i = 0; i < 8; ++i) r.sync().addFrame(frameAt(1.05 + 0.12 * i, i));
    r.sync().addFrame(frameAt(2.04, 8));
    testing::internal::CaptureStderr();
    r.imuRange(2.0, 2.2);
    // Seven frames are dropped but only the first is reported, as the warnings are thinned.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Large time gap between IMU samples: 1.0000s\n"
        "Kelvaro WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n"
        "Kelvaro WARN: Dropping frame at 1.170000 s: no IMU data within 0.1 s of it (frames in IMU gaps: 1)\n");
    EXPECT_EQ(r.frameNumbers(), (std::vector<int>{0, 8}));
    // A sample takes the time of its IMU pair, not of its frame: frame 0 comes out at 1.0 although
    // it was taken at 1.05.
    const double times[] = {1.0, 2.04};
    int k = 0;
    for (const SyncedSample &s : r.samples) {
        if (s.frameSet) EXPECT_NEAR(s.time, times[k++], 1e-9);
    }
}

// The pair before a gap carries one frame; the others nearer to it than to
// the pair after the gap lie in the gap, and are reported so, not as late.
TEST(SampleSyncFrames, FramesNearTheStartOfAnImuGapAreReportedInTheGap) {
    Recorder r;
    r.imuRange(0.0, 1.0);
    // The frames at 1.03, 1.06 and 1.09 are all within 0.1 s of the pair at 1.0. It takes the
    // first, and the next pair comes only at 2.0.
    for (int i = 0; i < 3; ++i) r.sync().addFrame(frameAt(1.03 + 0.03 * i, i));
    testing::internal::CaptureStderr();
    r.imuRange(2.0, 2.2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.frameNumbers(), (std::vector<int>{0}));
    EXPECT_NE(err.find("Kelvaro WARN: Dropping frame at 1.060000 s: it lies in a gap of the IMU data, from 1.000000 s "
                       "to 2.000000 s (frames in IMU gaps: 1)\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("already processed"), std::string::npos) << err;
}

TEST(SampleSyncFrames, RepeatedTimesAreDiscardedWithThinnedWarnings) {
    Recorder r;
    r.sync().addFrame(frameAt(1.0, 0));
    testing::internal::CaptureStderr();
    // All of these repeat the time of frame 0. The warnings come at counts 1, 10 and 100, and the
    // first frame is the one kept.
    for (int i = 0; i < 100; ++i) r.sync().addFrame(frameAt(1.0, i + 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n"
        "Kelvaro WARN: Duplicate or unordered frame timestamps, discarded frame count 10\n"
        "Kelvaro WARN: Duplicate or unordered frame timestamps, discarded frame count 100\n");
    r.imuRange(0.9, 1.2);
    EXPECT_EQ(r.frameNumbers(), std::vector<int>{0});
}

TEST(SampleSyncFrames, FrameGoesToTheNearestImuPairAfterTheTimeShift) {
    Recorder r;
    // The shift is subtracted from the frame time: 1.0 - 0.045 = 0.955. The pairs around it are at
    // 0.94 and 0.96, so 0.96 wins. inputTime keeps the time as it was given.
    r.sync().setTimeShift(0.045);
    r.sync().addFrame(frameAt(1.0, 7));
    r.imuRange(0.80, 1.10, 0.02);
    ASSERT_EQ(r.frameNumbers(), std::vector<int>{7});
    for (const SyncedSample &s : r.samples) {
        if (!s.frameSet) continue;
        EXPECT_NEAR(s.time, 0.96, 1e-12);
        EXPECT_NEAR(s.frameSet->time, 0.955, 1e-12);
        EXPECT_EQ(s.frameSet->inputTime, 1.0);
    }
}

TEST(SampleSyncImu, RepeatedTimesAreQueuedWithThinnedWarnings) {
    Recorder r;
    // With this size at 0, the 2501 pairs below bring no warning about the buffer limit, so the
    // expected text holds only the duplicate warnings.
    r.parameters.odometry.auxiliarySampleQueueSize = 0;
    r.sync().addImu(imuAt(1.0));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2500; ++i) r.sync().addImu(imuAt(1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Duplicate IMU timestamps, count 1\n"
        "Kelvaro WARN: Duplicate IMU timestamps, count 50\n"
        "Kelvaro WARN: Duplicate IMU timestamps, count 2500\n");
}

TEST(SampleSyncImu, GapWarningOnlyOnceFramesArrive) {
    Recorder r;
    testing::internal::CaptureStderr();
    r.sync().addImu(imuAt(0.0));
    // A gap of 0.5 s, but no frame has arrived yet, so nothing is printed.
    r.sync().addImu(imuAt(0.5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    r.sync().addFrame(frameAt(5.0, 0));
    testing::internal::CaptureStderr();
    r.sync().addImu(imuAt(0.51));
    // 0.75 - 0.51 = 0.24 s. The same kind of gap is reported now that a frame has been seen.
    r.sync().addImu(imuAt(0.75));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Large time gap between IMU samples: 0.2400s\n"
        "Kelvaro WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

TEST(SampleSyncImu, WithoutFramesWaitsUntilTheBufferLimit) {
    Recorder r;
    r.parameters.odometry.auxiliarySampleQueueSize = 50;
    testing::internal::CaptureStderr();
    // This sends 49 pairs, one below the limit of 50. The next pair reaches the limit and releases
    // just the oldest one, at 0.0.
    r.imuRange(0.0, 0.48);
    EXPECT_TRUE(r.samples.empty());
    r.sync().addImu(imuAt(0.49));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: IMU buffer max size exceeded, not waiting for more frames\n");
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].time, 0.0);
}

// Beyond the buffer limit the IMU is processed without waiting for frames. A
// frame whose nearest IMU pair went by without it can no longer be processed
// at its time: it is dropped with a counted warning, never attached to a
// later pair. A frame from before the first IMU pair is late the same way.
TEST(SampleSyncFrames, FrameLateForItsImuPairIsDroppedNotAttachedLater) {
    Recorder r;
    r.parameters.odometry.auxiliarySampleQueueSize = 50;
    testing::internal::CaptureStderr();
    r.imuRange(0.0, 0.99);
    // 100 pairs went in and 49 stay buffered, so 51 were handed out, the last at 0.50.
    ASSERT_EQ(r.samples.size(), 51u);
    EXPECT_NEAR(r.samples.back().time, 0.50, 1e-12);
    r.sync().addFrame(frameAt(0.3, 1));
    r.sync().addFrame(frameAt(0.503, 2)); // nearer to 0.50, which went by
    r.sync().addFrame(frameAt(0.506, 3)); // nearer to 0.51, the next pair
    r.sync().addFrame(frameAt(0.8, 4));
    r.imuRange(1.0, 1.2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.frameNumbers(), (std::vector<int>{3, 4}));
    for (const SyncedSample &s : r.samples) {
        // Half the IMU spacing of 0.01 s is the furthest a frame can be from its nearest pair.
        if (s.frameSet) EXPECT_NEAR(s.time, s.frameSet->inputTime, 0.005) << s.frameSet->number;
    }
    EXPECT_NE(err.find("Kelvaro WARN: Dropping frame at 0.300000 s: IMU data up to 0.500000 s was already processed "
                       "without it (late frames: 1)\n"),
        std::string::npos)
        << err;

    Recorder first;
    first.sync().addFrame(frameAt(0.5, 1));
    // Slightly before the first pair but nearest to it, so it is still carried, unlike the frame
    // at 0.5.
    first.sync().addFrame(frameAt(0.996, 2));
    first.sync().addFrame(frameAt(1.04, 3));
    testing::internal::CaptureStderr();
    first.imuRange(1.0, 1.1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.frameNumbers(), (std::vector<int>{2, 3}));
}

// IMU data older than data already processed is dropped. When it keeps
// coming that way (the clock went back: a device that reset its clock), the
// synchroniser says so once, as an error, and tells the control; one late
// sample, or old data re-sent among current data, is no such event.
TEST(SampleSyncImu, AClockThatWentBackIsReportedOnce) {
    // One input pattern and the number of clock reports it must cause.
    struct Case {
        const char *name;
        std::function<void(Recorder &)> feed;
        int reports;
    };
    const std::vector<Case> cases = {
        {"one late sample", [](Recorder &r) {
             r.imuRange(0.0, 2.0);
             r.sync().addImu(imuAt(0.5));
             r.imuRange(2.01, 3.0);
         }, 0},
        {"old data re-sent among current data", [](Recorder &r) {
             r.imuRange(0.0, 2.0);
             // Each old sample is followed by a current one, so old data never arrives in an
             // unbroken run.
             for (int i = 1; i <= 100; ++i) {
                 r.sync().addImu(imuAt(2.0 + 0.01 * i));
                 r.sync().addImu(imuAt(0.5 + 0.01 * i));
             }
         }, 0},
        {"the clock goes back", [](Recorder &r) {
             r.imuRange(0.0, 2.0);
             r.imuRange(-3.0, -1.0);
         }, 1},
        {"the clock goes back twice", [](Recorder &r) {
             r.imuRange(0.0, 2.0);
             // The offset of half a step keeps these times from repeating earlier ones. Once they
             // pass 2.0, processing goes on as normal, so the next jump counts as a new event.
             r.imuRange(-3.005, 3.005); // passes the processed data again after 2 s
             r.imuRange(-3.0, -1.0);
         }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int reports = 0;
        SampleSync::Options options;
        // Without this the pairs would wait for frames, and no data would count as processed.
        options.waitForFrames = false;
        options.onClockBack = [&reports] { ++reports; };
        Recorder r(options);
        testing::internal::CaptureStderr();
        c.feed(r);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reports, c.reports);
        std::size_t lines = 0;
        // Counts the error lines by searching on from one character past the last hit; the log and
        // the callback must agree.
        for (std::size_t at = err.find("Kelvaro ERROR: Input times went back"); at != std::string::npos;
             at = err.find("Kelvaro ERROR: Input times went back", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(c.reports)) << err;
        // Whatever arrives, the samples handed out have strictly rising times.
        for (std::size_t i = 1; i < r.samples.size(); ++i) EXPECT_GT(r.samples[i].time, r.samples[i - 1].time);
    }
}

// The jump seen as the samples arrive and the processing that cannot go on
// are one event: the error names the jump warned about, with its size.
TEST(SampleSyncImu, TheClockBackErrorNamesTheJumpWarnedOnArrival) {
    // The warning is printed when the jump arrives, the error when processing cannot go on; both
    // must give the same size of jump.
    struct Case {
        const char *name;
        double landing; // where the IMU clock lands after 0..2 s
        std::string warning;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"back by 3 s", -1.0, "Kelvaro WARN: IMU timestamps went back by 3.000 s (-1.000000 s after 2.000000 s",
            "(the IMU timestamps went back by 3.000 s, as warned when the samples arrived)"},
        {"back by 1 s", 1.0, "Kelvaro WARN: IMU timestamps went back by 1.000 s (1.000000 s after 2.000000 s",
            "(the IMU timestamps went back by 1.000 s, as warned when the samples arrived)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleSync::Options options;
        options.waitForFrames = false;
        Recorder r(options);
        testing::internal::CaptureStderr();
        r.imuRange(0.0, 2.0);
        // The new clock runs for 0.8 s and ends at -0.2 or 1.8, so it never catches up with the
        // 2.0 already processed.
        r.imuRange(c.landing, c.landing + 0.8);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::size_t warned = err.find(c.warning);
        const std::size_t reported = err.find("Kelvaro ERROR: Input times went back");
        ASSERT_NE(warned, std::string::npos) << err;
        ASSERT_NE(reported, std::string::npos) << err;
        EXPECT_LT(warned, reported) << err;
        // Cut at the line end, so the detail must be in the error line itself and not in the
        // earlier warning.
        const std::string line = err.substr(reported, err.find('\n', reported) - reported);
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
    }
}

// A device that sends every IMU sample twice: each frame still goes with
// the pair nearest its time, just before or just after it, none is late.
TEST(SampleSyncFrames, RepeatedImuPairsCostNoFrame) {
    for (const double offset : {-0.003, 0.0, 0.003}) {
        SCOPED_TRACE(offset);
        Recorder r;
        // With an offset of -0.003 the first frame is at 0.097 and belongs to the pair at 0.10;
        // with 0.003 it is at 0.103 and belongs to the same pair.
        for (int k = 0; k < 5; ++k) r.sync().addFrame(frameAt(0.1 + 0.1 * k + offset, k));
        testing::internal::CaptureStderr();
        for (int i = 0; i <= 70; ++i) {
            r.sync().addImu(imuAt(0.01 * i));
            r.sync().addImu(imuAt(0.01 * i));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.frameNumbers(), (std::vector<int>{0, 1, 2, 3, 4}));
        for (const SyncedSample &s : r.samples) {
            // The bound is half the IMU spacing, with a little room for rounding.
            if (s.frameSet) EXPECT_NEAR(s.time, s.frameSet->inputTime, 0.005 + 1e-9) << s.frameSet->number;
        }
        EXPECT_EQ(err.find("Dropping frame"), std::string::npos) << err;
    }
}

TEST(SampleSyncImu, ImuBufferSpanHoldsSamplesBack) {
    SampleSync::Options options;
    options.waitForFrames = false;
    Recorder r(options);
    r.parameters.odometry.blockingImuSpanSeconds = 0.1f;
    // The pairs end at 0.09, a span below 0.1 s, so all are held. The one at 0.105 makes the span
    // 0.105 and releases the oldest; the remaining 0.095 is below the limit again, so just one
    // sample comes out.
    r.imuRange(0.0, 0.095);
    EXPECT_TRUE(r.samples.empty());
    r.sync().addImu(imuAt(0.105));
    EXPECT_EQ(r.samples.size(), 1u);
}

TEST(SampleSyncAuxiliary, LaterSamplesStayQueued) {
    SampleSync::Options options;
    options.waitForFrames = false;
    Recorder r(options);
    r.sync().addAltitude(10.0, 100.0f);
    // This one is queued before any IMU data arrives. Matching the sample at 10.0 must not consume
    // it.
    r.sync().addAltitude(10.5, 105.0f);
    r.sync().addHeading(8.0, 45.0f);
    r.imuRange(9.9, 10.7, 0.1);
    std::vector<std::pair<double, float>> altitudes;
    for (const SyncedSample &s : r.samples) {
        if (s.hasAltitude) altitudes.emplace_back(s.time, s.altitude.altitude);
    }
    ASSERT_EQ(altitudes.size(), 2u);
    EXPECT_NEAR(altitudes[0].first, 10.0, 1e-9);
    EXPECT_EQ(altitudes[0].second, 100.0f);
    EXPECT_NEAR(altitudes[1].first, 10.5, 1e-9);
    EXPECT_EQ(altitudes[1].second, 105.0f);
    // The heading sample lies more than the window before every sample.
    for (const SyncedSample &s : r.samples) EXPECT_FALSE(s.hasHeading);
}

TEST(SampleSyncAuxiliary, LastMatchWinsAndOlderSamplesGo) {
    SampleSync::Options options;
    options.waitForFrames = false;
    Recorder r(options);
    r.sync().addSpeed(SpeedSample{1.0, 1.0, 0.1});
    r.sync().addSpeed(SpeedSample{1.05, 2.0, 0.1});
    // Both speeds precede the first pair at 1.1. The later one is attached there and the older one
    // is thrown away, so no later sample carries a speed.
    r.imuRange(1.1, 1.5, 0.1);
    int withSpeed = 0;
    for (const SyncedSample &s : r.samples) {
        if (!s.hasSpeed) continue;
        ++withSpeed;
        EXPECT_EQ(s.speed.speed, 2.0);
    }
    EXPECT_EQ(withSpeed, 1);
}

TEST(SampleSyncAuxiliary, MagnetometerGoesToTheNearestPair) {
    SampleSync::Options options;
    options.waitForFrames = false;
    Recorder r(options);
    r.sync().setWorldMagneticField(Eigen::Vector3d(0, 1, 0));
    // This sample and the one at 1.004 both have 1.0 as their nearest pair. 1.004 is closer, 0.004
    // s against 0.02 s, and a pair carries one magnetometer sample.
    r.sync().addMagnetometer(0.98, Eigen::Vector3d(1, 0, 0));
    r.sync().addMagnetometer(1.004, Eigen::Vector3d(2, 0, 0));
    r.imuRange(1.0, 1.05, 0.01);
    std::vector<double> attached;
    for (const SyncedSample &s : r.samples) {
        if (!s.hasMagnetometer) continue;
        attached.push_back(s.magnetometer.time);
        EXPECT_NEAR(s.time, 1.0, 1e-9);
        // The field set once above travels with the attached sample.
        EXPECT_EQ(s.magnetometer.worldMagneticField, Eigen::Vector3d(0, 1, 0));
    }
    EXPECT_EQ(attached, std::vector<double>{1.004});
}

TEST(SampleSyncAuxiliary, LaggingMagnetometerIsDiscardedWithAWarning) {
    SampleSync::Options options;
    options.waitForFrames = false;
    Recorder r(options);
    for (double t : {0.0, 0.1, 0.2}) r.sync().addMagnetometer(t, Eigen::Vector3d::Zero());
    testing::internal::CaptureStderr();
    // The newest magnetometer sample, at 0.2, is 1.8 s behind the first pair, which is beyond the
    // 1.20 s in the warning.
    r.imuRange(2.0, 2.05);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging over 1.20s behind IMU.\n");
    // The last sample stays queued but is too old to attach.
    for (const SyncedSample &s : r.samples) EXPECT_FALSE(s.hasMagnetometer);
}

TEST(SampleSyncAuxiliary, LidarOnlyWithFramesAndNotTooOld) {
    Recorder r;
    auto lidar = [](double t) {
        auto sample = std::make_shared<util::LidarSample>();
        sample->time = t;
        return sample;
    };
    // At 3.5 s before the frame this one is discarded with a warning. The one at 4.8 goes with the
    // frame at 5.0, and the one at 5.5 is later than the frame and is not attached.
    r.sync().addLidar(lidar(1.5));
    r.sync().addLidar(lidar(4.8));
    r.sync().addLidar(lidar(5.5));
    r.sync().addFrame(frameAt(5.0, 0));
    testing::internal::CaptureStderr();
    r.imuRange(4.9, 5.2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro WARN: discarding lidar sample at 1.500000\n");
    for (const SyncedSample &s : r.samples) {
        if (s.frameSet) {
            ASSERT_EQ(s.lidarSamples.size(), 1u);
            EXPECT_EQ(s.lidarSamples[0]->time, 4.8);
        } else {
            EXPECT_TRUE(s.lidarSamples.empty());
        }
    }
}

TEST(SampleSyncAuxiliary, BoundedQueuesWarnAtTheFirstAndEveryLimitthDrop) {
    Recorder r;
    // Five poses into a queue of two mean three drops. Warnings come at the first drop and at each
    // drop whose count is a multiple of 2, so drops 1 and 2 warn and drop 3 is silent.
    r.parameters.odometry.poseSampleQueueSize = 2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        slam::PoseSampleMaybeWgs pose;
        pose.time = 1.0 + i;
        r.sync().addPoseSample(pose);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: dropping poseSamples\nKelvaro WARN: dropping poseSamples\n");
    // The oldest went: only the last two reach a sample.
    SampleSync::Options options;
    options.waitForFrames = false;
    (void)options;
    r.sync().addFrame(frameAt(5.0, 0));
    r.imuRange(4.95, 5.1);
    std::vector<double> times;
    // The poses may be spread over several callbacks, so they are joined in the order they were
    // handed out.
    for (const auto &list : r.poseSamples) {
        for (const auto &p : list) times.push_back(p.time);
    }
    EXPECT_EQ(times, (std::vector<double>{4.0, 5.0}));
}

TEST(SampleSyncTriggers, HeldUntilTheFirstOutput) {
    Recorder r;
    r.sync().addTrigger(-0.5, 1);
    r.sync().addTrigger(1.05, 2);
    r.sync().addTrigger(1.5, 3);
    r.sync().addFrame(frameAt(1.0, 0));
    r.imuRange(0.0, 1.2);
    // The callback has returned false so far, so even a trigger whose time has passed must not be
    // handed out.
    for (const auto &list : r.triggers) EXPECT_TRUE(list.empty());
    r.produceOutput = true;
    // Once output is produced, tag 2 comes out late although its time of 1.05 is long past, and
    // tag 3 follows.
    r.sync().addFrame(frameAt(1.3, 1));
    r.sync().addFrame(frameAt(1.7, 2));
    r.imuRange(1.21, 1.8);
    std::vector<int> tags;
    for (const auto &list : r.triggers) {
        for (const auto &t : list) tags.push_back(t.tag);
    }
    // The trigger at 0.5 was too old once the output came.
    EXPECT_EQ(tags, (std::vector<int>{2, 3}));
}

TEST(SampleSyncTasks, RunOnTheProcessingThread) {
    Recorder r;
    int runs = 0;
    // The second argument says whether to wait for the task.
    r.sync().runInSyncStep([&] { ++runs; }, false);
    EXPECT_EQ(runs, 1) << "without a worker the task runs at once";

    Parameters parameters;
    std::atomic<int> workerRuns{0};
    // Default parameters here, so this synchroniser has a worker of its own, as the thread ids
    // below confirm.
    auto sync = createSampleSync(parameters, [](SyncedSample &, const auto &, const auto &) { return false; });
    std::thread::id workerId;
    // With true the call returns after the task has run, so the plain variable workerId can be
    // read afterwards without a lock.
    sync->runInSyncStep(
        [&] {
            workerId = std::this_thread::get_id();
            ++workerRuns;
        },
        true);
    EXPECT_EQ(workerRuns.load(), 1);
    EXPECT_NE(workerId, std::this_thread::get_id());
}

TEST(SampleSyncWorker, BlockingReplayDropsInsteadOfDeadlocking) {
    Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frameQueueSize = 10;
    auto sync = createSampleSync(parameters, [](SyncedSample &, const auto &, const auto &) { return false; });
    // No IMU data is given, so these ten frames stay queued and fill the queue.
    for (int i = 0; i < 10; ++i) sync->addFrame(frameAt(1.0 + 0.1 * i, i));
    testing::internal::CaptureStderr();
    // Blocking here could never end: the thread that would wait for room is the same one that has
    // to deliver the IMU data.
    sync->addFrame(frameAt(2.0, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: dropping frame instead of blocking to avoid deadlock\n");
}

TEST(SampleSyncWorker, FailureReachesTheNextInputCall) {
    Parameters parameters;
    // Throws on the worker thread, where no test code could catch it. The synchroniser must store
    // the error and throw it from a later input call.
    auto sync = createSampleSync(parameters, [](SyncedSample &sample, const auto &, const auto &) -> bool {
        if (sample.frameSet) throw std::runtime_error("Kelvaro error: injected");
        return false;
    });
    testing::internal::CaptureStderr();
    sync->addFrame(frameAt(0.5, 0));
    std::string error = "<no exception>";
    // The moment the worker fails is not fixed, so pairs are sent until the error shows. The frame
    // at 0.5 is covered after about 50 pairs; from then on short pauses give the worker time, and
    // the count bounds the wait.
    for (int i = 0; i < 20000 && error == "<no exception>"; ++i) {
        error = test::errorText<std::runtime_error>([&] { sync->addImu(imuAt(0.01 * i)); });
        if (error == "<no exception>" && i > 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Kelvaro error: injected");
    EXPECT_EQ(err, "Kelvaro ERROR: odometry processing stopped: Kelvaro error: injected\n");
    // Processing stays stopped and says so.
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { sync->addFrame(frameAt(9.0, 1)); }), "Kelvaro error: injected");
}

TEST(SampleSyncSettings, EmptyFrameQueueIsRejected) {
    Parameters parameters;
    parameters.odometry.frameQueueSize = 0;
    // The check is made when the synchroniser is created, before any input, and the message gives
    // the rejected value.
    EXPECT_EQ(test::errorText<std::runtime_error>([&] {
        createSampleSync(parameters, [](SyncedSample &, const auto &, const auto &) { return false; });
    }),
        "Kelvaro error: frameQueueSize must be at least 1 (current value 0)");
}

} // namespace sample_sync_test
} // namespace odometry
} // namespace kelvaro

namespace kelvaro {
namespace odometry {
namespace sample_sync_test {

TEST(SampleSyncSettings, BadWorkerCpuListFailsAtConstruction) {
    Parameters parameters;
    parameters.odometry.workerCpuAffinity = "1,2";
    // The error comes out of createSampleSync on the calling thread, so a caller learns of a bad
    // list before sending any data.
    EXPECT_EQ(test::errorText<std::runtime_error>([&] {
        createSampleSync(parameters, [](SyncedSample &, const auto &, const auto &) { return false; });
    }),
        "Kelvaro error: x:278");
}

} // namespace sample_sync_test
} // namespace odometry
} // namespace kelvaro
