// The factor-graph back end end to end on the rendered stereo sequence with
// a MEMS-grade IMU (initial biases, datasheet noise) and a moving start: it
// tracks from the first second, its pose trail stays within the window, its
// points and poses agree, walks over three seeds keep up with the EKF,
// it starts at the stored pose, keeps external poses for its keyframes, and
// answers no trigger.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/control/control.hpp"
#include "odometry/control/factor_graph_session.hpp"
#include "odometry/session/session.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/session/session_run.hpp"
#include "odometry/factor_graph/factor_graph_run.hpp"
#include "parameters/parameters.hpp"
#include "support/trajectory_errors.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace factor_graph_run_test {

// The rendered 5 s stereo flight: EKF session figures on it are a few cm.
constexpr double kMaxAlignedRmse = 0.10; // metres
constexpr double kFirstTrackingBefore = 1.0; // seconds
constexpr double kMedianReprojectionPixels = 2.0;
// The walks over seeds: long enough for the start's tilt to settle.
constexpr double kSeedSeconds = 10.0;
constexpr double kTiltFrom = 5.0; // seconds
constexpr double kFar = 0.3;      // metres: a TRACKING output this far off claims too much
constexpr double kMaxSeedRatio = 2.0;   // of the EKF's ATE
constexpr double kMaxMedianRatio = 1.2;
// Over 10 s both errors are a few millimetres; a millimetre either way is
// the seed's luck, not a back end falling behind.
constexpr double kAteSlack = 0.001; // metres
constexpr double kMaxTiltDegrees = 1.0;
constexpr double kTiltMargin = 0.3; // degrees over the EKF's
constexpr double kDegrees = 180.0 / M_PI;

using factor_graph_test::factorGraphParameters;
using factor_graph_test::stereoWalk;

