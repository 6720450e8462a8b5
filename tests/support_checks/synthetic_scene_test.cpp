// Checks of the synthetic scene used by the end-to-end tests: a fault here
// (a sign, a frame, a half-pixel shift) would show up there only as poor
// accuracy, far from its cause.

#include <cmath>
#include <random>
#include <sstream>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/calibration_reader.hpp"
#include "parameters/command_line_parameters.hpp"
#include "support/imu_generator.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace test {
namespace scene_checks {

constexpr double GRAVITY = 9.819;

SmoothTrajectory restingThenMoving() {
    SmoothTrajectory t = SmoothTrajectory::handheld(Eigen::Vector3d(0, 0, 1.2));
    t.restDuration = 1.0;
    t.rampDuration = 1.0;
    return t;
}

Eigen::Vector3d rotationVector(const Eigen::Matrix3d &R) {
    const Eigen::AngleAxisd aa(R);
    return aa.angle() * aa.axis();
}

// Analytic derivatives against central differences, at times in the rest,
// the ramp and the free motion, at the usual pace and 2.5 times as fast;
// a faster pace runs the same path.
TEST(SmoothTrajectory, DerivativesMatchNumericDifferentiation) {
    for (double pace : {1.0, 2.5}) {
        SmoothTrajectory trajectory = restingThenMoving();
        trajectory.pace = pace;
        const double h = 1e-5;
        const double DERIVATIVE_TOLERANCE = 1e-6 * pace * pace;
        for (double t : {0.5, 1.001, 1.3, 1.999, 2.5, 7.7, 25.0}) {
            SCOPED_TRACE(t + 1000 * pace);
            const TrajectoryState s = trajectory.at(t);
            const TrajectoryState before = trajectory.at(t - h);
            const TrajectoryState after = trajectory.at(t + h);
            EXPECT_LT((s.velocity - (after.position - before.position) / (2 * h)).norm(), DERIVATIVE_TOLERANCE);
            EXPECT_LT((s.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), DERIVATIVE_TOLERANCE);
            // Body-frame angular velocity: R(t)ᵀ R(t + h) ≈ exp(h ω).
            const Eigen::Vector3d numeric =
                (rotationVector(s.imuToWorld.transpose() * after.imuToWorld)
                    - rotationVector(s.imuToWorld.transpose() * before.imuToWorld)) / (2 * h);
            EXPECT_LT((s.angularVelocity - numeric).norm(), DERIVATIVE_TOLERANCE);
            EXPECT_NEAR(1.0, s.imuToWorld.determinant(), 1e-12);
        }
        const TrajectoryState resting = trajectory.at(0.7);
        EXPECT_EQ(trajectory.at(0.0).position, resting.position);
        EXPECT_EQ(0.0, resting.velocity.norm());
        EXPECT_EQ(0.0, resting.angularVelocity.norm());
    }
    // The same path: where the slow walk is at 9 s, the fast one is at 5 s.
    SmoothTrajectory slow = restingThenMoving(), fast = restingThenMoving();
    fast.pace = 2.0;
    fast.rampDuration = slow.rampDuration = 0.0;
    EXPECT_LT((slow.at(9.0).position - fast.at(5.0).position).norm(), 1e-12);
    EXPECT_LT((2 * slow.at(9.0).velocity - fast.at(5.0).velocity).norm(), 1e-12);
}

// Strapdown integration of noise-free samples reproduces the trajectory:
// catches gravity's sign, the frame of either sensor and the sample times.
TEST(ImuGenerator, IntegratedSamplesReproduceTheTrajectory) {
    const SmoothTrajectory trajectory = restingThenMoving();
    const double rate = 1000;
    const double duration = 6.0;
    const auto samples = generateImu(trajectory, rate, duration, ImuNoise(), 1, GRAVITY);
    ASSERT_EQ(6001u, samples.size());
    EXPECT_DOUBLE_EQ(duration, samples.back().time);

    TrajectoryState start = trajectory.at(0);
    Eigen::Matrix3d R = start.imuToWorld;
    Eigen::Vector3d v = start.velocity;
    Eigen::Vector3d p = start.position;
    const Eigen::Vector3d g(0, 0, -GRAVITY);
    for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
        const double dt = samples[k + 1].time - samples[k].time;
        const Eigen::Vector3d omega = 0.5 * (samples[k].gyroscope + samples[k + 1].gyroscope);
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(omega.norm() * dt,
            omega.norm() > 0 ? Eigen::Vector3d(omega.normalized()) : Eigen::Vector3d::UnitX()).toRotationMatrix();
        const Eigen::Matrix3d Rnext = R * turn;
        const Eigen::Vector3d a0 = R * samples[k].accelerometer + g;
        const Eigen::Vector3d a1 = Rnext * samples[k + 1].accelerometer + g;
        p += v * dt + (a0 / 3 + a1 / 6) * dt * dt;
        v += 0.5 * (a0 + a1) * dt;
        R = Rnext;
    }
    const TrajectoryState end = trajectory.at(duration);
    const double POSITION_TOLERANCE = 2e-3; // metres after 6 s
    const double VELOCITY_TOLERANCE = 1e-3; // m/s
    const double ANGLE_TOLERANCE = 1e-5;    // radians
    EXPECT_LT((p - end.position).norm(), POSITION_TOLERANCE);
    EXPECT_LT((v - end.velocity).norm(), VELOCITY_TOLERANCE);
    EXPECT_LT(rotationVector(R.transpose() * end.imuToWorld).norm(), ANGLE_TOLERANCE);
    // The motion is not trivial: the check above would pass for a still IMU.
    EXPECT_GT((end.position - start.position).norm(), 0.1);
}

