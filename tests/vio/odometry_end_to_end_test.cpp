// The whole odometry (control, synchronisation, tracker, filter, visual
// update) on rendered sequences with known motion: it must start tracking
// quickly and follow the true trajectory closely.

#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/control/control.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/room_scene.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace kelvaro {
namespace test {
namespace end_to_end {

struct Delivered {
    double time;
    int status;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // (w, x, y, z), world to IMU
    Eigen::Vector3d velocity;
};

// Errors of the estimate after the rigid alignment of its positions.
struct TrajectoryErrors {
    double positionRmse = 0;    // metres
    double orientationRmse = 0; // radians
    double velocityRmse = 0;    // m/s
};

// Feeds a sequence through one odometry control in time order and keeps
// every output the callback receives.
class OdometryRun {
public:
    OdometryRun(SyntheticSequence &sequence, const odometry::Parameters &parameters)
        : sequence(sequence), parameters(parameters) {}

    void run(int frameLimit) {
        auto control = odometry::createControl(
            parameters,
            [this](const odometry::Output &out) {
                std::lock_guard<std::mutex> lock(mutex);
                outputs.push_back({out.time, out.status, out.getPosition(), out.getOrientation(), out.getVelocity()});
                // SLAM's map points (status 3) of the newest output that has any.
                if (out.pointFeatures) {
                    std::vector<Eigen::Vector3d> points;
                    for (const odometry::PointFeature &f : *out.pointFeatures) {
                        if (f.status == 3) points.push_back(f.position);
                    }
                    if (!points.empty()) slamPoints = std::move(points);
                }
                changed.notify_all();
            },
            nullptr);
        double lastFrameTime = 0;
        sequence.play(
            frameLimit,
            [&](const ImuSample &s) {
                control->addGyro(s.time, s.gyroscope);
                control->addAcc(s.time, s.accelerometer);
                control->drainFrontEndOutputs();
            },
            [&](int k) {
                lastFrameTime = sequence.frameTime(k);
                control->addFrameSet(sequence.frameSet(k, parameters));
                control->drainFrontEndOutputs();
            });
        if (parameters.odometry.vioThread) {
            // Let the processing thread finish the queued samples; a missing
            // output for the last frame is caught by the callers' checks.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(120),
                [&]() { return !outputs.empty() && outputs.back().time >= lastFrameTime; });
        }
        control.reset();
    }

    std::vector<Delivered> tracking(double from) const {
        std::vector<Delivered> out;
        for (const Delivered &d : outputs) {
            if (d.time >= from && odometry::toApiTrackingStatus(d.status) == odometry::ApiTrackingStatus::TRACKING) {
                out.push_back(d);
            }
        }
        return out;
    }

    TrajectoryErrors errors(const std::vector<Delivered> &estimates) const {
        std::vector<Eigen::Vector3d> estimate, truth;
        for (const Delivered &d : estimates) {
            estimate.push_back(d.position);
            truth.push_back(sequence.truth(d.time).position);
        }
        TrajectoryErrors e;
        e.positionRmse = alignedRmse(estimate, truth);
        const Eigen::Matrix3d align = rigidAlignment(estimate, truth).topLeftCorner<3, 3>();
        double angles = 0, velocities = 0;
        for (const Delivered &d : estimates) {
            const TrajectoryState state = sequence.truth(d.time);
            const Eigen::Matrix3d imuToWorld = align * odometry::quaternionToRotationMatrix(d.orientation).transpose();
            angles += std::pow(Eigen::AngleAxisd(state.imuToWorld.transpose() * imuToWorld).angle(), 2);
            velocities += (align * d.velocity - state.velocity).squaredNorm();
        }
        const double n = static_cast<double>(estimates.size());
        e.orientationRmse = std::sqrt(angles / n);
        e.velocityRmse = std::sqrt(velocities / n);
        return e;
    }

    SyntheticSequence &sequence;
    odometry::Parameters parameters;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> outputs;
    std::vector<Eigen::Vector3d> slamPoints;
};

odometry::Parameters deterministicParameters(bool stereo) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = stereo;
    // Process on the feeding thread: no frame is dropped and runs repeat exactly.
    parameters.odometry.vioThread = false;
    return parameters;
}

