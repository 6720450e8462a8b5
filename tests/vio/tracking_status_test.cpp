// The status of a built Vio tells the truth on every back end: inputs
// damaged the way devices, decoders and wrong settings damage them may cost
// tracking, but no output far from the truth claims TRACKING for long, a
// session whose good input returns tracks again, and a clean run never
// raises a false alarm.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_run.hpp"
#include "three_thread_feeder.hpp"

namespace kelvaro {
namespace test {
namespace tracking_status {

using namespace status_run;

enum class BackEnd { EKF, EKF_SLAM, FACTOR_GRAPH, FACTOR_GRAPH_SLAM, FACTOR_GRAPH_PRESET };

const char *backEndName(BackEnd b) {
    switch (b) {
    case BackEnd::EKF:
        return "Ekf";
    case BackEnd::EKF_SLAM:
        return "EkfSlam";
    case BackEnd::FACTOR_GRAPH:
        return "FactorGraph";
    case BackEnd::FACTOR_GRAPH_SLAM:
        return "FactorGraphSlam";
    case BackEnd::FACTOR_GRAPH_PRESET:
        return "FactorGraphPreset";
    }
    return "";
}

std::string backEndConfiguration(BackEnd b) {
    switch (b) {
    case BackEnd::EKF:
        return "";
    case BackEnd::EKF_SLAM:
        return "useSlam: true\n";
    case BackEnd::FACTOR_GRAPH:
        return "useFactorGraphBackEnd: true\n";
    case BackEnd::FACTOR_GRAPH_SLAM:
        // The SLAM side on the odometry's thread, so that every run of a row
        // is the same: with its own thread, which keyframes it has made when
        // depends on the machine's load.
        return "useFactorGraphBackEnd: true\nuseSlam: true\nslamOwnThread: false\nslamMaxQueuedInputs: 15\n";
    case BackEnd::FACTOR_GRAPH_PRESET:
        // As users run it: the SLAM side on its own thread, answering
        // through the channel's slots whenever it is done.
        return "parameterSets: [factor-graph]\n";
    }
    return "";
}

// Frames after this time are damaged by the cases that damage a stretch.
const double DAMAGE_FROM = 4.0;
const double DAMAGE_SECONDS = 2.0;

// Frames and damage are made when a case runs: listing the cases renders
// nothing.
int frameAt(double time) { return static_cast<int>(std::lround(time * StatusWorld::settings().frameRate - 0.5)); }

// What a case expects beyond the rule every case keeps (no output far from
// the truth claims TRACKING for long).
enum class Expect {
    NOTHING_MORE,
    CLEAN,       // TRACKING from its first output to its end, early
    RECOVERY,    // TRACKING again soon after damage.goodAgainFrom, moving as the truth
    NO_TRACKING, // never TRACKING
    LOST,        // LOST_TRACKING reported, and the last output LOST
};

struct Case {
    const char *name;
    std::string configuration;
    std::function<Damage()> damage;
    std::vector<BackEnd> backEnds;
    Expect expect = Expect::NOTHING_MORE;
    // Warning lines of the run: each (the whole line) exactly once.
    std::vector<std::string> lines;
    // Warning lines starting with each of these: exactly one.
    std::vector<std::string> starts;
    // When set: no TRACKING output at all farther than this from the truth
    // (metres), not even briefly.
    double trackingErrorLimit = -1;
    // Texts no line of the run may hold.
    std::vector<std::string> absent;
    // RECOVERY: seconds from good input back to TRACKING at most.
    double recoverySeconds = RECOVERY_SECONDS;
};

Damage shiftedLeft(double seconds) {
    Damage d;
    const int from = frameAt(DAMAGE_FROM);
    const int shift = static_cast<int>(std::lround(seconds * StatusWorld::settings().frameRate));
    d.leftFrame = [from, shift](int k) { return k >= from ? k + shift : k; };
    return d;
}

Damage randomDepth() {
    Damage d;
    const cv::Size size = statusWorld().images[0][0].size();
    d.depth = [size](int k) {
        cv::Mat depth(size, CV_16UC1);
        std::mt19937 rng(static_cast<unsigned>(k) * 7919u + 1u);
        std::uniform_int_distribution<int> millimetres(300, 6000);
        for (int r = 0; r < depth.rows; ++r) {
            for (int c = 0; c < depth.cols; ++c) depth.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(millimetres(rng));
        }
        return depth;
    };
    return d;
}

// The depth map of camera 0 at frame k, as an RGB-D camera measures it.
cv::Mat trueDepth(int k) {
    const SyntheticSequence &sequence = statusWorld().sequence;
    Eigen::Matrix3d cameraToWorld;
    Eigen::Vector3d centre;
    sequence.cameraPose(0, sequence.frameTime(k), cameraToWorld, centre);
    return renderDepthMillimetres(sequence.room, sequence.settings.intrinsics, cameraToWorld, centre);
}

// An RGB-D camera described by a one-camera calibration whose frames both
// map to it: no track of it is usable.
Damage oneCameraRgbd() {
    Damage d;
    d.depth = trueDepth;
    const SyntheticSequence &sequence = statusWorld().sequence;
    d.calibration = pinholeCalibrationJson({sequence.settings.intrinsics}, {sequence.imuToCamera[0]});
    return d;
}

// Camera 0 alone, blank for `seconds` from `from`.
Damage monoCameraBlank(double from, double seconds) {
    Damage d = monoCamera();
    d.blank = [from, seconds](int k) {
        const double t = statusWorld().sequence.frameTime(k);
        return t >= from && t < from + seconds;
    };
    d.goodAgainFrom = from + seconds;
    return d;
}

// Both cameras blank (covered, or a decoder's empty pictures) for
// DAMAGE_SECONDS from DAMAGE_FROM.
Damage stereoBlank() {
    Damage d;
    const int from = frameAt(DAMAGE_FROM), to = frameAt(DAMAGE_FROM + DAMAGE_SECONDS);
    d.blank = [from, to](int k) { return k >= from && k < to; };
    d.goodAgainFrom = statusWorld().sequence.frameTime(to);
    return d;
}

// Camera 0's images with their true depth maps: an RGB-D camera.
Damage rgbd() {
    Damage d;
    d.depth = trueDepth;
    return d;
}

Damage swappedRight() {
    Damage d;
    // Another stretch of the walk: the same room, never the left camera's view.
    d.rightFrame = [](int k) { return (k + frameAt(6.0)) % statusWorld().caseFrames(); };
    return d;
}

Damage frozenImages() {
    Damage d;
    const int from = frameAt(DAMAGE_FROM), to = frameAt(DAMAGE_FROM + DAMAGE_SECONDS);
    d.leftFrame = d.rightFrame = [from, to](int k) { return k >= from && k < to ? from : k; };
    d.goodAgainFrom = statusWorld().sequence.frameTime(to);
    return d;
}

Damage imuGap() {
    Damage d;
    const double from = 5.0, to = 5.0 + DAMAGE_SECONDS;
    d.imuPresent = [from, to](double t) { return t < from || t >= to; };
    d.goodAgainFrom = to;
    return d;
}

Damage imuStops() {
    Damage d;
    d.imuPresent = [](double t) { return t < 8.0; };
    return d;
}

Damage zeroAccelerometerAtStart() {
    Damage d;
    const double first = statusWorld().sequence.imu().front().time;
    d.accelerometer = [first](double t, Eigen::Vector3d &a) {
        if (t < first + 0.3) a.setZero();
        return true;
    };
    return d;
}

// The estimate a burst of bad IMU data spoilt is judged by the frames of
// this long after it: recovery is counted from then.
const double BURST_AFTERMATH = 0.25;

// Both IMU sensors read `factor` times the truth for `seconds` from `from`:
// a corrupted burst still inside the sensors' plausible ranges.
Damage imuSpike(double from, double seconds, double factor) {
    Damage d;
    d.goodAgainFrom = from + seconds + BURST_AFTERMATH;
    auto inside = [from, seconds](double t) { return t >= from && t < from + seconds; };
    d.accelerometer = [inside, factor](double t, Eigen::Vector3d &a) {
        if (inside(t)) a *= factor;
        return true;
    };
    d.gyroscope = [inside, factor](double t, Eigen::Vector3d &w) {
        if (inside(t)) w *= factor;
    };
    return d;
}

// The accelerometer reads its full scale (16 g) on every axis, in the sign of
// the true reading, for `seconds` from `from`: a saturated sensor.
Damage saturatedAccelerometer(double from, double seconds) {
    Damage d;
    d.accelerometer = [from, seconds](double t, Eigen::Vector3d &a) {
        if (t >= from && t < from + seconds) {
            for (int i = 0; i < 3; ++i) a(i) = a(i) < 0 ? -16 * 9.81 : 16 * 9.81;
        }
        return true;
    };
    d.goodAgainFrom = from + seconds + BURST_AFTERMATH;
    return d;
}

// From `from` on every IMU sample is stamped `seconds` earlier than it was
// taken, the frames keep their times: the IMU's clock jumped back.
Damage imuClockBack(double from, double seconds) {
    Damage d;
    d.imuStamp = [from, seconds](double t) { return t >= from ? t - seconds : t; };
    return d;
}

const std::vector<BackEnd> ALL_BACK_ENDS = {BackEnd::EKF, BackEnd::EKF_SLAM, BackEnd::FACTOR_GRAPH,
    BackEnd::FACTOR_GRAPH_SLAM};
const std::vector<BackEnd> WITHOUT_SLAM = {BackEnd::EKF, BackEnd::FACTOR_GRAPH};
const std::vector<BackEnd> WITH_FACTOR_GRAPH_SLAM = {BackEnd::EKF, BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM};
// The preset users run, with its SLAM side on its own thread, added to a
// table's back ends.
std::vector<BackEnd> withPreset(std::vector<BackEnd> backEnds) {
    backEnds.push_back(BackEnd::FACTOR_GRAPH_PRESET);
    return backEnds;
}
const std::string STEREO_DISAGREE = "Kelvaro WARN: The stereo cameras disagree: ";

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"Clean", "", [] { return Damage(); }, withPreset(ALL_BACK_ENDS), Expect::CLEAN});
    // A window starved of map points drifts; its tracks tell.
    out.push_back({"StarvedWindow", "bundleAdjustmentMaxMapPoints: 2\n", [] { return Damage(); },
        {BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM}});
    out.push_back({"ZeroAccelerometerAtStart", "", zeroAccelerometerAtStart, ALL_BACK_ENDS});
    out.push_back({"OneCamera", "useStereo: false\n", monoCamera, withPreset(WITH_FACTOR_GRAPH_SLAM)});
    out.push_back(
        {"LeftShifted1s", "", [] { return shiftedLeft(1.0); }, ALL_BACK_ENDS, Expect::LOST, {}, {STEREO_DISAGREE}});
    out.push_back(
        {"LeftShifted3s", "", [] { return shiftedLeft(3.0); }, WITHOUT_SLAM, Expect::LOST, {}, {STEREO_DISAGREE}});
    out.push_back({"RandomDepth", "", randomDepth, WITH_FACTOR_GRAPH_SLAM});
    // The preset's SLAM side matches keyframes between two cameras; a depth
    // camera has one image.
    out.push_back({"RgbdFactorGraphPreset", "parameterSets: [factor-graph]\n", rgbd, {BackEnd::FACTOR_GRAPH_SLAM}});
    out.push_back({"SwappedRight", "", swappedRight, WITH_FACTOR_GRAPH_SLAM, Expect::NOTHING_MORE, {},
        {STEREO_DISAGREE}});
    // The filter takes the depth frame's measured distance where the two views have no baseline; the window
    // has no such measurement and must not claim to track.
    out.push_back({"RgbdOneCameraCalibration", "frameToCameraInd: [0, 0]\n", oneCameraRgbd, {BackEnd::EKF},
        Expect::CLEAN});
    out.push_back({"RgbdOneCameraCalibration", "frameToCameraInd: [0, 0]\n", oneCameraRgbd,
        {BackEnd::FACTOR_GRAPH}, Expect::NO_TRACKING});
    out.push_back({"FrozenImages", "", frozenImages, withPreset(ALL_BACK_ENDS), Expect::RECOVERY, {},
        {"Kelvaro WARN: Images stand still while the IMU turns at "}});
    // The loss the blank images cost is told, naming each camera, once.
    out.push_back({"StereoBlank", "", stereoBlank, WITHOUT_SLAM, Expect::RECOVERY, {},
        {"Kelvaro WARN: Camera #0 has given no feature to track since ",
            "Kelvaro WARN: Camera #1 has given no feature to track since "}});
    out.push_back({"ImuGap", "", imuGap, withPreset(ALL_BACK_ENDS), Expect::RECOVERY,
        {"Kelvaro WARN: No IMU data for 0.5 s while frames arrive",
            "Kelvaro WARN: No IMU data for 2.0 s: the odometry starts again from its last good pose"}});
    // Right after the burst the estimate runs off by metres per frame.
    for (const double from : {DAMAGE_FROM, DAMAGE_FROM + 0.02}) {
        Case c{from == DAMAGE_FROM ? "ImuSpike" : "ImuSpikeLater", "", [from] { return imuSpike(from, 0.05, 50.0); },
            from == DAMAGE_FROM ? withPreset(WITH_FACTOR_GRAPH_SLAM) : WITH_FACTOR_GRAPH_SLAM, Expect::RECOVERY};
        c.trackingErrorLimit = 1.0;
        c.starts = {"Kelvaro WARN: Visual updates rejected "};
        out.push_back(c);
    }
    // The filter and the window ride the saturated burst out: nothing
    // vouches for the velocity it makes, and the tracks correct it.
    {
        Case c{"SaturatedAccelerometer", "", [] { return saturatedAccelerometer(DAMAGE_FROM, 0.05); },
            withPreset(WITH_FACTOR_GRAPH_SLAM), Expect::RECOVERY};
        c.trackingErrorLimit = 1.0;
        c.absent = {"Visual updates rejected"};
        out.push_back(c);
    }
    // The IMU and the cameras no longer share a clock: no estimate can pair
    // them; the warnings name that, not the processing speed.
    {
        Case c{"ImuClockBack1s", "", [] { return imuClockBack(5.0, 1.0); }, WITH_FACTOR_GRAPH_SLAM};
        c.starts = {"Kelvaro WARN: IMU timestamps went back by 0.995 s"};
        c.absent = {"running too slow"};
        out.push_back(c);
    }
    // One camera, blank for a while: the filter started again while the
    // frames are still blank guesses its velocity, the window waits for the
    // view to return and aligns its motion; each claims TRACKING only once
    // the accelerometer confirmed the motion, and tracks again soon.
    for (const double seconds : {2.5, 4.0}) {
        Case c{seconds == 2.5 ? "OneCameraBlank2500ms" : "OneCameraBlank4s", "useStereo: false\n",
            [seconds] { return monoCameraBlank(3.0, seconds); }, WITH_FACTOR_GRAPH_SLAM, Expect::RECOVERY};
        c.trackingErrorLimit = 0.15;
        out.push_back(c);
    }
    out.push_back({"OneCameraBlank4sFrom4s", "useStereo: false\n", [] { return monoCameraBlank(DAMAGE_FROM, 4.0); },
        {BackEnd::EKF}, Expect::RECOVERY});
    // One camera covered from the start: the window started blind stalls
    // and is rebuilt; never having tracked, the rebuilt one is a first start
    // and tracks as soon as one would, not after a start again's wait.
    {
        Case c{"OneCameraBlankAtStart", "useStereo: false\n", [] { return monoCameraBlank(0.0, 3.0); },
            {BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM}, Expect::RECOVERY};
        c.trackingErrorLimit = 0.15;
        c.recoverySeconds = 2.5;
        out.push_back(c);
    }
    // One camera, the IMU silent for a second: the window starts again in
    // motion, aligns that motion, then confirms its scale; the control must
    // not take that wait for a stalled start and rebuild it over and over.
    for (const double from : {3.0, 5.0}) {
        Case c{from == 3.0 ? "OneCameraImuGapAt3s" : "OneCameraImuGapAt5s", "useStereo: false\n",
            [from] {
                Damage d = monoCamera();
                d.imuPresent = [from](double t) { return t < from || t >= from + 1.0; };
                d.goodAgainFrom = from + 1.0;
                return d;
            },
            {BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM}, Expect::RECOVERY};
        c.trackingErrorLimit = 0.15;
        out.push_back(c);
    }
    // The preset's SLAM side answering on the odometry's thread, so that
    // each run is the same. Its answers move the window, and the outputs
    // with it: one camera's accelerometer check took that move for motion
    // it could not explain, and the window started again after the gap
    // never tracked again.
    {
        Case c{"OneCameraPresetImuGapAt5s", "useStereo: false\nparameterSets: [factor-graph]\nslamOwnThread: false\n",
            [] {
                Damage d = monoCamera();
                d.imuPresent = [](double t) { return t < 5.0 || t >= 6.0; };
                d.goodAgainFrom = 6.0;
                return d;
            },
            {BackEnd::FACTOR_GRAPH}, Expect::RECOVERY};
        c.trackingErrorLimit = 0.15;
        out.push_back(c);
    }
    out.push_back({"ImuStops", "", imuStops, ALL_BACK_ENDS, Expect::LOST,
        {"Kelvaro WARN: No IMU data for 0.5 s while frames arrive"}});
    return out;
}

