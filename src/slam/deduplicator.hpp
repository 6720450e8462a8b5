#ifndef KELVARO_SLAM_DEDUPLICATOR_HPP
#define KELVARO_SLAM_DEDUPLICATOR_HPP

// Merges map points that re-recognition matched: each match's older (train)
// map point is folded into the current (query) one.

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace kelvaro {
namespace slam {

class Map;

class Deduplicator {
public:
    static std::unique_ptr<Deduplicator> create();
    virtual ~Deduplicator() = default;

    // Per match (queryIdx: current map point, which must exist; trainIdx:
    // older map point): every keyframe that sees the train point and not the
    // query point gets a copy of its observation for the query point; then
    // every train point is removed with its observations and descriptors.
    // The surviving point keeps its position and descriptors.
    virtual void merge(Map &map, const std::vector<cv::DMatch> &matches) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
