// The reprojection search and the pixel-distance ties of odometry map points
// to SLAM key points, on hand-placed map points and key points seen by one
// pinhole camera at the origin.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/reprojection_search.hpp"
#include "slam/creation/vio_map_point_matcher.hpp"
#include "support/camera_rig.hpp"
#include "support/fixed_frame_set_config.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_set.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace reprojection_search_test {

using Descriptor = std::array<std::uint8_t, 32>;

// A descriptor whose first `bits` bits are set.
Descriptor withBits(int bits) {
    Descriptor d{};
    for (int i = 0; i < bits; ++i) d[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    return d;
}

class SearchFixture : public ::testing::Test {
protected:
    SearchFixture() {
        camera = test::pinholeCamera(test::PinholeIntrinsics());
        slam::Camera &c = map->addCamera(0);
        c.model = slam::Camera::Model::wrap(0, camera);
        keyFrame = &map->addKeyFrame(1);
        search = slam::ReprojectionSearch::create(parameters.slam);
    }

    // A map point at depth 2 m behind the pixel, with one descriptor.
    std::int32_t addPoint(std::int32_t id, float x, float y, const Descriptor &d,
        const slam::KeyPointRecord &record = slam::KeyPointRecord()) {
        Eigen::Vector3d ray;
        EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
        map->addMapPoint(id).position = 2.0 * ray / ray.z();
        map->addDescriptor(id, record, d.data(), 32);
        candidates.push_back(id);
        return id;
    }

    void addRecord(float x, float y, int keyPoint, const Descriptor &d,
        const slam::KeyPointRecord &record = slam::KeyPointRecord()) {
        bytes.push_back(d);
        recordData.push_back({x, y, keyPoint, record});
    }

    // Records are built once every descriptor is in place (views point
    // into `bytes`).
    std::vector<cv::DMatch> run(bool unique, const slam::ReprojectionSearch::Filter &filter = acceptAll) {
        records.clear();
        for (std::size_t i = 0; i < recordData.size(); ++i) {
            const RecordData &r = recordData[i];
            records.emplace_back(r.x, r.y, r.keyPoint, slam::DescriptorObservationView(r.record, bytes[i].data()));
        }
        std::vector<cv::DMatch> out;
        search->searchByReprojection(*map, *keyFrame, map->camera(0), candidates, records, filter, unique, out);
        return out;
    }

    struct RecordData {
        float x;
        float y;
        int keyPoint;
        slam::KeyPointRecord record;
    };

    static bool acceptAll(const slam::MapPoint &) { return true; }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::KeyFrame *keyFrame = nullptr;
    std::unique_ptr<slam::ReprojectionSearch> search;
    std::vector<std::int32_t> candidates;
    std::vector<Descriptor> bytes;
    std::vector<RecordData> recordData;
    std::vector<slam::KeyPointWithDescriptorObservation> records;
};

// Descriptor distance limit (51.2 bits of 256 at ratio 0.2), the angle
// window, descriptor-less points and the filter.
TEST_F(SearchFixture, CandidatesWithinAngleAndDistance) {
    addPoint(1, 100, 100, withBits(51)); // 51 bits from the key point: matched
    addPoint(2, 300, 100, withBits(52)); // 52 bits: too far in descriptor space
    addPoint(3, 319.5f, 199.5f, withBits(0)); // on the optical axis
    map->addMapPoint(4).position = map->mapPoint(3).position; // no descriptors
    candidates.push_back(4);
    addRecord(101, 101, 0, withBits(0));
    addRecord(301, 100, 1, withBits(0));
    addRecord(319.5f + 13.8f, 199.5f, 2, withBits(0)); // 1.98 degrees off the axis: inside
    addRecord(100, 330, 3, withBits(0));               // nothing within 2 degrees
    const std::vector<cv::DMatch> matches = run(true);
    ASSERT_EQ(2u, matches.size());
    EXPECT_EQ(2, matches[0].queryIdx); // distance 0 first
    EXPECT_EQ(3, matches[0].trainIdx);
    EXPECT_EQ(0, matches[1].queryIdx);
    EXPECT_EQ(1, matches[1].trainIdx);
    EXPECT_EQ(51.0f, matches[1].distance);

    // 2.03 degrees off the axis is outside.
    recordData[2].x = 319.5f + 14.2f;
    EXPECT_EQ(1u, run(true).size());

    // The filter removes candidates; an empty one is a call error.
    EXPECT_TRUE(run(true, [](const slam::MapPoint &) { return false; }).empty());
    EXPECT_THROW(run(true, slam::ReprojectionSearch::Filter()), std::bad_function_call);
}

// Unique matching keeps each key point and map point once; without it one
// key point matches several map points, best first.
TEST_F(SearchFixture, UniqueAndAllMatches) {
    addPoint(1, 200, 200, withBits(10));
    addPoint(2, 203, 200, withBits(3));
    addRecord(201, 200, 0, withBits(0));
    const std::vector<cv::DMatch> all = run(false);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(2, all[0].trainIdx);
    EXPECT_EQ(1, all[1].trainIdx);
    EXPECT_EQ(all[0].queryIdx, all[1].queryIdx);
    const std::vector<cv::DMatch> unique = run(true);
    ASSERT_EQ(1u, unique.size());
    EXPECT_EQ(2, unique[0].trainIdx);
}

// Scale and viewing-angle tests apply only between known records; a key
// point of several descriptor rows takes the best of them.
TEST_F(SearchFixture, ScaleAndViewingDirectionTests) {
    slam::KeyPointRecord near;
    near.direction[2] = 1.0f;
    near.logDistanceRatio = 0.0f;
    slam::KeyPointRecord far = near;
    far.logDistanceRatio = 1.0f; // ratio e > 2.4: a different scale
    slam::KeyPointRecord sideways;
    sideways.direction[0] = 0.6f; // 53 degrees off: allowed
    sideways.direction[2] = 0.8f;
    sideways.logDistanceRatio = 0.0f;
    slam::KeyPointRecord across;
    across.direction[0] = 0.9f; // 64 degrees off: refused
    across.direction[2] = std::sqrt(1.0f - 0.81f);
    across.logDistanceRatio = 0.0f;

    struct Case {
        slam::KeyPointRecord mapRecord;
        slam::KeyPointRecord keyRecord;
        bool matched;
    };
    const slam::KeyPointRecord unknown; // no direction, ratio -1
    for (const Case &c : {Case{near, near, true}, Case{near, far, false}, Case{unknown, far, true},
             Case{near, sideways, true}, Case{near, across, false}, Case{unknown, across, true}}) {
        if (map->hasMapPoint(1)) map->removeMapPoint(1);
        candidates.clear();
        recordData.clear();
        bytes.clear();
        addPoint(1, 320, 200, withBits(0), c.mapRecord);
        addRecord(320, 200, 0, withBits(0), c.keyRecord);
        EXPECT_EQ(c.matched ? 1u : 0u, run(true).size());
    }

    // Two rows of one key point: the nearer descriptor decides.
    recordData.clear();
    bytes.clear();
    addRecord(320, 200, 0, withBits(100), unknown);
    addRecord(320, 200, 0, withBits(20), unknown);
    const std::vector<cv::DMatch> matches = run(true);
    ASSERT_EQ(1u, matches.size());
    EXPECT_EQ(20.0f, matches[0].distance);
    EXPECT_EQ(0, matches[0].queryIdx);
}

TEST(BearingGrid, Positions) {
    float u = 0;
    float v = 0;
    EXPECT_TRUE(slam::bearingGridPosition(Eigen::Vector3f(0, 0, 1), u, v));
    EXPECT_FLOAT_EQ(0.5f, u);
    EXPECT_FLOAT_EQ(0.5f, v);
    // Sideways still has a position; straight back has none.
    EXPECT_TRUE(slam::bearingGridPosition(Eigen::Vector3f(-1, 0, 0), u, v));
    EXPECT_FLOAT_EQ(0.0f, u);
    EXPECT_FALSE(slam::bearingGridPosition(Eigen::Vector3f(1, 0, 0), u, v)); // u = 1 is outside
    EXPECT_FALSE(slam::bearingGridPosition(Eigen::Vector3f(0, 0, -1), u, v));
    EXPECT_FALSE(slam::bearingGridPosition(Eigen::Vector3f(NAN, 0, 1), u, v));
}

// Ties of odometry map points to key points by pixel distance.
class MatcherFixture : public ::testing::Test {
protected:
    MatcherFixture() {
        camera = test::pinholeCamera(test::PinholeIntrinsics());
        frameSet.resizeFrames(1);
        frameSet.reset(1.0, 3, config);
        config->legacyList = {0};
        frameSet.frames[0]->hasData = true;
        frameSet.frames[0]->camera = camera;
        keyFrame = &map->addKeyFrame(1);
        map->addCamera(0).model = slam::Camera::Model::wrap(0, camera);
        // Key points 0 and 1 at full resolution, key point 2 on level 1.
        addKeyPoint(100, 100, 0, withBits(1));
        addKeyPoint(200, 100, 0, withBits(2));
        addKeyPoint(300, 100, 1, withBits(3));
        // Map point 50 of track 5 at (101, 100), 2 m away; point 60 of track 6.
        tie(5, 50, Eigen::Vector3d(0.0, 0.0, 2.0));
        tie(6, 60, Eigen::Vector3d(0.5, 0.0, 2.0));
    }

    void addKeyPoint(float x, float y, int level, const Descriptor &d) {
        slam::DescriptorKeyPoint p;
        p.x = x;
        p.y = y;
        keyPoints.addKeyPoint(p);
        keyPoints.addDescriptor(d.data(), 32, level, 0.0f);
    }

    void tie(int track, std::int32_t point, const Eigen::Vector3d &position) {
        map->addMapPoint(point).position = position;
        map->addObservation(1, point).pixels.push_back({0, 0, 0});
        trackToMapPoint[track] = point;
    }

    tracker::Feature track(int id, float x, float depth, int cameraIndex = 0) const {
        tracker::Feature t;
        t.id = id;
        t.camera = {{cameraIndex, -1}};
        t.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::NONE}};
        t.point[0] = {x, 100.0f};
        t.depth = depth;
        return t;
    }

    std::int64_t match(float radius, bool stereo, const std::vector<tracker::Feature> &tracks) {
        parameters.slam.vioMapPointMatchRadius = radius;
        auto matcher = slam::VioMapPointMatcher::create(stereo, parameters.slam);
        return matcher->matchTracks(
            *map, frameSet, tracks, keyPoints, createdIds, createdKeyPoints, *keyFrame, trackToMapPoint);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<test::FixedFrameSetConfig> config = std::make_shared<test::FixedFrameSetConfig>();
    tracker::FrameSet frameSet;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::KeyFrame *keyFrame = nullptr;
    slam::DescriptorSet keyPoints;
    slam::TrackMapPointTable trackToMapPoint;
    std::vector<std::int32_t> createdIds;
    std::vector<std::int32_t> createdKeyPoints;
};

