/*
 * Checks the small records of the map: packed variable ids, points computed from depth, merged
 * links, copied keyframes, swapped links and default values. The tests share no state, since those
 * that need a map build their own. Inside a test the order matters: one observation or map is
 * altered step by step, and later checks rely on the earlier changes. Where a call must throw,
 * test::errorText turns the exception into text that is compared with the exact message or with
 * the marker for no exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/slam.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/map_fixtures.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace map_records_test {

using slam::Map;
using slam::VariableId;
using slam_test::appendKeyFrame;
using slam_test::makePose;

TEST(MapRecords, VariableIdPacksIdAboveKind) {
    const VariableId keyFrame{slam::VariableKind::KeyFrame, 5};
    // The id fills the upper 32 bits and the kind the lower ones: 5 * 4294967296 + 1 =
    // 21474836481. The literal pins the layout, which a round trip alone would not notice
    // changing.
    EXPECT_EQ(21474836481u, keyFrame.packed());
    EXPECT_EQ(keyFrame, VariableId::unpacked(keyFrame.packed()));
    EXPECT_EQ(VariableId::camera(1000000), VariableId::unpacked(VariableId::camera(1000000).packed()));
    // Kind and id both take part in equality and hashing.
    const std::unordered_set<VariableId> set = {
        VariableId::mapPoint(5), VariableId::keyFrame(5), VariableId::camera(5), VariableId::keyFrame(6)};
    EXPECT_EQ(4u, set.size());
    EXPECT_EQ(1u, set.count(VariableId::keyFrame(5)));
    EXPECT_NE(VariableId::mapPoint(5), VariableId::keyFrame(5));
}

// A keyframe at (1, 0, 0) turned 90° about z, its camera 0.1 m ahead along
// the keyframe's x and looking along it.
struct DepthScene {
    std::unique_ptr<Map> map = Map::create();
    util::SE3 keyFramePose = makePose(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::UnitZ(), M_PI / 2);

    DepthScene() {
        // The id 2 has to match the cameraId of the pixel the test adds, because the camera is
        // looked up by it.
        slam::Camera &camera = map->addCamera(2);
        // Keyframe frame -> camera frame: camera centre at keyframe (0.1, 0, 0).
        camera.pose = makePose(Eigen::Vector3d(-0.1, 0, 0), Eigen::Vector3d::UnitZ(), 0);
        // Focal lengths 500 and principal point (320, 240), so pixel (320, 240) lies on the
        // optical axis and unprojects to (0, 0, depth).
        camera.model = slam::Camera::Model::create(1, std::vector<double>{500, 500, 320, 240}.data(), 4);
    }
};

TEST(MapRecords, PointFromDepth) {
    DepthScene scene;
    slam::KeyFrameObservation observation;
    slam::initMapPointDepthRecord(observation);
    // A recognisable start value: a call that returns false must leave the output argument
    // untouched.
    Eigen::Vector3d point(7, 7, 7);
    // A fresh record has no depth: false, without looking at its pixels.
    EXPECT_FALSE(slam::computeMapPointFromDepth(observation, *scene.map, scene.keyFramePose, point));
    EXPECT_EQ(Eigen::Vector3d(7, 7, 7), point);
    observation.pixels.push_back({2, 320, 240});
    // Depth 0 would put the point in the camera's centre, where no camera
    // sees it (and its projection is undefined); not finite, nowhere.
    for (const float depth : {0.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        observation.depth = depth;
        EXPECT_FALSE(slam::computeMapPointFromDepth(observation, *scene.map, scene.keyFramePose, point)) << depth;
        EXPECT_EQ(Eigen::Vector3d(7, 7, 7), point);
    }
    // 2 m along the optical axis (the camera's z = keyframe z, unturned).
    observation.depth = 2;
    ASSERT_TRUE(slam::computeMapPointFromDepth(observation, *scene.map, scene.keyFramePose, point));
    // Camera (0, 0, 2) is (0.1, 0, 2) in the keyframe, since the camera pose subtracts 0.1 in x.
    // The 90° turn makes it (0, 0.1, 2), and adding the keyframe's position gives (1, 0.1, 2).
    EXPECT_LT((point - Eigen::Vector3d(1, 0.1, 2)).norm(), 1e-12);

    slam::KeyFrameObservation noPixel;
    // With a valid depth the call gets past the depth check and finds no pixel to unproject. That
    // throws, whereas a missing depth just returns false.
    noPixel.depth = 1;
    EXPECT_EQ("Kelvaro error: x:16", test::errorText<std::runtime_error>([&] {
        slam::computeMapPointFromDepth(noPixel, *scene.map, scene.keyFramePose, point);
    }));
    // The map has no camera 9, so the lookup throws out_of_range.
    observation.pixels[0].cameraId = 9;
    EXPECT_NE("<no exception>", test::errorText<std::out_of_range>([&] {
        slam::computeMapPointFromDepth(observation, *scene.map, scene.keyFramePose, point);
    }));
    // A model that cannot unproject the pixel.
    scene.map->camera(2).model = slam::Camera::Model::create(1, std::vector<double>{0, 0, 0, 0}.data(), 4);
    // Back to the existing camera, so that the zero focal lengths cause the false and not the
    // lookup.
    observation.pixels[0].cameraId = 2;
    EXPECT_FALSE(slam::computeMapPointFromDepth(observation, *scene.map, scene.keyFramePose, point));
}

TEST(MapRecords, MergingLinksComposesMotionsAndAddsStatistics) {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3}) appendKeyFrame(*map, k);
    slam::LinkStatistics first{}, second{};
    for (std::size_t i = 0; i < first.size(); ++i) {
        // The values differ per element, so a sum over mismatched elements would show: element 1
        // must become 1 + 101 = 102. These small whole numbers add exactly in float, which allows
        // the comparison without a tolerance.
        first[i] = static_cast<float>(i);
        second[i] = 100.0f + static_cast<float>(i);
    }
    const util::SE3 ab = makePose(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::UnitZ(), 0.3);
    const util::SE3 bc = makePose(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d::UnitX(), -0.2);
    slam::KeyFrameLink link = slam::makeKeyFrameLinkKind1(ab, first);
    // The swap puts the finished link into the map's own record and leaves the record's former
    // content in the local, which is then overwritten for the second link.
    slam::swapKeyFrameLink(link, map->addLink(1, 2));
    link = slam::makeKeyFrameLinkKind1(bc, second);
    slam::swapKeyFrameLink(link, map->addLink(2, 3));

    const slam::KeyFrameLink &merged = slam::mergeConsecutiveKeyFrameLinks(1, 2, 3, *map);
    // The result refers to the record stored in the map, not to a temporary.
    EXPECT_EQ(&merged, &map->link(1, 3));
    EXPECT_EQ(slam::KeyFrameLink::Kind::RelativePose, merged.kind);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i] + second[i], merged.statistics[i]);
    // A point of keyframe 1's frame carried through 2 into 3.
    const Eigen::Vector3d p(0.3, -0.4, 2);
    // The motion from 1 to 2 applies first, then the one from 2 to 3. Turns about different axes
    // do not commute, so composing them the wrong way round would fail.
    EXPECT_LT((merged.relativePose.transformPoint(p) - bc.transformPoint(ab.transformPoint(p))).norm(), 1e-12);
    EXPECT_EQ(nullptr, map->findKeyFrame(2, false));
    EXPECT_EQ(&map->keyFrame(1, false), map->keyFrame(3, false).previous);
    EXPECT_FALSE(map->hasLink(1, 2));
    EXPECT_FALSE(map->hasLink(2, 3));
    // A missing link is refused before anything changes.
    EXPECT_NE("<no exception>", test::errorText<std::out_of_range>([&] { slam::mergeConsecutiveKeyFrameLinks(1, 3, 4, *map); }));
    EXPECT_TRUE(map->hasLink(1, 3));
}

TEST(MapRecords, CopiesShareThePointCloudAndSwapsExchangeLinks) {
    slam::KeyFrame source;
    source.id = 4;
    source.pointCloud = std::make_shared<util::PointCloud>();
    slam::KeyFrame target;
    slam::copyKeyFrameRecord(source, target);
    EXPECT_EQ(4u, target.id);
    // The copy is shallow here: both records own the same cloud through the shared pointer.
    EXPECT_EQ(source.pointCloud.get(), target.pointCloud.get());
    slam::resetKeyFrameReferences(target);
    EXPECT_EQ(nullptr, target.pointCloud);

    aft::NonLinearRecoveredImuFactor factor;
    factor.dt = 0.25f;
    slam::KeyFrameLink a = slam::makeKeyFrameLinkKind3(factor);
    slam::KeyFrameLink b = slam::makeKeyFrameLinkKind2(slam::ImuReading{{1, 2, 3}, {4, 5, 6}});
    // Kind and payload have to travel together. The factor ends up in b and the IMU reading in a,
    // where accelerometer[2] is 6, the last value of the second triple.
    slam::swapKeyFrameLink(a, b);
    EXPECT_EQ(slam::KeyFrameLink::Kind::RecoveredImuFactor, b.kind);
    EXPECT_EQ(0.25f, slam::linkRecoveredImuFactor(b)->dt);
    EXPECT_EQ(6.0f, slam::linkImuReading(a)->accelerometer[2]);

    slam::AbsolutePoseSample sample;
    sample.time = 3;
    sample.hasOrientation = true;
    sample.position = Eigen::Vector3d(1, 2, 3);
    const slam::KeyFramePrior prior = slam::makeKeyFramePriorKind1(sample);
    // The record id of a prior is the number of its kind: 1 for this one, 4 for the one made
    // without a sample.
    EXPECT_EQ(1u, slam::getRecordId(prior));
    EXPECT_TRUE(prior.hasOrientation);
    EXPECT_EQ(sample.position, prior.position);
    EXPECT_FALSE(slam::makeKeyFramePriorKind4().hasOrientation);
    EXPECT_EQ(4u, slam::getRecordId(slam::makeKeyFramePriorKind4()));
}

TEST(MapRecords, FreshInputAndResult) {
    const slam::Slam::Input input;
    // Frame number -1 marks an input that has not been given a frame, as 0 could be a real number.
    EXPECT_EQ(-1, input.frameNumber);
    EXPECT_EQ(nullptr, input.frameSet);
    EXPECT_FALSE(input.hasPrior);
    EXPECT_FALSE(input.hasAbsolutePose);
    EXPECT_TRUE(input.poseTrail.empty());
    const slam::Slam::Result result;
    EXPECT_FALSE(result.isLocalized);
    EXPECT_TRUE(result.keyFrames.empty());
    EXPECT_EQ(nullptr, result.mesh);
}

} // namespace map_records_test
} // namespace kelvaro
