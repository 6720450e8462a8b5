// The SLAM keyframe creator on rendered stereo input: keyframes placed by
// the odometry poses and chained by the odometry's relative motion, cameras
// registered, map points from tracks with depth and from SLAM's own key
// points, and the VIO-to-map transform.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/creation/keyframe_creator.hpp"
#include "slam/map/map.hpp"
#include "tests/error_text.hpp"
#include "support/rendered_rig.hpp"

namespace kelvaro {
namespace keyframe_creator_test {

using rendered_rig::RenderedRig;

// Rotation angle of a transform, radians.
double rotationAngle(const util::SE3 &transform) {
    return Eigen::AngleAxisd(transform.quaternion().normalized()).angle();
}

util::SE3 poseOf(const Eigen::Matrix4d &worldToCamera) { return util::SE3::fromMatrix(worldToCamera).inverse(); }

struct CreatedKeyFrames {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::uint32_t nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;
    std::vector<int> frames; // frame number of each keyframe, in id order
};

// Keyframes of every `spacing`-th frame of a second of stereo flight, each
// committed and its odometry link reset as the SLAM step does.
void createChain(RenderedRig &rig, CreatedKeyFrames &out, int first, int last, int spacing) {
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k <= last; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if (k < first || (k - first) % spacing != 0) continue;
        rig.addStereoDepth(*set, tracks);
        if (!out.creator) out.creator = slam::KeyFrameCreator::create(&out.nextMapPointId, *set, rig.parameters, nullptr);
        out.creator->createKeyFrame(*out.map, rig.input(k, set, tracks), false);
        out.map->commitPendingKeyFrame();
        out.creator->resetOdometryLink();
        out.frames.push_back(k);
    }
}

class StereoChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig = new RenderedRig(2, 1.2);
        chain = new CreatedKeyFrames();
        createChain(*rig, *chain, 2, 34, 8);
    }
    static void TearDownTestSuite() {
        delete chain;
        delete rig;
    }

    // A creator of its own whose first keyframe is frame 10, committed.
    static std::shared_ptr<tracker::FrameSet> firstKeyFrameOfFrame10(CreatedKeyFrames &local) {
        std::shared_ptr<tracker::FrameSet> set = rig->sequence->frameSet(10, rig->images.at(10), rig->parameters);
        local.creator = slam::KeyFrameCreator::create(&local.nextMapPointId, *set, rig->parameters, nullptr);
        local.creator->createKeyFrame(*local.map, rig->input(10, set, {}), false);
        local.map->commitPendingKeyFrame();
        local.creator->resetOdometryLink();
        return set;
    }

    static RenderedRig *rig;
    static CreatedKeyFrames *chain;
};

RenderedRig *StereoChain::rig = nullptr;
CreatedKeyFrames *StereoChain::chain = nullptr;

// Consecutive keyframes are linked by the true relative motion and placed at
// the odometry's poses; the first has neither link nor predecessor.
TEST_F(StereoChain, KeyFramesFollowTheOdometryChain) {
    const slam::Map &map = *chain->map;
    ASSERT_EQ(chain->frames.size(), map.keyFrameCount());
    ASSERT_GE(map.keyFrameCount(), 4u);
    std::size_t index = 0;
    for (const auto &entry : map.keyFrames()) {
        const slam::KeyFrame &keyFrame = entry.second;
        const int k = chain->frames[index];
        SCOPED_TRACE(k);
        EXPECT_EQ(static_cast<std::int32_t>(index + 1), entry.first);
        EXPECT_EQ(k, keyFrame.frameNumber);
        const util::SE3 truth = poseOf(rig->worldToCamera(k));
        EXPECT_LT((keyFrame.pose.translation() - truth.translation()).norm(), 1e-6);
        EXPECT_LT(rotationAngle(keyFrame.pose.inverse() * truth), 1e-6);
        if (index == 0) {
            EXPECT_EQ(nullptr, keyFrame.previous);
        } else {
            ASSERT_NE(nullptr, keyFrame.previous);
            const std::int32_t previous = static_cast<std::int32_t>(keyFrame.previous->id);
            EXPECT_EQ(entry.first - 1, previous);
            ASSERT_TRUE(map.hasLink(previous, entry.first));
            const slam::KeyFrameLink &link = map.link(previous, entry.first);
            EXPECT_EQ(slam::KeyFrameLink::Kind::RelativePose, link.kind);
            // Older camera frame into the newer one.
            const util::SE3 motion = util::SE3::fromMatrix(rig->worldToCamera(k)) * poseOf(rig->worldToCamera(chain->frames[index - 1]));
            EXPECT_LT((link.relativePose.translation() - motion.translation()).norm(), 1e-6);
            EXPECT_LT(rotationAngle(link.relativePose.inverse() * motion), 1e-6);
            // The statistics of the trail entries since the previous keyframe.
            EXPECT_NEAR(8 * 0.01, link.statistics[0], 1e-6);
        }
        // The odometry pose, carried by the (identity) VIO-to-map transform.
        EXPECT_LT((keyFrame.vioPose.translation() - keyFrame.pose.translation()).norm(), 1e-9);
        ++index;
    }
    EXPECT_EQ(map.keyFrameCount() - 1, map.links().size());
    // Both cameras, camera 1 placed relative to camera 0 (0.1 m to its right).
    ASSERT_EQ(2u, map.cameraCount());
    EXPECT_NEAR(-0.1, map.camera(1).pose.translation().x(), 1e-9);
    EXPECT_LT(map.camera(0).pose.translation().norm(), 1e-12);
}

