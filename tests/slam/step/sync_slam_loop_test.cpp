// Loop closure in the SLAM step: a rendered 20 m loop fed as inputs whose
// pose trail drifts, with and without loop closure, judged by the keyframe
// positions of the map against the truth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/step/sync_slam.hpp"
#include "support/rendered_rig.hpp"

namespace kelvaro {
namespace sync_slam_loop_test {

using rendered_rig::RenderedRig;

// Keeps what the newest publication showed of the map: every keyframe's
// position and frame, and the loop closures with the incoming link of their
// newer keyframe.
class MapRecorder : public slam::DebugPublisher {
public:
    struct Closure {
        std::int32_t from = 0;
        std::int32_t to = 0;
        slam::LinkStatistics statistics{};
        slam::LinkStatistics incoming{};
        bool hasIncoming = false;
    };

    void beginMap(const slam::Map &map) override {
        ++publications;
        positions.clear();
        closures.clear();
        for (const auto &entry : map.keyFrames()) {
            const slam::KeyFrame &keyFrame = entry.second;
            positions[keyFrame.frameNumber] = keyFrame.pose.translation();
            const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
            for (const auto &loop : map.loopClosuresFrom(id)) {
                Closure &closure = closures.emplace_back();
                closure.from = loop.second.from;
                closure.to = loop.second.to;
                closure.statistics = loop.second.statistics;
                if (keyFrame.previous && map.hasLink(static_cast<std::int32_t>(keyFrame.previous->id), id)) {
                    closure.incoming = map.link(static_cast<std::int32_t>(keyFrame.previous->id), id).statistics;
                    closure.hasIncoming = true;
                }
            }
        }
    }

    void publishReRecognition(const slam::ReRecognitionResult &, bool loopClosureFlag) override {
        loopsPublished += loopClosureFlag;
    }
    void publishLink(std::int32_t, std::int32_t, slam::DebugLinkKind kind) override {
        recognitionLinks += kind == slam::DebugLinkKind::ReRecognitionMatch;
    }
    void publishKeyFrame(std::int32_t id, double, const Eigen::Matrix4d &, std::bitset<11> flags) override {
        recognisedPoses += id == -2 && flags.all();
    }

