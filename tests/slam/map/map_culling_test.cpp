#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_culling.hpp"
#include "slam/map/map_search.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_culling_test {

using slam::Map;
using slam_test::appendKeyFrame;
using slam_test::observe;

void addDescriptor(Map &map, std::int32_t m) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    map.addDescriptor(m, slam::KeyPointRecord(), bytes, 4);
}

std::unique_ptr<Map> linkedChain(int keyFrames) {
    auto map = Map::create();
    for (std::int32_t k = 1; k <= keyFrames; ++k) appendKeyFrame(*map, k, true);
    return map;
}

TEST(MapCulling, KeyFrameLimitRemovesTheOldestOnePerCall) {
    odometry::ParametersSlam parameters;
    ASSERT_EQ(200u, parameters.maxKeyframes);
    auto culling = slam::MapCulling::create(parameters);
    auto search = slam::MapSearch::create();

    auto map = linkedChain(201);
    EXPECT_TRUE(culling->cullMap(*map));
    EXPECT_EQ(200u, map->keyFrameCount());
    EXPECT_EQ(2, map->keyFrames().begin()->first);
    EXPECT_FALSE(map->hasLink(1, 2));
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));

    map = linkedChain(205);
    for (std::size_t expected = 204; expected >= 200; --expected) {
        EXPECT_TRUE(culling->cullMap(*map));
        EXPECT_EQ(expected, map->keyFrameCount());
    }
    EXPECT_FALSE(culling->cullMap(*map));

    // Three keyframes are all recent: nothing to do.
    map = linkedChain(3);
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_EQ(3u, map->keyFrameCount());

    parameters.maxKeyframes = 0; // no limit
    map = linkedChain(250);
    EXPECT_FALSE(culling->cullMap(*map));
}

TEST(MapCulling, WeakPointsGoWhenTheirKeyFrameIsOldEnough) {
    odometry::ParametersSlam parameters;
    auto culling = slam::MapCulling::create(parameters);
    auto map = linkedChain(5);
    // Keyframe 2 is the fourth newest: the one cullMap looks at.
    observe(*map, 2, 10); // one observer, descriptors: culled by cullMap
    addDescriptor(*map, 10);
    observe(*map, 2, 11); // one observer, no descriptors: left to cullKeyFrame
    observe(*map, 2, 12); // two observers, descriptors: kept
    observe(*map, 3, 12);
    addDescriptor(*map, 12);
    observe(*map, 3, 13); // keyframe 3 is recent: kept
    addDescriptor(*map, 13);
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_FALSE(map->hasMapPoint(10));
    EXPECT_TRUE(map->hasMapPoint(11));
    EXPECT_TRUE(map->hasMapPoint(12));
    EXPECT_TRUE(map->hasMapPoint(13));

    // cullKeyFrame keeps what re-recognition can still match.
    map->addFeatures(3);
    culling->cullKeyFrame(*map, 3);
    EXPECT_TRUE(map->hasMapPoint(13));
    EXPECT_TRUE(map->hasMapPoint(12));
    EXPECT_FALSE(map->hasFeatures(3));
    culling->cullKeyFrame(*map, 2);
    EXPECT_FALSE(map->hasMapPoint(11));
    EXPECT_TRUE(map->hasMapPoint(12));
    EXPECT_EQ(5u, map->keyFrameCount());
}