// Map points from stereo tracks with depth and from SLAM's stereo key points
// lie within 2 % of their depth of the scene, with few outliers.
TEST_F(StereoChain, MapPointsLieOnTheScene) {
    const slam::Map &map = *chain->map;
    std::vector<double> errors;
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t observer = *map.observers(entry.first).begin();
        const Eigen::Vector3d centre = map.keyFrame(observer, false).pose.translation();
        errors.push_back(rig->depthError(centre, entry.second.position));
    }
    ASSERT_GT(errors.size(), 500u);
    const double median = rendered_rig::median(errors);
    const double outliers = rendered_rig::fractionAbove(errors, 0.10);
    RecordProperty("medianDepthError", std::to_string(median));
    std::cout << "DEBUG points " << errors.size() << " median " << median << " outliers " << outliers << "\n";
    EXPECT_LT(median, 0.02);
    EXPECT_LT(outliers, 0.02) << errors.size() << " points";
    EXPECT_FALSE(map.containsNaN());
}

// A pose trail that no longer holds the previous keyframe's frame: warning,
// and the keyframe stays unlinked.
TEST_F(StereoChain, MissingTrailEntrySkipsTheLink) {
    CreatedKeyFrames local;
    std::shared_ptr<tracker::FrameSet> set = firstKeyFrameOfFrame10(local);

    std::shared_ptr<tracker::FrameSet> later = rig->sequence->frameSet(20, rig->images.at(20), rig->parameters);
    ::testing::internal::CaptureStderr();
    local.creator->createKeyFrame(*local.map, rig->input(20, later, {}, 5), false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Kelvaro WARN: missing key frame in pose trail, skipping VIO constraint\n"));
    const slam::KeyFrame &pending = *local.map->pendingKeyFrame();
    EXPECT_FALSE(local.map->hasLink(1, 2));
    // Without the link the keyframe stays at its odometry pose.
    EXPECT_LT((pending.pose.translation() - poseOf(rig->worldToCamera(20)).translation()).norm(), 1e-9);
}

// Lost: no link and no predecessor, but tracks with depth still make points.
TEST_F(StereoChain, LostInputFormsNoLink) {
    CreatedKeyFrames local;
    std::shared_ptr<tracker::FrameSet> set = firstKeyFrameOfFrame10(local);
    const std::size_t before = local.map->mapPointCount();
    const int trackPoint = static_cast<int>(local.nextMapPointId);

    std::vector<tracker::Feature> depthTracks(1);
    depthTracks[0].id = 7;
    depthTracks[0].camera = {{0, -1}};
    depthTracks[0].status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::NONE}};
    depthTracks[0].point[0] = {320.0f, 200.0f};
    depthTracks[0].depth = 2.0f;
    local.creator->createKeyFrame(*local.map, rig->input(11, set, depthTracks), true);
    const slam::KeyFrame &pending = *local.map->pendingKeyFrame();
    EXPECT_EQ(nullptr, pending.previous);
    EXPECT_TRUE(local.map->links().empty());
    EXPECT_GT(local.map->mapPointCount(), before);
    EXPECT_TRUE(local.map->hasObservation(static_cast<std::int32_t>(pending.id), trackPoint));
    EXPECT_EQ(7, local.creator->trackOfMapPoint(trackPoint));
}

