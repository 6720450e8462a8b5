// The motion initialiser on exact geometry: tracks are projections of known
// points (with pixel noise) by the synthetic rig along its true trajectory,
// the IMU is the synthetic one with datasheet noise and drawn biases. It must
// tell a still start from a moving one and, for a moving start, find the
// gravity direction and the velocity.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/math/quaternion.hpp"
#include "odometry/session/motion_init.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace motion_init_test {

using odometry::MotionInit;
using odometry::MotionStartState;
using odometry::StartMotion;
using test::SequenceSettings;
using test::SyntheticSequence;

constexpr double PIXEL_NOISE = 0.3; // pixels

// Points on a sphere shell around the room's middle, seen in every direction.
std::vector<Eigen::Vector3d> scenePoints(const Eigen::Vector3d &centre, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> radius(2.0, 5.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 1500; ++i) {
        const Eigen::Vector3d direction = Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
        points.push_back(centre + radius(rng) * direction);
    }
    return points;
}

struct StartRun {
    StartMotion motion = StartMotion::UNDECIDED;
    bool aligned = false;
    MotionStartState state;
    double alignedAfter = -1; // seconds after the first frame
    double tiltError = 0;     // radians
    double velocityError = 0; // m/s, in the IMU frame
};

// Feeds `seconds` of the sequence: every IMU sample, and each frame on the
// first sample at or after its time, with the points' projections as tracks.
// With `outliers`, one track in twenty is off by 3 to 10 pixels in every
// other frame, as a tracker's mismatches are.
StartRun feed(SyntheticSequence &sequence, const odometry::Parameters &parameters, double seconds,
    bool outliers = false) {
    std::unique_ptr<MotionInit> init = odometry::createMotionInit(parameters);
    const Eigen::Vector3d middle = sequence.truth(0).position;
    const std::vector<Eigen::Vector3d> points = scenePoints(middle, 3);
    std::mt19937 rng(11);
    std::normal_distribution<double> pixelNoise(0.0, PIXEL_NOISE);
    std::uniform_real_distribution<double> jump(3.0, 10.0);
    const int cameras = sequence.settings.cameraCount;
    const cv::Mat blank = cv::Mat::zeros(sequence.settings.intrinsics.height, sequence.settings.intrinsics.width, CV_8UC1);

    StartRun run;
    int k = 0;
    double firstFrame = -1;
    for (const test::ImuSample &s : sequence.imu()) {
        if (s.time > seconds) break;
        init->addImuSample(s.time, s.gyroscope, s.accelerometer);
        if (s.time < sequence.frameTime(k)) continue;
        if (firstFrame < 0) firstFrame = s.time;
        ++k;
        auto set = sequence.frameSet(k, std::vector<cv::Mat>(static_cast<std::size_t>(cameras), blank), parameters);
        std::vector<tracker::FrameImpl *> frames;
        set->getTrackerFrames(frames);
        std::vector<tracker::Feature> tracks;
        for (std::size_t i = 0; i < points.size(); ++i) {
            tracker::Feature track;
            track.id = static_cast<int>(i);
            for (int c = 0; c < cameras; ++c) {
                Eigen::Matrix3d cameraToWorld;
                Eigen::Vector3d centre;
                sequence.cameraPose(c, s.time, cameraToWorld, centre);
                const Eigen::Vector3d inCamera = cameraToWorld.transpose() * (points[i] - centre);
                Eigen::Vector2d pixel;
                if (inCamera.z() < 0.2 || !sequence.builder.cameras[static_cast<std::size_t>(c)]->rayToPixel(inCamera, pixel)
                    || pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 639 || pixel.y() > 399) {
                    continue;
                }
                const int view = track.camera[0] < 0 ? 0 : 1;
                track.camera[view] = c;
                track.status[view] = tracker::TrackStatus::TRACKED;
                if (outliers && i % 20 == 0 && k % 2 == 0) pixel.x() += jump(rng);
                track.point[view] = {static_cast<float>(pixel.x() + pixelNoise(rng)),
                    static_cast<float>(pixel.y() + pixelNoise(rng))};
            }
            if (track.camera[0] >= 0) tracks.push_back(track);
        }
        init->addFrame(s.time, tracks, frames);
        run.motion = init->startMotion();
        if (!run.aligned && init->state(run.state)) {
            run.aligned = true;
            run.alignedAfter = s.time - firstFrame;
            const test::TrajectoryState truth = sequence.truth(run.state.time);
            const Eigen::Matrix3d worldToImu = odometry::quaternionToRotationMatrix(run.state.orientation);
            const Eigen::Vector3d up = worldToImu * Eigen::Vector3d::UnitZ();
            const Eigen::Vector3d trueUp = truth.imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
            run.tiltError = std::acos(std::min(1.0, up.dot(trueUp)));
            run.velocityError = (worldToImu * run.state.velocity - truth.imuToWorld.transpose() * truth.velocity).norm();
        }
    }
    return run;
}

struct MovingCase {
    const char *name;
    int cameras;
    test::SequenceMotion motion;
    unsigned seed;
    double alignWithin;    // seconds after the first frame
    double velocityLimit;  // m/s
    bool outliers = false;
};

