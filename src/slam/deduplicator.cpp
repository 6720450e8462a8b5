/*
 * Folds matched map points together in two passes over the map. The first gives the query point
 * copies of the train point's observations, and the second removes the train points collected in
 * `merged`. Removal waits for the end because several matches may name the same train point, and
 * each needs its observations still in place.
 */
#include "slam/deduplicator.hpp"

#include <algorithm>
#include <unordered_map>

#include "slam/map.hpp"

namespace kelvaro {
namespace slam {

namespace {

class DeduplicatorImpl final : public Deduplicator {
public:
    void merge(Map &map, const std::vector<cv::DMatch> &matches) override {
        merged.clear();
        for (const cv::DMatch &match : matches) {
            const std::int32_t query = match.queryIdx;
            const std::int32_t train = match.trainIdx;
            map.mapPoint(query);
            // A point matched with itself would otherwise be removed as its
            // own duplicate.
            if (train == query) continue;
            merged[train] = query;
            if (!map.hasMapPoint(train)) continue;
            // A private copy, sorted so that keyframes are visited in ascending id order.
            observersOfTrain.assign(map.observers(train).begin(), map.observers(train).end());
            std::sort(observersOfTrain.begin(), observersOfTrain.end());
            for (std::int32_t k : observersOfTrain) {
                // A keyframe that already sees the query point keeps its own observation.
                if (map.hasObservation(k, query)) continue;
                KeyFrameObservation copy = map.observation(k, train);
                copy.mapPointId = static_cast<std::uint32_t>(query);
                map.addObservation(k, query) = copy;
            }
        }
        for (const auto &entry : merged) {
            if (map.hasMapPoint(entry.first)) map.removeMapPoint(entry.first);
        }
    }

private:
    std::unordered_map<std::int32_t, std::int32_t> merged; // merged point -> surviving point
    std::vector<std::int32_t> observersOfTrain;
};

} // namespace

std::unique_ptr<Deduplicator> Deduplicator::create() { return std::make_unique<DeduplicatorImpl>(); }

} // namespace slam
} // namespace kelvaro