// Orientation and velocity in the frame fixed by the position alignment: a
// wrong quaternion convention or velocity frame fails these while positions
// still match.
const double ORIENTATION_RMSE_LIMIT = 0.03; // radians
const double VELOCITY_RMSE_LIMIT = 0.05;    // m/s
// The first output of every start, moving or not: its gravity direction and
// speed are right.
const double FIRST_TILT_LIMIT = 2.0 * M_PI / 180; // radians
const double FIRST_SPEED_LIMIT = 0.2;             // m/s

TrajectoryErrors report(const char *name, const OdometryRun &run, const std::vector<Delivered> &tracked) {
    const TrajectoryErrors e = run.errors(tracked);
    std::printf("%s: first output %.3f s, %zu tracking outputs, aligned RMSE %.4f m, orientation %.4f rad, "
                "velocity %.4f m/s\n",
        name, run.outputs.front().time, tracked.size(), e.positionRmse, e.orientationRmse, e.velocityRmse);
    return e;
}

// Frames after `from` that have a TRACKING output, as a share of all frames after it.
double trackedShare(const OdometryRun &run, double from, int frames) {
    int expected = 0;
    for (int k = 0; k < frames; ++k) expected += run.sequence.frameTime(k) >= from ? 1 : 0;
    return static_cast<double>(run.tracking(from).size()) / expected;
}

// Tilt (angle between the estimated and the true gravity direction in the IMU
// frame) and speed error of an output.
void expectRightStart(const Delivered &first, const SyntheticSequence &sequence) {
    const TrajectoryState truth = sequence.truth(first.time);
    const Eigen::Matrix3d worldToImu = odometry::quaternionToRotationMatrix(first.orientation);
    const Eigen::Vector3d up = worldToImu * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d trueUp = truth.imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    const double tilt = std::acos(std::min(1.0, up.dot(trueUp)));
    const double speedError = std::abs(first.velocity.norm() - truth.velocity.norm());
    std::printf("first output at %.3f s: tilt error %.2f deg, speed %.3f m/s (true %.3f)\n", first.time,
        tilt * 180 / M_PI, first.velocity.norm(), truth.velocity.norm());
    EXPECT_LT(tilt, FIRST_TILT_LIMIT);
    EXPECT_LT(speedError, FIRST_SPEED_LIMIT);
}

struct Limits {
    double firstOutput = 1.0;     // seconds: the first output comes before this
    double positionRmse = 0.02;   // metres
    double orientationRmse = ORIENTATION_RMSE_LIMIT;
};

// Runs the whole sequence through the control, configured for its IMU as a
// user would (datasheet densities, bias sizes), and checks that the first
// output is right and comes early, that tracking holds afterwards and follows
// the true trajectory.
std::vector<Delivered> expectAccurateTracking(const char *label, bool stereo, const SequenceSettings &settings,
                                              const Limits &limits) {
    odometry::Parameters parameters = deterministicParameters(stereo);
    SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    EXPECT_FALSE(run.outputs.empty());
    if (run.outputs.empty()) return {};
    EXPECT_LT(run.outputs.front().time, limits.firstOutput);
    expectRightStart(run.outputs.front(), sequence);
    EXPECT_GT(trackedShare(run, limits.firstOutput, sequence.frameCount()), 0.98);
    const auto tracked = run.tracking(0);
    EXPECT_GE(tracked.size(), 3u);
    if (tracked.size() < 3) return tracked;
    const TrajectoryErrors e = report(label, run, tracked);
    EXPECT_LT(e.positionRmse, limits.positionRmse);
    EXPECT_LT(e.orientationRmse, limits.orientationRmse);
    EXPECT_LT(e.velocityRmse, VELOCITY_RMSE_LIMIT);
    return tracked;
}

// The long case of the stereo rig: a hand-held walk, under way from the first
// sample, with a datasheet-level IMU and its initial biases.
TEST(OdometryEndToEnd, StereoWalkFromAMovingStartTracksWithinTwoCentimetres) {
    SequenceSettings settings;
    settings.duration = 30.0;
    settings.movingStart = true;
    expectAccurateTracking("stereo moving start 30 s", true, settings, Limits{});
}

