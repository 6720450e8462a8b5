#ifndef KELVARO_SLAM_DEDUPLICATOR_HPP
#define KELVARO_SLAM_DEDUPLICATOR_HPP

// Merges map points that re-recognition matched: each match's older (train)
// map point is folded into the current (query) one.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/map/map_records.hpp"

namespace kelvaro {
namespace slam {

class Map;

class Deduplicator {
public:
    // What one merge changed, for undo: a recognition that turns out wrong
    // must not rewrite old map points.
    struct Undo {
        struct RemovedPoint {
            MapPoint point;
            std::vector<KeyFrameObservation> observations; // with their keyframes below
            std::vector<std::int32_t> observers;
            std::vector<KeyPointRecord> descriptorKeyPoints;
            std::vector<std::uint8_t> descriptorBytes;
            bool hasDescriptors = false;
        };
        std::vector<std::pair<std::int32_t, std::int32_t>> addedObservations; // (keyframe, point), in order
        std::vector<RemovedPoint> removedPoints;                                // in order
    };

    static std::unique_ptr<Deduplicator> create();
    virtual ~Deduplicator() = default;

    // Per match (queryIdx: current map point, which must exist; trainIdx:
    // older map point): every keyframe that sees the train point and not the
    // query point gets a copy of its observation for the query point; then
    // every train point is removed with its observations and descriptors.
    // The surviving point keeps its position and descriptors.
    virtual void merge(Map &map, const std::vector<cv::DMatch> &matches) = 0;
    // The same, recording in `undo` what changed.
    virtual void merge(Map &map, const std::vector<cv::DMatch> &matches, Undo &undo) = 0;
    // Takes the recorded merge back, on a map not changed since: the removed
    // points return with their positions, observations and descriptors, the
    // added observations go. Only the order of keyframes' observation lists
    // may differ from before the merge.
    virtual void undo(Map &map, const Undo &undo) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