// The match radius: off (negative) and 0 match nothing, a key point must lie
// strictly within it; tracks without depth or outside camera 0 never match,
// nor do key points of coarser pyramid levels.
TEST_F(MatcherFixture, RadiusAndEligibility) {
    struct Case {
        float radius;
        std::vector<tracker::Feature> tracks;
        std::int64_t matched;
    };
    const std::vector<Case> cases = {
        {-1.0f, {track(5, 100, 2.0f)}, 0},
        {0.0f, {track(5, 100, 2.0f)}, 0},  // distance 0 is not below 0
        {1.0f, {track(5, 101, 2.0f)}, 0},  // exactly at the radius
        {1.5f, {track(5, 101, 2.0f)}, 1},
        {2.0f, {track(5, 101, -1.0f)}, 0}, // no depth
        {2.0f, {track(5, 101, 2.0f, 1)}, 0}, // first view in camera 1
        {2.0f, {track(7, 101, 2.0f)}, 0},  // not tied to a map point
        {2.0f, {track(6, 300, 2.0f)}, 0},  // only a level-1 key point there
        {200.0f, {track(5, 150, 2.0f), track(6, 150, 2.0f)}, 2}, // each key point claimed once
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].matched, match(cases[i].radius, false, cases[i].tracks));
    }
}

