// One bad input in an otherwise clean run of a built Vio, as devices and
// callers deliver them: a timestamp glitch, a value no sensor measures, a
// frame of another size or pixel type or without one of its images. Each is refused with its warning or error,
// the session goes on and tracks as well as the clean run; a plausible but
// wrong sample may cost accuracy but never a wrong pose reported as TRACKING.

#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <gtest/gtest.h>

#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace hostile_input {

using namespace rendered_run;

// The bad input replaces the IMU sample, or the frame, nearest this time.
const double INJECTION_TIME = 2.0; // seconds

using ImuFeed = std::function<void(Vio &, const ImuSample &)>;
using FrameFeed = std::function<void(Vio &, double time, const std::vector<cv::Mat> &images, int tag)>;

void feedImu(Vio &vio, const ImuSample &s) {
    vio.addGyro(s.time, toApi(s.gyroscope));
    vio.addAcc(s.time, toApi(s.accelerometer));
}

void feedFrame(Vio &vio, double time, const std::vector<cv::Mat> &images, int tag) {
    vio.addFrameStereo(time, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, tag);
}

// No TRACKING output may be farther than this from the truth.
const double LARGEST_TRACKING_ERROR = 1.5; // metres

struct Injection {
    const char *name;
    ImuFeed imu;     // feeds the injected IMU sample; empty: the clean one
    FrameFeed frame; // feeds the injected frame; empty: the clean one
    // How the bad input is refused: the start of a warning line, or of the
    // error the input call throws. Empty for a clean or plausible input.
    std::string warning;
    std::string error;
    bool plausible = false; // accepted, and allowed to cost accuracy
    int samples = 1; // IMU samples in a row that take the injected one's place
    std::string configuration; // added to the session's
    int frames = 1; // frames in a row that take the injected one's place
    // A plausible input's TRACKING outputs lie at most this far from the
    // truth (metres, judged against an alignment of those before it).
    double largestTrackingError = LARGEST_TRACKING_ERROR;
};

ImuFeed accelerometer(double x) {
    return [x](Vio &vio, const ImuSample &s) {
        vio.addGyro(s.time, toApi(s.gyroscope));
        vio.addAcc(s.time, {x, s.accelerometer.y(), s.accelerometer.z()});
    };
}

ImuFeed accelerometerReading(const Eigen::Vector3d &a) {
    return [a](Vio &vio, const ImuSample &s) {
        vio.addGyro(s.time, toApi(s.gyroscope));
        vio.addAcc(s.time, toApi(a));
    };
}

// Pixels of another type at the calibrated size; their values do not matter.
FrameFeed pixelsOfType(ColorFormat format, int cvType) {
    return [format, cvType](Vio &vio, double time, const std::vector<cv::Mat> &images, int tag) {
        cv::Mat left(images[0].size(), cvType, cv::Scalar(1000)), right(images[1].size(), cvType, cv::Scalar(1000));
        vio.addFrameStereo(time, left.cols, left.rows, left.data, right.data, format, tag);
    };
}

// Hands the stereo pair over as a frame set of two GRAY camera images, after
// `change` has altered its frames.
void addTwoFrameSet(Vio &vio, double time, const std::vector<cv::Mat> &images, int tag,
    const std::function<void(InputFrame &first, InputFrame &second)> &change) {
    InputFrame frames[2];
    for (int i = 0; i < 2; ++i) {
        frames[i].data = images[static_cast<std::size_t>(i)].data;
        frames[i].width = images[0].cols;
        frames[i].height = images[0].rows;
        frames[i].colorFormat = ColorFormat::GRAY;
    }
    change(frames[0], frames[1]);
    InputFrameSet set;
    set.frames = frames;
    set.frameCount = 2;
    set.time = time;
    set.tag = tag;
    vio.addFrameSet(&set);
}