TEST(ImuGenerator, NoiseFollowsTheConfiguredDensitiesAndSeed) {
    SmoothTrajectory still;
    still.restDuration = 1e9;
    ImuNoise noise;
    noise.gyroscopeNoise = 0.002;
    noise.accelerometerNoise = 0.02;
    noise.accelerometerBiasRandomWalk = 0.01;
    noise.initialGyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.03);
    const double rate = 400;
    const auto samples = generateImu(still, rate, 50.0, noise, 3, GRAVITY);
    Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero();
    double gyroSquares = 0, accelerometerStepSquares = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        gyroSum += samples[k].gyroscope;
        gyroSquares += (samples[k].gyroscope - noise.initialGyroscopeBias).squaredNorm();
        if (k > 0) accelerometerStepSquares += (samples[k].accelerometer - samples[k - 1].accelerometer).squaredNorm();
    }
    const double n = static_cast<double>(samples.size());
    EXPECT_LT((gyroSum / n - noise.initialGyroscopeBias).norm(), 1e-3);
    EXPECT_NEAR(noise.gyroscopeNoise * std::sqrt(rate), std::sqrt(gyroSquares / (3 * n)), 0.02 * noise.gyroscopeNoise * std::sqrt(rate));
    // Successive differences hold two white-noise draws and one bias step.
    const double expectedStep = 2 * noise.accelerometerNoise * noise.accelerometerNoise * rate
        + noise.accelerometerBiasRandomWalk * noise.accelerometerBiasRandomWalk / rate;
    EXPECT_NEAR(expectedStep, accelerometerStepSquares / (3 * (n - 1)), 0.03 * expectedStep);
    // Gravity points down the still IMU's z axis on average.
    EXPECT_NEAR(GRAVITY, samples[0].accelerometer.z(), 0.2);

    const auto again = generateImu(still, rate, 1.0, noise, 3, GRAVITY);
    const auto other = generateImu(still, rate, 1.0, noise, 4, GRAVITY);
    EXPECT_EQ(samples[100].accelerometer, again[100].accelerometer);
    EXPECT_NE(samples[100].accelerometer, other[100].accelerometer);
}

