// The factor-graph back end as a user switches it on, through the odometry
// control with the configuration given as text: the settings a user leaves
// at their defaults give a window that tracks, the shortest window the build
// accepts and a SLAM side that starts late track, implausible accelerometer readings at the start do not
// carry the run away, and a device at rest holds its keyframes still.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/control/control.hpp"
#include "odometry/control/factor_graph_session.hpp"
#include "odometry/session/session_run.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace kelvaro {
namespace factor_graph_start_test {

constexpr double kTiltFrom = 5.0; // seconds
constexpr double kFar = 0.3;      // metres: a TRACKING output this far off claims too much
constexpr double kWalkSeconds = 6.0;
constexpr double kFrameRate = 30.0;
constexpr double kTrackingFrom = 1.0; // seconds
constexpr double kMinOutputShare = 0.8; // of the frames from kTrackingFrom on
// Over this walk the window starved to 10 map points (the filter's
// triangulation budget) is 1.7 cm off, with its 600 points 2 mm.
constexpr unsigned kSeed = 2;
constexpr double kMaxAte = 0.01; // metres
// A rest judged once the images have stood still for a while: without the
// zero-velocity priors the window's velocity wanders by some mm/s.
constexpr double kRestJudgedFrom = 1.0, kRestJudgedTo = 2.9; // seconds
constexpr double kMaxRestSpeed = 5e-4;                       // m/s
constexpr double kMaxRestDrift = 1e-3;                       // metres

struct ControlRun {
    test::EstimatesAndTruth poses; // every delivered output
    std::vector<double> speeds;    // m/s, of each output
};

// Changes the accelerometer reading of a time.
using AccelerometerDamage = std::function<void(double time, Eigen::Vector3d &accelerometer)>;

// Gives the control more input after an IMU sample of a time.
using ExtraInput = std::function<void(double time, odometry::Control &control)>;

ControlRun runControl(const test::SequenceSettings &settings, const std::string &yaml,
    const AccelerometerDamage &damage = nullptr, const ExtraInput &extra = nullptr) {
    const odometry::Parameters defaults;
    test::SyntheticSequence sequence(settings, defaults);
    odometry::Parameters parameters;
    std::istringstream text("useStereo: true\n" + yaml);
    parameters.setFromYaml(text);
    sequence.configureImu(parameters);
    parameters.odometry.vioThread = false;
    ControlRun run;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &out) {
            test::EstimateAndTruth pose;
            pose.time = out.time;
            pose.tracking = out.status == 2;
            pose.position = out.getPosition();
            const Eigen::Vector4d q = out.getOrientation();
            pose.imuToWorld = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix().transpose();
            const test::TrajectoryState truth = sequence.truth(out.time);
            pose.truePosition = truth.position;
            pose.trueImuToWorld = truth.imuToWorld;
            run.poses.push_back(pose);
            run.speeds.push_back(out.getVelocity().norm());
        },
        nullptr);
    sequence.play(
        -1,
        [&](const test::ImuSample &s) {
            Eigen::Vector3d accelerometer = s.accelerometer;
            if (damage) damage(s.time, accelerometer);
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, accelerometer);
            if (extra) extra(s.time, *control);
            control->drainFrontEndOutputs();
        },
        [&](int k) {
            control->addFrameSet(sequence.frameSet(k, parameters));
            control->drainFrontEndOutputs();
        });
    control.reset();
    return run;
}

test::SequenceSettings stereoWalk(double seconds, unsigned seed) {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = seconds;
    settings.movingStart = true;
    settings.seed = seed;
    return settings;
}

