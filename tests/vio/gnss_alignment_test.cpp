// GNSS fixes fed with a walk: what the outputs claim before and after the
// global frame is aligned. A heading found from the travelled path is only
// known once the device has moved; until then the pose is not the one the
// session was configured for and must not claim TRACKING. Fixes without an
// orientation never align the frame on their own, which the user is told.
// A frame aligned by a SLAM map gives no global output until the fixes agree
// with it, or have started the odometry again from them.

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "status_run.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace test {
namespace gnss_alignment {

using namespace status_run;

const WgsCoordinates GNSS_ORIGIN{60.17, 24.94, 12.0};
constexpr int TRIGGER_TAG = 1000;
const char *const UNALIGNED_WARNING = "do not align the global frame";
// SLAM places the odometry in its map, which aligns the global frame; its
// results are waited for, so that they come at the same frame in every run.
const char *const MAP_ALIGNED = "useSlam: true\nuseSlamMapPointsInVio: true\nslamLimitQueuedInputs: false\n";

struct AlignmentCase {
    const char *name;
    const char *configuration;
    bool withOrientation; // fixes carry the true orientation
    bool expectGlobal;    // a global output is expected
    bool expectWarning;   // the fixes cannot align the frame, and the user is told
    // Seconds during which both cameras show a blank image (a covered lens):
    // tracking is lost and the odometry starts again. Equal: none.
    double blankFrom = 0, blankTo = 0;
    double firstFix = 0.1; // seconds
    // Global TRACKING outputs lie this close to the truth (metres). A start
    // from positions alone finds its heading from their travel.
    double nearTruth = 0.3;
};

void PrintTo(const AlignmentCase &c, std::ostream *os) { *os << c.name; }

class GnssAlignment : public testing::TestWithParam<AlignmentCase> {};

TEST_P(GnssAlignment, TrackingOnlyWhereTheConfiguredPoseIsKnown) {
    const AlignmentCase &c = GetParam();
    const SyntheticSequence &sequence = statusWorld().sequence;
    const util::GnssConverter truthToWgs(GNSS_ORIGIN);
    Damage damage;
    int next = 0;
    const double rate = 2.0;
    damage.otherInputs = [&](Vio &vio, double t) {
        while (c.firstFix + next / rate <= t) {
            const double fixTime = c.firstFix + next / rate;
            const TrajectoryState truth = sequence.truth(fixTime);
            Covariance3 covariance{};
            covariance[0][0] = covariance[1][1] = covariance[2][2] = 0.01;
            if (c.withOrientation) {
                const Eigen::Quaterniond q(truth.imuToWorld);
                vio.addGnss(fixTime, truthToWgs.enuToWgs(truth.position), Quaternion{q.x(), q.y(), q.z(), q.w()},
                    covariance, 0.01);
            } else {
                vio.addGnss(fixTime, truthToWgs.enuToWgs(truth.position), covariance);
            }
            // Outputs at trigger times between the fixes are held to the
            // same account as those of the frames.
            vio.addTrigger(fixTime + 0.5 / rate, TRIGGER_TAG + next);
            ++next;
        }
    };
    if (c.blankTo > c.blankFrom) {
        damage.blank = [&](int k) {
            const double t = sequence.frameTime(k);
            return t >= c.blankFrom && t < c.blankTo;
        };
    }
    const CaseRun run = runCase(std::string("outputAlways: true\n") + c.configuration, damage);

    int tracking = 0, trackingWithoutGlobal = 0, global = 0, trackingAfterBlank = 0, losses = 0, triggered = 0;
    double firstGlobal = -1, worstGlobal = 0;
    bool frameLost = false; // losses are counted on the frames' outputs, in time order
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        const Seen &o = run.outputs[i];
        const bool lost = o.status == TrackingStatus::LOST_TRACKING;
        if (o.tag >= TRIGGER_TAG) {
            ++triggered;
        } else {
            if (lost && !frameLost) ++losses;
            frameLost = lost;
        }
        if (o.time >= c.blankTo && o.status == TrackingStatus::TRACKING && o.hasGlobal) ++trackingAfterBlank;
        if (o.hasGlobal) {
            ++global;
            if (firstGlobal < 0) firstGlobal = o.time;
            // While the lens is covered the estimate drifts on the IMU alone.
            const bool blind = o.time >= c.blankFrom && o.time < c.blankTo;
            if (o.status == TrackingStatus::TRACKING && !blind) {
                const Eigen::Vector3d error = truthToWgs.wgsToEnu(o.global) - sequence.truth(o.time).position;
                worstGlobal = std::max(worstGlobal, error.norm());
            }
        }
        if (o.status != TrackingStatus::TRACKING) continue;
        ++tracking;
        if (!o.hasGlobal) ++trackingWithoutGlobal;
    }
    std::printf("%s: %d TRACKING outputs, %d of them without a global pose; first global output at %.2f s, "
                "worst global error %.3f m, %d losses\n  %s\n",
        c.name, tracking, trackingWithoutGlobal, firstGlobal, worstGlobal, losses, statusTimeline(run).c_str());
    EXPECT_GT(triggered, 0);
    // Starting again from the fixes costs one loss, never a loss after loss.
    EXPECT_LE(losses, 1) << statusTimeline(run) << "\n" << run.err;
    // The odometry starts again after the lens is uncovered, with global outputs.
    if (c.blankTo > c.blankFrom && c.expectGlobal) EXPECT_GT(trackingAfterBlank, 0) << run.err;
    if (c.expectGlobal) {
        EXPECT_GT(global, 0) << run.err;
        EXPECT_GT(tracking, 0) << run.err;
        EXPECT_LT(worstGlobal, c.nearTruth);
    } else {
        EXPECT_EQ(global, 0);
        EXPECT_GT(tracking, 0) << run.err;
    }
    if (std::string(c.configuration).find("headingAlignmentByMotion: true") != std::string::npos) {
        // Before the heading is known the outputs are INIT, and delivered
        // only because outputAlways asks for them.
        EXPECT_EQ(trackingWithoutGlobal, 0) << "first global output at " << firstGlobal;
    }
    EXPECT_EQ(run.err.find(UNALIGNED_WARNING) != std::string::npos, c.expectWarning) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, GnssAlignment,
    testing::Values(
        AlignmentCase{"HeadingByMotion", "headingAlignmentByMotion: true\nheadingAlignmentDistance: 0.5\n", false,
            true, false},
        AlignmentCase{"HeadingByMotionAfterCoveredLens", "headingAlignmentByMotion: true\nheadingAlignmentDistance: 0.5\n",
            false, true, false, 5.0, 8.0},
        AlignmentCase{"PositionsOnly", "", false, false, true},
        AlignmentCase{"WithOrientation", "", true, true, false},
        // The frame aligned by the SLAM map before the first fix, and not
        // the fixes' frame: no global output is made from it through the
        // fixes' origin; the fixes start the odometry again there, once.
        AlignmentCase{"WithOrientationAfterMapAlignment", MAP_ALIGNED, true, true, false, 0, 0, 4.1},
        AlignmentCase{"PositionsOnlyAfterMapAlignment", MAP_ALIGNED, false, true, false, 0, 0, 4.1, 0.5},
        // The fixes place the odometry before SLAM's first result: the map
        // began in the odometry's earlier frame and moves with it into the
        // fixes' frame.
        AlignmentCase{"WithOrientationBeforeMapAlignment", MAP_ALIGNED, true, true, false, 0, 0, 1.0}),
    [](const testing::TestParamInfo<AlignmentCase> &info) { return std::string(info.param.name); });

} // namespace gnss_alignment
} // namespace test
} // namespace kelvaro
