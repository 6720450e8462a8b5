/*
 * Folds matched map points together in two passes: the first copies missing observations to each
 * surviving point, the second removes the merged points. Both merge calls share mergeRecording,
 * which fills an undo record only when given one. undo replays that record backwards, removed
 * points first and added observations after. The scratch members are reused between calls, so one
 * object serves one call at a time.
 */
#include "slam/map/deduplicator.hpp"

#include <algorithm>
#include <unordered_map>

#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

namespace {

class DeduplicatorImpl final : public Deduplicator {
public:
    void merge(Map &map, const std::vector<cv::DMatch> &matches) override { mergeRecording(map, matches, nullptr); }

    void merge(Map &map, const std::vector<cv::DMatch> &matches, Undo &undo) override {
        // Cleared first so that the record describes this merge alone.
        undo.addedObservations.clear();
        undo.removedPoints.clear();
        mergeRecording(map, matches, &undo);
    }

    void undo(Map &map, const Undo &undo) override {
        // Points return before the added observations go, since a merged point may itself have
        // received copies. With matches 3 into 7 and 1 into 3, point 3 is recorded together with
        // the observations copied from 1; it returns with them and the second loop then strips
        // them.
        for (auto removed = undo.removedPoints.rbegin(); removed != undo.removedPoints.rend(); ++removed) {
            const std::int32_t id = static_cast<std::int32_t>(removed->point.id);
            MapPoint &point = map.addMapPoint(id);
            point = removed->point;
            for (std::size_t i = 0; i < removed->observers.size(); ++i) {
                map.addObservation(removed->observers[i], id) = removed->observations[i];
            }
            if (!removed->hasDescriptors) continue;
            map.clearDescriptors(id);
            // Rows are packed without a stored length: 3 key points and 96 bytes give a length of
            // 32, so row 2 starts at byte 64.
            const std::size_t length = removed->descriptorKeyPoints.empty()
                ? 0
                : removed->descriptorBytes.size() / removed->descriptorKeyPoints.size();
            for (std::size_t i = 0; i < removed->descriptorKeyPoints.size(); ++i) {
                map.addDescriptor(id, removed->descriptorKeyPoints[i], removed->descriptorBytes.data() + i * length,
                    static_cast<std::uint64_t>(length));
            }
        }
        for (auto added = undo.addedObservations.rbegin(); added != undo.addedObservations.rend(); ++added) {
            if (map.hasObservation(added->first, added->second)) map.removeObservation(added->first, added->second);
        }
    }

private:
    void mergeRecording(Map &map, const std::vector<cv::DMatch> &matches, Undo *undo) {
        merged.clear();
        for (const cv::DMatch &match : matches) {
            const std::int32_t query = match.queryIdx;
            const std::int32_t train = match.trainIdx;
            // Looked up only for its exception: an unknown query point stops the merge before this
            // match copies anything.
            map.mapPoint(query);
            // A point matched with itself would otherwise be removed as its
            // own duplicate.
            if (train == query) continue;
            merged[train] = query;
            if (!map.hasMapPoint(train)) continue;
            observersOfTrain.assign(map.observers(train).begin(), map.observers(train).end());
            std::sort(observersOfTrain.begin(), observersOfTrain.end());
            for (std::int32_t k : observersOfTrain) {
                if (map.hasObservation(k, query)) continue;
                KeyFrameObservation copy = map.observation(k, train);
                // The assignment below overwrites the id that addObservation wrote, so the copy
                // has to carry the query's id itself.
                copy.mapPointId = static_cast<std::uint32_t>(query);
                map.addObservation(k, query) = copy;
                if (undo != nullptr) undo->addedObservations.emplace_back(k, query);
            }
        }
        // Removal waits until every match is handled, so a point that is train in one match and
        // query in another is still present for both.
        for (const auto &entry : merged) {
            if (!map.hasMapPoint(entry.first)) continue;
            // Must run before removeMapPoint, which erases everything that record reads.
            if (undo != nullptr) record(map, entry.first, *undo);
            map.removeMapPoint(entry.first);
        }
    }

    static void record(const Map &map, std::int32_t id, Undo &undo) {
        Undo::RemovedPoint removed;
        removed.point = map.mapPoint(id);
        removed.observers.assign(map.observers(id).begin(), map.observers(id).end());
        std::sort(removed.observers.begin(), removed.observers.end());
        for (std::int32_t k : removed.observers) removed.observations.push_back(map.observation(k, id));
        removed.hasDescriptors = map.hasDescriptors(id);
        if (removed.hasDescriptors) {
            const std::size_t length = static_cast<std::size_t>(map.descriptorLength());
            for (const DescriptorObservationView view : map.descriptors(id)) {
                removed.descriptorKeyPoints.push_back(view.keyPoint);
                removed.descriptorBytes.insert(removed.descriptorBytes.end(), view.data(), view.data() + length);
            }
        }
        undo.removedPoints.push_back(std::move(removed));
    }

    std::unordered_map<std::int32_t, std::int32_t> merged; // merged point -> surviving point
    std::vector<std::int32_t> observersOfTrain;
};

} // namespace

std::unique_ptr<Deduplicator> Deduplicator::create() { return std::make_unique<DeduplicatorImpl>(); }

} // namespace slam
} // namespace kelvaro