// What a user may switch on and what a device may deliver at the start:
// each run tracks from its first second on, stays within a centimetre of
// the truth and never claims TRACKING far from it.
TEST(FactorGraphStart, UserSettingsAndStartReadingsTrack) {
    const auto zeroAccelerometerFor = [](double seconds) -> AccelerometerDamage {
        return [seconds](double time, Eigen::Vector3d &accelerometer) {
            if (time < seconds) accelerometer.setZero();
        };
    };
    // One IMU sample stamped a second in the past (a clock glitch), once.
    const ExtraInput sampleFromThePast = [done = false](double time, odometry::Control &control) mutable {
        if (done || time < 2.0) return;
        done = true;
        control.addGyro(time - 1.0, Eigen::Vector3d::Zero());
        control.addAcc(time - 1.0, Eigen::Vector3d(0, 0, 9.81));
    };
    struct Case {
        const char *what;
        std::string yaml;
        AccelerometerDamage damage;
        ExtraInput extra;
    };
    const Case cases[] = {
        // The window's map-point budget is not the filter's triangulation
        // budget (10): left at the defaults, the window holds its scale.
        {"useFactorGraphBackEnd alone", "useFactorGraphBackEnd: true\n", nullptr},
        {"the shortest window the build accepts", "useFactorGraphBackEnd: true\ncameraTrailLength: 2\n", nullptr},
        // The window starts only once gravity is observable.
        // The SLAM side's warm-up (15 exchanges of 8 frames, 4 s) outlasts
        // the control's wait for a first tracking output (3 s): the window
        // tracks meanwhile instead of being rebuilt over and over.
        {"a SLAM side with a long warm-up",
            "useFactorGraphBackEnd: true\nuseSlam: true\nslamOwnThread: false\nslamMaxQueuedInputs: 15\n"
            "slamUpdateMinKeyframes: 15\n",
            nullptr},
        {"zero accelerometer for 0.03 s", "useFactorGraphBackEnd: true\n", zeroAccelerometerFor(0.03)},
        {"zero accelerometer for 0.3 s", "useFactorGraphBackEnd: true\n", zeroAccelerometerFor(0.3)},
        {"an IMU sample from the past", "useFactorGraphBackEnd: true\n", nullptr, sampleFromThePast},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ControlRun run = runControl(stereoWalk(kWalkSeconds, kSeed), c.yaml, c.damage, c.extra);
        const test::TrajectoryErrors errors = test::trajectoryErrors(run.poses, 0.0, kTiltFrom, kFar);
        std::size_t late = 0, lateTracking = 0;
        for (const test::EstimateAndTruth &pose : run.poses) {
            if (pose.time < kTrackingFrom) continue;
            ++late;
            lateTracking += pose.tracking ? 1 : 0;
        }
        std::printf("%s: %zu outputs, ATE %.4f m\n", c.what, run.poses.size(), errors.gravityKeepingAte);
        EXPECT_GT(late, static_cast<std::size_t>(kMinOutputShare * kFrameRate * (kWalkSeconds - kTrackingFrom)));
        EXPECT_EQ(lateTracking, late);
        EXPECT_LT(errors.gravityKeepingAte, kMaxAte);
        EXPECT_EQ(errors.farTracking, 0u);
    }
}

// The synchroniser hands a frame over with the IMU pair nearest its time,
// up to half an IMU interval away (1.7 ms for two frames in three at 30 Hz
// frames and 200 Hz samples). Each keyframe, and so each output, is the
// pose of the moment its images were taken: 1.7 ms off moves a point by
// about a pixel at a brisk turn.
TEST(FactorGraphStart, OutputsArePosesAtTheirFramesOwnTime) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.tracker.useStereo = true;
    test::SyntheticSequence sequence(stereoWalk(3.0, kSeed), parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    const std::vector<slam::PoseSample> noPoses;
    const std::optional<util::GnssConverter> noGnss;
    int outputs = 0, offSample = 0;
    test::forEachNearestPairSample(sequence, parameters, [&](odometry::SyncedSample &sample, double frameTime) {
        odometry::Output out;
        const auto result = session->process(sample, noPoses, nullptr, noGnss, nullptr, out);
        if (!sample.frameSet || result == odometry::BackEnd::NO_OUTPUT) return true;
        if (std::abs(frameTime - sample.time) > 1e-4) ++offSample;
        EXPECT_NEAR(out.time, frameTime, 1e-9);
        EXPECT_NEAR(out.pose.time, frameTime, 1e-9);
        ++outputs;
        return true;
    });
    EXPECT_GT(outputs, 30);
    EXPECT_GT(offSample, 10);
}