    int publications = 0;
    int loopsPublished = 0;
    int recognitionLinks = 0;
    int recognisedPoses = 0;
    std::map<int, Eigen::Vector3d> positions; // by frame number
    std::vector<Closure> closures;
};

struct TrajectoryError {
    double rmse = 0;     // after the best rigid alignment
    double endPoint = 0; // of the newest position, unaligned (both start at the truth)
};

TrajectoryError trajectoryError(const std::map<int, Eigen::Vector3d> &estimate, const RenderedRig &rig) {
    Eigen::Matrix3Xd source(3, estimate.size());
    Eigen::Matrix3Xd target(3, estimate.size());
    int i = 0;
    for (const auto &entry : estimate) {
        source.col(i) = entry.second;
        target.col(i) = rig.cameraCentre(entry.first);
        ++i;
    }
    const Eigen::Matrix4d alignment = Eigen::umeyama(source, target, false);
    const Eigen::Matrix3Xd aligned =
        (alignment.topLeftCorner<3, 3>() * source).colwise() + alignment.topRightCorner<3, 1>();
    TrajectoryError error;
    error.rmse = std::sqrt((aligned - target).colwise().squaredNorm().mean());
    error.endPoint = (source.col(source.cols() - 1) - target.col(target.cols() - 1)).norm();
    return error;
}

// The odometry's drift after `distance` metres: 3 % of the distance along a
// fixed direction and 1 degree of heading per 10 m, about the world's origin
// (the loop's centre is near it).
Eigen::Matrix4d driftAfter(double distance) {
    Eigen::Matrix4d drift = Eigen::Matrix4d::Identity();
    drift.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(distance / 10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    drift.topRightCorner<3, 1>() = 0.03 * distance * Eigen::Vector3d(1, 1, 0).normalized();
    return drift;
}

// One turn of 20 m (radius 3.2 m, 16 s) and 3 s more, stereo at 10 Hz, every
// third frame a SLAM input. Both SLAMs see the same inputs; only loop
// closure differs.
TEST(SyncSlamLoop, ClosingTheLoopStraightensTheMap) {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.motion = test::SequenceMotion::loop;
    settings.loopRadius = 3.2;
    settings.loopPeriod = 16.0;
    settings.duration = 19.0;
    settings.frameRate = 10.0;
    settings.rampDuration = 0.0;
    settings.room.minCorner = Eigen::Vector3d(-7.0, -7.0, 0.0);
    settings.room.maxCorner = Eigen::Vector3d(7.0, 7.0, 3.0);
    RenderedRig rig(settings);
    const int frames = rig.sequence->frameCount();

    std::vector<double> travelled(static_cast<std::size_t>(frames), 0.0);
    for (int k = 1; k < frames; ++k) {
        travelled[k] = travelled[k - 1] + (rig.cameraCentre(k) - rig.cameraCentre(k - 1)).norm();
    }
    ASSERT_GT(travelled.back(), 20.0);

    odometry::Parameters withLoops = rig.parameters;
    withLoops.slam.useSlam = true;
    odometry::Parameters withoutLoops = withLoops;
    withoutLoops.slam.loopClosureDetection = false;
    MapRecorder closing;
    MapRecorder drifting;
    std::unique_ptr<slam::SyncSlam> slamWith;
    std::unique_ptr<slam::SyncSlam> slamWithout;
    slam::Slam::Result result;
    std::vector<tracker::Feature> tracks;
    std::map<int, Eigen::Vector3d> inputPositions;
    for (int k = 0; k < frames; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if (k < 2 || k % 3 != 2) continue;
        rig.addStereoDepth(*set, tracks);
        slam::Slam::Input input = rig.input(k, set, tracks);
        for (slam::Slam::PoseTrailEntry &entry : input.poseTrail) {
            const Eigen::Matrix4d cameraToWorld =
                driftAfter(travelled[static_cast<std::size_t>(entry.frameNumber)]) *
                rig.worldToCamera(entry.frameNumber).inverse();
            entry.worldToCamera = cameraToWorld.inverse();
            // A frame step's uncertainty as an odometry reports it: a
            // diagonal covariance of the turn and of the move.
            entry.statistics.fill(0.0);
            if (entry.frameNumber == 0) continue;
            for (int axis = 0; axis < 3; ++axis) {
                entry.statistics[static_cast<std::size_t>(4 * axis)] = 2.5e-7;
                entry.statistics[static_cast<std::size_t>(9 + 4 * axis)] = 2.5e-5;
            }
        }
        inputPositions[k] = input.poseTrail.front().worldToCamera.inverse().topRightCorner<3, 1>();
        if (!slamWith) {
            slamWith = slam::SyncSlam::create(withLoops, input, nullptr, &closing);
            slamWithout = slam::SyncSlam::create(withoutLoops, input, nullptr, &drifting);
        }
        ASSERT_TRUE(slamWith->process(input, result));
        ASSERT_TRUE(slamWithout->process(input, result));
    }
    ASSERT_GT(closing.publications, 0);

    // One closure, at the revisit, three times as trusted as the odometry
    // link into its keyframe.
    ASSERT_EQ(1u, closing.closures.size());
    const MapRecorder::Closure &closure = closing.closures.front();
    EXPECT_GT(closure.from - closure.to, 20);
    ASSERT_TRUE(closure.hasIncoming);
    for (std::size_t i = 0; i < closure.statistics.size(); ++i) {
        EXPECT_FLOAT_EQ(3.0f * closure.incoming[i], closure.statistics[i]);
    }
    EXPECT_TRUE(drifting.closures.empty());
    // The step that closed it showed the recognised place.
    EXPECT_EQ(1, closing.loopsPublished);
    EXPECT_GE(closing.recognitionLinks, 1);
    EXPECT_GE(closing.recognisedPoses, 1);

    // The inputs at the map's keyframes, so that all three are judged on the
    // same frames.
    std::map<int, Eigen::Vector3d> inputsAtKeyFrames;
    for (const auto &entry : closing.positions) inputsAtKeyFrames[entry.first] = inputPositions.at(entry.first);
    const TrajectoryError input = trajectoryError(inputsAtKeyFrames, rig);
    const TrajectoryError closed = trajectoryError(closing.positions, rig);
    const TrajectoryError open = trajectoryError(drifting.positions, rig);
    std::printf("loop: input RMSE %.3f m end %.3f m; with loop closure %.3f m end %.3f m (%zu keyframes); "
                "without %.3f m end %.3f m\n",
        input.rmse, input.endPoint, closed.rmse, closed.endPoint, closing.positions.size(), open.rmse,
        open.endPoint);
    EXPECT_LT(closed.rmse, 0.4 * input.rmse);
    EXPECT_LT(closed.endPoint, 0.2 * input.endPoint);
    // Tracking the stereo map alone takes out part of the drift, but the
    // end stays where the odometry left it.
    EXPECT_GT(open.rmse, 0.6 * input.rmse);
    EXPECT_GT(open.endPoint, 0.5 * input.endPoint);
    EXPECT_LT(closed.rmse, 0.5 * open.rmse);
}

} // namespace sync_slam_loop_test
} // namespace kelvaro
