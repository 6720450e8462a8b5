#ifndef KELVARO_TRACKER_FLOW_PREDICTOR_HPP
#define KELVARO_TRACKER_FLOW_PREDICTOR_HPP

#include <functional>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {

class Frame;

// Motion prediction supplied by the odometry: for each point (with its track
// id) of the first frame, the expected pixel in the second frame, written to
// the last argument (one per point). `temporal` is 1 between the previous and
// the current frame of one camera and 0 between two cameras of one frame set;
// the second flag is always 0. Without a motion estimate the points are copied.
using FlowPredictor = std::function<void(const std::vector<Feature::Point> &points,
    const std::vector<int> &ids, const Frame &first, const Frame &second, int temporal, int secondFlag,
    std::vector<Feature::Point> &predicted)>;

} // namespace tracker
} // namespace kelvaro

#endif
