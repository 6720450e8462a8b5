/*
 * Computes inverse-depth coordinates and their closed-form derivatives from shared powers of 1/z.
 */
#include "tracker/inverse_depth.hpp"

namespace kelvaro {
namespace odometry {

Eigen::Vector3d projectWithInverseDepth(
    const Eigen::Vector3d &point,
    Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives) {
    const double x = point.x(), y = point.y(), z = point.z();
    const double iz = 1 / z, iz2 = iz * iz, iz3 = iz2 * iz;
    jacobian << iz, 0, -x * iz2,
        0, iz, -y * iz2,
        0, 0, -iz2;
    if (secondDerivatives) {
        // h[k] is the Jacobian differentiated by coordinate k. For the point (2, 4, 2), h[2](0, 2)
        // is 2 * 2 / 8 = 0.5.
        auto &h = *secondDerivatives;
        h[0].setZero();
        h[0](0, 2) = -iz2;
        h[1].setZero();
        h[1](1, 2) = -iz2;
        h[2] << -iz2, 0, 2 * x * iz3,
            0, -iz2, 2 * y * iz3,
            0, 0, 2 * iz3;
    }
    return Eigen::Vector3d(x * iz, y * iz, iz);
}

} // namespace odometry
} // namespace kelvaro
