/*
 * Checks the searches over a map's observation graph and its consistency check. Most tests start
 * from the small map built by neighbourhood(), whose shared points decide which keyframes count as
 * neighbours; covisible() and secondNeighbours() collect the callback's ids in call order, so the
 * expected lists fix the order as well as the content. The nearest-keyframe test builds its own
 * map with point clouds. The consistency test breaks a fresh map in one way per entry and expects
 * the number of the broken rule in the error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/map_fixtures.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace map_search_test {

using slam::Map;
using slam_test::appendKeyFrame;
using slam_test::observe;

// Keyframe 1 sees 10, 11, 12; 2 sees 10, 11, 14; 3 sees 12, 13; 4 nothing.
std::unique_ptr<Map> neighbourhood() {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3, 4}) appendKeyFrame(*map, k);
    for (std::int32_t m : {10, 11, 12}) observe(*map, 1, m);
    for (std::int32_t m : {10, 11, 14}) observe(*map, 2, m);
    for (std::int32_t m : {12, 13}) observe(*map, 3, m);
    return map;
}

std::vector<std::int32_t> covisible(slam::MapSearch &search, const Map &map, std::int32_t k, int minShared) {
    std::vector<std::int32_t> out;
    search.forEachCovisibleKeyFrame(map, k, [&](std::int32_t id) { out.push_back(id); }, minShared);
    return out;
}

std::vector<std::int32_t> secondNeighbours(
    slam::MapSearch &search, const Map &map, std::int32_t k, bool includeOwn, int minShared) {
    std::vector<std::int32_t> out;
    search.findSecondNeighborMapPoints(map, k, [&](std::int32_t id) { out.push_back(id); }, includeOwn, minShared);
    return out;
}

TEST(MapSearch, CovisibleKeyFramesAndTheirPoints) {
    const auto map = neighbourhood();
    auto search = slam::MapSearch::create();
    // Keyframe 1 shares 10 and 11 with keyframe 2 but just 12 with keyframe 3, so a minimum of 2
    // leaves keyframe 2 alone.
    EXPECT_EQ((std::vector<std::int32_t>{2}), covisible(*search, *map, 1, 2));
    EXPECT_EQ((std::vector<std::int32_t>{2, 3}), covisible(*search, *map, 1, 1));
    // Only keyframes that share a point get a count, whatever the minimum.
    EXPECT_EQ((std::vector<std::int32_t>{2, 3}), covisible(*search, *map, 1, 0));
    // Keyframe 4 sees no points, so even a minimum of 0 finds it no neighbour.
    EXPECT_TRUE(covisible(*search, *map, 4, 0).empty());

    // Neighbour 2 contributes 14 and then neighbour 3 contributes 13, so the list follows the
    // neighbours and is not sorted by point id.
    EXPECT_EQ((std::vector<std::int32_t>{14, 13}), secondNeighbours(*search, *map, 1, false, 1));
    // With its own points included, 10 and 11 appear among keyframe 2's points and 12 among
    // keyframe 3's. They are not put in front as a separate group.
    EXPECT_EQ((std::vector<std::int32_t>{10, 11, 14, 12, 13}), secondNeighbours(*search, *map, 1, true, 1));
    // A minimum of 2 drops keyframe 3 as a neighbour, and its point 13 goes with it.
    EXPECT_EQ((std::vector<std::int32_t>{14}), secondNeighbours(*search, *map, 1, false, 2));
    EXPECT_TRUE(secondNeighbours(*search, *map, 4, true, 0).empty());
}

TEST(MapSearch, KeyFramesAfterAnId) {
    auto map = neighbourhood();
    auto search = slam::MapSearch::create();
    const auto idsOf = [](const std::vector<slam::KeyFrame *> &keyFrames) {
        std::vector<std::uint32_t> out;
        for (const slam::KeyFrame *k : keyFrames) out.push_back(k->id);
        return out;
    };
    // The start id is exclusive and the last argument limits the count: after 1, at most two,
    // gives 2 and 3.
    EXPECT_EQ((std::vector<std::uint32_t>{2, 3}), idsOf(search->keyFramesAfter(*map, 1, 2)));
    // Record ids are unsigned, so -5 must not be converted to unsigned for the comparison. It
    // would become larger than the ids here and the result would be empty.
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 4}), idsOf(search->keyFramesAfter(*map, -5, 10)));
    EXPECT_TRUE(search->keyFramesAfter(*map, 1, 0).empty());
    EXPECT_TRUE(search->keyFramesAfter(*map, 4, 3).empty());
}

TEST(MapSearch, NearestKeyFrameByCloudReferencePoint) {
    auto map = Map::create();
    // With identity rotations and equal centroids, the distance between two reference points
    // equals the distance between the keyframes' positions. The returned pointers are compared
    // after further appends, so the map has to keep its keyframes at fixed addresses.
    const auto withCloud = [&](std::int32_t id, const Eigen::Vector3d &position) {
        slam::KeyFrame &k = appendKeyFrame(*map, id);
        k.pose = util::SE3(position, Eigen::Quaterniond::Identity());
        k.pointCloud = std::make_shared<util::PointCloud>();
        k.pointCloud->centroid = Eigen::Vector3f(0, 0, 1);
        return &k;
    };
    slam::KeyFrame *query = withCloud(1, Eigen::Vector3d(0, 0, 0));
    slam::KeyFrame *near = withCloud(2, Eigen::Vector3d(1, 0, 0));
    slam::KeyFrame *sameDistance = withCloud(3, Eigen::Vector3d(0, -1, 0));
    slam::KeyFrame *far = withCloud(4, Eigen::Vector3d(0, 0, 5));
    appendKeyFrame(*map, 5).pose = util::SE3(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond::Identity()); // no cloud
    auto search = slam::MapSearch::create();
    // Keyframe 1 is the query itself and is skipped despite distance 0; keyframe 5 is 0.1 away but
    // has no cloud. Keyframes 2 and 3 tie at distance 1, and the first in the candidate list wins.
    // The next check reverses the two and gets 3.
    EXPECT_EQ(near, search->findNearestKeyFrame(*map, {1, 5, 2, 3, 4}, *query, 2.0f));
    EXPECT_EQ(sameDistance, search->findNearestKeyFrame(*map, {3, 2}, *query, 2.0f));
    EXPECT_EQ(far, search->findNearestKeyFrame(*map, {4, 1}, *query, 6.0f));
    // Strictly within the distance; none for a negative one or no candidate.
    EXPECT_EQ(nullptr, search->findNearestKeyFrame(*map, {2}, *query, 1.0f));
    EXPECT_EQ(nullptr, search->findNearestKeyFrame(*map, {2}, *query, -1.0f));
    EXPECT_EQ(nullptr, search->findNearestKeyFrame(*map, {}, *query, 2.0f));
    // An id that is not in the map, here 77, is passed over and does not throw.
    EXPECT_EQ(nullptr, search->findNearestKeyFrame(*map, {1, 5, 77}, *query, 2.0f));
    // A keyframe without a cloud of its own has no reference point.
    EXPECT_EQ(nullptr, search->findNearestKeyFrame(*map, {2}, map->keyFrame(5, false), 2.0f));
}

struct Violation {
    // The number expected at the end of the error text.
    int rule;
    // Damages the first map. The second one has equal content at different addresses and supplies
    // pointers that look right by id but belong to another map.
    std::function<void(Map &map, Map &other)> breakIt;
};

// Each invariant the check knows, broken on its own in a sound map.
TEST(MapSearch, ConsistencyCheckNamesTheBrokenRule) {
    // An entry must break its own rule without tripping one that is checked earlier, because the
    // check reports a single number. Rule 85, for instance, keeps the previous keyframe's id
    // correct and changes just the address, so comparing ids would miss it.
    const std::vector<Violation> violations = {
        {71, [](Map &map, Map &) { map.keyFrame(2, false).id = 5; }},
        {73, [](Map &map, Map &) { map.addObservation(1, 99); }},
        {82, [](Map &map, Map &) { map.setPreviousKeyFrame(2, 3); }},
        {83, [](Map &map, Map &) { map.keyFrame(2, false).time = -5; }},
        {85, [](Map &map, Map &other) { map.keyFrame(2, false).previous = &other.keyFrame(1, false); }},
        {90, [](Map &map, Map &) { map.setPreviousKeyFrame(3, 1); }},
        {92, [](Map &map, Map &) { map.keyFrame(3, false).previous = nullptr; }},
        {98, [](Map &map, Map &) {
             // Time and predecessor are set correctly, so the one thing wrong is the observation
             // of point 99, which has no record in the map.
             map.beginKeyFrame(5).time = 10;
             map.setPreviousKeyFrame(5, 4);
             map.addObservation(5, 99);
         }},
        {103, [](Map &map, Map &other) { map.beginKeyFrame(5).previous = &other.keyFrame(4, false); }},
        {104, [](Map &map, Map &) { map.setPreviousKeyFrame(map.beginKeyFrame(5).id, 3); }},
        {106, [](Map &map, Map &) { map.beginKeyFrame(5); }},
        {111, [](Map &map, Map &) { map.mapPoint(10).id = 55; }},
        {115, [](Map &map, Map &) { map.addObservation(9, 10); }},
        {120, [](Map &map, Map &) { map.addObservation(1, 10); }},
        {125, [](Map &map, Map &) { map.addKeyFrame(1); }},
    };
    auto search = slam::MapSearch::create();
    for (const Violation &v : violations) {
        SCOPED_TRACE(v.rule);
        // Both maps are rebuilt for each entry, since the damage from one would otherwise hide the
        // next.
        auto map = neighbourhood();
        auto other = neighbourhood();
        // Shows that the map was sound beforehand, so the error that follows must come from
        // breakIt.
        ASSERT_NO_THROW(search->fullConsistencyCheck(*map));
        v.breakIt(*map, *other);
        EXPECT_EQ("Kelvaro error: x:" + std::to_string(v.rule),
            test::errorText<std::runtime_error>([&] { search->fullConsistencyCheck(*map); }));
    }
}

TEST(MapSearch, PendingKeyFrameIsAValidObserver) {
    auto map = neighbourhood();
    // A begun keyframe passes the check when it has a fitting time and follows the last keyframe,
    // 4. Without the predecessor, rule 106 would fire.
    map->beginKeyFrame(5).time = 10;
    map->setPreviousKeyFrame(5, 4);
    observe(*map, 5, 10);
    observe(*map, 5, 20);
    auto search = slam::MapSearch::create();
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
    // And its points are second neighbours of the keyframes it shares with.
    const std::vector<std::int32_t> points = secondNeighbours(*search, *map, 1, false, 1);
    EXPECT_NE(points.end(), std::find(points.begin(), points.end(), 20));
}

} // namespace map_search_test
} // namespace kelvaro