// The long case of one camera: the scale comes from aligning the first frames
// with the IMU, so the first output waits for that (up to a few seconds).
TEST(OdometryEndToEnd, MonoWalkFromAMovingStartTracksWithinSixCentimetres) {
    SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 20.0;
    settings.movingStart = true;
    settings.seed = 8;
    Limits limits;
    limits.firstOutput = 3.0;
    limits.positionRmse = 0.06;
    limits.orientationRmse = 1.5 * M_PI / 180;
    expectAccurateTracking("mono moving start 20 s", false, settings, limits);
}

// Fast turns and quick sideways motion from the first sample on.
TEST(OdometryEndToEnd, StereoFastMotionFromAMovingStart) {
    SequenceSettings settings;
    settings.duration = 5.0;
    settings.movingStart = true;
    settings.motion = SequenceMotion::fast;
    settings.seed = 9;
    Limits limits;
    limits.positionRmse = 0.03;
    expectAccurateTracking("stereo fast moving start 5 s", true, settings, limits);
}

// The furnished room (sharp textures, furniture hiding itself, walked at
// twice the pace) makes some tracks slide along edges by a pixel or more. A
// filter told the IMU's true figures leans on the images more than one told
// of a quieter IMU, so such tracks must not reach it: with a gate far wider
// than the visual noise the run with the true figures was the worse one.
// Each seed runs with the true figures and with the default densities; the
// error keeps gravity in the alignment, and no TRACKING output may be far
// off.
TEST(OdometryEndToEnd, MonoInTheFurnishedRoomGainsFromTheImusTrueFigures) {
    const double FAR_FROM_TRUTH = 0.1; // metres: ten times the error allowed
    std::vector<double> trueFigures, defaultFigures;
    for (unsigned seed : {1u, 2u, 3u}) {
        SequenceSettings settings;
        settings.cameraCount = 1;
        settings.duration = 20.0;
        settings.movingStart = true;
        settings.seed = seed;
        settings.pace = 2.0;
        furnishRoom(settings.room);
        for (const bool datasheet : {true, false}) {
            odometry::Parameters parameters = deterministicParameters(false);
            SyntheticSequence sequence(settings, parameters);
            sequence.configureImu(parameters);
            if (!datasheet) {
                const odometry::ParametersMain defaults;
                parameters.odometry.gyroscopeNoise = defaults.gyroscopeNoise;
                parameters.odometry.accelerometerNoise = defaults.accelerometerNoise;
                parameters.odometry.gyroscopeBiasRandomWalk = defaults.gyroscopeBiasRandomWalk;
                parameters.odometry.accelerometerBiasRandomWalk = defaults.accelerometerBiasRandomWalk;
            }
            OdometryRun run(sequence, parameters);
            run.run(-1);
            EstimatesAndTruth poses;
            for (const Delivered &d : run.outputs) {
                EstimateAndTruth p;
                p.time = d.time;
                p.tracking = odometry::toApiTrackingStatus(d.status) == odometry::ApiTrackingStatus::TRACKING;
                p.position = d.position;
                p.imuToWorld = odometry::quaternionToRotationMatrix(d.orientation).transpose();
                const TrajectoryState truth = sequence.truth(d.time);
                p.truePosition = truth.position;
                p.trueImuToWorld = truth.imuToWorld;
                poses.push_back(p);
            }
            const test::TrajectoryErrors e = test::trajectoryErrors(poses, 0.0, 0.0, FAR_FROM_TRUTH);
            std::printf("furnished mono seed %u, %s: %zu tracking outputs, gravity-keeping ATE %.4f m, %zu far\n",
                seed, datasheet ? "true figures" : "defaults", e.poses, e.gravityKeepingAte, e.farTracking);
            ASSERT_GE(e.poses, 3u) << "seed " << seed;
            EXPECT_EQ(e.farTracking, 0u) << "seed " << seed;
            (datasheet ? trueFigures : defaultFigures).push_back(e.gravityKeepingAte);
        }
        EXPECT_LT(trueFigures.back(), 0.012) << "seed " << seed;
    }
    std::sort(trueFigures.begin(), trueFigures.end());
    std::sort(defaultFigures.begin(), defaultFigures.end());
    EXPECT_LE(trueFigures[1], defaultFigures[1]);
}

