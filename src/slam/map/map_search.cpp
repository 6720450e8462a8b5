/*
 * Answers questions about covisibility, id order and distance from a map's observation tables, and
 * checks that those tables agree with each other. The covisibility count is the base: the
 * second-neighbour walk runs on top of it, and the consistency check runs that walk in turn for
 * each committed keyframe. Counts and visited ids live in two member containers, emptied before
 * they are refilled, so nothing carries over from one query to the next.
 */
#include "slam/map/map_search.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "slam/map/map.hpp"
#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

namespace {

class MapSearchImpl final : public MapSearch {
public:
    // Goes from the keyframe to its map points and back to their observers, counting one per
    // shared point. If keyframe 5 sees points 10, 11 and 12 and keyframe 7 sees 11 and 12, then 7
    // counts 2 and is reported for a minShared up to 2. A minShared of 0 or less acts like 1, as a
    // keyframe sharing nothing has no entry. The callback must not start another covisibility
    // query on this instance: that would clear the counts being walked.
    void forEachCovisibleKeyFrame(
        const Map &map, std::int32_t keyFrameId, const KeyFrameCallback &callback, int minShared) override {
        covisibilityCounts.clear();
        for (std::int32_t m : map.observedMapPointIds(keyFrameId)) {
            for (std::int32_t k : map.observers(m)) {
                if (k != keyFrameId) ++covisibilityCounts[k];
            }
        }
        for (const auto &entry : covisibilityCounts) {
            if (entry.second >= minShared) callback(entry.first);
        }
    }

    void findSecondNeighborMapPoints(const Map &map, std::int32_t keyFrameId, const MapPointCallback &callback,
        bool includeOwn, int minShared) override {
        visitedMapPoints.clear();
        // Marking the own points as visited keeps them out. With includeOwn they still arrive only
        // through a neighbour, so an own point that no qualifying neighbour sees is not reported.
        if (!includeOwn) {
            for (std::int32_t m : map.observedMapPointIds(keyFrameId)) visitedMapPoints.insert(m);
        }
        // The counts are filled before the first call back, so walking the
        // neighbours from inside it is safe.
        forEachCovisibleKeyFrame(
            map, keyFrameId,
            [&](std::int32_t neighbour) {
                if (map.findKeyFrame(neighbour, true) == nullptr) return;
                for (std::int32_t m : map.observedMapPointIds(neighbour)) {
                    if (visitedMapPoints.insert(m).second) callback(m);
                }
            },
            minShared);
    }

