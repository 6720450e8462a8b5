// The SLAM side's culling over long runs: the keyframe limit holds unless
// the oldest keyframe is shared, a keyframe the VIO side holds is never
// removed, a limit of 0 removes nothing for the limit; and weak map points
// go from the newest and the delayed keyframe.

#include <gtest/gtest.h>

#include <memory>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/slam_map_culling.hpp"

namespace kelvaro {
namespace slam_map_culling_test {

// Keyframes every 4 frames, as the factor-graph path makes them.
constexpr int kFramesPerKeyFrame = 4;

odometry::Parameters cullingParameters(unsigned maxKeyframes) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    // Without inertial links stretches are culled without recovery.
    parameters.slam.slamIgnoreImu = true;
    parameters.slam.maxKeyframes = maxKeyframes;
    return parameters;
}

// Keyframe `id` `spacing` metres after the newest along x, same view.
void appendKeyFrame(slam::Map &map, std::int32_t id, double spacing) {
    const std::int32_t previous = map.keyFrameCount() > 0 ? map.keyFramesNewestFirst().begin()->first : -1;
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.frameNumber = id * kFramesPerKeyFrame;
    keyFrame.time = 0.1 * id;
    keyFrame.pose = util::SE3(Eigen::Vector3d(spacing * id, 0, 0), Eigen::Quaterniond::Identity());
    keyFrame.vioPose = keyFrame.pose;
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
}

struct RunCase {
    const char *what;
    double spacing;
    unsigned maxKeyframes;
    bool redundancyPass;
    int batch; // keyframes per message, so stretches span several
};

TEST(SlamMapCulling, LongRunKeepsTheLimitAndEverySharedKeyFrame) {
    const RunCase cases[] = {
        {"close keyframes: removal candidates", 0.1, 10, false, 1},
        {"far keyframes: the oldest goes unless shared", 0.4, 10, false, 1},
        {"redundancy pass on near-duplicates", 0.05, 12, true, 1},
        {"several keyframes a message: long stretches", 0.4, 30, false, 5},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters = cullingParameters(c.maxKeyframes);
        parameters.slam.cullRedundantKeyframes = c.redundancyPass;
        std::unordered_set<slam::VariableId> shared;
        auto culling = aft::makeSlamMapCulling(parameters, &shared);
        auto map = slam::Map::create();
        bool oldestWasShared = false;
        for (std::int32_t id = c.batch; id <= 200; id += c.batch) {
            for (std::int32_t k = id - c.batch + 1; k <= id; ++k) appendKeyFrame(*map, k, c.spacing);
            // The VIO window: the newest three; and two keyframes pinned for
            // a while, as a long-lived shared keyframe would be.
            shared.clear();
            for (std::int32_t k = id; k > id - 3 && k >= 1; --k) shared.insert(slam::VariableId::keyFrame(k));
            if (id >= 5 && id < 80) shared.insert(slam::VariableId::keyFrame(5));
            if (id >= 30 && id < 150) shared.insert(slam::VariableId::keyFrame(30));
            ASSERT_TRUE(culling->cull(*map));
            for (const slam::VariableId &v : shared) {
                ASSERT_NE(map->findKeyFrame(v.id, false), nullptr) << "shared keyframe " << v.id << " removed at " << id;
            }
            const std::int32_t oldest = map->keyFrames().begin()->first;
            const bool oldestShared = shared.count(slam::VariableId::keyFrame(oldest)) != 0;
            oldestWasShared = oldestWasShared || oldestShared;
            if (!oldestShared) {
                ASSERT_LE(map->keyFrameCount(), c.maxKeyframes) << "at keyframe " << id;
            }
            // The chain stays whole: every keyframe but the oldest has its predecessor.
            for (const auto &entry : map->keyFrames()) {
                if (entry.first != oldest) ASSERT_NE(entry.second.previous, nullptr);
            }
        }
        // Once the pinned keyframes are released the map is back at its limit.
        EXPECT_LE(map->keyFrameCount(), c.maxKeyframes);
        if (c.spacing == 0.4 && c.batch == 1) EXPECT_TRUE(oldestWasShared);
    }
}

TEST(SlamMapCulling, LimitZeroAndNoSharedSet) {
    {
        // Limit 0: nothing is removed for the limit (far keyframes are never
        // redundant and one new keyframe a pass leaves no stretch to cull).
        const odometry::Parameters parameters = cullingParameters(0);
        std::unordered_set<slam::VariableId> shared;
        auto culling = aft::makeSlamMapCulling(parameters, &shared);
        auto map = slam::Map::create();
        for (std::int32_t id = 1; id <= 300; ++id) {
            appendKeyFrame(*map, id, 0.4);
            shared = {slam::VariableId::keyFrame(id)};
            ASSERT_TRUE(culling->cull(*map));
        }
        EXPECT_EQ(map->keyFrameCount(), 300u);
    }
    {
        // Without a shared set: no stretches, and the limit protects nothing.
        const odometry::Parameters parameters = cullingParameters(10);
        auto culling = aft::makeSlamMapCulling(parameters, nullptr);
        auto map = slam::Map::create();
        for (std::int32_t id = 1; id <= 50; ++id) {
            appendKeyFrame(*map, id, 0.4);
            ASSERT_TRUE(culling->cull(*map));
            EXPECT_LE(map->keyFrameCount(), 10u);
        }
        EXPECT_EQ(map->keyFrames().begin()->first, 41);
        // The new oldest keyframe is anchored where the map has it.
        const slam::KeyFrame &oldest = map->keyFrames().begin()->second;
        EXPECT_EQ(oldest.vioPose.translation(), oldest.pose.translation());
    }
}

TEST(SlamMapCulling, StretchAnchorRemovedByTheLimitIsReplaced) {
    // With a limit of 2 the oldest keyframe, where the next stretch was to
    // start, goes; the next pass starts from the keyframe before it instead
    // of looking up a removed keyframe.
    const odometry::Parameters parameters = cullingParameters(2);
    std::unordered_set<slam::VariableId> shared;
    auto culling = aft::makeSlamMapCulling(parameters, &shared);
    auto map = slam::Map::create();
    for (std::int32_t id = 1; id <= 20; ++id) {
        appendKeyFrame(*map, id, 0.4);
        shared = {slam::VariableId::keyFrame(id)};
        ASSERT_TRUE(culling->cull(*map)) << id;
        EXPECT_LE(map->keyFrameCount(), 2u);
    }
}

TEST(SlamMapCulling, WeakMapPointsGoFromTheNewestAndTheDelayedKeyFrame) {
    odometry::Parameters parameters = cullingParameters(0);
    parameters.slam.delayFrames = 2;
    parameters.slam.factorGraphCullingKeyframeDelay = 1;
    parameters.slam.mapCullingMinObservations = 3;
    auto culling = aft::makeSlamMapCulling(parameters, nullptr);
    auto map = slam::Map::create();
    for (std::int32_t id = 1; id <= 6; ++id) appendKeyFrame(*map, id, 0.4);
    const std::uint8_t descriptor[32] = {};
    const auto point = [&](std::int32_t m, std::initializer_list<std::int32_t> observers, bool withDescriptor) {
        map->addMapPoint(m);
        for (std::int32_t k : observers) map->addObservation(k, m).pixels.push_back({0, 0.1f, 0.1f});
        if (withDescriptor) map->addDescriptor(m, slam::KeyPointRecord(), descriptor, sizeof(descriptor));
    };
    // Newest keyframe 6; the delayed one is 2 + 1 behind it: keyframe 3.
    point(1, {6}, true);        // single sighting on the newest: goes
    point(2, {6}, false);       // no descriptor: stays
    point(3, {5, 6}, true);     // two sightings: stays
    point(4, {2, 3}, true);     // below 3 sightings on the delayed keyframe: goes
    point(5, {1, 2, 3}, true);  // three: stays
    point(6, {3}, false);       // no descriptor: stays
    point(7, {4}, true);        // not on a culled keyframe: stays
    culling->cullMapPoints(*map, true);
    for (const auto &c : {std::make_pair(1, false), std::make_pair(2, true), std::make_pair(3, true),
             std::make_pair(4, false), std::make_pair(5, true), std::make_pair(6, true), std::make_pair(7, true)}) {
        EXPECT_EQ(map->hasMapPoint(c.first), c.second) << "map point " << c.first;
    }
    // Without includeNewest the newest keyframe's points are left alone.
    point(8, {6}, true);
    culling->cullMapPoints(*map, false);
    EXPECT_TRUE(map->hasMapPoint(8));
}

} // namespace slam_map_culling_test
} // namespace kelvaro