class MotionInitMovingTest : public ::testing::TestWithParam<MovingCase> {};

TEST_P(MotionInitMovingTest, FindsGravityAndVelocityOfAMovingStart) {
    const MovingCase c = GetParam();
    odometry::Parameters parameters;
    parameters.tracker.useStereo = c.cameras == 2;
    SequenceSettings settings;
    settings.cameraCount = c.cameras;
    settings.duration = 4.0;
    settings.movingStart = true;
    settings.motion = c.motion;
    settings.seed = c.seed;
    settings.room.texelSize = 0.05; // the room is not rendered here
    SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    const StartRun run = feed(sequence, parameters, 3.5, c.outliers);
    EXPECT_EQ(StartMotion::MOVING, run.motion);
    ASSERT_TRUE(run.aligned);
    const double TILT_LIMIT = 1.0 * M_PI / 180;
    std::printf("%s: aligned after %.2f s, tilt error %.3f deg, velocity error %.3f m/s (sigma %.3f)\n", c.name,
        run.alignedAfter, run.tiltError * 180 / M_PI, run.velocityError, run.state.velocitySigma);
    EXPECT_LT(run.alignedAfter, c.alignWithin);
    EXPECT_LT(run.tiltError, TILT_LIMIT);
    EXPECT_LT(run.velocityError, c.velocityLimit);
}

INSTANTIATE_TEST_SUITE_P(Rigs, MotionInitMovingTest,
    ::testing::Values(MovingCase{"stereo walk", 2, test::SequenceMotion::handheld, 1, 0.6, 0.05},
        MovingCase{"stereo fast", 2, test::SequenceMotion::fast, 2, 0.6, 0.05},
        MovingCase{"mono walk", 1, test::SequenceMotion::handheld, 3, 2.6, 0.1},
        MovingCase{"mono fast", 1, test::SequenceMotion::fast, 4, 2.6, 0.1},
        MovingCase{"stereo walk with mismatches", 2, test::SequenceMotion::handheld, 5, 0.6, 0.05, true},
        MovingCase{"mono walk with mismatches", 1, test::SequenceMotion::handheld, 6, 2.6, 0.1, true}),
    [](const ::testing::TestParamInfo<MovingCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) if (ch == ' ') ch = '_';
        return name;
    });

// At rest the IMU and the images agree: a still start, no alignment. A rig
// that moves without turning or accelerating (the IMU alone would call it
// still) is moving by its images.
TEST(MotionInit, TellsAStillStartFromUniformMotion) {
    odometry::Parameters parameters;
    SequenceSettings settings;
    settings.duration = 2.0;
    settings.restDuration = 10.0;
    settings.room.texelSize = 0.05;
    SyntheticSequence still(settings, parameters);
    still.configureImu(parameters);
    const StartRun atRest = feed(still, parameters, 0.6);
    EXPECT_EQ(StartMotion::STILL, atRest.motion);
    EXPECT_FALSE(atRest.aligned);

    // The same rest, but the whole trajectory glides sideways at 0.3 m/s.
    SyntheticSequence gliding(settings, parameters);
    gliding.trajectory.axis[1] = {{100.0, 0.3 / (2 * M_PI * 100.0), 0.0}};
    gliding.trajectory.restDuration = 0;
    gliding.trajectory.rampDuration = 0;
    gliding.trajectory.yaw.clear();
    gliding.trajectory.pitch.clear();
    gliding.trajectory.roll.clear();
    const StartRun uniform = feed(gliding, parameters, 0.6);
    EXPECT_EQ(StartMotion::MOVING, uniform.motion);
}

TEST(StillnessTest, JudgesAQuarterSecondOfImu) {
    odometry::Parameters parameters;
    parameters.odometry.gyroscopeNoise = 1.7e-4;
    parameters.odometry.accelerometerNoise = 2e-3;
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    const auto noise = [&](double sigma) -> Eigen::Vector3d {
        return sigma * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
    };
    struct Case {
        const char *name;
        Eigen::Vector3d gyroscopeRate;     // constant rate, rad/s
        double accelerationAmplitude;      // m/s² of a 1 Hz sway
        bool still;
    };
    const Case cases[] = {
        {"at rest with a typical bias", Eigen::Vector3d(0.006, -0.004, 0.005), 0.0, true},
        {"slow turn", Eigen::Vector3d(0, 0, 0.1), 0.0, false},
        {"sway", Eigen::Vector3d(0.006, 0, 0), 0.5, false},
    };
    const double rate = 200;
    const double gyroscopeSigma = 1.7e-4 * std::sqrt(rate), accelerometerSigma = 2e-3 * std::sqrt(rate);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::StillnessTest test(parameters);
        for (int k = 0; k < 60; ++k) {
            const double t = k / rate;
            const Eigen::Vector3d acc(c.accelerationAmplitude * std::sin(2 * M_PI * t), 0, 9.81);
            test.addSample(t, c.gyroscopeRate + noise(gyroscopeSigma), acc + noise(accelerometerSigma));
            if (t < 0.24) EXPECT_FALSE(test.hasWindow());
        }
        EXPECT_TRUE(test.hasWindow());
        EXPECT_EQ(c.still, test.isStill());
    }
}

} // namespace motion_init_test
} // namespace kelvaro
