/*
 * Each lookup reads the odometry block at call time and holds no copy, so a setting changed later
 * shows in the next call.
 */
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {

double Parameters::maxGlobalPoseUncertainty(int kind) const {
    // No kind is rejected: 1 and -1 both give the external pose limit.
    return kind == 0 ? odometry.maxGnssUncertainty : odometry.maxExternalPoseUncertainty;
}

double Parameters::globalPositionUncertaintyScale(int kind) const {
    return kind == 0 ? odometry.gnssPositionUncertaintyScale
                     : odometry.externalPosePositionUncertaintyScale;
}

double Parameters::globalOrientationUncertaintyScale(int kind) const {
    return kind == 0 ? odometry.gnssOrientationUncertaintyScale
                     : odometry.externalPoseOrientationUncertaintyScale;
}

} // namespace odometry
} // namespace kelvaro
