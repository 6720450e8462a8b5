/*
 * Checks how a MapSlice, an ordered list of variables with a set of fixed ones, is chosen, copied
 * and written back. A builder is reset on a map, filled by add calls, optionally cut down and then
 * built into a slice. copyBetweenMaps uses the slice to make a smaller map, and
 * applyOptimizedValues carries changed values from such a map back into the full one. The
 * WriteBack fixture walks that path by hand, with shifted poses in place of an optimiser. Expected
 * lists are compared in order, since the order of the variables is part of the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_slice_test {

using slam::Map;
using slam::MapSlice;
using slam::VariableId;
using slam_test::appendKeyFrame;
using slam_test::observe;

// Gives a braced list its vector type, and the call's parentheses keep the commas in it from being
// read as separate macro arguments.
std::vector<VariableId> ids(std::initializer_list<VariableId> list) { return list; }

std::vector<std::int32_t> mapPointsOf(const MapSlice &slice) {
    std::vector<std::int32_t> out;
    for (const VariableId &v : slice.variables) {
        if (v.kind == slam::VariableKind::MapPoint) out.push_back(v.id);
    }
    return out;
}

TEST(MapSlice, BuilderAddsInCallOrder) {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3}) appendKeyFrame(*map, k);
    // Keyframe 4 is begun but not appended, so it stays pending while the builder runs.
    map->beginKeyFrame(4);
    map->addCamera(0);
    map->addCamera(1);
    observe(*map, 1, 10);
    observe(*map, 2, 10);
    observe(*map, 1, 11);
    observe(*map, 1, 12);
    const std::uint8_t bytes[1] = {7};
    map->addDescriptor(12, slam::KeyPointRecord(), bytes, 1);

    auto builder = slam::makeMapSliceBuilder();
    builder->reset(*map);
    builder->addKeyFrame(2);
    // addKeyFrame does not look for duplicates: 2 is listed twice in the result. addKeyFrameOnce
    // below skips an id that is already there.
    builder->addKeyFrame(2);
    builder->addKeyFrameOnce(3);
    builder->addKeyFrameOnce(3);
    builder->addFixedKeyFrame(1);
    // Both cameras of the map are added, but just the listed one is fixed.
    builder->addCamerasFixingListed({1});
    // The filter's fields are: add as fixed, minimum observers, minimum descriptors. Point 10 is
    // seen by keyframes 1 and 2 and passes; 11 and 12 have one observer each.
    builder->addKeyFrameMapPointsFiltered(1, {true, 2, 0}); // only 10 has two observers
    builder->addKeyFrameMapPointsFiltered(1, {false, 0, 1}); // only 12 has descriptors
    // Points already in the slice are not added again, so 10 keeps its fixed state and its place.
    builder->addKeyFrameMapPoints(1);                      // 11 is the one left
    // Counts distinct keyframes, 1, 2 and 3, although the list holds four keyframe entries because
    // of the repeated 2.
    EXPECT_EQ(3u, builder->keyFrameCount());
    EXPECT_EQ(3u, builder->mapPointCount());
    MapSlice slice;
    builder->build(slice);
    // Building lets go of the map, so the builder needs another reset before it is used again.
    EXPECT_EQ(nullptr, builder->sourceMap());
    EXPECT_EQ(ids({VariableId::keyFrame(2), VariableId::keyFrame(2), VariableId::keyFrame(3), VariableId::keyFrame(1),
                  VariableId::camera(0), VariableId::camera(1), VariableId::mapPoint(10), VariableId::mapPoint(12),
                  VariableId::mapPoint(11)}),
        slice.variables);
    EXPECT_TRUE(slice.isFixed(VariableId::keyFrame(1)));
    EXPECT_TRUE(slice.isFixed(VariableId::camera(1)));
    EXPECT_FALSE(slice.isFixed(VariableId::camera(0)));
    EXPECT_TRUE(slice.isFixed(VariableId::mapPoint(10)));
    EXPECT_FALSE(slice.isFixed(VariableId::mapPoint(12)));
    EXPECT_EQ(-1, slice.gaugeKeyFrameId);

    builder->reset(*map);
    // The expected list includes the pending keyframe 4, after the appended ones.
    builder->addAllKeyFrames(true);
    builder->setKeyFrameFixed(4, true);
    builder->build(slice);
    EXPECT_EQ(ids({VariableId::keyFrame(1), VariableId::keyFrame(2), VariableId::keyFrame(3), VariableId::keyFrame(4)}),
        slice.variables);
    // The first build left three fixed variables in this slice. A size of 1 shows that reset and
    // build replace the old fixed set and do not add to it.
    EXPECT_EQ(1u, slice.fixed.size());
}

TEST(MapSlice, KeepBestMapPointsCutsByScoreAndThenHigherId) {
    auto map = Map::create();
    appendKeyFrame(*map, 1);
    for (std::int32_t m = 1; m <= 700; ++m) observe(*map, 1, m);
    auto builder = slam::makeMapSliceBuilder();
    // Scores 1 for odd ids and 0 for even ones, so half of the points tie at each score and the
    // cut at 600 falls inside a tie.
    const auto oddFirst = [](std::int32_t id, const MapSlice::Builder &) { return static_cast<float>(id % 2); };

    // 700 points: the 350 odd ones, then the 250 highest even ones.
    builder->reset(*map);
    builder->addKeyFrame(1);
    builder->addAllMapPoints({false, 0, 0});
    // A keyframe on each side of the points shows whether the cut disturbs the variables around
    // them.
    builder->addKeyFrame(2);
    builder->keepBestMapPoints(600, oddFirst);
    MapSlice slice;
    builder->build(slice);
    const std::vector<std::int32_t> kept = mapPointsOf(slice);
    ASSERT_EQ(600u, kept.size());
    std::vector<std::int32_t> expected;
    for (std::int32_t m = 1; m <= 700; ++m) {
        // The 250 highest even ids run from 700 down to 202, so the even points up to 200 are
        // dropped. The survivors stay in their original order and are not sorted by score.
        if (m % 2 == 1 || m > 200) expected.push_back(m);
    }
    EXPECT_EQ(expected, kept);
    EXPECT_EQ(VariableId::keyFrame(1), slice.variables.front());
    EXPECT_EQ(VariableId::keyFrame(2), slice.variables.back());

    // Equal scores: the higher ids win.
    builder->reset(*map);
    builder->addAllMapPoints({false, 0, 0});
    builder->keepBestMapPoints(600, [](std::int32_t, const MapSlice::Builder &) { return 1.0f; });
    builder->build(slice);
    // Of 700 equal points the ids 101 to 700 remain, exactly 600.
    EXPECT_EQ(101, mapPointsOf(slice).front());

    // Under the limit the slice is left as it was.
    auto small = Map::create();
    appendKeyFrame(*small, 1);
    for (std::int32_t m = 1; m <= 500; ++m) observe(*small, 1, m);
    builder->reset(*small);
    builder->addAllMapPoints({false, 0, 0});
    builder->addKeyFrame(1);
    builder->keepBestMapPoints(600, oddFirst);
    builder->build(slice);
    EXPECT_EQ(501u, slice.variables.size());
    EXPECT_EQ(VariableId::keyFrame(1), slice.variables.back());
}

TEST(MapSlice, PruneKeepsFixedAndWellObservedPoints) {
    auto map = Map::create();
    for (std::int32_t k : {1, 2, 3, 4}) appendKeyFrame(*map, k);
    observe(*map, 1, 10); // one slice keyframe, free: goes
    observe(*map, 1, 11); // one slice keyframe, fixed: stays
    observe(*map, 3, 11);
    observe(*map, 1, 12); // two slice keyframes: stays
    observe(*map, 2, 12);
    observe(*map, 1, 13); // two keyframes, one outside the slice: goes
    observe(*map, 4, 13);
    auto builder = slam::makeMapSliceBuilder();
    MapSlice slice;

    // Point 11 comes in first and fixed through keyframe 3, which is not itself added to the
    // slice. Adding keyframe 1's points then leaves 11 as it is and appends 10, 12 and 13. The
    // keyframes are added after the points, so that moving the points to the end is visible.
    const auto start = [&] {
        builder->reset(*map);
        builder->addKeyFrameMapPointsFiltered(3, {true, 0, 0});
        builder->addKeyFrameMapPoints(1);
        builder->addKeyFrame(1);
        builder->addKeyFrame(2);
    };
    // Without a minimum only the order changes: map points last.
    start();
    builder->pruneMapPoints(0);
    builder->build(slice);
    EXPECT_EQ(ids({VariableId::keyFrame(1), VariableId::keyFrame(2), VariableId::mapPoint(11), VariableId::mapPoint(10),
                  VariableId::mapPoint(12), VariableId::mapPoint(13)}),
        slice.variables);

    start();
    // Just the observers inside the slice, keyframes 1 and 2, count. Point 13 has two in the map
    // but one here and goes, while 11 also has one and stays because it is fixed.
    builder->pruneMapPoints(2);
    EXPECT_EQ(2u, builder->mapPointCount());
    EXPECT_FALSE(builder->containsMapPoint(10));
    builder->build(slice);
    EXPECT_EQ(ids({VariableId::keyFrame(1), VariableId::keyFrame(2), VariableId::mapPoint(11), VariableId::mapPoint(12)}),
        slice.variables);
}

// A chain 4-5-6-7 with links, points and side records; slices take parts.
void chainForCopy(Map &map) {
    // With the last argument true the fixture also links neighbouring keyframes. The copy test
    // relies on these links, as nothing else here adds any.
    for (std::int32_t k : {4, 5, 6, 7}) appendKeyFrame(map, k, true);
    map.addCamera(0).model = slam::Camera::Model::create(1, std::vector<double>{400, 400, 320, 200}.data(), 4);
    observe(map, 5, 20);
    observe(map, 7, 20);
    observe(map, 7, 21);
    observe(map, 6, 22);
    // Keyframe 7 sees point 22 too, so leaving 22 out of a slice must also shorten the copied
    // keyframe's observations.
    observe(map, 7, 22);
    const std::uint8_t bytes[2] = {1, 2};
    map.addDescriptor(21, slam::KeyPointRecord(), bytes, 2);
    map.addLoopClosure(7, 4).weight = 0.5;
    map.addLoopClosure(7, 6);
    map.addLoopClosure(5, 4);
    map.addLandmark(30).corners.push_back(Eigen::Vector3d(1, 2, 3));
    map.addLandmarkObservation(7, 30, 1);
    map.addLandmark(31);
    // Marker 31 is seen by keyframe 5 alone, so fixing that keyframe leaves the marker without a
    // free observer.
    map.addLandmarkObservation(5, 31, 0);
    map.addPrior(7) = slam::makeKeyFramePriorKind2();
    map.addMotion(7).rowTime = 2e-5f;
    map.addVelocityAndBiases(7).values[8] = 0.3;
    map.addFeatures(7).selectPerCamera(1);
}

TEST(MapSlice, CopyTakesOnlyTheSliceAndWhatJoinsIt) {
    auto from = Map::create();
    chainForCopy(*from);
    MapSlice slice;
    // Keyframe 6 is left out on purpose. This breaks the chain between 5 and 7 and removes
    // whatever hangs on 6.
    slice.variables = {VariableId::keyFrame(4), VariableId::keyFrame(5), VariableId::keyFrame(7),
        VariableId::mapPoint(20), VariableId::mapPoint(21), VariableId::camera(0)};
    for (const VariableId &v : {VariableId::keyFrame(4), VariableId::keyFrame(5), VariableId::mapPoint(20)}) {
        slice.setFixed(v, true);
    }
    auto to = Map::create();
    appendKeyFrame(*to, 99); // cleared first
    MapSlice::copyBetweenMaps(slice, *from, *to);

    EXPECT_EQ(3u, to->keyFrameCount());
    EXPECT_EQ(nullptr, to->findKeyFrame(99, false));
    // The predecessor has to be the target map's own keyframe 4; a pointer copied as it stands
    // would still lead into the source map.
    EXPECT_EQ(&to->keyFrame(4, false), to->keyFrame(5, false).previous);
    EXPECT_TRUE(to->hasLink(4, 5));
    // Keyframe 7 followed 6, which was not copied. It is not joined to 5 instead, because no link
    // describes that motion.
    EXPECT_EQ(nullptr, to->keyFrame(7, false).previous);
    EXPECT_FALSE(to->hasLink(6, 7));
    EXPECT_EQ(from->keyFrame(7, false).time, to->keyFrame(7, false).time);
    // A fixed keyframe and a fixed point: no observation between them.
    EXPECT_FALSE(to->hasObservation(5, 20));
    EXPECT_TRUE(to->hasObservation(7, 20));
    EXPECT_TRUE(to->hasObservation(7, 21));
    EXPECT_FALSE(to->hasMapPoint(22));
    EXPECT_EQ(std::vector<std::int32_t>({20, 21}), to->observedMapPointIds(7));
    EXPECT_TRUE(to->hasDescriptors(21));
    EXPECT_EQ(2u, to->descriptorLength());
    // Loop closures between kept keyframes, not between two fixed ones.
    ASSERT_TRUE(to->hasLoopClosure(7, 4));
    EXPECT_EQ(0.5, to->loopClosure(7, 4).weight);
    EXPECT_FALSE(to->hasLoopClosure(7, 6));
    EXPECT_FALSE(to->hasLoopClosure(5, 4));
    // Marker observations of free keyframes only.
    ASSERT_TRUE(to->hasLandmark(30));
    EXPECT_EQ(1u, to->findLandmark(30)->corners.size());
    EXPECT_TRUE(to->hasLandmarkObservation(7, 30, 1));
    EXPECT_FALSE(to->hasLandmark(31));
    // Side records and the camera.
    EXPECT_EQ(1u, to->priors(7).size());
    EXPECT_EQ(2e-5f, to->motion(7).rowTime);
    EXPECT_EQ(0.3, to->velocityAndBiases(7).values[8]);
    EXPECT_TRUE(to->hasFeatures(7));
    ASSERT_NE(nullptr, to->camera(0).model);
    EXPECT_EQ(slam::CameraModelType::Pinhole, to->camera(0).model->type());
}

// Keyframes 1, 2, 3 move by 0.03 m, 0.06 m and 0.1 m in the source; points
// outside the slice follow the keyframes that moved far enough.
struct WriteBack {
    std::unique_ptr<Map> target = Map::create();
    std::unique_ptr<Map> source;
    MapSlice slice;

    WriteBack() {
        for (std::int32_t k : {1, 2, 3}) appendKeyFrame(*target, k);
        observe(*target, 1, 10, Eigen::Vector3d(1, 0, 0));
        observe(*target, 2, 11, Eigen::Vector3d(2, 0, 0));
        observe(*target, 2, 12, Eigen::Vector3d(3, 0, 0));
        // This second observer is added without a position, and the point stays at (3, 0, 0), the
        // start value the tests count on.
        observe(*target, 3, 12);
        observe(*target, 1, 13, Eigen::Vector3d(4, 0, 0));
        observe(*target, 3, 13);
        observe(*target, 2, 14, Eigen::Vector3d(5, 0, 0));
        target->addLoopClosure(2, 1).weight = 0.5;
        // Just point 14 belongs to the slice. Points 10 to 13 exist in the target alone and can
        // move only by following a keyframe.
        slice.variables = {VariableId::keyFrame(1), VariableId::keyFrame(2), VariableId::keyFrame(3),
            VariableId::mapPoint(14)};
        source = Map::create();
        // Copied before the shifts below, so the target keeps the old poses and the difference
        // between the maps is the motion to apply.
        MapSlice::copyBetweenMaps(slice, *target, *source);
        source->keyFrame(1, false).pose.translation() += Eigen::Vector3d(0.03, 0, 0);
        source->keyFrame(2, false).pose.translation() += Eigen::Vector3d(0.06, 0, 0);
        source->keyFrame(3, false).pose.translation() += Eigen::Vector3d(0, 0.1, 0);
        source->mapPoint(14).position = Eigen::Vector3d(9, 9, 9);
        // Closure 2 to 1 exists in both maps and 3 to 1 in the source alone, which covers updating
        // a record and creating one. The weight 1.7 lies above the clamp limit of 1.
        source->addLoopClosure(2, 1).weight = 1.7;
        source->addLoopClosure(3, 1).weight = 1.7;
    }
};

TEST(MapSlice, WriteBackMovesPointsWithKeyFramesThatMovedFarEnough) {
    WriteBack w;
    MapSlice::ApplyArgs args;
    args.source = w.source.get();
    args.target = w.target.get();
    // The threshold lies between the motions of keyframe 1 (0.03 m) and keyframe 2 (0.06 m), so 2
    // and 3 carry their points and 1 does not.
    args.distanceThreshold = 0.05f;
    args.moveByTransform = true;
    MapSlice::applyOptimizedValues(w.slice, args);
    const Map &target = *w.target;
    EXPECT_EQ(Eigen::Vector3d(1, 0, 0), target.mapPoint(10).position); // keyframe 1 moved 0.03 m
    // The pose changed by a pure shift of 0.06 m in x, so the point goes from 2 to 2.06.
    EXPECT_TRUE(target.mapPoint(11).position.isApprox(Eigen::Vector3d(2.06, 0, 0)));
    // Seen by 2 and 3: moved once, by 2, the first in slice order.
    EXPECT_TRUE(target.mapPoint(12).position.isApprox(Eigen::Vector3d(3.06, 0, 0)));
    // Seen by 1 (which stayed) and 3: moved by 3.
    EXPECT_TRUE(target.mapPoint(13).position.isApprox(Eigen::Vector3d(4, 0.1, 0)));
    // A slice point takes the optimised value and no keyframe moves it.
    EXPECT_EQ(Eigen::Vector3d(9, 9, 9), target.mapPoint(14).position);
    EXPECT_EQ(2, args.movedKeyFrames);
    // Points 11, 12 and 13. Point 12 counts once despite its two moving observers, and 14 is not
    // counted because its value came from the source.
    EXPECT_EQ(3, args.movedMapPoints);
    for (std::int32_t k : {1, 2, 3}) {
        // The threshold governs the points alone: keyframe 1 takes its new pose as well, although
        // it moved too little to carry any.
        EXPECT_EQ(w.source->keyFrame(k, false).pose.translation(), target.keyFrame(k, false).pose.translation());
    }
    // Loop-closure weights: clamped into an existing record, copied into a new one.
    EXPECT_EQ(1.0, w.target->loopClosure(2, 1).weight);
    ASSERT_TRUE(target.hasLoopClosure(3, 1));
    EXPECT_EQ(1.7, w.target->loopClosure(3, 1).weight);
}

TEST(MapSlice, WriteBackFromDepthAndWithFixedKeyFrames) {
    WriteBack w;
    // Point 11 seen at depth 2 straight ahead of keyframe 2's camera.
    slam::KeyFrameObservation &observation = w.target->observation(2, 11);
    observation.depth = 2;
    observation.pixels = {{0, 0.0f, 0.0f}};
    // The camera exists in the source alone, so the write-back has to take the camera model from
    // there.
    w.source->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    w.slice.setFixed(VariableId::keyFrame(3), true);
    MapSlice::ApplyArgs args;
    args.source = w.source.get();
    // No threshold is set and moveByTransform is left at its default, so points are recomputed
    // from depth through the keyframe's new pose.
    args.target = w.target.get();
    MapSlice::applyOptimizedValues(w.slice, args);
    const Map &target = *w.target;
    // The pixel (0, 0) at depth 2 is (0, 0, 2) before keyframe 2's pose from the source is
    // applied.
    const Eigen::Vector3d expected = w.source->keyFrame(2, false).pose.transformPoint(Eigen::Vector3d(0, 0, 2));
    EXPECT_TRUE(target.mapPoint(11).position.isApprox(expected));
    // Without depth a point keeps its position but is counted.
    EXPECT_EQ(Eigen::Vector3d(3, 0, 0), target.mapPoint(12).position);
    // Without thresholds every keyframe is followed; the fixed one moves none
    // of its points and is not counted.
    EXPECT_EQ(2, args.movedKeyFrames);
    EXPECT_EQ(4, args.movedMapPoints); // 10, 13 (through keyframe 1), 11, 12 (through 2)
}

TEST(MapSlice, WholeMapSlice) {
    auto map = Map::create();
    // Appended in reverse, so the expected order 1, 2 shows that the slice lists keyframes by id
    // and not by time of insertion.
    for (std::int32_t k : {2, 1}) appendKeyFrame(*map, k);
    // The pending keyframe is not part of a whole-map slice, as the expected list shows.
    map->beginKeyFrame(3);
    map->addCamera(5);
    observe(*map, 1, 11);
    observe(*map, 1, 10);
    MapSlice slice;
    // A leftover gauge keyframe from earlier use, which addWholeMap must reset to -1.
    slice.gaugeKeyFrameId = 4;
    slice.addWholeMap(*map, nullptr);
    EXPECT_EQ(ids({VariableId::camera(5), VariableId::keyFrame(1), VariableId::keyFrame(2), VariableId::mapPoint(10),
                  VariableId::mapPoint(11)}),
        slice.variables);
    EXPECT_EQ(-1, slice.gaugeKeyFrameId);
    // An empty other lends its fixed set; a non-empty one is copied whole.
    MapSlice other;
    other.setFixed(VariableId::keyFrame(1), true);
    slice.addWholeMap(*map, &other);
    // The other slice has no variables, so the list still comes from the map: one camera, two
    // keyframes and two points.
    EXPECT_EQ(5u, slice.variables.size());
    EXPECT_TRUE(slice.isFixed(VariableId::keyFrame(1)));
    // Once the other slice has a variable, the map's content is ignored: the result is keyframe 2
    // alone, and the IMU gauge flag comes along too.
    other.variables = {VariableId::keyFrame(2)};
    other.imuGauge = false;
    slice.addWholeMap(*map, &other);
    EXPECT_EQ(ids({VariableId::keyFrame(2)}), slice.variables);
    EXPECT_FALSE(slice.imuGauge);
}

} // namespace map_slice_test
} // namespace kelvaro
