/*
 * Checks how the map's parts depend on each other: which points, landmarks, links and side records
 * go when an observation or keyframe goes, and which stay. Two tables drive the larger tests: one
 * builds a map, acts on it and checks the result; the other makes a refused call and compares a
 * text of the map before and after it. The shared builders give small maps whose ids and observer
 * counts decide the expected outcome, so a change to a builder alters many expectations at once.
 * The remaining tests cover iteration order, lookups, descriptor storage, clearing and NaN
 * detection.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_store_test {

using slam::Map;
using slam_test::appendKeyFrame;
using slam_test::observe;
using test::errorText;

// Everything the cascade rules touch, in one line, to see that a refused
// call changed nothing.
std::string describe(const Map &map) {
    // The text holds ids, chain pointers and counts only, so a changed position, prior or
    // descriptor would not show here. Committed keyframes print as k2<1[10,12,], where the number
    // after "<" is the previous keyframe's id and 0 means there is none.
    std::ostringstream out;
    for (const auto &entry : map.keyFrames()) {
        out << "k" << entry.first << "<" << (entry.second.previous ? int(entry.second.previous->id) : 0) << "[";
        for (std::int32_t m : map.observedMapPointIds(entry.first)) out << m << ",";
        out << "]";
    }
    // The pending keyframe is not part of keyFrames(), so it needs its own entry to show up in the
    // comparison.
    if (const slam::KeyFrame *pending = map.pendingKeyFrame()) {
        out << " pending" << pending->id << "<" << (pending->previous ? int(pending->previous->id) : 0);
    }
    out << " links:";
    for (const auto &entry : map.links()) out << entry.first.first << "-" << entry.first.second << ",";
    out << " points:";
    // The points are printed in the map's own iteration order, unsorted. That is enough for
    // comparing one map with itself around a call, but not for comparing two maps built
    // separately.
    for (const auto &entry : map.mapPoints()) out << entry.first << "/" << map.observerCount(entry.first) << ",";
    out << " landmarks:" << map.landmarkCount();
    return out.str();
}

// Tells from errorText's result whether the call ended in the expected exception: a text starting
// with "<" counts as a no. Searching backwards from position 0 can match only at the very start,
// so a "<" later in the message, as in "raw_hash_map<>::at", does no harm.
bool throwsOutOfRange(const std::function<void()> &call) {
    const std::string text = errorText<std::out_of_range>(call);
    return text.rfind("<", 0) != 0;
}

// Keyframes 1, 2, 3 in a chain; 1 and 2 see point 10, each also sees one
// point of its own (11, 12); 3 sees 12 and 13.
void chainOfThree(Map &map, bool link12, bool link23) {
    // The observer counts come out as 10: two, 11: one, 12: two, 13: one. Removing keyframe 1
    // therefore takes point 11, removing 3 takes 13, and removing 2 takes no point. The cases
    // below rely on these numbers.
    appendKeyFrame(map, 1);
    appendKeyFrame(map, 2, link12);
    appendKeyFrame(map, 3, link23);
    observe(map, 1, 10);
    observe(map, 1, 11);
    observe(map, 2, 10);
    observe(map, 2, 12);
    observe(map, 3, 12);
    observe(map, 3, 13);
}

// A pending keyframe 5 after keyframe 1 with everything a SLAM step may
// attach to it.
void pendingWithAttachments(Map &map) {
    appendKeyFrame(map, 1);
    observe(map, 1, 10);
    // The keyframe has to exist before the calls below name it: setting the previous of a missing
    // keyframe throws.
    slam::KeyFrame &pending = map.beginKeyFrame(5);
    pending.time = 2;
    map.setPreviousKeyFrame(5, 1);
    map.addLink(1, 5).kind = slam::KeyFrameLink::Kind::RelativePose;
    // Point 10 is shared with keyframe 1 and point 20 belongs to keyframe 5 alone, so dropping 5
    // must lower one count and erase the other point.
    observe(map, 5, 10);
    observe(map, 5, 20);
    map.addPrior(5) = slam::makeKeyFramePriorKind2();
    map.addMotion(5).rowTime = 1e-5f;
    map.addVelocityAndBiases(5).values[0] = 1;
    map.addFeatures(5).selectPerCamera(0);
    // Keyframe 5 is the only observer of landmark 7, so the landmark has to go with it.
    map.addLandmark(7);
    map.addLandmarkObservation(5, 7, 0);
    map.addLoopClosure(5, 1);
}

// Shared by both ways of dropping the pending keyframe, so discardPendingKeyFrame() and
// removeKeyFrame(5, true) are held to the same result.
void expectNothingLeftOfFive(const Map &map) {
    EXPECT_EQ(nullptr, map.pendingKeyFrame());
    EXPECT_EQ(nullptr, map.findKeyFrame(5, true));
    // For an id without a keyframe these two lists throw, while priors() and loopClosuresFrom()
    // below answer with an empty range. Callers cannot treat the two groups alike.
    EXPECT_TRUE(throwsOutOfRange([&] { map.observedMapPointIds(5); }));
    EXPECT_TRUE(throwsOutOfRange([&] { map.landmarkObservationsOf(5); }));
    EXPECT_FALSE(map.hasMapPoint(20));
    // Keyframe 1 still sees point 10, so its count drops from two to one and the point stays.
    EXPECT_EQ(1u, map.observerCount(10));
    EXPECT_FALSE(map.hasLink(1, 5));
    EXPECT_TRUE(map.priors(5).empty());
    EXPECT_FALSE(map.hasMotion(5));
    EXPECT_FALSE(map.hasVelocityAndBiases(5));
    EXPECT_FALSE(map.hasFeatures(5));
    EXPECT_FALSE(map.hasLandmark(7));
    EXPECT_TRUE(map.loopClosuresFrom(5).empty());
}

// One row of the cascade table. The three functions run in the order build, act, check on the same
// map, and nothing carries over to the next row.
struct CascadeCase {
    const char *name;
    std::function<void(Map &)> build;
    std::function<void(Map &)> act;
    std::function<void(Map &)> check;
};

// Each row states one rule about what a removal takes along. A row passes only if its own checks
// hold and the consistency check afterwards finds nothing to throw about.
TEST(MapStore, CascadeRules) {
    const std::vector<CascadeCase> cases = {
        {"the last observation takes the point, its observers and descriptors",
            [](Map &map) {
                appendKeyFrame(map, 1);
                observe(map, 1, 10);
                const std::uint8_t bytes[4] = {1, 2, 3, 4};
                map.addDescriptor(10, slam::KeyPointRecord(), bytes, 4);
            },
            [](Map &map) { map.removeObservation(1, 10); },
            [](Map &map) {
                EXPECT_FALSE(map.hasMapPoint(10));
                EXPECT_TRUE(throwsOutOfRange([&] { map.observers(10); }));
                // Asking about descriptors of a missing point throws instead of returning false.
                // The exact text pins that the error comes from the hash map's own at().
                EXPECT_EQ("absl::container_internal::raw_hash_map<>::at",
                    errorText<std::out_of_range>([&] { map.hasDescriptors(10); }));
                EXPECT_TRUE(map.observedMapPointIds(1).empty());
            }},
        {"one of two observations keeps the point",
            [](Map &map) { chainOfThree(map, false, false); },
            [](Map &map) { map.removeObservation(1, 10); },
            [](Map &map) {
                // ASSERT leaves only this lambda, so the lookups below are skipped when the point
                // is gone, but the consistency check after the row still runs.
                ASSERT_TRUE(map.hasMapPoint(10));
                EXPECT_EQ(std::vector<std::int32_t>{2}, map.sortedObservers(10));
                EXPECT_EQ(std::vector<std::int32_t>{11}, map.observedMapPointIds(1));
            }},
        {"removing a keyframe's observations keeps the points others see",
            [](Map &map) { chainOfThree(map, false, false); },
            [](Map &map) { map.removeObservationsOf(2); },
            [](Map &map) {
                EXPECT_TRUE(map.hasMapPoint(10));
                EXPECT_TRUE(map.hasMapPoint(12));
                // The keyframe itself stays: its list is empty, whereas the list of a missing
                // keyframe would throw.
                EXPECT_TRUE(map.observedMapPointIds(2).empty());
                EXPECT_FALSE(map.hasObservation(2, 10));
            }},
        {"removing a keyframe's observations takes the points only it saw",
            [](Map &map) { chainOfThree(map, false, false); },
            [](Map &map) { map.removeObservationsOf(1); },
            [](Map &map) {
                // Point 11 had keyframe 1 as its only observer, while 10 is still held by keyframe
                // 2.
                EXPECT_FALSE(map.hasMapPoint(11));
                EXPECT_TRUE(map.hasMapPoint(10));
                EXPECT_EQ((std::vector<std::int32_t>{10, 12}), map.observedMapPointIds(2));
            }},
        {"removing b of a-b-c linked to c only joins c to a",
            [](Map &map) { chainOfThree(map, false, true); },
            [](Map &map) { map.removeKeyFrame(2, false); },
            [](Map &map) {
                EXPECT_FALSE(map.hasLink(2, 3));
                // Addresses are compared, not ids: previous must point at the keyframe stored in
                // this map, so a pointer to a copy with id 1 would fail.
                EXPECT_EQ(&map.keyFrame(1, false), map.keyFrame(3, false).previous);
                EXPECT_EQ(2u, map.keyFrameCount());
                EXPECT_EQ(std::vector<std::int32_t>{1}, map.sortedObservers(10));
                EXPECT_TRUE(map.hasMapPoint(12)); // 3 still sees it
            }},
        {"removing b of a-b-c linked from a only joins c to a",
            [](Map &map) { chainOfThree(map, true, false); },
            [](Map &map) { map.removeKeyFrame(2, false); },
            [](Map &map) {
                // The mirror of the case before: the link is on the older side this time. One
                // linked side is allowed; a keyframe linked on both sides is refused, as the
                // misuse table shows.
                EXPECT_FALSE(map.hasLink(1, 2));
                EXPECT_EQ(&map.keyFrame(1, false), map.keyFrame(3, false).previous);
            }},
        {"removing the oldest keyframe leaves the next one first",
            [](Map &map) { chainOfThree(map, true, true); },
            [](Map &map) { map.removeKeyFrame(1, false); },
            [](Map &map) {
                // With nothing older to join to, the pointer must become null rather than keep
                // pointing at the removed keyframe. The link between 2 and 3 does not involve
                // keyframe 1 and survives.
                EXPECT_EQ(nullptr, map.keyFrame(2, false).previous);
                EXPECT_FALSE(map.hasLink(1, 2));
                EXPECT_TRUE(map.hasLink(2, 3));
                EXPECT_FALSE(map.hasMapPoint(11));
            }},
        {"removing the newest committed keyframe re-points the pending one",
            [](Map &map) {
                // The chain is built without links so that keyframe 3 ends up linked on one side
                // only, to the pending keyframe 4.
                chainOfThree(map, false, false);
                map.beginKeyFrame(4).time = 10;
                map.setPreviousKeyFrame(4, 3);
                map.addLink(3, 4);
            },
            [](Map &map) { map.removeKeyFrame(3, false); },
            [](Map &map) {
                // Re-pointing has to reach the pending keyframe too, although it is not among the
                // committed ones; otherwise its previous pointer would be left on a removed
                // keyframe.
                EXPECT_EQ(&map.keyFrame(2, false), map.pendingKeyFrame()->previous);
                EXPECT_FALSE(map.hasLink(3, 4));
                EXPECT_FALSE(map.hasMapPoint(13));
            }},
        {"discarding a pending keyframe leaves nothing under its id",
            pendingWithAttachments, [](Map &map) { map.discardPendingKeyFrame(); }, expectNothingLeftOfFive},
        {"removing the pending id with includePending discards it",
            pendingWithAttachments, [](Map &map) { map.removeKeyFrame(5, true); }, expectNothingLeftOfFive},
        {"the pending keyframe is seen only through includePending",
            pendingWithAttachments, [](Map &) {},
            [](Map &map) {
                EXPECT_EQ(map.pendingKeyFrame(), &map.keyFrame(5, true));
                // The two lookups differ on a miss: keyFrame() throws, findKeyFrame() returns
                // null.
                EXPECT_TRUE(throwsOutOfRange([&] { map.keyFrame(5, false); }));
                EXPECT_EQ(nullptr, map.findKeyFrame(5, false));
                // Keyframe 5 exists but is not counted or iterated until it is committed, so only
                // keyframe 1 appears.
                EXPECT_EQ(1u, map.keyFrameCount());
                std::vector<std::int32_t> ids;
                for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
                EXPECT_EQ(std::vector<std::int32_t>{1}, ids);
            }},
        {"committing keeps everything stored under the id",
            pendingWithAttachments, [](Map &map) { map.commitPendingKeyFrame(); },
            [](Map &map) {
                EXPECT_EQ(nullptr, map.pendingKeyFrame());
                EXPECT_EQ(2u, map.keyFrameCount());
                // The previous pointer set while 5 was pending must still lead to keyframe 1 after
                // the commit.
                EXPECT_EQ(&map.keyFrame(1, false), map.keyFrame(5, false).previous);
                EXPECT_TRUE(map.hasObservation(5, 20));
                EXPECT_TRUE(map.hasLink(1, 5));
                EXPECT_TRUE(map.hasMotion(5));
                EXPECT_EQ(1u, map.landmarkObserverCount(7));
            }},
        {"removing a keyframe releases landmarks, loop closures and side records",
            [](Map &map) {
                chainOfThree(map, false, false);
                map.addLandmark(7);
                map.addLandmark(8);
                // Landmark 7 gets two observations, both from keyframe 1, and landmark 8 gets one
                // each from keyframes 1 and 2. Removing keyframe 1 must therefore take 7 and leave
                // 8 with one observer.
                map.addLandmarkObservation(1, 7, 0);
                map.addLandmarkObservation(1, 7, 1);
                map.addLandmarkObservation(1, 8, 0);
                map.addLandmarkObservation(2, 8, 1);
                // Keyframe 1 is once the target and once the source of a loop closure. Both must
                // go, which leaves 3 to 2 as the only one.
                map.addLoopClosure(3, 1);
                map.addLoopClosure(1, 3);
                map.addLoopClosure(3, 2);
                map.addPrior(1);
                map.addMotion(1);
                map.addVelocityAndBiases(1);
                map.addFeatures(1);
            },
            [](Map &map) { map.removeKeyFrame(1, false); },
            [](Map &map) {
                EXPECT_FALSE(map.hasLandmark(7));
                ASSERT_TRUE(map.hasLandmark(8));
                EXPECT_EQ(1u, map.landmarkObserverCount(8));
                EXPECT_EQ(1u, map.landmarkObservationsOf(2).size());
                EXPECT_TRUE(map.loopClosuresFrom(1).empty());
                ASSERT_EQ(1u, map.loopClosuresFrom(3).size());
                EXPECT_EQ(2, map.loopClosuresFrom(3).begin()->first);
                EXPECT_TRUE(map.priors(1).empty());
                EXPECT_FALSE(map.hasMotion(1));
                EXPECT_FALSE(map.hasVelocityAndBiases(1));
                EXPECT_FALSE(map.hasFeatures(1));
            }},
        {"the last landmark observation takes the landmark; its records stay",
            [](Map &map) {
                appendKeyFrame(map, 1);
                map.addLandmark(7);
                map.addLandmarkObservation(1, 7, 0).valid = true;
                map.addLandmarkObservation(1, 7, 1);
            },
            [](Map &map) { map.removeLandmarkObservations(1, 7); },
            [](Map &map) {
                EXPECT_FALSE(map.hasLandmark(7));
                EXPECT_TRUE(map.landmarkObservationsOf(1).empty());
                // The record can still be found after the landmark and the keyframe's list entry
                // are gone, so hasLandmarkObservation() does not prove that the landmark exists.
                EXPECT_TRUE(map.hasLandmarkObservation(1, 7, 0));
            }},
        {"addMapPoint on an existing id keeps the position, empties observers and descriptors",
            [](Map &map) {
                appendKeyFrame(map, 1);
                observe(map, 1, 10, Eigen::Vector3d(1, 2, 3));
                const std::uint8_t bytes[2] = {5, 6};
                map.addDescriptor(10, slam::KeyPointRecord(), bytes, 2);
            },
            [](Map &map) { map.addMapPoint(10); },
            [](Map &map) {
                EXPECT_EQ(Eigen::Vector3d(1, 2, 3), map.mapPoint(10).position);
                // A point may stand with no observers after this call. That differs from removing
                // its last observation, which erases the point.
                EXPECT_EQ(0u, map.observerCount(10));
                EXPECT_FALSE(map.hasDescriptors(10));
            }},
        {"clearDensePrior empties the variables and keeps the record",
            [](Map &map) {
                appendKeyFrame(map, 1);
                slam::DensePriorRecord prior;
                prior.state = 1;
                prior.matrix = Eigen::MatrixXd::Identity(2, 2);
                map.setDensePrior(prior, {slam::VariableId::keyFrame(1)});
                EXPECT_TRUE(map.hasDensePrior());
            },
            [](Map &map) { map.clearDensePrior(); },
            [](Map &map) {
                EXPECT_FALSE(map.hasDensePrior());
                EXPECT_TRUE(map.densePriorVariables().empty());
                // The record keeps its state and its 2 by 2 matrix, so a non-zero state does not
                // mean that a prior is present; hasDensePrior() is the one to ask.
                EXPECT_EQ(1u, map.densePrior().state);
                EXPECT_EQ(2, map.densePrior().matrix.rows());
            }},
    };
    auto search = slam::MapSearch::create();
    for (const CascadeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each row, so leftovers of one case cannot hide or cause a failure in the
        // next. The search object is shared by the whole table.
        auto map = Map::create();
        c.build(*map);
        c.act(*map);
        c.check(*map);
        EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
    }
}

// One call that must be refused, with the kind of error it is refused with.
struct MisuseCase {
    const char *name;
    std::function<void(Map &)> call;
    // Expected text of a std::runtime_error; empty: a std::out_of_range.
    std::string runtimeError;
};

// Calls that callers never make with these arguments are refused before
// anything changes.
TEST(MapStore, MisuseIsRefusedAndChangesNothing) {
    const std::vector<MisuseCase> cases = {
        {"removing a keyframe linked on both sides", [](Map &map) { map.removeKeyFrame(2, false); },
            "Kelvaro error: x:311"},
        {"removing a missing keyframe", [](Map &map) { map.removeKeyFrame(9, false); }, ""},
        {"removing a missing keyframe with includePending", [](Map &map) { map.removeKeyFrame(9, true); }, ""},
        {"a missing previous keyframe", [](Map &map) { map.setPreviousKeyFrame(3, 9); }, ""},
        {"the previous of a missing keyframe", [](Map &map) { map.setPreviousKeyFrame(9, 1); }, ""},
        {"committing without a pending keyframe", [](Map &map) { map.commitPendingKeyFrame(); },
            "Kelvaro error: x:151021"},
        {"finding a missing landmark", [](Map &map) { map.findLandmark(9); }, ""},
        {"a missing keyframe", [](Map &map) { map.keyFrame(9, true); }, ""},
        {"a missing map point", [](Map &map) { map.mapPoint(99); }, ""},
        {"a missing observation", [](Map &map) { map.observation(1, 12); }, ""},
        {"a missing link", [](Map &map) { map.link(1, 3); }, ""},
        {"a missing camera", [](Map &map) { map.camera(0); }, ""},
        {"removing an observation of a missing point", [](Map &map) { map.removeObservation(1, 99); }, ""},
        {"removing a set with a missing point", [](Map &map) { map.removeMapPoints({10, 99}); }, ""},
        {"observers of a missing point", [](Map &map) { map.observerCount(99); }, ""},
        {"removing a missing landmark", [](Map &map) { map.removeLandmark(9); }, ""},
        {"descriptors of a missing point", [](Map &map) { map.descriptors(99); }, ""},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = Map::create();
        // All rows use the fully linked chain, which gives keyframe 2 a link on both sides. It
        // also makes some misses subtle: point 12 exists but keyframe 1 does not see it, and
        // keyframes 1 and 3 exist but have no link between them.
        chainOfThree(*map, true, true);
        const std::string before = describe(*map);
        if (c.runtimeError.empty()) {
            EXPECT_TRUE(throwsOutOfRange([&] { c.call(*map); }));
        } else {
            // std::out_of_range derives from std::logic_error, not from std::runtime_error, so the
            // two kinds of refusal cannot stand in for each other.
            EXPECT_EQ(c.runtimeError, errorText<std::runtime_error>([&] { c.call(*map); }));
        }
        // This matters most for the set {10, 99}: point 10 exists, so an unchanged text shows that
        // it was not erased before 99 turned out to be missing.
        EXPECT_EQ(before, describe(*map));
    }
    // Without a pending keyframe there is nothing to discard.
    auto map = Map::create();
    chainOfThree(*map, true, true);
    const std::string before = describe(*map);
    // Discarding is a harmless no-op here, unlike committing, which throws without a pending
    // keyframe.
    map->discardPendingKeyFrame();
    EXPECT_EQ(before, describe(*map));
}

TEST(MapStore, RangesAndLookups) {
    auto map = Map::create();
    // Added out of order on purpose: iteration follows the ids, not the order of insertion, and
    // "newest" means the highest id.
    for (std::int32_t id : {3, 1, 2}) map->addKeyFrame(id);
    std::vector<std::int32_t> ascending, descending;
    for (const auto &entry : map->keyFrames()) ascending.push_back(entry.first);
    for (const auto &entry : map->keyFramesNewestFirst()) descending.push_back(entry.first);
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), ascending);
    EXPECT_EQ((std::vector<std::int32_t>{3, 2, 1}), descending);

    // Observations in the order added; observers sorted whatever the set order.
    for (std::int32_t m : {30, 10, 20}) observe(*map, 2, m).depth = static_cast<float>(m);
    std::vector<float> depths;
    for (const slam::KeyFrameObservation &observation : map->observationsOf(2)) depths.push_back(observation.depth);
    EXPECT_EQ((std::vector<float>{30, 10, 20}), depths);
    for (std::int32_t k : {3, 1}) observe(*map, k, 10);
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), map->sortedObservers(10));

    // A loop closure fetched by loopClosure has no ids; addLoopClosure sets them.
    EXPECT_TRUE(map->loopClosuresFrom(2).empty());
    // Fetching a closure that is not there creates it with default values. The list of targets
    // further down proves it: it holds 1, which was only ever fetched, next to 2, which was added.
    const slam::LoopClosure &fetched = map->loopClosure(3, 1);
    EXPECT_EQ(0, fetched.from);
    EXPECT_EQ(0, fetched.to);
    EXPECT_EQ(1.0, fetched.weight);
    const slam::LoopClosure &added = map->addLoopClosure(3, 2);
    EXPECT_EQ(3, added.from);
    EXPECT_EQ(2, added.to);
    std::vector<std::int32_t> targets;
    for (const auto &entry : map->loopClosuresFrom(3)) targets.push_back(entry.first);
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), targets);

    // Priors keep their order; removal by kind keeps the others'.
    EXPECT_TRUE(map->priors(1).empty());
    map->addPrior(1) = slam::makeKeyFramePriorKind3();
    map->addPrior(1) = slam::makeKeyFramePriorKind2();
    // Time 7 marks this prior apart from the first one of the same kind, whose time is 0.
    slam::KeyFramePrior &second = map->addPrior(1);
    second = slam::makeKeyFramePriorKind3();
    second.time = 7;
    // With two priors of this kind, the earlier one is returned, hence time 0 and not 7.
    EXPECT_EQ(0.0, map->findPrior(1, slam::KeyFramePrior::Kind::VioPose)->time);
    EXPECT_EQ(nullptr, map->findPrior(1, slam::KeyFramePrior::Kind::AbsolutePose));
    map->removePriorsOfKind(1, slam::KeyFramePrior::Kind::VelocityAndBiases);
    ASSERT_EQ(2u, map->priors(1).size());
    // The marked prior was at index 2; with the middle one removed it moves up to index 1, so
    // indexes do not survive a removal.
    EXPECT_EQ(7.0, map->priors(1)[1].time);
}

TEST(MapStore, DescriptorsKeepTheirOrderAndCopy) {
    auto map = Map::create();
    appendKeyFrame(*map, 1);
    observe(*map, 1, 10);
    EXPECT_FALSE(map->hasDescriptors(10));
    const std::uint8_t first[3] = {1, 2, 3}, second[3] = {4, 5, 6};
    slam::KeyPointRecord record;
    // Sizes 2 and 5 tag the two key points, so a mix-up between key points and byte rows would
    // show below.
    record.size = 2;
    map->addDescriptor(10, record, first, 3);
    record.size = 5;
    map->addDescriptor(10, record, second, 3);
    EXPECT_EQ(3u, map->descriptorLength());
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<float> sizes;
    for (const slam::DescriptorObservationView &view : map->descriptors(10)) {
        // The view hands out a bare pointer; the number of bytes to read comes from the map's
        // descriptor length, 3 here.
        bytes.emplace_back(view.data(), view.data() + 3);
        sizes.push_back(view.keyPoint.size);
    }
    EXPECT_EQ((std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6}}), bytes);
    EXPECT_EQ((std::vector<float>{2, 5}), sizes);

    // The object form takes bytes and key point from the observation.
    const slam::DescriptorObservationView view = *map->descriptors(10).begin();
    auto other = Map::create();
    other->addMapPoint(10);
    other->addDescriptor(10, view, 3);
    EXPECT_EQ(1u, other->descriptors(10).size());

    auto target = Map::create();
    // The target has no point 10 beforehand, yet descriptors(10) works afterwards, although it
    // throws for a missing point. The copy therefore makes the entry itself.
    map->copyDescriptorsTo(10, *target);
    EXPECT_EQ(3u, target->descriptorLength());
    ASSERT_EQ(2u, target->descriptors(10).size());
    // The second row starts with 4, so the order of the rows survived the copy.
    EXPECT_EQ(4, (*std::next(target->descriptors(10).begin())).data()[0]);

    map->clearDescriptors(10);
    EXPECT_FALSE(map->hasDescriptors(10));
    // The length outlives the last descriptor, so a non-zero length does not mean that the map
    // holds any.
    EXPECT_EQ(3u, map->descriptorLength());
}

// Matching reads every stored row with the map's one length: a descriptor
// of another length (or none) is refused while the map holds descriptors,
// in the map and in a copy's target. The last length given once won.
TEST(MapStore, DescriptorsOfOneMapShareTheirLength) {
    auto map = Map::create();
    appendKeyFrame(*map, 1);
    observe(*map, 1, 10);
    observe(*map, 1, 11);
    const std::uint8_t bytes[32] = {7};
    map->addDescriptor(10, slam::KeyPointRecord(), bytes, 32);
    EXPECT_EQ("Kelvaro error: a descriptor of 16 bytes cannot join a map of 32-byte descriptors",
        errorText<std::runtime_error>([&] { map->addDescriptor(11, slam::KeyPointRecord(), bytes, 16); }));
    EXPECT_EQ("Kelvaro error: a map point descriptor needs at least one byte",
        errorText<std::runtime_error>([&] { map->addDescriptor(11, slam::KeyPointRecord(), bytes, 0); }));
    // The refused calls must leave no empty or partial entry behind on point 11, and the length
    // must still be 32.
    EXPECT_FALSE(map->hasDescriptors(11));
    EXPECT_EQ(32u, map->descriptorLength());

    auto target = Map::create();
    target->addMapPoint(5);
    target->addDescriptor(5, slam::KeyPointRecord(), bytes, 16);
    // The message names the incoming length first and the length of the map being added to second.
    // Here that map is the target, not the source.
    EXPECT_EQ("Kelvaro error: a descriptor of 32 bytes cannot join a map of 16-byte descriptors",
        errorText<std::runtime_error>([&] { map->copyDescriptorsTo(10, *target); }));

    // Without descriptors left, a map takes another length.
    map->clearDescriptors(10);
    // The remembered length is still 32 at this point, but it binds only while descriptors exist.
    // Point 11 never received one, so clearing point 10 emptied the map of them.
    map->addDescriptor(11, slam::KeyPointRecord(), bytes, 16);
    EXPECT_EQ(16u, map->descriptorLength());
}

TEST(MapStore, ClearKeepsDescriptorLengthAndPriorRecord) {
    auto map = Map::create();
    chainOfThree(*map, true, true);
    const std::uint8_t bytes[8] = {};
    map->addDescriptor(10, slam::KeyPointRecord(), bytes, 8);
    slam::DensePriorRecord prior;
    prior.state = 1;
    map->setDensePrior(prior, {slam::VariableId::keyFrame(1)});
    map->setAligned(true);
    map->addCamera(0);
    map->beginKeyFrame(4);
    // Called with links, a pending keyframe, a camera, a prior and the aligned flag all set, so
    // each check below sees a real change.
    map->clear();
    EXPECT_EQ(0u, map->keyFrameCount());
    EXPECT_EQ(0u, map->mapPointCount());
    EXPECT_EQ(0u, map->cameraCount());
    EXPECT_EQ(nullptr, map->pendingKeyFrame());
    EXPECT_TRUE(map->links().empty());
    EXPECT_FALSE(map->isAligned());
    EXPECT_FALSE(map->hasDensePrior());
    // Clearing drops the prior's variables but not its record, the same split that
    // clearDensePrior() makes.
    EXPECT_EQ(1u, map->densePrior().state);
    EXPECT_EQ(8u, map->descriptorLength());
}

TEST(MapStore, ContainsNaNLooksAtPositionsAndPoses) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto map = Map::create();
    appendKeyFrame(*map, 1);
    observe(*map, 1, 10);
    EXPECT_FALSE(map->containsNaN());
    map->mapPoint(10).position.x() = inf;
    // Infinity is not NaN, so this is no general test for finite values.
    EXPECT_FALSE(map->containsNaN());
    map->mapPoint(10).position.x() = nan;
    EXPECT_TRUE(map->containsNaN());
    // Back to a finite value, so that the next positive answer can come only from the pending
    // keyframe's pose.
    map->mapPoint(10).position.x() = 0;
    map->beginKeyFrame(2).pose.quaternion().w() = nan;
    EXPECT_TRUE(map->containsNaN());
    // Dropping the pending keyframe takes its NaN along; the last check then depends on the
    // committed keyframe's translation alone.
    map->discardPendingKeyFrame();
    map->keyFrame(1, false).pose.translation().z() = nan;
    EXPECT_TRUE(map->containsNaN());
}

} // namespace map_store_test
} // namespace kelvaro