// A frame set whose second image is flagged as a depth map of the given
// pixels, as a caller that mixes up its streams sends it.
FrameFeed secondAsDepth(ColorFormat format, int cvType) {
    return [format, cvType](Vio &vio, double time, const std::vector<cv::Mat> &images, int tag) {
        cv::Mat depth(images[1].size(), cvType, cv::Scalar::all(1000));
        addTwoFrameSet(vio, time, images, tag, [&](InputFrame &, InputFrame &second) {
            second.data = depth.data;
            second.colorFormat = format;
            second.hasDepth = true;
            second.depthScale = 0.001f;
        });
    };
}

// Another input just before the frame, which then comes as usual.
FrameFeed before(const std::function<void(Vio &, double time)> &input) {
    return [input](Vio &vio, double time, const std::vector<cv::Mat> &images, int tag) {
        input(vio, time);
        feedFrame(vio, time, images, tag);
    };
}

// Images that replace the pair's: `left` and `right` make each from the
// true one.
using ImageChange = std::function<cv::Mat(const cv::Mat &)>;

FrameFeed imagesOf(const ImageChange &left, const ImageChange &right) {
    return [left, right](Vio &vio, double time, const std::vector<cv::Mat> &images, int tag) {
        const cv::Mat l = left ? left(images[0]) : images[0], r = right ? right(images[1]) : images[1];
        vio.addFrameStereo(time, l.cols, l.rows, l.data, r.data, ColorFormat::GRAY, tag);
    };
}

cv::Mat black(const cv::Mat &image) { return cv::Mat::zeros(image.size(), image.type()); }

// Sensor noise of a dark or broken camera: every pixel random.
cv::Mat noise(const cv::Mat &image) {
    cv::Mat out(image.size(), image.type());
    cv::RNG random(7);
    random.fill(out, cv::RNG::UNIFORM, 0, 256);
    return out;
}

Covariance3 diagonal(double variance) { return {{{variance, 0, 0}, {0, variance, 0}, {0, 0, variance}}}; }

struct InjectedRun {
    std::vector<Seen> outputs;
    std::vector<std::string> errors; // texts of the exceptions the input calls threw
    std::string err;
};

// Feeds the sequence in time order on this thread, processing included, and
// takes the outputs by polling after every input call.
InjectedRun runWith(
    const Injection &injection, const BackEndChoice &backEnd, RenderedSequence &rendered = renderedSequence()) {
    const SyntheticSequence &sequence = rendered.sequence;
    std::unique_ptr<Vio> vio = buildVio(
        rendered, "vioThread: false\npollVioOutputs: true\n" + backEnd.configuration + injection.configuration);
    InjectedRun run;
    auto input = [&](const std::function<void()> &call) {
        try {
            call();
        } catch (const std::exception &e) {
            run.errors.push_back(e.what());
        }
        while (std::shared_ptr<const VioOutput> out = vio->getOutput()) run.outputs.push_back(seen(*out));
    };
    int imuInjected = 0, framesInjected = 0;
    testing::internal::CaptureStderr();
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            const bool now = imuInjected < injection.samples && s.time >= INJECTION_TIME && injection.imu;
            if (now) ++imuInjected;
            input([&] { (now ? injection.imu : ImuFeed(feedImu))(*vio, s); });
        },
        [&](int k) {
            const double t = sequence.frameTime(k);
            const bool now = injection.frame && t >= INJECTION_TIME && framesInjected < injection.frames;
            if (now) ++framesInjected;
            input([&] { (now ? injection.frame : FrameFeed(feedFrame))(*vio, t, rendered.images[k], k); });
        });
    vio.reset();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// After a wrong accelerometer sample, an estimate is taken as recovered when
// its velocity error is below this (a 200 m/s² sample makes it 1 m/s).
const double RECOVERED_VELOCITY_ERROR = 0.5; // m/s
// How soon a diverged estimate must have recovered or stopped claiming TRACKING.
const double RECOVERY_SECONDS = 1.0;

