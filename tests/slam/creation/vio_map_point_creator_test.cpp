// Map points from odometry tracks, on exact projections of known points:
// tracks with depth, stereo tracks, parked mono tracks triangulated later
// against the farthest earlier keyframe, the bounded table of parked
// sightings, the association tables and the tracker's descriptors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/vio_map_point_creator.hpp"
#include "support/camera_rig.hpp"
#include "tests/error_text.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"

namespace kelvaro {
namespace vio_map_point_creator_test {

using tracker::Feature;
using tracker::TrackStatus;

// A rig of two pinhole cameras 0.1 m apart (camera 1 to the right of camera
// 0, which is the keyframe's reference frame) looking along +z of the world
// when the keyframe pose is the identity.
class TrackFixture : public ::testing::Test {
protected:
    TrackFixture() {
        camera = test::pinholeCamera(test::PinholeIntrinsics());
        for (int c = 0; c < 2; ++c) {
            frames.push_back(std::make_unique<tracker::FrameImpl>());
            frames.back()->camera = camera;
            framePointers.push_back(frames.back().get());
            slam::Camera &mapCamera = map->addCamera(c);
            mapCamera.id = static_cast<std::uint32_t>(c);
            mapCamera.model = slam::Camera::Model::wrap(0, camera);
            mapCamera.pose = util::SE3(Eigen::Vector3d(-0.1 * c, 0, 0), Eigen::Quaterniond::Identity());
        }
        creator = slam::VioMapPointCreator::create(&nextId, parameters, 0);
    }

    // Pixel of a world point in camera c of a keyframe at `pose`.
    Feature::Point pixelOf(const util::SE3 &pose, int c, const Eigen::Vector3d &world) const {
        const util::SE3 worldToCamera = map->camera(c).pose * pose.inverse();
        Eigen::Vector2d pixel;
        EXPECT_TRUE(camera->rayToPixel(worldToCamera.transformPoint(world), pixel));
        return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    }

    Feature mono(int id, const util::SE3 &pose, const Eigen::Vector3d &world, int c = 0, float depth = -1.0f) const {
        Feature t;
        t.id = id;
        t.camera = {{c, -1}};
        t.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
        t.point[0] = pixelOf(pose, c, world);
        t.depth = depth;
        return t;
    }

    Feature stereo(int id, const util::SE3 &pose, const Eigen::Vector3d &world) const {
        Feature t = mono(id, pose, world);
        t.camera[1] = 1;
        t.status[1] = TrackStatus::TRACKED_PROMOTED;
        t.point[1] = pixelOf(pose, 1, world);
        return t;
    }

    // A committed keyframe at `position` (identity orientation) made from
    // the tracks.
    void keyFrame(std::int32_t id, const Eigen::Vector3d &position, const std::vector<Feature> &tracks) {
        slam::KeyFrame &k = map->beginKeyFrame(id);
        k.pose = util::SE3(position, Eigen::Quaterniond::Identity());
        input.tracks = tracks;
        creator->createFromTracks(*map, k, trackToMapPoint, mapPointToTrack, associations, framePointers, input);
        map->commitPendingKeyFrame();
    }

    static util::SE3 at(const Eigen::Vector3d &position) { return util::SE3(position, Eigen::Quaterniond::Identity()); }

