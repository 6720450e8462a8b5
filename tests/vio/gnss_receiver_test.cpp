// GNSS fixes as a receiver on a walking device gives them: noisy, handed over
// some time after they were taken, the first one of a cold start far off, an
// antenna away from the IMU. The global outputs must end near the truth, or
// the user must be told once why the fixes are not used as given.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "gnss_fixes.hpp"
#include "status_run.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace test {
namespace gnss_receiver {

using namespace gnss_fixes;
using namespace status_run;

const double FIX_SIGMA = 0.05;     // metres, per axis: noise and stated accuracy
const double SETTLE_SECONDS = 4.0; // from the first fix on
const double NEAR_ORIGIN = 1000.0; // metres: the walk stays within a few of its start
// Fixes with the true orientation hold the tilt of TRACKING outputs this
// close to the truth (about 0.015 rad when all goes well).
const double NEAR_TRUE_UP = 0.06; // radians

struct ReceiverCase {
    const char *name;
    double delay;                  // seconds between a fix's time and its handing over
    Eigen::Vector3d firstFixOffset; // east-north-up metres: the first fix is this far off
    Eigen::Vector3d imuToGnss;     // the antenna in IMU coordinates, metres (zero: at the IMU)
    bool expectGlobal;             // global outputs near the (antenna's) truth
    const char *warning;           // distinctive part of the one warning expected; empty: none
    const char *configuration = "";
    bool withOrientation = true;   // fixes carry the true orientation
    // No TRACKING output lies far from the truth in the local frame. A first
    // fix that comes after the start places the estimate anew.
    bool steadyLocal = true;
};

const char *const HEADING_BY_MOTION = "headingAlignmentByMotion: true\nheadingAlignmentDistance: 0.5\n";

void PrintTo(const ReceiverCase &c, std::ostream *os) { *os << c.name; }

// Calibration of the world's rig with the antenna's place added.
std::string withImuToGnss(const std::string &calibration, const Eigen::Vector3d &imuToGnss) {
    const std::size_t brace = calibration.find('{');
    if (imuToGnss.isZero() || brace == std::string::npos) return calibration;
    char key[128];
    std::snprintf(key, sizeof key, "\"imuToGnss\":[%.3f,%.3f,%.3f],", imuToGnss.x(), imuToGnss.y(), imuToGnss.z());
    return calibration.substr(0, brace + 1) + key + calibration.substr(brace + 1);
}

int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class GnssReceiver : public testing::TestWithParam<ReceiverCase> {};

TEST_P(GnssReceiver, GlobalOutputsNearTheTruthOrTheUserIsTold) {
    const ReceiverCase &c = GetParam();
    const SyntheticSequence &sequence = statusWorld().sequence;
    const util::GnssConverter truthToWgs(GNSS_ORIGIN);
    // The antenna's true place in the truth's east-north-up frame.
    auto antenna = [&](double t) {
        const TrajectoryState truth = sequence.truth(t);
        return Eigen::Vector3d(truth.position + truth.imuToWorld * c.imuToGnss);
    };
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, FIX_SIGMA);
    int next = 0;
    Damage damage;
    damage.calibration = withImuToGnss(sequence.calibrationJson(), c.imuToGnss);
    damage.otherInputs = [&](Vio &vio, double t) {
        while (FIRST_FIX + next / FIX_RATE + c.delay <= t) {
            const double fixTime = FIRST_FIX + next / FIX_RATE;
            Eigen::Vector3d position = antenna(fixTime) + Eigen::Vector3d(noise(random), noise(random), noise(random));
            WgsCoordinates wgs = truthToWgs.enuToWgs(position);
            if (next == 0 && !c.firstFixOffset.isZero()) {
                // Elsewhere on the ground, at the height the device is.
                const double altitude = wgs.altitude;
                wgs = truthToWgs.enuToWgs(position + c.firstFixOffset);
                wgs.altitude = altitude;
            }
            const Eigen::Quaterniond q(sequence.truth(fixTime).imuToWorld);
            Covariance3 covariance{};
            covariance[0][0] = covariance[1][1] = covariance[2][2] = FIX_SIGMA * FIX_SIGMA;
            if (c.withOrientation) {
                vio.addGnss(fixTime, wgs, Quaternion{q.x(), q.y(), q.z(), q.w()}, covariance, 0.01);
            } else {
                vio.addGnss(fixTime, wgs, covariance);
            }
            ++next;
        }
    };
    const CaseRun run = runCase(std::string("outputAlways: true\n") + c.configuration, damage);

