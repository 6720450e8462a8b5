#ifndef KELVARO_TRACKER_INVERSE_DEPTH_HPP
#define KELVARO_TRACKER_INVERSE_DEPTH_HPP

// The inverse-depth parametrisation of a camera-frame point, shared by the
// two-view triangulation of the tracker and the odometry's track geometry.

#include <array>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

// (x/z, y/z, 1/z) with its Jacobian and, optionally, the derivatives of the
// Jacobian by x, y and z. z must not be zero.
Eigen::Vector3d projectWithInverseDepth(
    const Eigen::Vector3d &point,
    Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives = nullptr);

} // namespace odometry
} // namespace kelvaro

#endif
