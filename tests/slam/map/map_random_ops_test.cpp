/*
 * Applies 10000 random operations to one map and checks after each that its records and indexes
 * still agree. MapExerciser owns the map and draws the operations; one that finds nothing to work
 * on returns "skip" and the run goes on. Around each step the test notes the observation pairs and
 * the removal stamp, runs the step, then checks the stamp, the map's own consistency and the
 * indexes, in that order. The choices share one generator, so adding or moving a draw changes the
 * sequence that follows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_culling.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_transform.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_random_ops_test {

using slam::Map;

// Drives a map through random operations the way the SLAM step, the
// keyframe creator, culling and deduplication use it: ids are fresh when
// created, each (keyframe, map point) pair is added once, a keyframe linked
// on both sides has its links merged before it goes.
class MapExerciser {
public:
    explicit MapExerciser(std::uint32_t seed) : rng(seed) {
        // A limit this low is reached during the run, so cullMap has keyframes to remove. The
        // values are set before create receives the parameters.
        parameters.maxKeyframes = 20;
        parameters.mapCullingKeyframeDelay = 3;
        parameters.mapCullingMinObservations = 2;
        culling = slam::MapCulling::create(parameters);
        deduplicator = slam::Deduplicator::create();
    }

    // One operation; returns its name.
    std::string step() {
        // Draws 0 to 16. Beginning a keyframe and adding an observation own two numbers each, so
        // they come up twice as often; 16 goes to the default. A new case needs a larger range
        // here, or it takes over the default's share.
        switch (pick(17)) {
        case 0:
        case 1: return beginKeyFrame();
        case 2: return commit();
        case 3: return discard();
        case 4:
        case 5: return addObservation();
        case 6: return removeObservation();
        case 7: return newMapPoint();
        case 8: return removeKeyFrame();
        case 9: return addLoopClosure();
        case 10: return changePriors();
        case 11: return addLandmarkObservation();
        case 12: return removeLandmarkObservations();
        case 13: return removeMapPoint();
        case 14: return cull();
        case 15: return mergeMapPoints();
        default: return denseOrDescriptorOrTransform();
        }
    }

    Map &map() { return *mapPtr; }

private:
    // The distribution includes both ends, hence n - 1. n must be at least 1, so callers rule out
    // empty lists before drawing from them.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    // The list must not be empty. The element is returned by value, so it stays usable after the
    // list or the map changes.
    template <typename T>
    T pickFrom(const std::vector<T> &values) {
        return values[static_cast<std::size_t>(pick(static_cast<int>(values.size())))];
    }

    // Ids come in the map's own order, oldest first. removeKeyFrame does a binary search on this
    // list and depends on that order.
    std::vector<std::int32_t> committedIds() {
        std::vector<std::int32_t> ids;
        for (const auto &entry : map().keyFrames()) ids.push_back(entry.first);
        return ids;
    }
    // Adds the keyframe not yet committed, for operations that are also allowed on it. Its id is
    // the latest handed out, so the list stays ascending.
    std::vector<std::int32_t> allKeyFrameIds() {
        std::vector<std::int32_t> ids = committedIds();
        if (const slam::KeyFrame *pending = map().pendingKeyFrame()) ids.push_back(static_cast<std::int32_t>(pending->id));
        return ids;
    }
    std::vector<std::int32_t> mapPointIds() {
        std::vector<std::int32_t> ids;
        for (const auto &entry : map().mapPoints()) ids.push_back(entry.first);
        return ids;
    }

    void observeNew(std::int32_t k) {
        // A fresh id means that neither the point nor its pair with k can exist yet. The point is
        // added before the observation that refers to it.
        const std::int32_t m = nextMapPoint++;
        map().addMapPoint(m).position = Eigen::Vector3d(pick(100) * 0.1, pick(100) * 0.1, 2);
        map().addObservation(k, m).pixels.push_back({0, 0.1f, 0.2f});
    }

    // Tries one random point and does not retry. False means there was no point or k already
    // observes the drawn one; that check is what keeps a pair from being added twice.
    bool observeExisting(std::int32_t k) {
        const std::vector<std::int32_t> points = mapPointIds();
        if (points.empty()) return false;
        const std::int32_t m = pickFrom(points);
        if (map().hasObservation(k, m)) return false;
        slam::KeyFrameObservation &observation = map().addObservation(k, m);
        observation.depth = 2;
        observation.pixels.push_back({0, 0.0f, 0.0f});
        return true;
    }

    std::string beginKeyFrame() {
        // There is at most one pending keyframe. Leaving before the counters move means a skip
        // uses up neither an id nor a time step.
        if (map().pendingKeyFrame() != nullptr) return "skip";
        const std::int32_t id = nextKeyFrame++;
        // Time and id advance together, so keyframe 4 has time 2.0, and its pose is built from x =
        // 2.0 and 0.04.
        time += 0.5;
        slam::KeyFrame &keyFrame = map().beginKeyFrame(id);
        keyFrame.time = time;
        keyFrame.pose = slam_test::makePose(Eigen::Vector3d(time, 0, 0), Eigen::Vector3d::UnitZ(), 0.01 * id);
        keyFrame.vioPose = keyFrame.pose;
        // The first keyframe has no predecessor, and begin() must not be dereferenced on an empty
        // range.
        if (map().keyFrameCount() > 0) {
            const std::int32_t newest = map().keyFramesNewestFirst().begin()->first;
            map().setPreviousKeyFrame(id, newest);
            // About three in ten keyframes stay unlinked, so the chain has gaps and removeKeyFrame
            // meets both linked and unlinked neighbours.
            if (chance(0.7)) {
                slam::KeyFrameLink link = slam::makeKeyFrameLinkKind1(util::SE3(), slam::LinkStatistics{});
                slam::swapKeyFrameLink(link, map().addLink(newest, id));
            }
        }
        // Zero to five attempts of each sort. Existing points go first: the other way round, draws
        // could be wasted on points this keyframe has just created and already observes.
        for (int i = pick(6); i > 0; --i) observeExisting(id);
        for (int i = pick(6); i > 0; --i) observeNew(id);
        // These parts are drawn independently, so keyframes with none, some or all of them occur.
        if (chance(0.3)) map().addMotion(id).rowTime = 1e-5f;
        if (chance(0.3)) map().addVelocityAndBiases(id).values[0] = 0.1;
        if (chance(0.3)) map().addFeatures(id).selectPerCamera(0);
        return "begin";
    }

    std::string commit() {
        if (map().pendingKeyFrame() == nullptr) return "skip";
        map().commitPendingKeyFrame();
        return "commit";
    }

    std::string discard() {
        // The coin is tossed only when a keyframe is pending. Commit has no such toss, so a
        // pending keyframe is about twice as likely to be committed as discarded.
        if (map().pendingKeyFrame() == nullptr || chance(0.5)) return "skip";
        map().discardPendingKeyFrame();
        return "discard";
    }

    std::string addObservation() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        return observeExisting(pickFrom(keyFrames)) ? "addObservation" : "skip";
    }

    std::string removeObservation() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        const std::int32_t k = pickFrom(keyFrames);
        // Drawing from the keyframe's own list guarantees that the pair to remove exists.
        const std::vector<std::int32_t> points = map().observedMapPointIds(k);
        if (points.empty()) return "skip";
        map().removeObservation(k, pickFrom(points));
        return "removeObservation";
    }

    std::string newMapPoint() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        // The keyframe may be an old one, so new points do not only appear on the latest keyframe.
        observeNew(pickFrom(keyFrames));
        return "newMapPoint";
    }

    std::string removeKeyFrame() {
        const std::vector<std::int32_t> keyFrames = committedIds();
        if (keyFrames.empty() || chance(0.6)) return "skip";
        const std::int32_t b = pickFrom(keyFrames);
        // This is a reference into the map, so previous has to be read from it before the keyframe
        // is removed.
        const slam::KeyFrame &keyFrame = map().keyFrame(b, false);
        std::int32_t successor = -1;
        const slam::KeyFrame *pending = map().pendingKeyFrame();
        // A pending keyframe is not in the committed list, so it has to be recognised as the
        // successor through its previous pointer.
        if (pending != nullptr && pending->previous == &keyFrame) {
            successor = static_cast<std::int32_t>(pending->id);
        } else {
            // Finds the next larger id: with 3, 5 and 8, removing 5 gives 8, while removing 8
            // finds nothing and leaves -1.
            const auto after = std::upper_bound(keyFrames.begin(), keyFrames.end(), b);
            if (after != keyFrames.end()) successor = *after;
        }
        // Ids start at 1, so -1 can stand for no neighbour.
        const std::int32_t previous = keyFrame.previous ? static_cast<std::int32_t>(keyFrame.previous->id) : -1;
        // Both links must exist to be joined into one across b. With a gap on either side there is
        // nothing to join, and the plain removal below is used.
        if (previous >= 0 && successor >= 0 && map().hasLink(previous, b) && map().hasLink(b, successor)) {
            slam::mergeConsecutiveKeyFrameLinks(previous, b, successor, map());
            return "mergeLinks";
        }
        map().removeKeyFrame(b, false);
        return "removeKeyFrame";
    }

    std::string addLoopClosure() {
        const std::vector<std::int32_t> keyFrames = committedIds();
        if (keyFrames.size() < 2) return "skip";
        std::int32_t from = pickFrom(keyFrames), to = pickFrom(keyFrames);
        if (from == to) return "skip";
        // Makes the closure run from the newer keyframe to the older: drawing 3 and 8 gives from 8
        // to 3. The same two may be drawn again later, so repeated closures are part of the run.
        if (from < to) std::swap(from, to);
        map().addLoopClosure(from, to).weight = 0.1 * pick(20);
        return "loopClosure";
    }

    std::string changePriors() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        const std::int32_t k = pickFrom(keyFrames);
        // Roughly 35 percent of the draws add one kind, 35 percent the other, and 30 percent
        // remove. Removal does not look first whether such a prior exists, so removing nothing is
        // exercised too.
        if (chance(0.7)) {
            map().addPrior(k) = chance(0.5) ? slam::makeKeyFramePriorKind3() : slam::makeKeyFramePriorKind4();
        } else {
            map().removePriorsOfKind(k, slam::KeyFramePrior::Kind::VioPose);
        }
        return "priors";
    }

    std::string addLandmarkObservation() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        const std::int32_t k = pickFrom(keyFrames);
        std::vector<std::int32_t> landmarks;
        for (const auto &entry : map().landmarks()) landmarks.push_back(entry.first);
        std::int32_t l;
        // Without landmarks one has to be created, as pickFrom needs a non-empty list; otherwise
        // about three in ten draws create one.
        if (landmarks.empty() || chance(0.3)) {
            l = nextLandmark++;
            map().addLandmark(l);
        } else {
            l = pickFrom(landmarks);
        }
        const std::int32_t c = pick(2);
        // The same landmark may be listed once per camera, so (l, 0) and (l, 1) can coexist, but
        // not (l, 0) twice. A landmark created just above cannot match here, so a skip does not
        // leave it unobserved.
        for (const slam::LandmarkObservation &listed : map().landmarkObservationsOf(k)) {
            if (listed.landmarkId == l && listed.cameraIndex == c) return "skip";
        }
        map().addLandmarkObservation(k, l, c).valid = true;
        return "landmarkObservation";
    }

    std::string removeLandmarkObservations() {
        const std::vector<std::int32_t> keyFrames = allKeyFrameIds();
        if (keyFrames.empty()) return "skip";
        const std::int32_t k = pickFrom(keyFrames);
        // The ids are copied out first, so the removal does not change a list that is being
        // walked. A landmark seen by both cameras appears twice, which makes it a likelier pick.
        std::vector<std::int32_t> listed;
        for (const slam::LandmarkObservation &observation : map().landmarkObservationsOf(k)) {
            listed.push_back(observation.landmarkId);
        }
        if (listed.empty()) return "skip";
        map().removeLandmarkObservations(k, pickFrom(listed));
        return "removeLandmarkObservations";
    }

    std::string removeMapPoint() {
        const std::vector<std::int32_t> points = mapPointIds();
        // Goes ahead in about three of ten draws, so that points last long enough to gather
        // observers. The point may still be observed when it is removed.
        if (points.empty() || chance(0.7)) return "skip";
        map().removeMapPoint(pickFrom(points));
        return "removeMapPoint";
    }

    std::string cull() {
        if (chance(0.5)) {
            const std::vector<std::int32_t> keyFrames = committedIds();
            if (keyFrames.empty()) return "skip";
            // The keyframe may be a recent one, or one that was culled before.
            culling->cullKeyFrame(map(), pickFrom(keyFrames));
            return "cullKeyFrame";
        }
        // The result is ignored, so the step is named cullMap even when nothing was culled.
        culling->cullMap(map());
        return "cullMap";
    }

    std::string mergeMapPoints() {
        const std::vector<std::int32_t> points = mapPointIds();
        if (points.size() < 2 || chance(0.6)) return "skip";
        std::vector<cv::DMatch> matches;
        // One to three matches with query and train drawn independently. A point can therefore be
        // matched with itself, appear in several matches, or be named again after an earlier match
        // has merged it away.
        for (int i = 1 + pick(3); i > 0; --i) matches.emplace_back(pickFrom(points), pickFrom(points), 0.0f);
        deduplicator->merge(map(), matches);
        return "deduplicate";
    }

    std::string denseOrDescriptorOrTransform() {
        // These four share one number in step, so each comes up about once in 68 steps.
        switch (pick(4)) {
        case 0: {
            const std::vector<std::int32_t> keyFrames = committedIds();
            if (keyFrames.empty()) return "skip";
            // The prior refers to a single committed keyframe, which later steps may remove while
            // the prior is still set.
            map().setDensePrior(slam::DensePriorRecord(), {slam::VariableId::keyFrame(pickFrom(keyFrames))});
            return "setDensePrior";
        }
        case 1: map().clearDensePrior(); return "clearDensePrior";
        case 2: {
            const std::vector<std::int32_t> points = mapPointIds();
            if (points.empty()) return "skip";
            const std::array<std::uint8_t, 32> bytes{};
            map().addDescriptor(pickFrom(points), slam::KeyPointRecord(), bytes.data(), bytes.size());
            return "addDescriptor";
        }
        default:
            // Works on the map as earlier transforms left it, so the small motions add up over the
            // run.
            slam::transformMap(map(), slam_test::makePose(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d::UnitZ(), 0.1));
            return "transformMap";
        }
    }

    std::mt19937 rng;
    std::unique_ptr<Map> mapPtr = Map::create();
    odometry::ParametersSlam parameters;
    std::unique_ptr<slam::MapCulling> culling;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    // The counters only rise, so an id is not handed out again after its keyframe, point or
    // landmark has gone.
    std::int32_t nextKeyFrame = 1;
    std::int32_t nextMapPoint = 1;
    std::int32_t nextLandmark = 1;
    double time = 0;
};

// The indexes agree both ways: beyond the map's own check, each listed map
// point names the keyframe among its observers, each listed landmark
// observation has its record and observer, every map point has a descriptor
// store, and the observers the map keeps in order (with their observations)
// are the observer set, sorted, and its records.
void checkIndexes(Map &map) {
    std::vector<std::int32_t> keyFrames;
    for (const auto &entry : map.keyFrames()) keyFrames.push_back(entry.first);
    // The pending keyframe has observations as well, and its indexes must agree just like those of
    // committed ones.
    if (const slam::KeyFrame *pending = map.pendingKeyFrame()) keyFrames.push_back(static_cast<std::int32_t>(pending->id));
    for (std::int32_t k : keyFrames) {
        // A failed ASSERT returns from this function only, not from the test, so the caller has to
        // ask for a fatal failure afterwards.
        for (std::int32_t m : map.observedMapPointIds(k)) ASSERT_EQ(1u, map.observers(m).count(k)) << k << " " << m;
        for (const slam::LandmarkObservation &observation : map.landmarkObservationsOf(k)) {
            ASSERT_TRUE(map.hasLandmark(observation.landmarkId));
            ASSERT_GE(map.landmarkObserverCount(observation.landmarkId), 1u);
        }
    }
    // Either answer is fine here; what matters is that asking does not throw.
    for (const auto &entry : map.mapPoints()) ASSERT_NO_THROW(map.hasDescriptors(entry.first));
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t m = entry.first;
        // Sorted afresh from the observer set, as an independent reference for the order the map
        // keeps itself.
        std::vector<std::int32_t> fresh(map.observers(m).begin(), map.observers(m).end());
        std::sort(fresh.begin(), fresh.end());
        ASSERT_EQ(fresh, map.sortedObservers(m)) << m;
        const std::vector<slam::KeyFrameObservation *> &observations = map.sortedObservations(m);
        // Equal sizes are required before the loop uses one index for both lists.
        ASSERT_EQ(fresh.size(), observations.size()) << m;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            // Compares addresses, not contents: the kept pointer must lead to the current record,
            // and a pointer to an equal copy or a former place would fail.
            ASSERT_EQ(&map.observation(fresh[i], m), observations[i]) << fresh[i] << " " << m;
        }
    }
}

// Every (keyframe, map point) pair the map observes.
std::vector<std::pair<std::int32_t, std::int32_t>> observationPairs(Map &map) {
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (const auto &entry : map.mapPoints()) {
        // The order is keyframe, then point, as hasObservation takes them. The sorted lists can be
        // relied on because checkIndexes compared them with the observer sets after the previous
        // step.
        for (std::int32_t k : map.sortedObservers(entry.first)) pairs.push_back({k, entry.first});
    }
    return pairs;
}

TEST(MapRandomOperations, EveryStepLeavesAConsistentMap) {
    // With a fixed seed a failing step number can be replayed on the same standard library; the
    // distributions may draw differently on another.
    MapExerciser exerciser(20240611);
    auto search = slam::MapSearch::create();
    std::size_t largestMap = 0;
    for (int i = 0; i < 10000; ++i) {
        // Declared outside the assertion so that later messages can name the operation. If step
        // throws, it is still empty and the step number is the clue.
        std::string name;
        // A copy taken before the step, since the step may remove the points and keyframes it
        // names.
        const auto pairsBefore = observationPairs(exerciser.map());
        const std::uint64_t stampBefore = exerciser.map().observationRemovalStamp();
        ASSERT_NO_THROW(name = exerciser.step()) << "step " << i;
        // Callers skip looking observations up while the stamp holds: no
        // step may lose one without changing it.
        const bool lostOne = std::any_of(pairsBefore.begin(), pairsBefore.end(),
            [&](const std::pair<std::int32_t, std::int32_t> &p) { return !exerciser.map().hasObservation(p.first, p.second); });
        // Checked in one direction only: the stamp may also change when no observation was lost.
        if (lostOne) ASSERT_NE(stampBefore, exerciser.map().observationRemovalStamp()) << "step " << i << " " << name;
        ASSERT_NO_THROW(search->fullConsistencyCheck(exerciser.map())) << "step " << i << " " << name;
        checkIndexes(exerciser.map());
        // Stops at the first inconsistent step; going on would report follow-up damage instead of
        // the operation that caused it.
        if (HasFatalFailure()) FAIL() << "step " << i << " " << name;
        // Keeps the peak, as culling and removals can leave the final map small. The check after
        // the loop uses it to rule out a run made mostly of skips.
        largestMap = std::max(largestMap, exerciser.map().keyFrameCount());
    }
    // The sequence did build a map worth checking.
    EXPECT_GT(largestMap, 10u);
    // Nor may another map share it.
    EXPECT_NE(Map::create()->observationRemovalStamp(), exerciser.map().observationRemovalStamp());
}

} // namespace map_random_ops_test
} // namespace kelvaro