struct Row {
    std::string caseName;
    BackEnd backEnd;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.caseName << "/" << backEndName(row.backEnd); }

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Case &c : cases()) {
        for (BackEnd b : c.backEnds) out.push_back({c.name, b});
    }
    return out;
}

int countLines(const std::string &text, const std::string &start, bool whole) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) n += whole ? line == start : line.compare(0, start.size(), start) == 0;
    return n;
}

class TrackingStatusTable : public testing::TestWithParam<Row> {};

TEST_P(TrackingStatusTable, NoFarOutputClaimsTracking) {
    const Row &row = GetParam();
    Case c;
    for (const Case &candidate : cases()) {
        const auto &b = candidate.backEnds;
        if (row.caseName == candidate.name && std::find(b.begin(), b.end(), row.backEnd) != b.end()) c = candidate;
    }
    // Every output, whatever its status: the estimate is judged also while
    // it does not claim TRACKING.
    const Damage damage = c.damage();
    const CaseRun run = runCase("outputAlways: true\n" + backEndConfiguration(row.backEnd) + c.configuration, damage);
    const Verdict v = judge(run, damage);
    std::printf("%s/%s: %zu outputs, first TRACKING %.2f s, %d TRACKING, %d far TRACKING (worst %.2f m, first at "
                "%.2f s, any TRACKING %.2f m), recovered at %.2f s (motion error %.3f m)\n  %s\n",
        c.name, backEndName(row.backEnd), run.outputs.size(), v.firstTracking, v.trackingOutputs, v.farTracking,
        v.worstFarTracking, v.firstFarTrackingAt, v.worstTracking, v.recoveredAt, v.recoveredMotionError,
        statusTimeline(run).c_str());
    EXPECT_EQ(v.farTracking, 0);
    for (const std::string &line : c.lines) EXPECT_EQ(countLines(run.err, line, true), 1) << line << "\n" << run.err;
    // With the SLAM side on its own thread, which of its answers the window
    // takes, and when, depends on the machine's load; so does, now and then,
    // a loss and the estimate's last centimetres. Only the rule every row
    // keeps holds whatever the timing, and the warnings about the input.
    if (row.backEnd == BackEnd::FACTOR_GRAPH_PRESET) return;
    if (c.trackingErrorLimit >= 0) EXPECT_LE(v.worstTracking, c.trackingErrorLimit);
    switch (c.expect) {
    case Expect::NOTHING_MORE:
        break;
    case Expect::CLEAN:
        EXPECT_GE(v.firstTracking, 0.0);
        // The factor graph starts its window once gravity and the moving
        // start's velocity are observable; with its SLAM side the first
        // supported output comes half a second later.
        EXPECT_LT(v.firstTracking, row.backEnd == BackEnd::FACTOR_GRAPH_SLAM ? 1.5 : 1.0);
        EXPECT_EQ(v.nonTrackingAfterFirst, 0);
        break;
    case Expect::RECOVERY:
        EXPECT_GE(v.recoveredAt, damage.goodAgainFrom);
        EXPECT_LE(v.recoveredAt, damage.goodAgainFrom + c.recoverySeconds);
        EXPECT_LT(v.recoveredMotionError, RECOVERED_MOTION_ERROR);
        break;
    case Expect::NO_TRACKING:
        EXPECT_EQ(v.trackingOutputs, 0);
        break;
    case Expect::LOST:
        EXPECT_TRUE(v.lostReported);
        ASSERT_FALSE(run.outputs.empty());
        EXPECT_EQ(run.outputs.back().status, TrackingStatus::LOST_TRACKING);
        break;
    }
    for (const std::string &start : c.starts) EXPECT_EQ(countLines(run.err, start, false), 1) << start << "\n" << run.err;
    for (const std::string &text : c.absent) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackingStatusTable, testing::ValuesIn(rows()),
    [](const testing::TestParamInfo<Row> &info) { return info.param.caseName + backEndName(info.param.backEnd); });

} // namespace tracking_status
} // namespace test
} // namespace kelvaro