// Outputs that claim TRACKING later than RECOVERY_SECONDS after the bad
// sample must have recovered; `align` maps the outputs onto the truth.
void expectRecoveredOrNotTracking(const std::vector<Seen> &outputs, const Eigen::Matrix4d &align,
    const SyntheticSequence &sequence = renderedSequence().sequence) {
    for (const Seen &s : tracking(outputs)) {
        if (s.time > INJECTION_TIME + RECOVERY_SECONDS) {
            EXPECT_LT(velocityError(sequence, align, s), RECOVERED_VELOCITY_ERROR) << s.time;
        }
    }
}

// The alignment of the TRACKING outputs before the bad sample.
Eigen::Matrix4d alignmentBeforeInjection(
    const std::vector<Seen> &outputs, const SyntheticSequence &sequence = renderedSequence().sequence) {
    std::vector<Seen> before;
    for (const Seen &s : tracking(outputs)) {
        if (s.time < INJECTION_TIME) before.push_back(s);
    }
    EXPECT_GE(before.size(), 3u);
    if (before.size() < 3) return Eigen::Matrix4d::Identity();
    return alignment(sequence, before);
}

// Every table runs on the filter and on the factor-graph window, alone and
// with its SLAM side: what the input calls refuse is the same on each, and
// no back end may claim TRACKING far off after what they accept.
class HostileInput : public testing::TestWithParam<BackEndChoice> {};

