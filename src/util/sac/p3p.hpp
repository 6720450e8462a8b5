#ifndef KELVARO_UTIL_SAC_P3P_HPP
#define KELVARO_UTIL_SAC_P3P_HPP

#include <Eigen/Core>

#include "util/sac/pose_lists.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Camera poses from three correspondences of camera rays (any length, pointing
// towards the points) and world points. Each solution is a world-to-camera
// rotation R and camera position c (point in camera = R (X - c)). Returns false
// when the configuration admits no pose (collinear points, parallel rays).
bool solveP3p(const Eigen::Vector3d rays[3], const Eigen::Vector3d worldPoints[3],
    Matrix3dList &rotations, Vector3dList &positions);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
