// The status of a built Vio tells the truth on every back end: inputs
// damaged the way devices, decoders and wrong settings damage them may cost
// tracking, but no output far from the truth claims TRACKING for long, a
// session whose good input returns tracks again, and a clean run never
// raises a false alarm.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_run.hpp"
#include "three_thread_feeder.hpp"

namespace kelvaro {
namespace test {
namespace tracking_status {

using namespace status_run;

enum class BackEnd { EKF, EKF_SLAM, FACTOR_GRAPH, FACTOR_GRAPH_SLAM };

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
        return "useFactorGraphBackEnd: true\nuseSlam: true\n";
    }
    return "";
}

// Frames after this time are damaged by the cases that damage a stretch.
const double DAMAGE_FROM = 4.0;
const double DAMAGE_SECONDS = 2.0;

int frameAt(double time) { return static_cast<int>(std::lround(time * statusWorld().sequence.settings.frameRate - 0.5)); }

struct Case {
    const char *name;
    std::string configuration;
    Damage damage;
    bool clean = false;       // must track from its first output to its end
    bool recoverable = false; // good input returns at damage.goodAgainFrom
    bool factorGraphOnly = false;
};

Damage shiftedLeft(double seconds) {
    Damage d;
    const int from = frameAt(DAMAGE_FROM);
    const int shift = static_cast<int>(std::lround(seconds * statusWorld().sequence.settings.frameRate));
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

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"Clean", "", Damage(), true});
    out.push_back({"StarvedWindow", "maxTriangulatedTracks: 2\n", Damage(), false, false, true});
    out.push_back({"ZeroAccelerometerAtStart", "", zeroAccelerometerAtStart()});
    out.push_back({"LeftShifted1s", "", shiftedLeft(1.0)});
    out.push_back({"LeftShifted3s", "", shiftedLeft(3.0)});
    out.push_back({"RandomDepth", "", randomDepth()});
    out.push_back({"SwappedRight", "", swappedRight()});
    out.push_back({"FrozenImages", "", frozenImages(), false, true});
    out.push_back({"ImuGap", "", imuGap(), false, true});
    out.push_back({"ImuStops", "", imuStops()});
    return out;
}

struct Row {
    std::string caseName;
    BackEnd backEnd;
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Case &c : cases()) {
        for (BackEnd b : {BackEnd::EKF, BackEnd::EKF_SLAM, BackEnd::FACTOR_GRAPH, BackEnd::FACTOR_GRAPH_SLAM}) {
            if (c.factorGraphOnly && (b == BackEnd::EKF || b == BackEnd::EKF_SLAM)) continue;
            out.push_back({c.name, b});
        }
    }
    return out;
}

class TrackingStatusTable : public testing::TestWithParam<Row> {};

TEST_P(TrackingStatusTable, NoFarOutputClaimsTracking) {
    const Row &row = GetParam();
    Case c;
    for (const Case &candidate : cases()) {
        if (row.caseName == candidate.name) c = candidate;
    }
    // Every output, whatever its status: the estimate is judged also while
    // it does not claim TRACKING.
    const CaseRun run = runCase("outputAlways: true\n" + backEndConfiguration(row.backEnd) + c.configuration, c.damage);
    const Verdict v = judge(run, c.damage);
    std::printf("%s/%s: %zu outputs, first TRACKING %.2f s, %d TRACKING, %d far TRACKING (worst %.2f m, first at "
                "%.2f s), recovered at %.2f s (motion error %.3f m)\n  %s\n",
        c.name, backEndName(row.backEnd), run.outputs.size(), v.firstTracking, v.trackingOutputs, v.farTracking,
        v.worstFarTracking, v.firstFarTrackingAt, v.recoveredAt, v.recoveredMotionError,
        statusTimeline(run).c_str());
    if (const char *dump = std::getenv("KELVARO_STATUS_DUMP")) {
        std::FILE *f = std::fopen(dump, "w");
        std::fprintf(f, "%s", run.err.c_str());
        for (const Output &o : run.outputs) {
            const Eigen::Vector3d t = statusWorld().sequence.truth(o.time).position;
            std::fprintf(f, "%.3f %d %s %.3f %.3f %.3f  truth %.3f %.3f %.3f\n", o.time, o.tag, statusName(o.status),
                o.position.x(), o.position.y(), o.position.z(), t.x(), t.y(), t.z());
        }
        std::fclose(f);
    }
    EXPECT_EQ(v.farTracking, 0);
    if (c.clean) {
        EXPECT_GE(v.firstTracking, 0.0);
        EXPECT_LT(v.firstTracking, 1.0);
        EXPECT_EQ(v.nonTrackingAfterFirst, 0);
    }
    if (c.recoverable) {
        EXPECT_GE(v.recoveredAt, c.damage.goodAgainFrom);
        EXPECT_LE(v.recoveredAt, c.damage.goodAgainFrom + RECOVERY_SECONDS);
        EXPECT_LT(v.recoveredMotionError, RECOVERED_MOTION_ERROR);
    }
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
// after the IMU is back, from where it was.
TEST(TrackingStatusLive, ThreeThreadsRecoverFromAnImuGap) {
    StatusWorld &world = statusWorld();
    const SyntheticSequence &sequence = world.sequence;
    const Damage gap = imuGap();
    const std::string configuration = std::getenv("KELVARO_GAP_CONFIG") ? std::getenv("KELVARO_GAP_CONFIG") : "blockingReplay: true\n";
    std::unique_ptr<Vio> vio = buildStatusVio(world, "outputAlways: true\n" + configuration);
    CaseRun run;
    std::mutex mutex;
    std::condition_variable changed;
    const int frames = world.caseFrames();
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        run.outputs.push_back(keep(*out));
        changed.notify_all();
    });
    rendered_run::Order order{"in step", 0.0, 0.0, false, ""};
    order.realTime = std::getenv("KELVARO_GAP_REALTIME") != nullptr;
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
    std::printf("three threads, IMU gap: %zu outputs, recovered at %.2f s (motion error %.3f m)\n  %s\n",
        run.outputs.size(), v.recoveredAt, v.recoveredMotionError, statusTimeline(run).c_str());
    if (const char *dump = std::getenv("KELVARO_STATUS_DUMP")) {
        std::FILE *f = std::fopen(dump, "w");
        std::fprintf(f, "%s", run.err.c_str());
        for (const Output &o : run.outputs) {
            std::fprintf(f, "%.3f %d %s %.3f %.3f %.3f\n", o.time, o.tag, statusName(o.status),
                o.position.x(), o.position.y(), o.position.z());
        }
        std::fclose(f);
    }
    EXPECT_EQ(v.farTracking, 0);
    EXPECT_TRUE(v.lostReported);
    EXPECT_GE(v.recoveredAt, gap.goodAgainFrom);
    EXPECT_LE(v.recoveredAt, gap.goodAgainFrom + RECOVERY_SECONDS);
    EXPECT_LT(v.recoveredMotionError, RECOVERED_MOTION_ERROR);
}

} // namespace tracking_status
} // namespace test
} // namespace kelvaro
