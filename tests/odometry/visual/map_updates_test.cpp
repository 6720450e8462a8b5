// The filter's corrections from a SLAM result and from a VPS sample, on the
// visual update scene: a filter whose current pose is 10 cm off and a trail
// that holds the true poses.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/visual/map_updates.hpp"
#include "visual_update_scene.hpp"

namespace kelvaro {
namespace map_updates_test {

using test::VisualUpdateScene;

// The trail index of the second keyframe of every result below.
constexpr int kOlderTrailIndex = 3;

void buildScene(VisualUpdateScene &scene, int mode) {
    scene.parameters.slam.vioMapPointMode = mode;
    scene.positionError = Eigen::Vector3d(0.08, -0.06, 0.0); // 10 cm
    scene.build();
}

Eigen::Matrix4d trueWorldToCamera(const VisualUpdateScene &scene, int trailIndex) {
    const test::FilterPose &pose = scene.truth[static_cast<std::size_t>(trailIndex)];
    return odometry::poseToWorldToCamera(pose.position, pose.orientation, scene.rig->frames[0]->getImuToCamera());
}

// A SLAM result from the truth: keyframe 0 is the current frame, keyframe 1
// an older trail frame; every scene point seen by both, with its normalised
// coordinates in each.
slam::Slam::Result resultFromTruth(const VisualUpdateScene &scene, std::vector<odometry::SlamMatchedFrame> &matched) {
    slam::Slam::Result result;
    matched.clear();
    const int trailIndices[] = {0, kOlderTrailIndex};
    for (std::uint64_t k = 0; k < 2; ++k) {
        slam::Slam::Result::KeyFrame &keyFrame = result.keyFrames.emplace_back();
        keyFrame.frameNumber = scene.store->frameNumber(static_cast<std::size_t>(trailIndices[k]));
        keyFrame.worldToCamera = trueWorldToCamera(scene, trailIndices[k]);
        matched.push_back({trailIndices[k], k, keyFrame.frameNumber});
    }
    for (const Eigen::Vector3d &point : scene.points) {
        slam::Slam::Result::MapPoint &mapPoint = result.mapPoints.emplace_back();
        mapPoint.id = static_cast<std::int32_t>(result.mapPoints.size());
        mapPoint.position = point;
        for (std::uint64_t k = 0; k < 2; ++k) {
            slam::Slam::Result::KeyFrame &keyFrame = result.keyFrames[k];
            const Eigen::Vector3d p = (keyFrame.worldToCamera * point.homogeneous()).head<3>();
            keyFrame.observations.push_back({result.mapPoints.size() - 1, static_cast<float>(p.x() / p.z()),
                static_cast<float>(p.y() / p.z())});
            mapPoint.observations.push_back({k, keyFrame.observations.size() - 1});
        }
    }
    return result;
}

TEST(SlamMapUpdate, EveryModeFedFromTheTruthReducesThePoseError) {
    const struct {
        int mode;
        bool usesPoints;
    } cases[] = {{1, true}, {2, true}, {5, false}, {6, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        VisualUpdateScene scene;
        // Mode 6 needs ICP, which the direct call is allowed to assume.
        scene.parameters.slam.icpEnabled = c.mode == 6;
        buildScene(scene, c.mode);
        std::vector<odometry::SlamMatchedFrame> matched;
        slam::Slam::Result result = resultFromTruth(scene, matched);
        result.icpSucceeded = true;
        const double before = scene.positionErrorNorm();
        const auto update = odometry::VisualUpdate::build(scene.parameters);
        const int updates = update->slamMapUpdate(*scene.ekf, *scene.store, scene.rig->trailFrames(), result, matched);
        EXPECT_EQ(c.usesPoints ? scene.parameters.slam.maxMapPointUpdates : 0, updates);
        EXPECT_LT(scene.positionErrorNorm(), 0.5 * before);
        EXPECT_TRUE(scene.ekf->meanRef().allFinite());
    }
}

TEST(SlamMapUpdate, MapPointsOfTracksAndIcpPosesWithoutIcpLeaveTheFilter) {
    // Mode 2 leaves map points tied to tracks to the tracks' own update;
    // mode 6 without an ICP registration in the result does nothing.
    for (int mode : {2, 6}) {
        SCOPED_TRACE(mode);
        VisualUpdateScene scene;
        scene.parameters.slam.icpEnabled = true;
        buildScene(scene, mode);
        std::vector<odometry::SlamMatchedFrame> matched;
        slam::Slam::Result result = resultFromTruth(scene, matched);
        result.icpSucceeded = false;
        for (auto &point : result.mapPoints) point.trackId = point.id;
        if (mode == 2) result.mapPoints.resize(3); // and the rest has none
        const Eigen::VectorXd mean = scene.ekf->meanRef();
        const auto update = odometry::VisualUpdate::build(scene.parameters);
        update->slamMapUpdate(*scene.ekf, *scene.store, scene.rig->trailFrames(), result, matched);
        if (mode == 6) {
            EXPECT_EQ(mean, scene.ekf->meanRef());
        } else {
            // No usable point: the snap of the next test, not a measurement.
            EXPECT_LT((scene.ekf->position() - scene.truth[0].position).norm(), 1e-6);
        }
    }
}

// Mode 1 measures each point in every matched keyframe: a point behind the
// first one cannot be measured and is skipped with one warning line, the rest
// still correct the filter.
TEST(SlamMapUpdate, PointsBehindTheKeyFrameAreSkippedWithOneWarning) {
    VisualUpdateScene scene;
    scene.parameters.slam.maxMapPointUpdates = 1000; // every point is visited
    buildScene(scene, 1);
    std::vector<odometry::SlamMatchedFrame> matched;
    slam::Slam::Result result = resultFromTruth(scene, matched);
    const Eigen::Matrix4d cameraToWorld = odometry::invertPoseMatrix(result.keyFrames[0].worldToCamera);
    for (int i = 0; i < 3; ++i) {
        slam::Slam::Result::MapPoint behind = result.mapPoints[static_cast<std::size_t>(i)];
        behind.position = cameraToWorld.topLeftCorner<3, 3>() * Eigen::Vector3d(0.1 * i, 0, -2.0) +
            cameraToWorld.topRightCorner<3, 1>();
        behind.observations.clear();
        result.mapPoints.push_back(behind);
    }
    const double before = scene.positionErrorNorm();
    const auto update = odometry::VisualUpdate::build(scene.parameters);
    testing::internal::CaptureStderr();
    update->slamMapUpdate(*scene.ekf, *scene.store, scene.rig->trailFrames(), result, matched);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string warning = "Kelvaro WARN: should not happen\n";
    ASSERT_NE(std::string::npos, errors.find(warning)) << errors;
    EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << errors;
    EXPECT_LT(scene.positionErrorNorm(), 0.5 * before);
    EXPECT_TRUE(scene.ekf->meanRef().allFinite());
}

// Gravity direction in the IMU frame and heading (the IMU x axis projected on
// the horizontal plane) of a filter orientation.
Eigen::Vector3d upInImu(const Eigen::Vector4d &q) {
    return odometry::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
}
double heading(const Eigen::Vector4d &q) {
    const Eigen::Vector3d forward = odometry::quaternionToRotationMatrix(q).transpose() * Eigen::Vector3d::UnitX();
    return std::atan2(forward.y(), forward.x());
}

TEST(SlamMapUpdate, WithoutUsablePointsTheTrailPoseSnapsToTheKeyFrameKeepingTheHeading) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        VisualUpdateScene scene;
        scene.rotationError = Eigen::Vector3d(0.02, -0.01, 0.1); // mostly heading
        buildScene(scene, mode);
        std::vector<odometry::SlamMatchedFrame> matched;
        slam::Slam::Result result = resultFromTruth(scene, matched);
        result.mapPoints.clear();
        const Eigen::Vector4d filterBefore = scene.ekf->orientation();
        const auto update = odometry::VisualUpdate::build(scene.parameters);
        EXPECT_EQ(0, update->slamMapUpdate(*scene.ekf, *scene.store, scene.rig->trailFrames(), result, matched));
        EXPECT_LT((scene.ekf->position() - scene.truth[0].position).norm(), 1e-6);
        EXPECT_LT((upInImu(scene.ekf->orientation()) - upInImu(scene.truth[0].orientation)).norm(), 1e-6);
        // The yaw is removed about the IMU's own z axis, which the small tilt
        // difference turns slightly away from the vertical.
        EXPECT_NEAR(heading(filterBefore), heading(scene.ekf->orientation()), 0.015);
        EXPECT_GT(std::abs(heading(filterBefore) - heading(scene.truth[0].orientation)), 0.08);
    }
}

// VPS points: rays of the true camera at the current frame to scene points.
odometry::VpsSample vpsSample(const VisualUpdateScene &scene, double time, std::size_t count) {
    odometry::VpsSample sample;
    sample.time = time;
    const Eigen::Matrix4d w = trueWorldToCamera(scene, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3d &point = scene.points[i % scene.points.size()];
        const Eigen::Vector3d ray = (w * point.homogeneous()).head<3>();
        odometry::VpsPoint &p = sample.points.emplace_back();
        p.ray = {{ray.x(), ray.y(), ray.z()}};
        p.worldPoint = {{point.x(), point.y(), point.z()}};
    }
    return sample;
}

TEST(VpsUpdate, SampleTimeCountAndCameraDecide) {
    VisualUpdateScene scene;
    buildScene(scene, 2);
    const double newest = scene.store->frameTime(0);
    const auto update = odometry::VisualUpdate::build(scene.parameters);
    const odometry::TrailFrames frames = scene.rig->trailFrames();
    const Eigen::VectorXd mean = scene.ekf->meanRef();

    // 0.25 s from every trail frame: too old, nothing changes.
    EXPECT_EQ(odometry::VpsUpdateResult::TOO_FAR,
        update->vpsUpdate(*scene.ekf, *scene.store, frames, vpsSample(scene, newest + 0.25, 20)));
    EXPECT_EQ(mean, scene.ekf->meanRef());
    // No points counts as done; an invalid camera only skips its point.
    EXPECT_EQ(odometry::VpsUpdateResult::USED,
        update->vpsUpdate(*scene.ekf, *scene.store, frames, vpsSample(scene, newest, 0)));
    odometry::VpsSample badCamera = vpsSample(scene, newest, 3);
    for (odometry::VpsPoint &p : badCamera.points) p.cameraIndex = 5;
    EXPECT_EQ(odometry::VpsUpdateResult::NONE_USED, update->vpsUpdate(*scene.ekf, *scene.store, frames, badCamera));
    EXPECT_EQ(mean, scene.ekf->meanRef());
    EXPECT_EQ(odometry::VpsUpdateResult::NO_FRAME,
        update->vpsUpdate(*scene.ekf, *scene.store, odometry::TrailFrames{nullptr}, vpsSample(scene, newest, 3)));

    const double before = scene.positionErrorNorm();
    EXPECT_EQ(odometry::VpsUpdateResult::USED,
        update->vpsUpdate(*scene.ekf, *scene.store, frames, vpsSample(scene, newest, 200)));
    EXPECT_LT(scene.positionErrorNorm(), 0.5 * before);
}

// 200 points double the noise of each (sqrt(200 / 50)), and only 100 are
// tried: the correction equals that of the first 100 points of the same
// order with the doubled noise given as their variance.
TEST(VpsUpdate, ManyPointsInflateTheNoiseAndAreCapped) {
    VisualUpdateScene inflated;
    buildScene(inflated, 2);
    const double newest = inflated.store->frameTime(0);
    const odometry::VpsSample many = vpsSample(inflated, newest, 200);
    odometry::VisualUpdate::build(inflated.parameters)
        ->vpsUpdate(*inflated.ekf, *inflated.store, inflated.rig->trailFrames(), many);

    VisualUpdateScene explicitNoise;
    explicitNoise.parameters.odometry.vpsNoiseScalingPoints = 1000;
    buildScene(explicitNoise, 2);
    // The same shuffle: the order depends only on the count and the seed.
    std::vector<std::size_t> order(200);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 engine(static_cast<std::mt19937::result_type>(explicitNoise.parameters.odometry.randomGeneratorSeed));
    odometry::shuffleWithEngine(order, engine);
    odometry::VpsSample first;
    first.time = newest;
    for (std::size_t i = 0; i < 100; ++i) {
        first.points.push_back(many.points[order[i]]);
        first.points.back().variance = 4.0;
    }
    // Kept in that order by a shuffle that cannot move them: replayed one
    // by one.
    explicitNoise.parameters.odometry.vpsMaxPoints = 1;
    for (const odometry::VpsPoint &p : first.points) {
        odometry::VpsSample one;
        one.time = newest;
        one.points.push_back(p);
        odometry::VisualUpdate::build(explicitNoise.parameters)
            ->vpsUpdate(*explicitNoise.ekf, *explicitNoise.store, explicitNoise.rig->trailFrames(), one);
    }
    EXPECT_LT((inflated.ekf->position() - explicitNoise.ekf->position()).norm(), 1e-9);
}

} // namespace map_updates_test
} // namespace kelvaro