// Hand-made tracks on one frame set: ids, observations and depth flags.
TEST_F(StereoChain, TrackTableCases) {
    CreatedKeyFrames local;
    std::shared_ptr<tracker::FrameSet> set = rig->sequence->frameSet(10, rig->images.at(10), rig->parameters);
    odometry::Parameters parameters = rig->parameters;
    parameters.slam.slamMaxFeatures = 0; // tracks only
    local.creator = slam::KeyFrameCreator::create(&local.nextMapPointId, *set, parameters, nullptr);

    auto track = [](int id, float x, float depth, bool stereo) {
        tracker::Feature t;
        t.id = id;
        t.camera = {{0, stereo ? 1 : -1}};
        t.status = {{tracker::TrackStatus::TRACKED, stereo ? tracker::TrackStatus::TRACKED : tracker::TrackStatus::NONE}};
        t.point[0] = {x, 200.0f};
        t.point[1] = {x - 15.0f, 200.0f};
        t.depth = depth;
        return t;
    };
    std::vector<tracker::Feature> tracks = {
        track(1, 100.0f, 2.0f, true),   // stereo with depth: first camera only, depth measured
        track(2, 200.0f, -1.0f, false), // no depth, never seen: an id is drawn, no point
        track(3, 300.0f, 2.5f, false),  // mono with depth
    };
    local.creator->createKeyFrame(*local.map, rig->input(10, set, tracks), false);
    const slam::Map &map = *local.map;
    EXPECT_EQ(2u, map.mapPointCount());
    EXPECT_EQ(4u, local.nextMapPointId); // three ids drawn
    ASSERT_TRUE(map.hasObservation(1, 1));
    const slam::KeyFrameObservation &stereo = map.observation(1, 1);
    EXPECT_EQ(1u, stereo.pixels.size());
    EXPECT_TRUE(stereo.depthMeasured);
    EXPECT_FLOAT_EQ(2.0f, stereo.depth);
    EXPECT_FALSE(map.hasMapPoint(2));
    ASSERT_TRUE(map.hasObservation(1, 3));
    EXPECT_FALSE(map.observation(1, 3).depthMeasured);
    // The point lies at the depth along the pixel's ray from camera 0.
    EXPECT_NEAR(2.5, (map.mapPoint(3).position - map.pendingKeyFrame()->pose.translation()).norm(), 1e-5);
    EXPECT_EQ(3, local.creator->trackOfMapPoint(3));
    EXPECT_EQ(-1, local.creator->trackOfMapPoint(2));
    local.map->commitPendingKeyFrame();
    local.creator->resetOdometryLink();

    // Next keyframe: tracks 1 and 3 seen again observe their map points
    // without depth; the new track 4 makes a point of its own; an infinite
    // depth measured nothing and places no point (nor one at infinity).
    std::vector<tracker::Feature> again = {track(1, 101.0f, -1.0f, false), track(3, 301.0f, -1.0f, false),
        track(4, 150.0f, 3.0f, false), track(5, 450.0f, std::numeric_limits<float>::infinity(), false)};
    local.creator->createKeyFrame(*local.map, rig->input(11, set, again), false);
    EXPECT_EQ(2u, map.observerCount(1));
    EXPECT_EQ(2u, map.observerCount(3));
    EXPECT_EQ((std::vector<std::int32_t>{1, 3, 4}), map.observedMapPointIds(2));
    EXPECT_EQ(4, local.creator->trackOfMapPoint(4));
    EXPECT_FALSE(map.hasMapPoint(5));
    for (const auto &entry : map.mapPoints()) EXPECT_TRUE(entry.second.position.allFinite()) << entry.first;
}

