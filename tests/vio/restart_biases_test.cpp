// The factor graph's window started again after tracking was lost keeps the
// IMU biases the window before it had estimated while its tracks agreed, as
// a device's IMU keeps them; biases no window can have estimated soundly
// (not finite, far beyond the configured uncertainty) are not carried over.
// The filter started again after the same loss keeps its tilt.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "status_run.hpp"

namespace kelvaro {
namespace test {
namespace restart_biases {

using namespace status_run;

// Both cameras blank (a covered rig) this long from BLANK_FROM: the window
// loses tracking and is started again once the view returns.
const double BLANK_FROM = 4.0;
const double BLANK_SECONDS = 2.5;
// The restarted window's tilt is judged over this long after the view
// returns, while it learns the biases again when it starts from zero.
const double JUDGED_SECONDS = 2.0;
// Worst tilt (degrees) of a TRACKING output then, over the seeds. Started
// from zero biases: 0.47; from the former window's estimates: 0.28.
const double MAX_TILT_DEGREES = 0.38;
// Worst tilt (degrees) of a filter's TRACKING output after the view returns,
// over the seeds: 0.53 (started blind: 5.9).
const double MAX_FILTER_TILT_DEGREES = 1.5;

Damage bothCamerasBlank(const StatusWorld &world) {
    Damage d;
    const SyntheticSequence *sequence = &world.sequence;
    d.blank = [sequence](int k) {
        const double t = sequence->frameTime(k);
        return t >= BLANK_FROM && t < BLANK_FROM + BLANK_SECONDS;
    };
    d.goodAgainFrom = BLANK_FROM + BLANK_SECONDS;
    return d;
}

// Angle (degrees) between the estimated and the true vertical, in the IMU frame.
double tiltDegrees(const Seen &output, const TrajectoryState &truth) {
    const Eigen::Vector3d estimatedUp = output.imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d trueUp = truth.imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    return std::acos(std::min(1.0, estimatedUp.dot(trueUp))) * 180.0 / M_PI;
}

// Worst tilt (degrees) of the TRACKING outputs from `from` to `to`; infinite
// for a non-finite pose. `judged` counts them.
double worstTrackingTilt(const CaseRun &run, const StatusWorld &world, double from, double to, int &judged) {
    double tilt = 0;
    judged = 0;
    for (const Seen &o : run.outputs) {
        if (o.status != TrackingStatus::TRACKING || o.time < from || o.time > to) continue;
        const double t = tiltDegrees(o, world.sequence.truth(o.time));
        tilt = std::isfinite(t) ? std::max(tilt, t) : std::numeric_limits<double>::infinity();
        ++judged;
    }
    return tilt;
}

// Each back end started again after the same blank. The window keeps its
// biases (started from zero it was 0.47 degrees tilted); the filter waits for
// the view to align its motion (started blind from the walking device's mean
// force, it claimed TRACKING 5.3 to 5.9 degrees tilted for seconds).
struct BackEndCase {
    const char *name;
    const char *configuration;
    double judgedSeconds; // after the view returns
    double maxTiltDegrees;
};

class RestartTilt : public ::testing::TestWithParam<BackEndCase> {};

TEST_P(RestartTilt, ABackEndStartedAgainAfterABlankKeepsItsTilt) {
    const BackEndCase &c = GetParam();
    double worstTilt = 0;
    for (const unsigned seed : {1u, 2u, 3u}) {
        const StatusWorld world(seed);
        const Damage damage = bothCamerasBlank(world);
        const CaseRun run = runCase(c.configuration, damage, world);
        const Verdict v = judge(run, damage, world);
        int judged = 0;
        const double tilt =
            worstTrackingTilt(run, world, damage.goodAgainFrom, damage.goodAgainFrom + c.judgedSeconds, judged);
        std::printf("%s, seed %u: recovered at %.2f s (motion error %.3f m), tilt %.3f deg over %d outputs\n  %s\n",
            c.name, seed, v.recoveredAt, v.recoveredMotionError, tilt, judged, statusTimeline(run).c_str());
        EXPECT_EQ(v.farTracking, 0) << "seed " << seed;
        EXPECT_TRUE(v.lostReported) << "seed " << seed;
        EXPECT_GE(v.recoveredAt, damage.goodAgainFrom) << "seed " << seed;
        EXPECT_LE(v.recoveredAt, damage.goodAgainFrom + RECOVERY_SECONDS) << "seed " << seed;
        EXPECT_LT(v.recoveredMotionError, RECOVERED_MOTION_ERROR) << "seed " << seed;
        EXPECT_GT(judged, 10) << "seed " << seed;
        worstTilt = std::max(worstTilt, tilt);
    }
    EXPECT_LT(worstTilt, c.maxTiltDegrees);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RestartTilt,
    ::testing::Values(
        BackEndCase{"FactorGraph", "outputAlways: true\nuseFactorGraphBackEnd: true\n", JUDGED_SECONDS,
            MAX_TILT_DEGREES},
        BackEndCase{"Filter", "outputAlways: true\n", std::numeric_limits<double>::infinity(),
            MAX_FILTER_TILT_DEGREES}),
    [](const ::testing::TestParamInfo<BackEndCase> &info) { return std::string(info.param.name); });

// What the first keyframe of a window started again holds, for the biases
// handed to it.
TEST(RestartBiases, OnlyPlausibleBiasesStartTheWindow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        bool hasBiases;
        Eigen::Vector3d gyroscope;
        Eigen::Vector3d accelerometer;
        bool gyroscopeKept;
        bool accelerometerKept;
    };
    const Case cases[] = {
        {"a MEMS IMU's biases", true, {0.004, -0.002, 0.005}, {-0.05, 0.03, 0.04}, true, true},
        {"none: a first start", false, {0.004, -0.002, 0.005}, {-0.05, 0.03, 0.04}, false, false},
        {"gyroscope NaN", true, {nan, 0, 0}, {-0.05, 0.03, 0.04}, false, false},
        {"accelerometer infinite", true, {0.004, -0.002, 0.005}, {0, inf, 0}, false, false},
        {"gyroscope 1 rad/s", true, {1.0, 0, 0}, {-0.05, 0.03, 0.04}, false, true},
        {"accelerometer 3 m/s^2", true, {0.004, -0.002, 0.005}, {0, 0, 3.0}, true, false},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t nextMapPointId = 1;
        auto creator = aft::makeKeyFrameCreator(&nextMapPointId, parameters, true, nullptr);
        auto map = slam::Map::create();
        aft::VioSample sample;
        sample.time = 1.0;
        sample.hasFrame = true;
        sample.accelerometer = {0.0f, 0.0f, 9.819f};
        sample.hasBiases = c.hasBiases;
        for (int i = 0; i < 3; ++i) {
            sample.gyroscopeBias[static_cast<std::size_t>(i)] = c.gyroscope[i];
            sample.accelerometerBias[static_cast<std::size_t>(i)] = c.accelerometer[i];
        }
        ASSERT_TRUE(creator->addVioSample(*map, sample));
        slam::VelocityAndBiases &state = map->velocityAndBiases(1);
        EXPECT_EQ(Eigen::Vector3d(state.gyroscopeBias()), c.gyroscopeKept ? c.gyroscope : Eigen::Vector3d::Zero());
        EXPECT_EQ(Eigen::Vector3d(state.accelerometerBias()),
            c.accelerometerKept ? c.accelerometer : Eigen::Vector3d::Zero());
    }
}

} // namespace restart_biases
} // namespace test
} // namespace kelvaro