TEST(OdometryEndToEnd, StereoStartingAtRestInitialisesAndTracks) {
    SequenceSettings settings;
    settings.restDuration = 3.0;
    settings.duration = 7.0;
    const std::vector<Delivered> tracked = expectAccurateTracking("stereo from rest 7 s", true, settings, Limits{});
    ASSERT_FALSE(tracked.empty());
    // Still while at rest.
    for (const Delivered &d : tracked) {
        if (d.time < 2.5) EXPECT_LT((d.position - tracked.front().position).norm(), 0.02) << d.time;
    }
}

// Distance from a point to the nearest wall, floor or ceiling of the room.
double distanceToRoomSurface(const RoomSettings &room, const Eigen::Vector3d &point) {
    double nearest = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        nearest = std::min({nearest, std::abs(point[axis] - room.minCorner[axis]),
            std::abs(point[axis] - room.maxCorner[axis])});
    }
    return nearest;
}

// The long stereo case with SLAM beside the filter: tracking holds, SLAM's
// map points lie on the scene, and the estimate is as accurate as without
// SLAM.
TEST(OdometryEndToEnd, StereoWalkWithSlamKeepsItsAccuracyAndMapsTheScene) {
    SequenceSettings settings;
    settings.duration = 30.0;
    settings.movingStart = true;
    odometry::Parameters parameters = deterministicParameters(true);
    SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    OdometryRun without(sequence, parameters);
    without.run(-1);
    ASSERT_GE(without.tracking(0).size(), 3u);
    const TrajectoryErrors reference = report("stereo 30 s without SLAM", without, without.tracking(0));

    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    // Results applied when due, whatever the speed of the SLAM worker: the
    // run repeats exactly.
    parameters.slam.slamLimitQueuedInputs = false;
    OdometryRun with(sequence, parameters);
    with.run(-1);
    EXPECT_GT(trackedShare(with, 1.0, sequence.frameCount()), 0.98);
    const std::vector<Delivered> tracked = with.tracking(0);
    ASSERT_GE(tracked.size(), 3u);
    const TrajectoryErrors e = report("stereo 30 s with SLAM", with, tracked);
    EXPECT_LT(e.positionRmse, 1.05 * reference.positionRmse + 0.005);

    // The map is SLAM's frame, which follows the odometry's: the alignment of
    // the trajectory carries it onto the scene.
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const Delivered &d : tracked) {
        estimate.push_back(d.position);
        truth.push_back(sequence.truth(d.time).position);
    }
    const Eigen::Matrix4d align = rigidAlignment(estimate, truth);
    std::vector<double> distances;
    for (const Eigen::Vector3d &p : with.slamPoints) {
        const Eigen::Vector3d q = align.topLeftCorner<3, 3>() * p + align.topRightCorner<3, 1>();
        distances.push_back(distanceToRoomSurface(sequence.room.settings(), q));
    }
    ASSERT_GE(distances.size(), 50u);
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    const double median = distances[distances.size() / 2];
    std::printf("SLAM map points of the last result: %zu, median distance to the scene %.4f m\n", distances.size(),
        median);
    EXPECT_LT(median, 0.03);

    // SLAM's map points correcting the filter: the status is held below
    // TRACKING (and such outputs are not delivered) until the first result
    // that counts the map as localised; then it tracks throughout, as
    // accurately.
    parameters.slam.useSlamMapPointsInVio = true;
    parameters.slam.vioMapPointMode = 2;
    OdometryRun corrected(sequence, parameters);
    corrected.run(-1);
    ASSERT_FALSE(corrected.outputs.empty());
    EXPECT_GT(corrected.outputs.front().time, without.outputs.front().time + 0.3);
    EXPECT_LT(corrected.outputs.front().time, 3.0);
    for (const Delivered &d : corrected.outputs) EXPECT_EQ(2, d.status) << d.time;
    const std::vector<Delivered> correctedTracked = corrected.tracking(0);
    ASSERT_GE(correctedTracked.size(), 3u);
    const TrajectoryErrors c = report("stereo 30 s with SLAM map points in the filter", corrected, correctedTracked);
    EXPECT_LT(c.positionRmse, 1.05 * reference.positionRmse + 0.005);
}