TEST_F(StereoChain, NextKeyFrameIdChecks) {
    CreatedKeyFrames local;
    std::shared_ptr<tracker::FrameSet> set = rig->sequence->frameSet(10, rig->images.at(10), rig->parameters);
    local.creator = slam::KeyFrameCreator::create(&local.nextMapPointId, *set, rig->parameters, nullptr);
    struct Case {
        int id;
        const char *error;
    };
    for (const Case &c : {Case{0, "Kelvaro error: x:110"}, Case{-3, "Kelvaro error: x:110"}}) {
        EXPECT_EQ(c.error, test::errorText<std::runtime_error>([&] { local.creator->setNextKeyFrameId(c.id); }));
    }
    local.creator->setNextKeyFrameId(40);
    EXPECT_EQ("Kelvaro error: x:111", test::errorText<std::runtime_error>([&] { local.creator->setNextKeyFrameId(39); }));
    local.creator->setNextKeyFrameId(40);
    local.creator->createKeyFrame(*local.map, rig->input(10, set, {}), false);
    EXPECT_EQ(40u, local.map->pendingKeyFrame()->id);
}

// The VIO-to-map transform: a jump puts the newest odometry pose at the
// given map pose, turning about the vertical only; without a jump it moves
// by the blend fraction.
TEST_F(StereoChain, VioToMapTransformFollowsTheMapHeading) {
    CreatedKeyFrames local;
    std::shared_ptr<tracker::FrameSet> set = rig->sequence->frameSet(10, rig->images.at(10), rig->parameters);
    local.creator = slam::KeyFrameCreator::create(&local.nextMapPointId, *set, rig->parameters, nullptr);
    local.creator->createKeyFrame(*local.map, rig->input(10, set, {}), true);
    const util::SE3 vio = local.map->pendingKeyFrame()->vioPose;
    local.map->commitPendingKeyFrame();

    // A map pose turned 0.3 rad about z and 0.1 rad about x, and moved.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
    const util::SE3 mapPose = util::SE3(Eigen::Vector3d(1, 2, 0.5), Eigen::Quaterniond::Identity()) *
        util::SE3(Eigen::Vector3d::Zero(), turn) * vio;
    local.creator->updateVioToMapTransform(mapPose, true);
    local.creator->createKeyFrame(*local.map, rig->input(10, set, {}), true);
    const util::SE3 carried = local.map->pendingKeyFrame()->vioPose;
    EXPECT_LT((carried.translation() - mapPose.translation()).norm(), 1e-9);
    const util::SE3 transform = carried * vio.inverse();
    EXPECT_NEAR(0.3, Eigen::AngleAxisd(transform.quaternion()).angle(), 1e-9);
    EXPECT_NEAR(1.0, std::abs(Eigen::AngleAxisd(transform.quaternion()).axis().z()), 1e-9);
    local.map->discardPendingKeyFrame();

    // Blending: a tenth of the remaining turn with fraction 0.1.
    odometry::Parameters parameters = rig->parameters;
    parameters.slam.vioCorrectionBlendFraction = 0.1f;
    CreatedKeyFrames blended;
    blended.creator = slam::KeyFrameCreator::create(&blended.nextMapPointId, *set, parameters, nullptr);
    blended.creator->createKeyFrame(*blended.map, rig->input(10, set, {}), true);
    blended.map->commitPendingKeyFrame();
    blended.creator->updateVioToMapTransform(mapPose, false);
    blended.creator->createKeyFrame(*blended.map, rig->input(10, set, {}), true);
    const util::SE3 partial = blended.map->pendingKeyFrame()->vioPose * vio.inverse();
    EXPECT_NEAR(0.03, Eigen::AngleAxisd(partial.quaternion()).angle(), 1e-6);
}

// Two-dimensional SLAM puts every keyframe at height 0.
TEST_F(StereoChain, ForcedTwoDimensionalKeyFrames) {
    CreatedKeyFrames local;
    odometry::Parameters parameters = rig->parameters;
    parameters.slam.slamForce2d = true;
    std::shared_ptr<tracker::FrameSet> set = rig->sequence->frameSet(10, rig->images.at(10), rig->parameters);
    local.creator = slam::KeyFrameCreator::create(&local.nextMapPointId, *set, parameters, nullptr);
    local.creator->createKeyFrame(*local.map, rig->input(10, set, {}), false);
    EXPECT_EQ(0.0, local.map->pendingKeyFrame()->pose.translation().z());
    EXPECT_NE(0.0, local.map->pendingKeyFrame()->vioPose.translation().z());
}

} // namespace keyframe_creator_test
} // namespace kelvaro