TEST(Deduplicator, TrainPointsFoldIntoQueryPoints) {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3}) appendKeyFrame(*map, k);
    observe(*map, 1, 10, Eigen::Vector3d(1, 1, 1)); // query
    addDescriptor(*map, 10);
    observe(*map, 1, 20); // train seen by 1 as well: 1 keeps only its query observation
    observe(*map, 2, 20).depth = 4.5f; // 2 gets a copy for the query
    addDescriptor(*map, 20);
    observe(*map, 3, 30);
    auto deduplicator = slam::Deduplicator::create();
    deduplicator->merge(*map, {cv::DMatch(10, 20, 0.1f), cv::DMatch(30, 30, 0.0f)});

    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ((std::vector<std::int32_t>{10}), map->observedMapPointIds(1));
    ASSERT_TRUE(map->hasObservation(2, 10));
    EXPECT_EQ(4.5f, map->observation(2, 10).depth);
    EXPECT_EQ(10u, map->observation(2, 10).mapPointId);
    EXPECT_EQ(1u, map->observation(2, 10).pixels.size());
    EXPECT_EQ(Eigen::Vector3d(1, 1, 1), map->mapPoint(10).position);
    EXPECT_EQ(1u, map->descriptors(10).size());
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), map->sortedObservers(10));
    // A point matched with itself stays.
    EXPECT_TRUE(map->hasMapPoint(30));
    auto search = slam::MapSearch::create();
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
    // The query point must exist.
    EXPECT_NE("<no exception>",
        test::errorText<std::out_of_range>([&] { deduplicator->merge(*map, {cv::DMatch(99, 30, 0.0f)}); }));
}

// Every position, observation (by keyframe and point, whatever the list
// order) and descriptor of the map, as text.
std::string contents(const Map &map) {
    std::ostringstream out;
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t m = entry.first;
        out << "point " << m << " " << entry.second.position.transpose() << "\n";
        std::vector<std::int32_t> observers(map.observers(m).begin(), map.observers(m).end());
        std::sort(observers.begin(), observers.end());
        for (std::int32_t k : observers) {
            const slam::KeyFrameObservation &o = map.observation(k, m);
            out << " seen by " << k << " as " << o.mapPointId << " depth " << o.depth;
            for (const slam::PixelObservation &p : o.pixels) out << " " << p.cameraId << ":" << p.x << "," << p.y;
            out << "\n";
        }
        if (!map.hasDescriptors(m)) continue;
        for (const slam::DescriptorObservationView view : map.descriptors(m)) {
            out << " descriptor " << view.keyPoint.direction[0] << " " << int(view.data()[0]) << int(view.data()[3])
                << "\n";
        }
    }
    return out.str();
}

// A relocalisation that does not hold takes its merge back: old points
// return as they were, also where a merged point was itself a query.
TEST(Deduplicator, UndoRestoresEveryMergedPoint) {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3, 4}) appendKeyFrame(*map, k);
    observe(*map, 4, 10, Eigen::Vector3d(1, 1, 1));
    observe(*map, 4, 11, Eigen::Vector3d(1, 2, 1));
    observe(*map, 1, 20, Eigen::Vector3d(2, 1, 1)).depth = 3.0f;
    observe(*map, 2, 20).pixels.push_back({1, 0.5f, 0.25f});
    observe(*map, 4, 20); // already seen by the current keyframe
    observe(*map, 2, 21, Eigen::Vector3d(3, 1, 1));
    observe(*map, 3, 22, Eigen::Vector3d(4, 1, 1));
    for (std::int32_t m : {10, 20, 21, 22}) addDescriptor(*map, m);
    map->addDescriptor(20, slam::KeyPointRecord{{0.5f, 0, 0}, 1, 2}, std::vector<std::uint8_t>{9, 8, 7, 6}.data(), 4);
    const std::string before = contents(*map);

    auto deduplicator = slam::Deduplicator::create();
    slam::Deduplicator::Undo undo;
    // 21 is merged into 11, then 11 itself, as a train, into 22.
    deduplicator->merge(*map, {cv::DMatch(10, 20, 0.1f), cv::DMatch(11, 21, 0.2f), cv::DMatch(22, 11, 0.3f)}, undo);
    EXPECT_NE(before, contents(*map));
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_FALSE(map->hasMapPoint(11));
    deduplicator->undo(*map, undo);
    EXPECT_EQ(before, contents(*map));
    auto search = slam::MapSearch::create();
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
}

} // namespace map_culling_test
} // namespace kelvaro