    void expectInverseTables() const {
        EXPECT_EQ(trackToMapPoint.size(), mapPointToTrack.size());
        for (const auto &entry : trackToMapPoint) EXPECT_EQ(entry.first, mapPointToTrack.at(entry.second));
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    std::vector<std::unique_ptr<tracker::FrameImpl>> frames;
    std::vector<tracker::FrameImpl *> framePointers;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::uint32_t nextId = 1;
    std::unique_ptr<slam::VioMapPointCreator> creator;
    slam::TrackMapPointTable trackToMapPoint;
    slam::TrackMapPointTable mapPointToTrack;
    std::vector<slam::KeyPointAssociation> associations;
    slam::Slam::Input input;
};

// A mono track is parked until seen from far enough; it is then triangulated
// against the parked sighting whose keyframe lies farthest away, and every
// parked sighting becomes an observation of its keyframe, with depth.
TEST_F(TrackFixture, ParkedMonoTrackIsTriangulatedAgainstTheFarthestKeyFrame) {
    const Eigen::Vector3d P(0.1, -0.2, 2.0);
    keyFrame(1, Eigen::Vector3d::Zero(), {mono(5, at(Eigen::Vector3d::Zero()), P)});
    EXPECT_EQ(0u, map->mapPointCount());
    EXPECT_EQ(1u, creator->pendingTrackCount());
    EXPECT_EQ(2u, nextId); // the id drawn is not used again

    // Keyframe 2 sees the track along a ray that misses keyframe 1's (a bad
    // sighting): no point, parked again.
    Feature wrong = mono(5, at(Eigen::Vector3d(0.2, 0, 0)), P);
    wrong.point[0].x += 150.0f;
    keyFrame(2, Eigen::Vector3d(0.2, 0, 0), {wrong});
    EXPECT_EQ(0u, map->mapPointCount());

    // Keyframe 3 is 0.5 m from keyframe 1 and 0.3 m from keyframe 2: keyframe
    // 1's sighting is used, and the point is exact.
    const util::SE3 third = at(Eigen::Vector3d(0.5, 0, 0));
    keyFrame(3, third.translation(), {mono(5, third, P)});
    ASSERT_EQ(1u, map->mapPointCount());
    const std::int32_t id = map->mapPoints().begin()->first;
    EXPECT_EQ(3, id);
    EXPECT_LT((map->mapPoint(id).position - P).norm(), 1e-6);
    EXPECT_EQ(0u, creator->pendingTrackCount());
    for (std::int32_t k : {1, 2, 3}) EXPECT_TRUE(map->hasObservation(k, id)) << k;
    EXPECT_NEAR(P.norm(), map->observation(1, id).depth, 1e-5);
    EXPECT_FALSE(map->observation(1, id).depthMeasured);
    EXPECT_NEAR((P - Eigen::Vector3d(0.2, 0, 0)).norm(), map->observation(2, id).depth, 1e-5);
    EXPECT_EQ(5, mapPointToTrack.at(id));
    expectInverseTables();
}

// Tracks with depth and stereo tracks become map points in their first
// keyframe; a track tied to the same point as an earlier one adds nothing.
TEST_F(TrackFixture, DepthAndStereoTracksAreImmediate) {
    const Eigen::Vector3d A(0.3, 0.1, 3.0);
    const Eigen::Vector3d B(-0.4, 0.2, 1.5);
    const util::SE3 pose = at(Eigen::Vector3d(0.05, 0, 0));
    Feature depth = stereo(1, pose, A);
    depth.depth = static_cast<float>((A - pose.translation()).norm());
    keyFrame(1, pose.translation(), {depth, stereo(2, pose, B)});
    ASSERT_EQ(2u, map->mapPointCount());
    EXPECT_LT((map->mapPoint(1).position - A).norm(), 1e-5);
    EXPECT_LT((map->mapPoint(2).position - B).norm(), 1e-6);
    // Both views are kept as pixel entries of the one observation.
    EXPECT_EQ(2u, map->observation(1, 1).pixels.size());
    EXPECT_EQ(1, map->observation(1, 1).pixels[1].cameraId);
    expectInverseTables();

    // Track 3 arrives tied to point 2 as well (as after a merge): it makes no
    // second observation.
    trackToMapPoint[3] = 2;
    keyFrame(2, pose.translation(), {stereo(2, pose, B), stereo(3, pose, B)});
    EXPECT_EQ(1u, map->observedMapPointIds(2).size());
    EXPECT_EQ(2u, map->observerCount(2));
}

// A depth that is not a finite positive distance places nothing (zero would
// put the point in the camera's centre, infinity at infinity): the track is
// parked as a mono track.
TEST_F(TrackFixture, ADepthThatMeasuredNothingPlacesNoPoint) {
    const Eigen::Vector3d P(0.1, -0.2, 2.0);
    const util::SE3 origin = at(Eigen::Vector3d::Zero());
    std::vector<Feature> tracks;
    int id = 10;
    for (const float depth : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        tracks.push_back(mono(id++, origin, P, 0, depth));
    }
    // A finite one does.
    tracks.push_back(mono(id, origin, P, 0, static_cast<float>(P.norm())));
    keyFrame(1, Eigen::Vector3d::Zero(), tracks);
    EXPECT_EQ(4u, creator->pendingTrackCount());
    ASSERT_EQ(1u, map->mapPointCount());
    EXPECT_LT((map->mapPoints().begin()->second.position - P).norm(), 1e-5);
    EXPECT_EQ(id, mapPointToTrack.at(map->mapPoints().begin()->first));
}

// A track whose map point was removed but which is still tied to its id is
// placed again under the same id.
TEST_F(TrackFixture, RemovedMapPointIsRecreatedUnderItsId) {
    const Eigen::Vector3d A(0.3, 0.1, 3.0);
    keyFrame(1, Eigen::Vector3d::Zero(), {stereo(1, at(Eigen::Vector3d::Zero()), A)});
    map->removeMapPoint(1);
    ASSERT_EQ(1, trackToMapPoint.at(1));
    keyFrame(2, Eigen::Vector3d::Zero(), {stereo(1, at(Eigen::Vector3d::Zero()), A)});
    EXPECT_TRUE(map->hasMapPoint(1));
    EXPECT_EQ(2u, nextId);
}

// Parked sightings of keyframes that left the map are dropped, with tracks
// left without any; a live track keeps its sightings.
TEST_F(TrackFixture, ParkedSightingsOfRemovedKeyFramesAreDropped) {
    const Eigen::Vector3d P(0.1, -0.2, 2.0);
    const Eigen::Vector3d Q(-0.3, 0.2, 2.5);
    const util::SE3 origin = at(Eigen::Vector3d::Zero());
    keyFrame(1, Eigen::Vector3d::Zero(), {mono(10, origin, P), mono(11, origin, Q)});
    keyFrame(2, Eigen::Vector3d::Zero(), {mono(11, origin, Q)});
    EXPECT_EQ(2u, creator->pendingTrackCount());

    map->removeKeyFrame(1, false);
    keyFrame(3, Eigen::Vector3d::Zero(), {mono(11, origin, Q)});
    // Track 10 ended and its only keyframe left: gone. Track 11 is live.
    EXPECT_EQ(1u, creator->pendingTrackCount());

    // Triangulated from keyframe 4: the removed keyframe's sighting is not
    // written, the others are.
    const util::SE3 fourth = at(Eigen::Vector3d(0.4, 0, 0));
    keyFrame(4, fourth.translation(), {mono(11, fourth, Q)});
    ASSERT_EQ(1u, map->mapPointCount());
    const std::int32_t id = map->mapPoints().begin()->first;
    EXPECT_TRUE(map->hasObservation(2, id));
    EXPECT_TRUE(map->hasObservation(3, id));
    EXPECT_TRUE(map->hasObservation(4, id));
    EXPECT_EQ(3u, map->observerCount(id));

    // A thousand keyframes of short-lived tracks, each keyframe removed two
    // keyframes later as map culling does: the table stays small.
    for (std::int32_t k = 5; k < 1005; ++k) {
        keyFrame(k, Eigen::Vector3d::Zero(), {mono(1000 + k, origin, P), mono(11, origin, Q)});
        if (k >= 7) map->removeKeyFrame(k - 2, false);
    }
    EXPECT_LE(creator->pendingTrackCount(), 4u);
}

// The tables keep only the tracks of the newest keyframe; nothing changes
// with the map-point option off.
TEST_F(TrackFixture, TablesFollowTheNewestKeyFrame) {
    const util::SE3 origin = at(Eigen::Vector3d::Zero());
    const Eigen::Vector3d A(0.3, 0.1, 3.0);
    const Eigen::Vector3d B(-0.4, 0.2, 1.5);
    keyFrame(1, Eigen::Vector3d::Zero(), {stereo(1, origin, A), stereo(2, origin, B)});
    EXPECT_EQ(2u, trackToMapPoint.size());
    keyFrame(2, Eigen::Vector3d::Zero(), {stereo(2, origin, B)});
    EXPECT_EQ(1u, trackToMapPoint.size());
    EXPECT_EQ(2, mapPointToTrack.at(trackToMapPoint.at(2)));
    expectInverseTables();

    odometry::Parameters off = parameters;
    off.slam.vioMapPoints = false;
    auto disabled = slam::VioMapPointCreator::create(&nextId, off, 0);
    slam::KeyFrame &k = map->beginKeyFrame(3);
    input.tracks = {stereo(7, origin, A)};
    const auto tablesBefore = trackToMapPoint;
    disabled->createFromTracks(*map, k, trackToMapPoint, mapPointToTrack, associations, framePointers, input);
    EXPECT_EQ(tablesBefore, trackToMapPoint);
    EXPECT_TRUE(map->observedMapPointIds(3).empty());
}

// Descriptors of the tracker go to the map point with the viewing direction
// and distance ratio; a key point without a usable size gets neither. The
// association records name the key points of tracked views.
TEST_F(TrackFixture, TrackerDescriptorsAndAssociations) {
    parameters.slam.vioMapPointTrackPairs = true;
    const util::SE3 origin = at(Eigen::Vector3d::Zero());
    const Eigen::Vector3d A(0.0, 0.0, 3.0);
    std::vector<Feature> tracks = {stereo(1, origin, A), stereo(2, origin, Eigen::Vector3d(0.5, 0, 2)),
        stereo(3, origin, Eigen::Vector3d(-0.5, 0, 2))};
    tracks[0].extra = {{4, 9}};
    tracks[1].extra = {{-1, 3}}; // no key point in camera 0: none recorded
    const std::uint8_t bytes[32] = {1, 2, 3};
    for (int t = 0; t < 3; ++t) {
        slam::DescriptorKeyPointRecord record;
        record.size = t == 0 ? 8.0f : (t == 1 ? -1.0f : 0.0f);
        const std::uint64_t i = input.descriptors.addKeyPoint(record, bytes, 32);
        input.descriptors.addObservation({{i, std::nullopt}});
    }
    keyFrame(1, Eigen::Vector3d::Zero(), tracks);

    ASSERT_TRUE(map->hasDescriptors(1));
    const slam::DescriptorObservationView d = *map->descriptors(1).begin();
    EXPECT_NEAR(1.0f, d.keyPoint.direction[2], 1e-6f);
    EXPECT_NEAR(std::log(3.0 / (400.0 * 8.0)), d.keyPoint.logDistanceRatio, 1e-5);
    EXPECT_EQ(1, d.data()[0]);
    for (std::int32_t id : {2, 3}) {
        ASSERT_TRUE(map->hasDescriptors(id));
        const slam::DescriptorObservationView e = *map->descriptors(id).begin();
        EXPECT_EQ(-1.0f, e.keyPoint.logDistanceRatio) << id;
        EXPECT_EQ(0.0f, e.keyPoint.direction[0]) << id;
    }
    // Track 1 in both cameras; tracks 2 and 3 have no key point in camera 0,
    // so none of their views is recorded.
    ASSERT_EQ(2u, associations.size());
    EXPECT_EQ(4, associations[0].keyPointIndex);
    EXPECT_EQ(9, associations[1].keyPointIndex);
    EXPECT_EQ(1, associations[1].cameraIndex);
}

TEST(TrackDescriptorObservations, ViewsAndBounds) {
    slam::DescriptorObservationStore store;
    const std::uint8_t first[32] = {7};
    const std::uint8_t second[32] = {9};
    slam::DescriptorKeyPointRecord record;
    record.size = 5.0f;
    const std::uint64_t a = store.addKeyPoint(record, first, 32);
    const std::uint64_t b = store.addKeyPoint(record, second, 32);
    store.addObservation({{b, std::nullopt}});
    store.addObservation({{std::nullopt, a}});
    const auto views = slam::trackDescriptorObservations(store, 0);
    ASSERT_TRUE(views[0].has_value());
    EXPECT_FALSE(views[1].has_value());
    EXPECT_EQ(9, views[0]->data()[0]);
    EXPECT_EQ(5.0f, views[0]->keyPoint.size);
    EXPECT_EQ(-1.0f, views[0]->keyPoint.logDistanceRatio);
    EXPECT_EQ(7, slam::trackDescriptorObservations(store, 1)[1]->data()[0]);
    EXPECT_EQ("invalid vector subscript",
        test::errorText<std::out_of_range>([&] { slam::trackDescriptorObservations(store, 2); }));
    store.observations.push_back({{std::uint64_t{5}, std::nullopt}});
    EXPECT_EQ("invalid vector subscript",
        test::errorText<std::out_of_range>([&] { slam::trackDescriptorObservations(store, 2); }));
}

} // namespace vio_map_point_creator_test
} // namespace kelvaro
