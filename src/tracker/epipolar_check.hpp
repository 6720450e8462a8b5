#ifndef KELVARO_TRACKER_EPIPOLAR_CHECK_HPP
#define KELVARO_TRACKER_EPIPOLAR_CHECK_HPP

#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry
namespace tracker {

class FrameImpl;

// Sets EPIPOLAR on pairs (both views tracked) whose second point lies farther
// than the configured bound from the epipolar curve of the first point in the
// second camera: on the second status, and on the first unless
// `keepFirstStatus`. `curve` is caller-owned scratch space.
void checkEpipolarConsistency(const std::vector<Feature::Point> &firstPoints,
    const std::vector<Feature::Point> &secondPoints, const FrameImpl &first, const FrameImpl &second,
    std::vector<int> &firstStatus, std::vector<int> &secondStatus, std::vector<Feature::Point> &curve,
    const odometry::Parameters &parameters, bool keepFirstStatus,
    odometry::FrameVisualization *visualization);

} // namespace tracker
} // namespace kelvaro

#endif