TEST_P(HostileInput, OneBadInputIsRefusedAndTheSessionGoesOn) {
    const double ahead = 1e6; // seconds
    const std::vector<Injection> injections = {
        {"clean", nullptr, nullptr, "", ""},
        {"frame time +1e6 s", nullptr,
            [ahead](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                feedFrame(vio, t + ahead, images, tag);
            },
            "Kelvaro WARN: Ignoring frame input at 1000002.016667 s", ""},
        {"IMU time +1e6 s",
            [ahead](Vio &vio, const ImuSample &s) {
                ImuSample glitched = s;
                glitched.time += ahead;
                feedImu(vio, glitched);
            },
            nullptr, "Kelvaro WARN: Ignoring gyroscope input at 1000002.000000 s", ""},
        {"accelerometer 2000 m/s^2", accelerometer(2000.0), nullptr,
            "Kelvaro WARN: Ignoring accelerometer input beyond 1000 m/s^2", ""},
        {"accelerometer 1e200 m/s^2", accelerometer(1e200), nullptr, "",
            "Kelvaro error: Got unexpectedly large floating point input"},
        {"gyroscope 1e4 rad/s",
            [](Vio &vio, const ImuSample &s) {
                vio.addGyro(s.time, {s.gyroscope.x(), 1e4, s.gyroscope.z()});
                vio.addAcc(s.time, toApi(s.accelerometer));
            },
            nullptr, "Kelvaro WARN: Ignoring gyroscope input beyond 100 rad/s", ""},
        {"frame 320x200", nullptr,
            [](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                cv::Mat left, right;
                cv::resize(images[0], left, cv::Size(320, 200));
                cv::resize(images[1], right, cv::Size(320, 200));
                vio.addFrameStereo(t, 320, 200, left.data, right.data, ColorFormat::GRAY, tag);
            },
            "", "Kelvaro error: Camera #0 frame resolution 320x200 does not match scaled calibration.json"},
        {"GRAY16 frame", nullptr, pixelsOfType(ColorFormat::GRAY16, CV_16UC1), "",
            "Kelvaro error: addFrameStereo: color format GRAY16"},
        {"float frame", nullptr, pixelsOfType(ColorFormat::GRAY32F, CV_32FC1), "",
            "Kelvaro error: addFrameStereo: color format GRAY32F"},
        {"IMU time -1 h",
            [](Vio &vio, const ImuSample &s) {
                ImuSample glitched = s;
                glitched.time -= 3600.0;
                feedImu(vio, glitched);
            },
            nullptr, "Kelvaro WARN: Dropping IMU sample at -3598.000000 s", ""},
        // A frame without the second camera's image would stop the tracker
        // of a stereo session for good.
        {"mono frame in a stereo session", nullptr,
            [](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                vio.addFrameMono(t, images[0].cols, images[0].rows, images[0].data, ColorFormat::GRAY, tag);
            },
            "", "Kelvaro error: Frame input at 2.016667 s has no image for camera #1 of the 2"},
        {"frame set without the second image", nullptr,
            [](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                addTwoFrameSet(vio, t, images, tag, [](InputFrame &, InputFrame &second) { second.data = nullptr; });
            },
            "", "Kelvaro error: Frame input at 2.016667 s has no image for camera #1 of the 2"},
        // The tracker was made for two camera images: a depth map in the
        // second one's place would stop the odometry for good.
        {"second image flagged a 16-bit depth map", nullptr, secondAsDepth(ColorFormat::GRAY16, CV_16UC1), "",
            "Kelvaro error: Frame input at 2.016667 s: frame #1 is a depth map, but this session's frames at that "
            "position are camera images"},
        {"second image flagged an RGB depth map", nullptr, secondAsDepth(ColorFormat::RGB, CV_8UC3), "",
            "Kelvaro error: addFrameSet: frame #1 is a depth map of color format RGB; depth maps are GRAY or GRAY16"},
        {"trigger with a negative tag", nullptr, before([](Vio &vio, double t) { vio.addTrigger(t - 0.01, -1); }), "",
            "Kelvaro error: addTrigger: negative tag -1"},
        {"speed 1e5 m/s", nullptr, before([](Vio &vio, double t) { vio.addSpeed(t, 1e5, 0.01); }),
            "Kelvaro WARN: Ignoring speed input beyond 1000 m/s", "", false, 1, "useSpeed: true\n"},
        {"GNSS altitude 1e15 m", nullptr,
            before([](Vio &vio, double t) { vio.addGnss(t, {60.0, 25.0, 1e15}, diagonal(1.0)); }), "",
            "Kelvaro error: addGlobalPose: altitude 1e+15 m is beyond", false, 1, "useGnss: true\n"},
        {"gyroscope NaN",
            [](Vio &vio, const ImuSample &s) {
                vio.addGyro(s.time, {std::numeric_limits<double>::quiet_NaN(), 0, 0});
            },
            nullptr, "", "Kelvaro error: Got non-finite floating point input"},
        {"accelerometer Inf", accelerometer(std::numeric_limits<double>::infinity()), nullptr, "",
            "Kelvaro error: Got non-finite floating point input"},
        {"IMU sample twice",
            [](Vio &vio, const ImuSample &s) {
                feedImu(vio, s);
                feedImu(vio, s);
            },
            nullptr, "Kelvaro WARN: Duplicate IMU timestamps", ""},
        {"frame twice", nullptr,
            [](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                feedFrame(vio, t, images, tag);
                feedFrame(vio, t, images, tag);
            },
            "Kelvaro WARN: Duplicate or unordered frame timestamps", ""},
        {"frame before the previous one", nullptr,
            [](Vio &vio, double t, const std::vector<cv::Mat> &images, int tag) {
                feedFrame(vio, t - 0.1, images, tag);
            },
            "Kelvaro WARN: Duplicate or unordered frame timestamps", ""},
        {"black frame", nullptr, imagesOf(black, black), "", ""},
        // The few tracks a frame of noise keeps lie where the image showed
        // nothing: the window's check of its estimate must not take them for
        // a wrong motion, lose its tracking and drop its SLAM map.
        {"noise frame", nullptr, imagesOf(noise, noise), "", ""},
        // The second camera's cable comes loose for half a second.
        {"second camera black for 0.5 s", nullptr, imagesOf(nullptr, black), "", "", false, 1, "", 15},
        // A USB IMU's hiccup, the device walking on meanwhile: every back end
        // crosses it as the missing samples would have.
        {"IMU gap of 0.25 s", [](Vio &, const ImuSample &) {}, nullptr,
            "Kelvaro WARN: Large time gap between IMU samples", "", true, 50, "", 1, 0.1},
        {"accelerometer 200 m/s^2", accelerometer(200.0), nullptr, "", "", true},
        // A sensor that drops out and reads zero: free fall for 0.1 s, a
        // velocity error of 1 m/s that the tracks disagree with at once.
        {"accelerometer zero for 0.1 s", accelerometerReading(Eigen::Vector3d::Zero()), nullptr, "", "", true, 20, "",
            1, 0.25},
    };
    const SyntheticSequence &sequence = renderedSequence().sequence;
    const int lastTag = sequence.frameCount() - 1;
    double clean = -1;
    for (const Injection &injection : injections) {
        SCOPED_TRACE(injection.name);
        const InjectedRun run = runWith(injection, GetParam());
        const std::vector<Seen> kept = tracking(run.outputs);
        const double error = alignedError(sequence, run.outputs);
        std::printf("%s: %zu outputs, %zu tracking, aligned RMSE %.4f m, %zu input errors\n", injection.name,
            run.outputs.size(), kept.size(), error, run.errors.size());

        // The session went on to the end and tracks there.
        ASSERT_FALSE(run.outputs.empty());
        EXPECT_EQ(run.outputs.back().tag, lastTag);
        EXPECT_EQ(run.outputs.back().status, TrackingStatus::TRACKING);

        if (!injection.warning.empty()) EXPECT_TRUE(hasLineStartingWith(run.err, injection.warning)) << run.err;
        if (injection.error.empty()) {
            EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        } else {
            EXPECT_EQ(run.errors.size(), 1u);
            if (!run.errors.empty()) {
                EXPECT_EQ(run.errors[0].compare(0, injection.error.size(), injection.error), 0) << run.errors[0];
            }
        }

        ASSERT_GT(error, 0.0);
        if (clean < 0) clean = error;
        if (!injection.plausible) {
            EXPECT_LT(error, errorLimit(clean));
            continue;
        }
        // A wrong sample the filter accepts: judged against an alignment of
        // the outputs before it, no TRACKING output may be far off, and a
        // second after it the estimate has recovered or says it is not
        // tracking.
        const Eigen::Matrix4d align = alignmentBeforeInjection(run.outputs);
        double largest = 0;
        for (const Seen &s : kept) {
            largest = std::max(largest, positionError(sequence, align, s));
            EXPECT_LT(positionError(sequence, align, s), injection.largestTrackingError) << s.time;
        }
        expectRecoveredOrNotTracking(run.outputs, align);
        std::printf("%s: largest TRACKING position error %.3f m\n", injection.name, largest);
    }
}