// Scene points projected with the library's camera model land where the
// renderer drew their texture, in both cameras of the rig and at all
// distances; a one-pixel offset makes the error clearly larger.
TEST(RoomScene, ProjectedPointsLandOnTheirRenderedTexture) {
    odometry::Parameters parameters;
    SequenceSettings settings;
    settings.duration = 1.0;
    settings.imuNoise = false;
    settings.imageNoise = 0;
    SyntheticSequence sequence(settings, parameters);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k : {0, 20}) {
        const std::vector<cv::Mat> images = sequence.render(k);
        ASSERT_EQ(2u, images.size());
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(testing::Message() << "frame " << k << " camera " << c);
            Eigen::Matrix3d cameraToWorld;
            Eigen::Vector3d centre;
            sequence.cameraPose(c, sequence.frameTime(k), cameraToWorld, centre);
            const tracker::Camera &camera = *sequence.builder.cameras[static_cast<std::size_t>(c)];
            cv::Mat grey;
            images[static_cast<std::size_t>(c)].convertTo(grey, CV_32F);
            double error = 0, shiftedError = 0;
            int count = 0;
            while (count < 400) {
                // A random surface point in view: cast a ray through a random pixel.
                const Eigen::Vector2d seedPixel(20 + 600 * unit(rng), 20 + 360 * unit(rng));
                const Eigen::Vector3d ray = cameraToWorld
                    * Eigen::Vector3d((seedPixel.x() - 319.5) / 400, (seedPixel.y() - 199.5) / 400, 1);
                double t;
                int face;
                ASSERT_TRUE(sequence.room.intersect(centre, ray, t, face));
                const Eigen::Vector3d point = centre + t * ray;
                Eigen::Vector2d pixel;
                ASSERT_TRUE(camera.rayToPixel(cameraToWorld.transpose() * (point - centre), pixel));
                EXPECT_LT((pixel - seedPixel).norm(), 1e-6);
                const auto sample = [&](double x, double y) {
                    cv::Mat patch;
                    cv::getRectSubPix(grey, cv::Size(1, 1), cv::Point2f(static_cast<float>(x), static_cast<float>(y)), patch);
                    return static_cast<double>(patch.at<float>(0, 0));
                };
                const double truth = sequence.room.surfaceValue(face, point);
                error += std::abs(sample(pixel.x(), pixel.y()) - truth);
                shiftedError += std::abs(sample(pixel.x() + 1, pixel.y()) - truth);
                ++count;
            }
            const double RENDER_TOLERANCE = 6.0; // mean grey levels (anti-aliasing blur, rounding)
            EXPECT_LT(error / count, RENDER_TOLERANCE);
            EXPECT_GT(shiftedError, 2.0 * error);
        }
    }
}

// A box standing in the room hides the walls behind it; each face it shows
// takes the index (and so the texture and normal) of the room face that
// looks the same way.
TEST(RoomScene, BoxesHideTheWallsBehindThem) {
    RoomSettings settings;
    RoomBox box;
    box.minCorner = Eigen::Vector3d(1.0, -0.5, 0.0);
    box.maxCorner = Eigen::Vector3d(2.0, 0.5, 1.5);
    settings.texturedBoxes.push_back(box);
    const RoomScene room(settings);
    struct Ray {
        const char *name;
        Eigen::Vector3d origin, direction;
        double t;
        int face;
    };
    const Ray rays[] = {
        {"front face", {0, 0, 1}, {1, 0, 0}, 1.0, 1},
        {"front face, slanted", {0, 0, 1}, {2, 0, 0.5}, 0.5, 1},
        {"top", {1.5, 0, 2.5}, {0, 0, -1}, 1.0, 4},
        {"side", {1.5, -2, 1}, {0, 1, 0}, 1.5, 3},
        {"back face from behind", {2.5, 0, 1}, {-1, 0, 0}, 0.5, 0},
        {"over the box to the wall", {0, 0, 2}, {1, 0, 0}, 3.0, 1},
        {"away from the box", {0, 0, 1}, {-1, 0, 0}, 3.0, 0},
    };
    for (const Ray &r : rays) {
        SCOPED_TRACE(r.name);
        double t = 0;
        int face = -1;
        ASSERT_TRUE(room.intersect(r.origin, r.direction, t, face));
        EXPECT_NEAR(t, r.t, 1e-12);
        EXPECT_EQ(face, r.face);
    }
    // The depth camera sees the box's front face, its normal facing the camera.
    PinholeIntrinsics small;
    small.width = 9;
    small.height = 9;
    small.principalPointX = 4;
    small.principalPointY = 4;
    // Camera axes x right, y down, z forward = world +x.
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    std::vector<Eigen::Vector3f> points, normals;
    room.depthPoints(small, cameraToWorld, Eigen::Vector3d(0, 0, 1), 10.0, points, normals);
    ASSERT_EQ(points.size(), 81u);
    EXPECT_NEAR(points[40].z(), 1.0f, 1e-6f);
    EXPECT_NEAR(normals[40].z(), -1.0f, 1e-6f);
}

