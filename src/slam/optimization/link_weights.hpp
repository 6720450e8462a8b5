#ifndef KELVARO_SLAM_OPTIMIZATION_LINK_WEIGHTS_HPP
#define KELVARO_SLAM_OPTIMIZATION_LINK_WEIGHTS_HPP

// Weights of an odometry link for the map optimiser, which reads a link's
// statistics as weights: the position block S_p gives S_p · scale / α², the
// orientation block S_o gives |S_o|_F · scale / β² on each axis (scale
// `odometryLinkWeight`, α `keyframeLinkNoiseScale`, β
// `keyframeLinkIsotropicScale`).

#include "slam/map/map_records.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

// How well the odometry's relative motion between two keyframes holds (a few
// tenths of a second of walking; measured against the truth on the long room
// walk: about 1 mm and 0.3 mrad).
constexpr double ODOMETRY_LINK_POSITION_STD = 1e-3; // metres
constexpr double ODOMETRY_LINK_ANGLE_STD = 0.5e-3;  // radians

// Statistics that the map optimiser, multiplying them by `scale` (the
// link's weight setting, `odometryLinkWeight`), weighs as a link of those
// standard deviations; none (all zero) when scale is not positive.
LinkStatistics odometryLinkWeights(const odometry::ParametersSlam &parameters, float scale);

// Whether the odometry's motion is evidence of its own: not when the map's
// points correct the filter (`useSlamMapPointsInVio`, `fixedMap`), whose
// motion was then measured against the map itself.
bool odometryIndependentOfMap(const odometry::ParametersSlam &parameters);

} // namespace slam
} // namespace kelvaro

#endif