// The shared sequence with a second more: long enough for a wrong
// estimate to show, and for a rebuilt session to track again.
RenderedSequence &longerSequence() {
    static RenderedSequence rendered([] {
        SequenceSettings settings = RenderedSequence::settings();
        settings.duration += 1.0;
        return settings;
    }());
    return rendered;
}

// One plausible accelerometer sample far off the motion: 200 m/s² (a
// velocity error of 1 m/s) or 900 m/s² (4.5 m/s). No TRACKING output may be
// far off, and the visual updates must pull the velocity back within a
// second and keep it there, or the status must leave TRACKING.
TEST_P(HostileInput, WrongVelocityIsCorrectedOrNotReportedTracking) {
    const std::vector<Injection> injections = {
        {"accelerometer 200 m/s^2", accelerometer(200.0), nullptr, "", "", true},
        {"accelerometer 900 m/s^2", accelerometer(900.0), nullptr, "", "", true},
    };
    RenderedSequence &rendered = longerSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    for (const Injection &injection : injections) {
        SCOPED_TRACE(injection.name);
        const InjectedRun run = runWith(injection, GetParam(), rendered);
        const Eigen::Matrix4d align = alignmentBeforeInjection(run.outputs, sequence);
        double largest = 0;
        for (const Seen &s : tracking(run.outputs)) {
            if (s.time > INJECTION_TIME + RECOVERY_SECONDS) {
                largest = std::max(largest, velocityError(sequence, align, s));
            }
            EXPECT_LT(positionError(sequence, align, s), LARGEST_TRACKING_ERROR) << s.time;
        }
        std::printf("%s: largest TRACKING velocity error %.3f m/s from a second on\n", injection.name, largest);
        expectRecoveredOrNotTracking(run.outputs, align, sequence);
        ASSERT_FALSE(run.outputs.empty());
        EXPECT_EQ(run.outputs.back().tag, sequence.frameCount() - 1);
        EXPECT_EQ(run.outputs.back().status, TrackingStatus::TRACKING);
    }
}