// A frame the tracker control marks as at rest gives its keyframe a
// zero-velocity prior, with `visualStationarityUpdates` and IMU data only.
TEST(FactorGraphStart, RestingFrameGivesItsKeyFrameAVelocityPrior) {
    struct Case {
        const char *what;
        bool stationarityUpdates;
        bool ignoreImu;
        bool atRest;
        bool prior;
    };
    const Case cases[] = {
        {"at rest", true, false, true, true},
        {"moving", true, false, false, false},
        {"at rest, visualStationarityUpdates off", false, false, true, false},
        {"at rest, without IMU data", true, true, true, false},
    };
    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    test::SyntheticSequence sequence(stereoWalk(0.2, 1), parameters);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        parameters.odometry.visualStationarityUpdates = c.stationarityUpdates;
        parameters.slam.slamIgnoreImu = c.ignoreImu;
        std::uint32_t nextMapPointId = 1;
        auto creator = aft::makeKeyFrameCreator(&nextMapPointId, parameters, true, nullptr);
        auto map = slam::Map::create();
        aft::VioSample sample;
        sample.time = sequence.frameTime(0);
        sample.hasFrame = true;
        sample.accelerometer = {0.0f, 0.0f, 9.819f};
        ASSERT_TRUE(creator->addVioSample(*map, sample));
        slam::Slam::Input input;
        input.frameSet = sequence.frameSet(0, parameters);
        input.frameNumber = 0;
        input.keyFrameCandidate = c.atRest;
        creator->processKeyFrame(*map, input);
        EXPECT_EQ(map->findPrior(1, slam::KeyFramePrior::Kind::VelocityAndBiases) != nullptr, c.prior);
    }
}

// A device at rest for its first seconds: its frames' keyframes hold the
// velocity at zero, so the output neither moves nor claims a speed.
TEST(FactorGraphStart, DeviceAtRestHoldsItsKeyFramesStill) {
    test::SequenceSettings settings = stereoWalk(4.0, 1);
    settings.movingStart = false;
    settings.restDuration = 3.0;
    const ControlRun run = runControl(settings, "useFactorGraphBackEnd: true\n");
    double maxSpeed = 0, maxDrift = 0;
    std::size_t judged = 0;
    const test::EstimateAndTruth *first = nullptr;
    for (std::size_t i = 0; i < run.poses.size(); ++i) {
        const test::EstimateAndTruth &pose = run.poses[i];
        if (pose.time < kRestJudgedFrom || pose.time > kRestJudgedTo) continue;
        if (first == nullptr) first = &pose;
        ++judged;
        maxSpeed = std::max(maxSpeed, run.speeds[i]);
        maxDrift = std::max(maxDrift, (pose.position - first->position).norm());
    }
    std::printf("at rest: %zu outputs, speed at most %.6f m/s, drift %.6f m\n", judged, maxSpeed, maxDrift);
    EXPECT_GT(judged, 30u);
    EXPECT_LT(maxSpeed, kMaxRestSpeed);
    EXPECT_LT(maxDrift, kMaxRestDrift);
}

// Non-finite readings handed to the session directly are skipped with a
// counted warning, never integrated: the window that follows tracks.
TEST(FactorGraphStart, NonFiniteImuSamplesAreSkipped) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.tracker.useStereo = true;
    test::SyntheticSequence sequence(stereoWalk(2.0, kSeed), parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<slam::PoseSample> noPoses;
    const std::optional<util::GnssConverter> noGnss;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        odometry::SyncedSample sample;
        sample.time = -0.03 + 0.01 * i;
        sample.gyroscope = Eigen::Vector3d(0, i == 1 ? nan : 0.0, 0);
        sample.accelerometer = Eigen::Vector3d(0, 0, i == 1 ? 9.81 : nan);
        odometry::Output out;
        EXPECT_EQ(session->process(sample, noPoses, nullptr, noGnss, nullptr, out), odometry::BackEnd::NO_OUTPUT);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelvaro WARN: Skipping an IMU sample with non-finite values (3 so far)."), std::string::npos)
        << log;
    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(records.empty());
    for (const test::SessionRunRecord &record : records) EXPECT_TRUE(record.position.allFinite());
    EXPECT_EQ(records.back().status, 2);
}

} // namespace factor_graph_start_test
} // namespace kelvaro
