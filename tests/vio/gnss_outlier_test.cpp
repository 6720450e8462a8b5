// GNSS fixes as receivers made elsewhere give them, fed with a walk: one bad
// fix among good ones (a jump of many metres reported with the confidence of
// a good fix, as in a street canyon), fixes without a position ("0, 0"),
// with times repeated, backwards or before the IMU, with no accuracy to
// speak of. Each is refused or skipped, the session goes on, and what
// follows comes back to the truth: no later global output may lie far from
// it, and the estimate must not be thrown about by a velocity made from a
// bad fix.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gnss_fixes.hpp"
#include "status_run.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace test {
namespace gnss_outlier {

using namespace gnss_fixes;
using namespace status_run;

// From this long after the damage on, global outputs must be near the truth.
const double SETTLE_SECONDS = 3.0;

// One good fix: the true pose, 10 cm deviation.
struct Fix {
    double time = 0;
    WgsCoordinates wgs;
    Quaternion orientation{0, 0, 0, 1};
    Covariance3 covariance{};
};

struct FixCase {
    const char *name;
    const char *configuration;
    double damageAt; // seconds: the fix at this time is damaged
    // Hands the damaged fix over in place of the good one.
    std::function<void(Vio &vio, const Fix &good, const util::GnssConverter &truthToWgs)> damage;
    const char *warning; // distinctive part of the warning expected; empty: none
    // Nonzero: every fix from the damage on is moved by this much (the
    // device was carried, or the fixes before were the wrong ones), and the
    // global outputs are to follow them there.
    Eigen::Vector3d movedFromThenOn = Eigen::Vector3d::Zero();
};

void PrintTo(const FixCase &c, std::ostream *os) { *os << c.name; }

void addFix(Vio &vio, const Fix &f) { vio.addGnss(f.time, f.wgs, f.orientation, f.covariance, 0.01); }

// The good fix moved by an offset in the local east-north-up frame.
Fix moved(const Fix &good, const util::GnssConverter &truthToWgs, const Eigen::Vector3d &offset) {
    Fix f = good;
    f.wgs = truthToWgs.enuToWgs(truthToWgs.wgsToEnu(good.wgs) + offset);
    return f;
}

class GnssFixDamage : public testing::TestWithParam<FixCase> {};

TEST_P(GnssFixDamage, SkippedAndTheEstimateStaysNearTheTruth) {
    const FixCase &c = GetParam();
    const SyntheticSequence &sequence = statusWorld().sequence;
    const util::GnssConverter truthToWgs(GNSS_ORIGIN);
    Damage damage;
    int next = 0;
    std::string refused;
    damage.otherInputs = [&](Vio &vio, double t) {
        while (FIRST_FIX + next / FIX_RATE <= t) {
            Fix good;
            good.time = FIRST_FIX + next / FIX_RATE;
            const TrajectoryState truth = sequence.truth(good.time);
            good.wgs = truthToWgs.enuToWgs(truth.position);
            const Eigen::Quaterniond q(truth.imuToWorld);
            good.orientation = Quaternion{q.x(), q.y(), q.z(), q.w()};
            good.covariance[0][0] = good.covariance[1][1] = good.covariance[2][2] = 0.01;
            try {
                if (!c.movedFromThenOn.isZero() && good.time >= c.damageAt) {
                    addFix(vio, moved(good, truthToWgs, c.movedFromThenOn));
                } else if (std::abs(good.time - c.damageAt) < 1e-9) {
                    c.damage(vio, good, truthToWgs);
                } else {
                    addFix(vio, good);
                }
            } catch (const std::exception &e) {
                refused += e.what();
            }
            ++next;
        }
    };
    const CaseRun run = runCase(std::string("outputAlways: true\n") + c.configuration, damage);

    const double settled = std::max(c.damageAt, 0.0) + SETTLE_SECONDS;
    double worst = 0, worstTracking = 0;
    int late = 0, lateTracking = 0, losses = 0;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        const Seen &o = run.outputs[i];
        const bool isLost = o.status == TrackingStatus::LOST_TRACKING;
        if (isLost && (i == 0 || run.outputs[i - 1].status != TrackingStatus::LOST_TRACKING)) ++losses;
        if (o.time >= settled && o.status == TrackingStatus::TRACKING) ++lateTracking;
        if (!o.hasGlobal || o.time < settled) continue;
        ++late;
        const double error =
            (truthToWgs.wgsToEnu(o.global) - sequence.truth(o.time).position - c.movedFromThenOn).norm();
        worst = std::max(worst, std::isfinite(error) ? error : HUGE_VAL);
        if (o.status == TrackingStatus::TRACKING) worstTracking = std::max(worstTracking, error);
    }
    std::printf("%s: %s\n  %d global outputs from %.1f s on, worst error %.3f m, worst TRACKING error %.3f m%s%s\n",
        c.name, statusTimeline(run).c_str(), late, settled, worst, worstTracking, refused.empty() ? "" : "; refused: ",
        refused.c_str());
    EXPECT_GT(late, 0) << run.err;
    // A LOST status after the damage is honest; one that never ends, while
    // good fixes and images keep coming, is not.
    EXPECT_GT(lateTracking, 0) << run.err;
    EXPECT_LT(worst, NEAR_TRUTH) << run.err;
    // One damaged fix among good ones is refused; it costs no loss of tracking.
    // Following fixes moved elsewhere costs one, never a loss after loss.
    EXPECT_LE(losses, c.movedFromThenOn.isZero() ? 0 : 1) << statusTimeline(run) << "\n" << run.err;
    if (*c.warning) EXPECT_NE((run.err + refused).find(c.warning), std::string::npos) << run.err << refused;
}