// Readings far off that last (200 m/s² for 0.3 s, a velocity error of
// 60 m/s) are motion as far as the filter can tell, and throw the estimate
// off: the visual update then rejects nearly every track, and the status
// must leave TRACKING within about a second; the session is rebuilt and
// tracks again with a sound velocity. The rebuilt session needs most of a
// second (stereo start, then enough clean updates).
TEST_P(HostileInput, DivergedEstimateStopsClaimingTracking) {
    RenderedSequence &rendered = longerSequence();
    const Injection injection{"accelerometer 200 m/s^2 for 0.3 s", accelerometer(200.0), nullptr, "", "", true, 60};
    const InjectedRun run = runWith(injection, GetParam(), rendered);
    const SyntheticSequence &sequence = rendered.sequence;
    EXPECT_TRUE(hasLineStartingWith(run.err, "Kelvaro WARN: Visual updates rejected")) << run.err;
    double lostAt = -1;
    for (const Seen &s : run.outputs) {
        if (s.status == TrackingStatus::LOST_TRACKING && s.time > INJECTION_TIME && lostAt < 0) lostAt = s.time;
    }
    std::printf("%s: %zu outputs, LOST_TRACKING at %.3f s\n", injection.name, run.outputs.size(), lostAt);
    EXPECT_GT(lostAt, INJECTION_TIME);
    EXPECT_LE(lostAt, INJECTION_TIME + RECOVERY_SECONDS);
    expectRecoveredOrNotTracking(run.outputs, alignmentBeforeInjection(run.outputs, sequence), sequence);
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(run.outputs.back().tag, sequence.frameCount() - 1);
    EXPECT_EQ(run.outputs.back().status, TrackingStatus::TRACKING);
}

// The whole device's clock goes back (all inputs stamped 10 s earlier from
// INJECTION_TIME on, as after a reset of its clock): nothing can be
// processed until the times pass the processed data again. The user is told
// once what happened and what to do, and the status turns LOST; the outputs
// never just stop.
TEST_P(HostileInput, AClockThatGoesBackIsReportedOnceAndTurnsTheStatusLost) {
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    std::unique_ptr<Vio> vio =
        buildVio(rendered, "vioThread: false\npollVioOutputs: true\n" + GetParam().configuration);
    std::vector<Seen> outputs;
    auto drain = [&] {
        while (std::shared_ptr<const VioOutput> out = vio->getOutput()) outputs.push_back(seen(*out));
    };
    auto stamp = [](double t) { return t >= INJECTION_TIME ? t - 10.0 : t; };
    testing::internal::CaptureStderr();
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(stamp(s.time), toApi(s.gyroscope));
            vio->addAcc(stamp(s.time), toApi(s.accelerometer));
            drain();
        },
        [&](int k) {
            feedFrame(*vio, stamp(sequence.frameTime(k)), rendered.images[k], k);
            drain();
        });
    vio.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string report = "Kelvaro ERROR: Input times went back";
    const std::size_t first = err.find(report);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(report, first + 1), std::string::npos) << err;
    ASSERT_FALSE(tracking(outputs).empty());
    EXPECT_LT(tracking(outputs).back().time, INJECTION_TIME);
    EXPECT_EQ(outputs.back().status, TrackingStatus::LOST_TRACKING);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, HostileInput,
    testing::Values(EKF_BACK_END, FACTOR_GRAPH_BACK_END, FACTOR_GRAPH_PRESET), backEndTestName);

} // namespace hostile_input
} // namespace test
} // namespace kelvaro
