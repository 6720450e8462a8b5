/*
 * Computes the link statistics that make the optimiser weigh an odometry link by fixed standard
 * deviations, and tells whether that link counts as independent evidence. The statistics are the
 * inverse of the optimiser's own scaling, so the scale passed in must be the one it later
 * multiplies by.
 */
#include "slam/optimization/link_weights.hpp"

#include <cmath>

#include <Eigen/Core>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace slam {

LinkStatistics odometryLinkWeights(const odometry::ParametersSlam &parameters, float scale) {
    LinkStatistics out{};
    // Written as a negation so that a NaN scale also returns zeros.
    if (!(scale > 0)) return out;
    const double alpha = parameters.keyframeLinkNoiseScale * (parameters.fixedMap ? 0.2 : 1.0);
    const double beta = parameters.keyframeLinkIsotropicScale;
    const double position = alpha * alpha / scale / (ODOMETRY_LINK_POSITION_STD * ODOMETRY_LINK_POSITION_STD);
    // c I₃ has the Frobenius norm √3 c.
    const double orientation =
        beta * beta / scale / (ODOMETRY_LINK_ANGLE_STD * ODOMETRY_LINK_ANGLE_STD) / std::sqrt(3.0);
    // The first nine floats hold orientation, the last nine position.
    Eigen::Map<Eigen::Matrix3f>(out.data()) = Eigen::Matrix3f::Identity() * static_cast<float>(orientation);
    Eigen::Map<Eigen::Matrix3f>(out.data() + 9) = Eigen::Matrix3f::Identity() * static_cast<float>(position);
    return out;
}

bool odometryIndependentOfMap(const odometry::ParametersSlam &parameters) {
    return !parameters.useSlamMapPointsInVio && !parameters.fixedMap;
}

} // namespace slam
} // namespace kelvaro
