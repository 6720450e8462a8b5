#ifndef KELVARO_UTIL_SAC_UPRIGHT_TWO_POINT_HPP
#define KELVARO_UTIL_SAC_UPRIGHT_TWO_POINT_HPP

#include <Eigen/Core>

#include "util/sac/pose_lists.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Camera poses from two points and the rays that see them when the rotation
// is about a known unit axis: every solution (R, t) has R a rotation about
// `axis` and R points[i] + t = λᵢ rays[i] with both λᵢ > 0. At most two
// solutions; none when both rays are perpendicular to the axis or the points'
// offset is parallel to it.
bool solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d points[2],
    const Eigen::Vector3d rays[2], QuaterniondList &rotations, Vector3dList &translations);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