    void fullConsistencyCheck(const Map &map) override {
        const KeyFrame *earlier = nullptr; // the keyframe before in id order
        const KeyFrame *newest = nullptr;
        for (const auto &entry : map.keyFrames()) {
            const KeyFrame &k = entry.second;
            const std::int32_t id = entry.first;
            KELVARO_ASSERT(static_cast<std::int32_t>(k.id) == id, 71);
            for (std::int32_t m : map.observedMapPointIds(id)) {
                KELVARO_ASSERT(map.hasMapPoint(m), 73);
                KELVARO_ASSERT(map.hasObservation(id, m), 74);
            }
            // The widest walk, own points included and one shared point enough, so the neighbours'
            // lists are tested as well.
            findSecondNeighborMapPoints(
                map, id, [&](std::int32_t m) { KELVARO_ASSERT(map.hasMapPoint(m), 78); }, true, 1);
            if (k.previous != nullptr) {
                const KeyFrame &previous = *k.previous;
                KELVARO_ASSERT(previous.id < k.id, 82);
                KELVARO_ASSERT(k.time >= previous.time, 83);
                // Compares addresses, not just ids: a pointer to some other record with the same
                // id fails too.
                KELVARO_ASSERT(map.findKeyFrame(static_cast<std::int32_t>(previous.id), false) == &previous, 85);
                KELVARO_ASSERT(earlier != nullptr, 87);
                KELVARO_ASSERT(&previous == earlier, 90);
            } else {
                KELVARO_ASSERT(earlier == nullptr, 92);
            }
            earlier = &k;
            newest = &k;
        }

        // The pending keyframe must continue the chain from the newest committed one, or start it
        // when none is committed.
        if (const KeyFrame *pending = map.pendingKeyFrame()) {
            const std::int32_t id = static_cast<std::int32_t>(pending->id);
            for (std::int32_t m : map.observedMapPointIds(id)) {
                KELVARO_ASSERT(map.hasMapPoint(m), 98);
                KELVARO_ASSERT(map.hasObservation(id, m), 99);
            }
            if (pending->previous != nullptr) {
                KELVARO_ASSERT(
                    map.findKeyFrame(static_cast<std::int32_t>(pending->previous->id), false) == pending->previous, 103);
                KELVARO_ASSERT(pending->previous == newest, 104);
            } else {
                KELVARO_ASSERT(map.keyFrameCount() == 0, 106);
            }
        }

        for (const auto &entry : map.mapPoints()) {
            const std::int32_t m = entry.first;
            KELVARO_ASSERT(static_cast<std::int32_t>(entry.second.id) == m, 111);
            // The reverse direction of the keyframe loop: each observer must exist and list the
            // point exactly once.
            for (std::int32_t k : map.observers(m)) {
                KELVARO_ASSERT(map.findKeyFrame(k, true) != nullptr, 115);
                const std::vector<std::int32_t> &list = map.observedMapPointIds(k);
                const auto listed = std::count(list.begin(), list.end(), m);
                KELVARO_ASSERT(listed <= 1, 120);
                KELVARO_ASSERT(&map.mapPoint(m) == &entry.second, 122);
                KELVARO_ASSERT(listed == 1, 125);
            }
        }
    }

    std::vector<KeyFrame *> keyFramesAfter(Map &map, std::int32_t keyFrameId, std::size_t n) override {
        std::vector<KeyFrame *> out;
        // The size test below runs only after a push, so n = 0 would never match it and would
        // return every later keyframe.
        if (n == 0) return out;
        for (auto &entry : map.keyFrames()) {
            if (entry.first <= keyFrameId) continue;
            out.push_back(&entry.second);
            if (out.size() == n) break;
        }
        return out;
    }

    KeyFrame *findNearestKeyFrame(
        Map &map, const std::vector<std::int32_t> &candidates, const KeyFrame &keyFrame, float maxDistance) override {
        // The sign has to be tested here, as squaring the limit below would turn -3 into the same
        // bound as 3.
        if (maxDistance < 0 || candidates.empty() || keyFrame.pointCloud == nullptr) return nullptr;
        const Eigen::Vector3d reference = keyFrame.pose.transformPoint(keyFrame.pointCloud->centroid.cast<double>());
        KeyFrame *nearest = nullptr;
        // Distances are compared squared: a maxDistance of 3 starts the bound at 9, and a
        // candidate 2 m away lowers it to 4. The comparison is strict, so on a tie the earlier
        // candidate stays.
        float nearestDistance = maxDistance * maxDistance;
        for (std::int32_t id : candidates) {
            if (id == static_cast<std::int32_t>(keyFrame.id)) continue;
            KeyFrame *candidate = map.findKeyFrame(id, false);
            if (candidate == nullptr || candidate->pointCloud == nullptr) continue;
            const Eigen::Vector3d point = candidate->pose.transformPoint(candidate->pointCloud->centroid.cast<double>());
            const float distance = (point - reference).cast<float>().squaredNorm();
            if (distance < nearestDistance) {
                nearest = candidate;
                nearestDistance = distance;
            }
        }
        return nearest;
    }

private:
    // Ordered by id, which gives the callbacks their ascending order.
    std::map<std::int32_t, int> covisibilityCounts;
    std::unordered_set<std::int32_t> visitedMapPoints;
};

} // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
} // namespace kelvaro