const Eigen::Vector3d HUNDRED_METRES_EAST(100.0, 0.0, 0.0);

INSTANTIATE_TEST_SUITE_P(Cases, GnssFixDamage,
    testing::Values(
        FixCase{"HundredMetresEast", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &w) { addFix(vio, moved(good, w, HUNDRED_METRES_EAST)); },
            ""},
        FixCase{"HundredMetresEastNoGenerator", "useVelocityGenerator: false\n", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &w) { addFix(vio, moved(good, w, HUNDRED_METRES_EAST)); },
            ""},
        FixCase{"FiveKilometresNorth", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &w) {
                addFix(vio, moved(good, w, Eigen::Vector3d(0.0, 5000.0, 0.0)));
            },
            "m from the previous one"},
        FixCase{"NoPositionZeroZero", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.wgs = WgsCoordinates{0.0, 0.0, 0.0};
                addFix(vio, f);
            },
            "latitude 0, longitude 0"},
        FixCase{"FirstFixZeroZero", "", 0.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.wgs = WgsCoordinates{0.0, 0.0, 0.0};
                addFix(vio, f);
            },
            "latitude 0, longitude 0"},
        FixCase{"ThousandKilometresNorth", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.wgs.latitude += 9.0;
                addFix(vio, f);
            },
            "m from the previous one"},
        FixCase{"CarriedFiveKilometresNorth", "", 5.1, nullptr, "Following GNSS input to 5000 m",
            Eigen::Vector3d(0.0, 5000.0, 0.0)},
        // Too near to be followed as a jump: three fixes disagreeing with the
        // estimate start the odometry again there, once.
        FixCase{"CarriedHundredMetresEast", "", 5.1, nullptr, "the odometry starts again there", HUNDRED_METRES_EAST},
        FixCase{"RepeatedTimeElsewhere", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &w) {
                addFix(vio, good);
                addFix(vio, moved(good, w, Eigen::Vector3d(30.0, 0.0, 0.0)));
            },
            ""},
        FixCase{"BackwardTime", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                addFix(vio, good);
                Fix old = good;
                old.time = good.time - 2.0;
                addFix(vio, old);
            },
            ""},
        FixCase{"AccuracyOfAKilometreMillion", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &w) {
                Fix f = moved(good, w, HUNDRED_METRES_EAST);
                f.covariance[0][0] = f.covariance[1][1] = f.covariance[2][2] = 1e18;
                addFix(vio, f);
            },
            "Dropping `GNSS` global pose inputs"},
        FixCase{"ZeroAccuracy", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.covariance[0][0] = f.covariance[1][1] = f.covariance[2][2] = 0.0;
                addFix(vio, f);
            },
            "zero or negative determinant"},
        FixCase{"NotANumber", "", 5.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.wgs.latitude = std::nan("");
                addFix(vio, f);
            },
            "non-finite"},
        FixCase{"BeforeTheFirstImuSample", "", 0.1,
            [](Vio &vio, const Fix &good, const util::GnssConverter &) {
                Fix f = good;
                f.time = -5.0;
                addFix(vio, f);
                addFix(vio, good);
            },
            ""}),
    [](const testing::TestParamInfo<FixCase> &info) { return std::string(info.param.name); });

} // namespace gnss_outlier
} // namespace test
} // namespace kelvaro
