#ifndef KELVARO_SLAM_POINTMATCH_ERROR_MINIMIZERS_HPP
#define KELVARO_SLAM_POINTMATCH_ERROR_MINIMIZERS_HPP

// Error minimisers with the covariance of their last solution:
// - PointToPlaneWithCovErrorMinimizer {force4DOF 0}: distances of reading
//   points to the reference tangent planes (reference "normals" needed);
//   force4DOF 1 solves only yaw (about z) and translation;
// - PointToPointWithCovErrorMinimizer: closed-form weighted alignment.
// The covariance is sigma² (JᵀJ)⁻¹ over (rotation, translation) with sigma²
// the residual variance; an unconstrained direction shows as a huge
// variance, never as infinity. No usable match raises DegenerateInput.

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<ErrorMinimizer> makePointToPlaneWithCovErrorMinimizer(ParameterReader &parameters);
std::shared_ptr<ErrorMinimizer> makePointToPointWithCovErrorMinimizer(ParameterReader &parameters);

} // namespace pointmatch
} // namespace kelvaro

#endif