// A 20 m loop walked with one camera and a noisier IMU than the datasheet's,
// so that the odometry drifts: SLAM beside the filter, with its map points
// correcting it and loops closing, against the filter alone.
TEST(OdometryEndToEnd, MonoLoopWithSlamAgainstTheFilterAlone) {
    SequenceSettings settings;
    settings.motion = SequenceMotion::loop;
    settings.loopRadius = 3.2;
    settings.loopPeriod = 16.0;
    settings.duration = 19.0;
    settings.movingStart = true;
    settings.room.minCorner = Eigen::Vector3d(-7.0, -7.0, 0.0);
    settings.room.maxCorner = Eigen::Vector3d(7.0, 7.0, 3.0);
    settings.room.supersampling = 1;
    settings.imu.gyroscopeNoise *= 4.0;
    settings.imu.accelerometerNoise *= 4.0;
    odometry::Parameters parameters = deterministicParameters(false);
    SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    OdometryRun without(sequence, parameters);
    without.run(-1);
    const std::vector<Delivered> alone = without.tracking(0);
    ASSERT_GE(alone.size(), 3u);
    const TrajectoryErrors reference = report("mono loop without SLAM", without, alone);

    parameters.slam.useSlam = true;
    parameters.slam.useSlamMapPointsInVio = true;
    parameters.slam.slamLimitQueuedInputs = false;
    OdometryRun with(sequence, parameters);
    with.run(-1);
    const std::vector<Delivered> tracked = with.tracking(0);
    ASSERT_GE(tracked.size(), 3u);
    const TrajectoryErrors e = report("mono loop with SLAM and loop closure", with, tracked);
    // Measured: 0.22 m alone, 0.11 m with SLAM. Map points taken as exact
    // (0.05 px) gave 0.02 m here, where the filter drifts far from a map
    // that a loop has corrected, but made a long walk with a steadier filter
    // 1.7x worse than the odometry alone.
    EXPECT_LT(e.positionRmse, 0.6 * reference.positionRmse);
}

// The same input gives the same outputs, bit for bit: random choices come from
// seeded engines, and nothing depends on uninitialised memory or timing.
TEST(OdometryEndToEnd, RepeatedRunGivesIdenticalOutputs) {
    const odometry::Parameters parameters = deterministicParameters(true);
    SequenceSettings settings;
    settings.duration = 2.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun first(sequence, parameters);
    first.run(-1);
    OdometryRun second(sequence, parameters);
    second.run(-1);
    ASSERT_EQ(first.outputs.size(), second.outputs.size());
    ASSERT_FALSE(first.outputs.empty());
    for (std::size_t i = 0; i < first.outputs.size(); ++i) {
        EXPECT_EQ(first.outputs[i].time, second.outputs[i].time);
        EXPECT_EQ(first.outputs[i].position, second.outputs[i].position) << i;
        EXPECT_EQ(first.outputs[i].orientation, second.outputs[i].orientation) << i;
    }
}

// Default settings, processing thread included: initialising outputs are held
// back and the first output the user sees is already tracking.
TEST(OdometryEndToEnd, DefaultDeliveryStartsWithTracking) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true; // wait instead of dropping frames when fed faster than real time
    SequenceSettings settings;
    settings.duration = 3.0;
    SyntheticSequence sequence(settings, parameters);
    OdometryRun run(sequence, parameters);
    run.run(-1);

    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(odometry::ApiTrackingStatus::TRACKING, odometry::toApiTrackingStatus(run.outputs.front().status));
    for (const Delivered &d : run.outputs) {
        EXPECT_NE(odometry::ApiTrackingStatus::INIT, odometry::toApiTrackingStatus(d.status)) << d.time;
    }
    for (std::size_t i = 1; i < run.outputs.size(); ++i) EXPECT_GT(run.outputs[i].time, run.outputs[i - 1].time);
    EXPECT_NEAR(sequence.frameTime(sequence.frameCount() - 1), run.outputs.back().time, 1e-9);
}

} // namespace end_to_end
} // namespace test
} // namespace kelvaro