TEST(FactorGraphRun, TracksTheRenderedStereoFlight) {
    odometry::Parameters parameters = factorGraphParameters();
    test::SyntheticSequence sequence(stereoWalk(5.0), parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    EXPECT_EQ(session->debugString(), "UNINITIALIZED, frame -1, KPs 0");

    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(records.empty());
    double firstTracking = -1;
    std::size_t late = 0, lateTracking = 0;
    for (const test::SessionRunRecord &record : records) {
        EXPECT_TRUE(record.position.allFinite());
        EXPECT_LE(record.poseTrailSize, static_cast<std::size_t>(parameters.odometry.cameraTrailLength));
        if (record.status == 2 && firstTracking < 0) firstTracking = record.time;
        if (record.time < kFirstTrackingBefore) continue;
        ++late;
        if (record.status == 2) ++lateTracking;
    }
    // Map points and poses share one convention: the points the newest
    // keyframe observes project, through its output pose, onto the pixels
    // it saw them at (most of them in camera 0).
    const std::shared_ptr<tracker::FrameSet> frameSet = sequence.frameSet(0, parameters);
    std::vector<tracker::FrameImpl *> frames;
    frameSet->getTrackerFrames(frames);
    const Eigen::Matrix4d imuToCamera = frames.at(0)->getImuToCamera();
    std::vector<double> pixelErrors;
    for (const test::SessionRunRecord &record : records) {
        if (record.status != 2) continue;
        const Eigen::Vector4d &q = record.orientation;
        const Eigen::Matrix3d worldToImu = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
        for (const odometry::PointFeature &point : record.points) {
            const Eigen::Vector3d inImu = worldToImu * (point.position - record.position);
            const Eigen::Vector3d inCamera = imuToCamera.topLeftCorner<3, 3>() * inImu + imuToCamera.topRightCorner<3, 1>();
            Eigen::Vector2d pixel;
            if (inCamera.z() <= 0 || !frames[0]->camera->rayToPixel(inCamera, pixel)) continue;
            pixelErrors.push_back((pixel - point.pixelCoordinates.cast<double>()).norm());
        }
    }
    ASSERT_GT(pixelErrors.size(), 100u);
    std::nth_element(pixelErrors.begin(), pixelErrors.begin() + pixelErrors.size() / 2, pixelErrors.end());
    EXPECT_LT(pixelErrors[pixelErrors.size() / 2], kMedianReprojectionPixels);

    const double rmse = test::alignedPositionRmse(records, sequence, 0.0);
    std::printf("factor graph: %zu outputs, first tracking %.2f s, aligned RMSE %.4f m\n", records.size(),
        firstTracking, rmse);
    EXPECT_GE(firstTracking, 0.0);
    EXPECT_LT(firstTracking, kFirstTrackingBefore);
    EXPECT_EQ(lateTracking, late);
    EXPECT_LT(rmse, kMaxAlignedRmse);
}

// Each output beside the true state at its time.
test::EstimatesAndTruth judged(const test::SessionRunRecords &records, const test::SyntheticSequence &sequence) {
    test::EstimatesAndTruth poses;
    for (const test::SessionRunRecord &record : records) {
        test::EstimateAndTruth pose;
        pose.time = record.time;
        pose.tracking = record.status == 2;
        pose.position = record.position;
        const Eigen::Vector4d &q = record.orientation;
        pose.imuToWorld = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix().transpose();
        const test::TrajectoryState truth = sequence.truth(record.time);
        pose.truePosition = truth.position;
        pose.trueImuToWorld = truth.imuToWorld;
        poses.push_back(pose);
    }
    return poses;
}

// Beside the EKF session on the same data, over three seeds: a hand-held
// stereo walk under way from the first sample, with a datasheet-level IMU
// and its initial biases. The error keeps gravity (a tilted world counts),
// the tilt must settle as the EKF's does, and no output far from the truth
// claims TRACKING.
TEST(FactorGraphRun, StereoWalkOverSeedsKeepsUpWithTheEkf) {
    std::vector<double> excess;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        odometry::Parameters parameters = factorGraphParameters();
        odometry::Parameters ekfParameters;
        ekfParameters.tracker.useStereo = true;
        test::SequenceSettings settings = stereoWalk(kSeedSeconds);
        settings.seed = seed;
        test::SyntheticSequence sequence(settings, parameters);
        sequence.configureImu(parameters);
        sequence.configureImu(ekfParameters);

        std::unique_ptr<odometry::BackEnd> factorGraph = odometry::createAftSession(parameters, nullptr);
        const test::SessionRunRecords records =
            test::runSession(*factorGraph, sequence, parameters, sequence.frameCount());
        std::unique_ptr<odometry::BackEnd> ekf = odometry::createSession(ekfParameters, nullptr, nullptr);
        const test::SessionRunRecords ekfRecords =
            test::runSession(*ekf, sequence, ekfParameters, sequence.frameCount());
        const test::TrajectoryErrors errors = test::trajectoryErrors(judged(records, sequence), 0.0, kTiltFrom, kFar);
        const test::TrajectoryErrors ekfErrors =
            test::trajectoryErrors(judged(ekfRecords, sequence), 0.0, kTiltFrom, kFar);
        std::printf("seed %u: factor graph ATE %.4f m (rigid %.4f), tilt %.2f deg; EKF ATE %.4f m, tilt %.2f deg\n",
            seed, errors.gravityKeepingAte, errors.rigidAte, errors.tiltRms * kDegrees, ekfErrors.gravityKeepingAte,
            ekfErrors.tiltRms * kDegrees);
        ASSERT_GT(errors.poses, 0u);
        EXPECT_EQ(errors.farTracking, 0u);
        // Tracking from the first second on, without a break.
        for (const test::SessionRunRecord &record : records) {
            if (record.time >= kFirstTrackingBefore) EXPECT_EQ(record.status, 2) << record.time;
        }
        const double ratio = errors.gravityKeepingAte / ekfErrors.gravityKeepingAte;
        EXPECT_LE(ratio, kMaxSeedRatio);
        EXPECT_LE(errors.tiltRms * kDegrees, std::max(kMaxTiltDegrees, ekfErrors.tiltRms * kDegrees + kTiltMargin));
        excess.push_back(errors.gravityKeepingAte - kMaxMedianRatio * ekfErrors.gravityKeepingAte);
    }
    std::sort(excess.begin(), excess.end());
    EXPECT_LE(excess[1], kAteSlack);
}