    const double settled = FIRST_FIX + c.delay + SETTLE_SECONDS;
    // Following the fixes elsewhere starts the odometry again, which is one
    // loss; a start that cannot hold its tracks loses them again.
    int losses = 0;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        const bool lost = run.outputs[i].status == TrackingStatus::LOST_TRACKING;
        if (lost && (i == 0 || run.outputs[i - 1].status != TrackingStatus::LOST_TRACKING)) ++losses;
    }
    int late = 0, tracking = 0;
    double worst = 0, farthest = 0, worstTilt = 0;
    for (const Seen &o : run.outputs) {
        if (o.time < settled) continue;
        if (o.status == TrackingStatus::TRACKING) {
            ++tracking;
            const Eigen::Vector3d up = o.imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
            const Eigen::Vector3d trueUp = sequence.truth(o.time).imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
            worstTilt = std::max(worstTilt, std::acos(std::min(1.0, up.dot(trueUp))));
        }
        farthest = std::max(farthest, std::isfinite(o.position.norm()) ? o.position.norm() : HUGE_VAL);
        if (!o.hasGlobal) continue;
        ++late;
        const double error = (truthToWgs.wgsToEnu(o.global) - antenna(o.time)).norm();
        worst = std::max(worst, std::isfinite(error) ? error : HUGE_VAL);
    }
    std::printf("%s: %s\n  %d global outputs from %.1f s on, worst error %.3f m, local outputs up to %.0f m "
                "from their origin, worst tilt %.3f rad\n",
        c.name, statusTimeline(run).c_str(), late, settled, worst, farthest, worstTilt);
    EXPECT_GT(tracking, 0) << run.err;
    if (c.steadyLocal) {
        const Verdict verdict = judge(run, damage);
        EXPECT_EQ(verdict.farTracking, 0) << "from " << verdict.firstFarTrackingAt << " s, up to "
                                          << verdict.worstFarTracking << " m off\n" << statusTimeline(run) << "\n"
                                          << run.err;
    }
    if (c.withOrientation) {
        EXPECT_LE(losses, c.firstFixOffset.isZero() ? 0 : 1) << statusTimeline(run) << "\n" << run.err;
        EXPECT_LT(worstTilt, NEAR_TRUE_UP) << run.err;
    }
    if (c.expectGlobal) {
        EXPECT_GT(late, 0) << run.err;
        EXPECT_LT(worst, NEAR_TRUTH) << run.err;
        // The local outputs are in the east-north-up frame of the global
        // origin: made from a bad fix far away, it puts them there, in a
        // frame tilted against the device's up.
        EXPECT_LT(farthest, NEAR_ORIGIN) << run.err;
    }
    if (*c.warning) {
        // Once, not once per fix.
        EXPECT_EQ(countOf(run.err, c.warning), 1) << run.err;
    }
    for (const char *other : {"behind the IMU", "imuToGnss"}) {
        if (std::string(c.warning).find(other) == std::string::npos) EXPECT_EQ(countOf(run.err, other), 0) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GnssReceiver,
    testing::Values(
        ReceiverCase{"OnTime", 0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), true, ""},
        ReceiverCase{"HalfASecondLate", 0.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), true, "", "", true,
            false},
        ReceiverCase{"TwoSecondsLate", 2.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), false,
            "behind the IMU"},
        ReceiverCase{"FirstFixThreeKilometresNorth", 0.0, Eigen::Vector3d(0.0, 3000.0, 0.0), Eigen::Vector3d::Zero(),
            true, ""},
        ReceiverCase{"FirstFixFortyKilometresEast", 0.0, Eigen::Vector3d(40000.0, 0.0, 0.0), Eigen::Vector3d::Zero(),
            true, ""},
        ReceiverCase{"FirstFixAThousandKilometresNorth", 0.0, Eigen::Vector3d(0.0, 1.0e6, 0.0),
            Eigen::Vector3d::Zero(), true, ""},
        ReceiverCase{"PositionsOnlyFirstFixFortyKilometresEast", 0.0, Eigen::Vector3d(40000.0, 0.0, 0.0),
            Eigen::Vector3d::Zero(), true, "", HEADING_BY_MOTION, false},
        ReceiverCase{"PositionsOnlyFirstFixAThousandKilometresNorth", 0.0, Eigen::Vector3d(0.0, 1.0e6, 0.0),
            Eigen::Vector3d::Zero(), true, "", HEADING_BY_MOTION, false},
        // Near enough to the first fix to pass for a device's travel: the
        // fixes after it must not drag the estimate across while TRACKING.
        ReceiverCase{"FirstFixEightHundredMetresEast", 0.0, Eigen::Vector3d(800.0, 0.0, 0.0), Eigen::Vector3d::Zero(),
            true, ""},
        ReceiverCase{"AntennaAboveTheImu", 0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.2, 0.0, 0.8), false,
            "imuToGnss"}),
    [](const testing::TestParamInfo<ReceiverCase> &info) { return std::string(info.param.name); });

} // namespace gnss_receiver
} // namespace test
} // namespace kelvaro
