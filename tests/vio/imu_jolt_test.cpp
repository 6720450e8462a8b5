// A knocked or glitching IMU in an otherwise sound run: one reading far off
// the motion (a MEMS glitch) or a short burst of large readings (a knock).
// Every back end rides through it: the run ends close to the truth, and no
// output far from the truth claims TRACKING, not even for a moment.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_run.hpp"
#include "support/camera_rig.hpp"

namespace kelvaro {
namespace test {
namespace imu_jolt {

using namespace status_run;

// The reading or burst comes at this time, well after every back end tracks.
const double JOLT_AT = 4.0;
// No TRACKING output may be farther from the truth than this (metres).
const double FAR = 0.5;
// The last output must be this close to the truth (metres).
const double END_ERROR = 0.3;

struct BackEnd {
    const char *name;
    std::string configuration;
};

const BackEnd EKF{"Ekf", ""};
const BackEnd FACTOR_GRAPH{"FactorGraph", "useFactorGraphBackEnd: true\n"};

struct Jolt {
    const char *name;
    std::string configuration;
    std::function<Damage()> damage;
    // The back ends on which the status stays TRACKING throughout, from the
    // first TRACKING output on: the reading costs the estimate nothing the
    // tracks cannot correct at once.
    std::vector<std::string> ridesThroughOn;
    // No TRACKING output may be farther from the truth than this (metres).
    double far = FAR;
    // After a LOST the estimate starts again from its last pose; one camera
    // cannot place that start as the truth's: each stretch from a LOST on is
    // judged on its own alignment, as the status table does.
    bool alignEachStretch = false;
    // On the back ends it rides through, no TRACKING output is farther from
    // the truth than this (metres).
    double ridingError = FAR;
};

// The one IMU sample nearest JOLT_AT.
bool joltSample(double t) {
    const double interval = 1.0 / StatusWorld::settings().imuRate;
    return std::abs(t - JOLT_AT) < 0.5 * interval;
}

Damage oneAccelerometerReading(double x) {
    Damage d;
    d.accelerometer = [x](double t, Eigen::Vector3d &a) {
        if (joltSample(t)) a.x() = x;
        return true;
    };
    return d;
}

Damage oneGyroscopeReading(double x) {
    Damage d;
    d.gyroscope = [x](double t, Eigen::Vector3d &w) {
        if (joltSample(t)) w.x() = x;
    };
    return d;
}

// One camera, and a knock of `seconds` adding `acceleration` (m/s^2) on the
// accelerometer's x axis and `rate` (rad/s) on the gyroscope's z axis: under
// the jolt thresholds, and mono tracks show no velocity error for a while.
Damage monoKnock(double seconds, double acceleration, double rate) {
    Damage d = monoCamera();
    auto inside = [seconds](double t) { return t >= JOLT_AT && t < JOLT_AT + seconds; };
    d.accelerometer = [inside, acceleration](double t, Eigen::Vector3d &a) {
        if (inside(t)) a.x() += acceleration;
        return true;
    };
    d.gyroscope = [inside, rate](double t, Eigen::Vector3d &w) {
        if (inside(t)) w.z() += rate;
    };
    return d;
}

// One camera, the accelerometer reading zero for `seconds` (a dropout).
Damage monoAccelerometerZero(double seconds) {
    Damage d = monoCamera();
    d.accelerometer = [seconds](double t, Eigen::Vector3d &a) {
        if (t >= JOLT_AT && t < JOLT_AT + seconds) a.setZero();
        return true;
    };
    return d;
}

// Knocks that one camera cannot see for a while: no output may claim
// TRACKING once the estimate is off.
const double MONO_FAR = 0.15;
const std::string MONO = "useStereo: false\n";

std::vector<Jolt> jolts() {
    return {
        // A velocity change of 1 m/s nothing else shows.
        {"Accelerometer200", "", [] { return oneAccelerometerReading(200.0); }, {EKF.name, FACTOR_GRAPH.name}},
        // A turn of 14 degrees nothing else shows.
        {"Gyroscope50", "", [] { return oneGyroscopeReading(50.0); }, {EKF.name, FACTOR_GRAPH.name}, FAR, false,
            0.05},
        // One camera: a knock worth 1.5 m/s, one worth 4 m/s with a turn
        // of 17 degrees, an accelerometer that reads nothing for a moment.
        // Its tracks show none of them for a second; the status is held
        // until the accelerometer has judged the motion since.
        {"MonoKnock50ms", MONO, [] { return monoKnock(0.05, 30.0, 0.0); }, {}, MONO_FAR, true},
        {"MonoKnockTurn100ms", MONO, [] { return monoKnock(0.1, 40.0, 3.0); }, {}, MONO_FAR, true},
        {"MonoAccelerometerZero100ms", MONO, [] { return monoAccelerometerZero(0.1); }, {}, MONO_FAR, true},
    };
}

struct Row {
    Jolt jolt;
    BackEnd backEnd;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.jolt.name << "/" << row.backEnd.name; }

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Jolt &jolt : jolts()) {
        for (const BackEnd &backEnd : {EKF, FACTOR_GRAPH}) out.push_back({jolt, backEnd});
    }
    return out;
}

class ImuJolt : public testing::TestWithParam<Row> {};

TEST_P(ImuJolt, RunRidesThroughAndNoFarOutputClaimsTracking) {
    const Row &row = GetParam();
    const Damage damage = row.jolt.damage();
    const CaseRun run = runCase("outputAlways: true\n" + row.backEnd.configuration + row.jolt.configuration, damage);
    const SyntheticSequence &sequence = statusWorld().sequence;

    // Judged against the gravity-keeping alignment of the TRACKING outputs
    // before the jolt.
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const Seen &o : run.outputs) {
        if (o.status != TrackingStatus::TRACKING || o.time >= JOLT_AT) continue;
        estimate.push_back(o.position);
        truth.push_back(sequence.truth(o.time).position);
    }
    ASSERT_GE(estimate.size(), 10u) << statusTimeline(run);
    std::vector<YawAlignment> align(run.outputs.size(), alignYaw(estimate, truth));
    if (row.jolt.alignEachStretch) {
        // A stretch after a LOST output, on its first seconds of TRACKING.
        for (std::size_t begin = 0, end = 0; begin < run.outputs.size(); begin = end + 1) {
            end = begin;
            while (end < run.outputs.size() && run.outputs[end].status != TrackingStatus::LOST_TRACKING) ++end;
            if (begin == 0) continue;
            estimate.clear();
            truth.clear();
            double from = -1;
            for (std::size_t i = begin; i < end; ++i) {
                const Seen &o = run.outputs[i];
                if (o.status != TrackingStatus::TRACKING) continue;
                if (from < 0) from = o.time;
                if (o.time > from + ALIGNMENT_SECONDS) break;
                estimate.push_back(o.position);
                truth.push_back(sequence.truth(o.time).position);
            }
            if (estimate.size() < 3) continue;
            const YawAlignment stretch = alignYaw(estimate, truth);
            std::fill(align.begin() + static_cast<std::ptrdiff_t>(begin), align.begin() + static_cast<std::ptrdiff_t>(end),
                stretch);
        }
    }
    auto error = [&](std::size_t i) {
        const Seen &o = run.outputs[i];
        return (align[i].apply(o.position) - sequence.truth(o.time).position).norm();
    };