// Mono rig: the key point's descriptors go to the map point with its viewing
// direction and distance ratio; the observation gets the distance.
TEST_F(MatcherFixture, MonoTieAddsDescriptors) {
    ASSERT_EQ(1, match(2.0f, false, {track(5, 101, 2.0f)}));
    ASSERT_TRUE(map->hasDescriptors(50));
    const slam::DescriptorObservationView d = *map->descriptors(50).begin();
    EXPECT_FLOAT_EQ(1.0f, d.keyPoint.direction[2]);
    EXPECT_EQ(0.0f, d.keyPoint.size);
    EXPECT_NEAR(std::log(2.0 / 400.0), d.keyPoint.logDistanceRatio, 1e-6);
    EXPECT_EQ(withBits(1)[0], d.data()[0]);
    EXPECT_FLOAT_EQ(2.0f, map->observation(1, 50).depth);
}

// Stereo rig: the map point the stereo triangulation made from the matched
// key point hands its descriptors over and goes; a key point that made none
// hands over nothing.
TEST_F(MatcherFixture, StereoTieTakesOverTheStereoPoint) {
    map->addMapPoint(70).position = Eigen::Vector3d(0, 0, 2.01);
    map->addObservation(1, 70).pixels.push_back({0, 0, 0});
    map->addDescriptor(70, slam::KeyPointRecord(), withBits(9).data(), 32);
    createdIds = {70};
    createdKeyPoints = {0};
    EXPECT_EQ(2, match(2.0f, true, {track(5, 101, 2.0f), track(6, 199, 2.0f)}));
    EXPECT_FALSE(map->hasMapPoint(70));
    ASSERT_TRUE(map->hasDescriptors(50));
    EXPECT_EQ(withBits(9)[1], (*map->descriptors(50).begin()).data()[1]);
    EXPECT_FALSE(map->hasDescriptors(60));
    EXPECT_TRUE(map->hasMapPoint(60));
}

} // namespace reprojection_search_test
} // namespace kelvaro