TEST(FactorGraphRun, StartsAtTheStoredPoseAndKeepsExternalPosesForKeyFrames) {
    odometry::Parameters parameters = factorGraphParameters();
    test::SequenceSettings settings = stereoWalk(1.0);
    settings.movingStart = false;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    // Yaw 40 degrees (world-to-IMU, w x y z) at (5, 6, 7); an all-zero
    // orientation afterwards changes nothing.
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector4d stored(yaw.w(), yaw.x(), yaw.y(), yaw.z());
    session->restartInitialization(Eigen::Vector3d(5, 6, 7), stored, false);
    session->restartInitialization(Eigen::Vector3d(1, 1, 1), Eigen::Vector4d::Zero(), false);

    // With the default external-pose settings, the true pose at every frame.
    int posesGiven = 0;
    const auto posesAt = [&](const odometry::SyncedSample &sample) {
        std::vector<slam::PoseSample> poses;
        if (!sample.frameSet) return poses;
        const test::TrajectoryState truth = sequence.truth(sample.time);
        slam::PoseSample pose;
        pose.time = sample.time;
        pose.position = truth.position;
        const Eigen::Quaterniond worldToImu(truth.imuToWorld.transpose());
        pose.orientation = Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
        pose.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        pose.orientationVariance = 1e-4;
        pose.kind = 1;
        poses.push_back(pose);
        ++posesGiven;
        return poses;
    };
    testing::internal::CaptureStderr();
    const test::SessionRunRecords records =
        test::runSession(*session, sequence, parameters, sequence.frameCount(), nullptr, posesAt);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(posesGiven, 20);
    // Requests to move the pose are dropped, with one warning per session.
    const std::string warning = "ignores their reset and update requests";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
    ASSERT_FALSE(records.empty());
    // The first keyframe sits at the stored position with the stored heading.
    EXPECT_LT((records.front().position - Eigen::Vector3d(5, 6, 7)).norm(), 1e-9);
    const Eigen::Vector4d &q = records.front().orientation;
    const Eigen::Matrix3d worldToImu = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    const Eigen::Vector3d forward = worldToImu.transpose() * Eigen::Vector3d::UnitX();
    const double heading = std::atan2(forward.y(), forward.x());
    const Eigen::Vector3d storedForward = yaw.toRotationMatrix().transpose() * Eigen::Vector3d::UnitX();
    EXPECT_NEAR(heading, std::atan2(storedForward.y(), storedForward.x()), 0.05);
    EXPECT_EQ(records.back().status, 2);
    EXPECT_NE(session->debugString().find("KFs "), std::string::npos);

    // A back-end reset keeps the core: the last output and the stored pose,
    // from which the new window starts.
    // (The tracking-quality estimator is new, so its status text is not.)
    const auto lastOutputPart = [](const std::string &text) { return text.substr(0, text.find(", quality")); };
    const std::string before = session->debugString();
    session = odometry::recreateAftSession(std::move(session));
    EXPECT_EQ(lastOutputPart(session->debugString()), lastOutputPart(before));
    const test::SessionRunRecords again = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(again.empty());
    EXPECT_LT((again.front().position - records.back().position).norm(), 0.5);
}

TEST(FactorGraphRun, FrameSetWithoutTrackerInputIsSkippedAndTheSessionGoesOn) {
    odometry::Parameters parameters = factorGraphParameters();
    test::SyntheticSequence sequence(stereoWalk(1.0), parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    const std::vector<slam::PoseSample> noPoses;
    const std::optional<util::GnssConverter> noGnss;
    // Frame sets without a usable layout, before and between IMU samples.
    for (const double time : {-0.02, -0.01}) {
        odometry::SyncedSample bare;
        bare.time = time;
        bare.accelerometer = Eigen::Vector3d(0, 0, 9.81);
        bare.frameSet = std::make_shared<tracker::FrameSet>();
        bare.frameSet->time = time;
        odometry::Output out;
        EXPECT_EQ(session->process(bare, noPoses, nullptr, noGnss, nullptr, out), odometry::BackEnd::NO_OUTPUT);
    }
    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, 2);
}

TEST(FactorGraphRun, TriggersGetNoOutput) {
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(factorGraphParameters(), nullptr);
    odometry::Output output;
    output.time = 3.0;
    testing::internal::CaptureStderr();
    session->writeOutput(1.5, output, true);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Kelvaro WARN: ignoring trigger 1.5"), std::string::npos);
    EXPECT_FALSE(session->lastOutputValid());
    EXPECT_EQ(output.time, 3.0);
    EXPECT_FALSE(session->isAwaitingInitialization());
}

} // namespace factor_graph_run_test
} // namespace kelvaro

namespace kelvaro {
namespace factor_graph_run_test {

// Through the odometry control as a `Vio` builds it, with the preset's
// smoothing front end: outputs reach the callback, tracking.
TEST(FactorGraphRun, ControlDeliversTrackingOutputs) {
    odometry::Parameters parameters = factorGraphParameters();
    parameters.odometry.vioThread = false;
    test::SyntheticSequence sequence(stereoWalk(3.0), parameters);
    sequence.configureImu(parameters);
    std::size_t outputs = 0, tracking = 0;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &out) {
            ++outputs;
            tracking += out.status == 2 ? 1 : 0;
            EXPECT_TRUE(out.getPosition().allFinite());
        },
        nullptr);
    sequence.play(
        sequence.frameCount(),
        [&](const test::ImuSample &s) {
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
            control->drainFrontEndOutputs();
        },
        [&](int k) {
            control->addFrameSet(sequence.frameSet(k, parameters));
            control->drainFrontEndOutputs();
        });
    control.reset();
    std::printf("control: %zu outputs, %zu tracking\n", outputs, tracking);
    EXPECT_GT(outputs, static_cast<std::size_t>(sequence.frameCount()) / 2);
    EXPECT_GT(tracking, outputs / 2);
}

} // namespace factor_graph_run_test
} // namespace kelvaro
