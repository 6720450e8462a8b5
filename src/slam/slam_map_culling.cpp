// The SLAM side's map culling of the factor-graph back end.

#include "slam/slam_map_culling.hpp"

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

std::unique_ptr<SlamMapCulling> makeSlamMapCulling(
    const odometry::Parameters &, const std::unordered_set<slam::VariableId> *) {
    util::throwError("SLAM map culling is not available in this version");
}

} // namespace aft
} // namespace kelvaro