TEST(SyntheticSequence, RigCalibrationAndInputOrder) {
    odometry::Parameters parameters;
    SequenceSettings settings;
    settings.duration = 0.5;
    SyntheticSequence sequence(settings, parameters);
    ASSERT_EQ(15, sequence.frameCount());

    // Camera 1 sits one baseline to the right of camera 0, looking the same way.
    Eigen::Matrix3d r0, r1;
    Eigen::Vector3d c0, c1;
    sequence.cameraPose(0, 0.2, r0, c0);
    sequence.cameraPose(1, 0.2, r1, c1);
    EXPECT_LT((r0 - r1).norm(), 1e-12);
    EXPECT_LT((r0.transpose() * (c1 - c0) - Eigen::Vector3d(0.1, 0, 0)).norm(), 1e-12);

    // The calibration text reads back into the same rig.
    CommandLineParameters target(0, nullptr, false);
    std::istringstream stream(sequence.calibrationJson());
    readCalibrationJson(target, stream);
    ASSERT_EQ(2u, target.cameras.size());
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_LT((target.cameras[c].imuToCamera - sequence.imuToCamera[c]).norm(), 1e-12);
        EXPECT_EQ(400.0, target.cameras[c].cameraModel.focalLengthX);
        EXPECT_EQ(199.5, target.cameras[c].cameraModel.principalPointY);
        EXPECT_EQ(640, target.cameras[c].imageWidth);
    }

    // Frame sets carry the rig through their configuration.
    auto set = sequence.frameSet(3, parameters);
    EXPECT_EQ(3, set->number);
    EXPECT_DOUBLE_EQ(sequence.frameTime(3), set->time);
    ASSERT_EQ(2u, set->frames.size());
    EXPECT_EQ(sequence.imuToCamera[1], set->frames[1]->cameraEntry->imuToCamera);
    EXPECT_EQ(640, set->frames[0]->bitmap->getWidth());
    EXPECT_THROW(sequence.frameSet(3, std::vector<cv::Mat>(1, cv::Mat()), parameters), std::runtime_error);

    // Sensor noise keeps still frames apart, but the same frame renders the same.
    SequenceSettings resting = settings;
    resting.restDuration = 10;
    SyntheticSequence still(resting, parameters);
    const std::vector<cv::Mat> first = still.render(1);
    EXPECT_GT(cv::norm(first[0], still.render(2)[0], cv::NORM_L1), 0.3 * 640 * 400);
    EXPECT_EQ(0, cv::norm(first[0], still.render(1)[0], cv::NORM_L1));

    // Inputs arrive in time order; every frame has IMU data at and after it.
    double last = -1;
    int frames = 0;
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            EXPECT_GE(s.time, last);
            last = s.time;
        },
        [&](int k) {
            EXPECT_GE(sequence.frameTime(k), last);
            last = sequence.frameTime(k);
            ++frames;
        });
    EXPECT_EQ(15, frames);
    EXPECT_GE(last, sequence.frameTime(14) + 0.09);
}

TEST(AlignedRmse, IgnoresARigidMotionButNotNoise) {
    std::vector<Eigen::Vector3d> truth, moved;
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    for (int i = 0; i < 50; ++i) {
        truth.emplace_back(std::sin(0.3 * i), std::cos(0.2 * i), 0.05 * i);
        moved.push_back(R * truth.back() + Eigen::Vector3d(4, -2, 1));
    }
    EXPECT_LT(alignedRmse(moved, truth), 1e-9);
    moved[7].x() += 0.5;
    EXPECT_NEAR(0.5 / std::sqrt(50.0), alignedRmse(moved, truth), 0.02);
    EXPECT_THROW(alignedRmse({Eigen::Vector3d::Zero()}, {Eigen::Vector3d::Zero()}), std::runtime_error);
}

} // namespace scene_checks
} // namespace test
} // namespace kelvaro
