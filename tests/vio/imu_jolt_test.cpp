// A knocked or glitching IMU in an otherwise sound run: one reading far off
// the motion (a MEMS glitch) or a short burst of large readings (a knock).
// Every back end rides through it: the run ends close to the truth, and no
// output far from the truth claims TRACKING, not even for a moment.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_run.hpp"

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
    // On those, no TRACKING output is farther from the truth than this
    // (metres).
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

std::vector<Jolt> jolts() {
    return {
        // A velocity change of 1 m/s nothing else shows.
        {"Accelerometer200", "", [] { return oneAccelerometerReading(200.0); }, {EKF.name, FACTOR_GRAPH.name}},
        // A turn of 14 degrees nothing else shows.
        {"Gyroscope50", "", [] { return oneGyroscopeReading(50.0); }, {EKF.name, FACTOR_GRAPH.name}, 0.05},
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
    const YawAlignment align = alignYaw(estimate, truth);
    auto error = [&](const Seen &o) { return (align.apply(o.position) - sequence.truth(o.time).position).norm(); };

    double worstTracking = 0, firstFarTracking = -1;
    int notTrackingAfterFirst = 0;
    bool tracked = false;
    for (const Seen &o : run.outputs) {
        if (o.status != TrackingStatus::TRACKING) {
            notTrackingAfterFirst += tracked;
            continue;
        }
        tracked = true;
        const double e = error(o);
        worstTracking = std::isfinite(e) ? std::max(worstTracking, e) : e;
        if (!(e <= FAR) && firstFarTracking < 0) firstFarTracking = o.time;
    }
    ASSERT_FALSE(run.outputs.empty());
    const Seen &last = run.outputs.back();
    std::printf("%s/%s: %zu outputs, worst TRACKING error %.3f m (first far at %.2f s), end error %.3f m\n  %s\n",
        row.jolt.name, row.backEnd.name, run.outputs.size(), worstTracking, firstFarTracking, error(last),
        statusTimeline(run).c_str());
    EXPECT_LE(worstTracking, FAR);
    EXPECT_EQ(last.status, TrackingStatus::TRACKING);
    EXPECT_LE(error(last), END_ERROR);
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
