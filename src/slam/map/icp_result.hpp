#ifndef KELVARO_SLAM_MAP_ICP_RESULT_HPP
#define KELVARO_SLAM_MAP_ICP_RESULT_HPP

// What one point-cloud registration between two keyframes gives (`ICP::Result`):
// a record of its own so that the debug publisher, which sits below the
// registration, can take it.

#include <memory>

#include "slam/map/map_records.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace util {
struct PointCloud;
}
namespace slam {

struct IcpResult {
    // The registration ran and passed both acceptance tests.
    bool success = false;
    // Carries the second keyframe's coordinates into the first's frame;
    // meaningful only with success.
    util::SE3 relativePose;
    // compute: those passed in; refineVioTransform: those of the link.
    LinkStatistics statistics{};
    // The same relative pose from the map poses, before registration.
    util::SE3 initialRelativePose;
    // For debug publication; no operation fills them yet.
    std::shared_ptr<util::PointCloud> debugClouds[2];
};

} // namespace slam
} // namespace kelvaro

#endif