    double worstTracking = 0, firstFarTracking = -1;
    int notTrackingAfterFirst = 0;
    bool tracked = false;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        const Seen &o = run.outputs[i];
        if (o.status != TrackingStatus::TRACKING) {
            notTrackingAfterFirst += tracked;
            continue;
        }
        tracked = true;
        const double e = error(i);
        worstTracking = std::isfinite(e) ? std::max(worstTracking, e) : e;
        if (!(e <= row.jolt.far) && firstFarTracking < 0) firstFarTracking = o.time;
    }
    ASSERT_FALSE(run.outputs.empty());
    const std::size_t lastIndex = run.outputs.size() - 1;
    const Seen &last = run.outputs[lastIndex];
    std::printf("%s/%s: %zu outputs, worst TRACKING error %.3f m (first far at %.2f s), end error %.3f m\n  %s\n",
        row.jolt.name, row.backEnd.name, run.outputs.size(), worstTracking, firstFarTracking, error(lastIndex),
        statusTimeline(run).c_str());
    EXPECT_LE(worstTracking, row.jolt.far);
    EXPECT_EQ(last.status, TrackingStatus::TRACKING);
    EXPECT_LE(error(lastIndex), END_ERROR);
    const std::vector<std::string> &smooth = row.jolt.ridesThroughOn;
    if (std::find(smooth.begin(), smooth.end(), row.backEnd.name) != smooth.end()) {
        EXPECT_EQ(notTrackingAfterFirst, 0);
        EXPECT_LE(worstTracking, row.jolt.ridingError);
    }
}

INSTANTIATE_TEST_SUITE_P(Jolts, ImuJolt, testing::ValuesIn(rows()),
    [](const testing::TestParamInfo<Row> &info) {
        return std::string(info.param.jolt.name) + info.param.backEnd.name;
    });

} // namespace imu_jolt
} // namespace test
} // namespace kelvaro