namespace kelvaro {
namespace test {
namespace tracking_status {

// A live session fed from three threads (gyroscope, accelerometer, camera)
// with the processing thread on, whose IMU falls silent for 2 s while the
// camera goes on: the status turns LOST, and the session tracks again soon
// after the IMU is back, from where it was. On the filter and on the
// factor-graph window alike, the window also with its SLAM side (rebuilt
// with it, warm-up and all) and as the preset users run, that side on its
// own thread.
class TrackingStatusLive : public testing::TestWithParam<BackEnd> {};

TEST_P(TrackingStatusLive, ThreeThreadsRecoverFromAnImuGap) {
    StatusWorld &world = statusWorld();
    const SyntheticSequence &sequence = world.sequence;
    const Damage gap = imuGap();
    // Blocking input: processing that runs behind the feeders costs no
    // frame; during the gap, when nothing can be processed, frames are
    // dropped instead of blocking.
    std::unique_ptr<Vio> vio =
        buildStatusVio(world, "outputAlways: true\nblockingReplay: true\n" + backEndConfiguration(GetParam()));
    CaseRun run;
    std::mutex mutex;
    std::condition_variable changed;
    const int frames = world.caseFrames();
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        run.outputs.push_back(seen(*out));
        changed.notify_all();
    });
    const rendered_run::Order order{"in step", 0.0, 0.0, false, ""};
    rendered_run::ThreeThreadFeeder feeder(sequence, world.images, order, frames);
    feeder.replace = [&](Vio &, rendered_run::Stream stream, std::size_t i) {
        // A sample the IMU never delivered is skipped, in turn.
        return stream != rendered_run::CAMERA && !gap.imuPresent(sequence.imu()[i].time);
    };
    testing::internal::CaptureStderr();
    feeder.run(*vio);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(2),
            [&] { return !run.outputs.empty() && run.outputs.back().tag == frames - 1; });
    }
    vio.reset();
    run.err = testing::internal::GetCapturedStderr();
    const Verdict v = judge(run, gap);
    std::printf("%s, three threads, IMU gap: %zu outputs, recovered at %.2f s (motion error %.3f m)\n  %s\n",
        backEndName(GetParam()), run.outputs.size(), v.recoveredAt, v.recoveredMotionError, statusTimeline(run).c_str());
    EXPECT_EQ(v.farTracking, 0);
    EXPECT_TRUE(v.lostReported);
    EXPECT_EQ(countLines(run.err, "Kelvaro WARN: No IMU data for 0.5 s while frames arrive", true), 1) << run.err;
    EXPECT_EQ(countLines(run.err, "Kelvaro WARN: No IMU data for 2.0 s: the odometry starts again from its last good pose",
                  true),
        1)
        << run.err;
    // The preset's SLAM side answers from its own thread whenever it is
    // done: when the window tracks again, and how close, depends on the
    // machine's load (as in the table's rows for it).
    if (GetParam() == BackEnd::FACTOR_GRAPH_PRESET) return;
    EXPECT_GE(v.recoveredAt, gap.goodAgainFrom);
    EXPECT_LE(v.recoveredAt, gap.goodAgainFrom + RECOVERY_SECONDS);
    EXPECT_LT(v.recoveredMotionError, RECOVERED_MOTION_ERROR);
    // Processing waited for the IMU, not for the CPU.
    EXPECT_EQ(countLines(run.err, "Kelvaro WARN: Dropping 5 frames! Likely cause: VIO is running too slow", false), 0);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TrackingStatusLive,
    testing::Values(
        BackEnd::EKF, BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM, BackEnd::FACTOR_GRAPH_PRESET),
    [](const testing::TestParamInfo<BackEnd> &info) { return std::string(backEndName(info.param)); });

} // namespace tracking_status
} // namespace test
} // namespace kelvaro
