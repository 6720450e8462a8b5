#ifndef KELVARO_SLAM_VIO_FACTOR_RECOVERY_HPP
#define KELVARO_SLAM_VIO_FACTOR_RECOVERY_HPP

// The projection that turns the marginal of two keyframes into a VIO factor:
// the 26 quantities of the pair that a global translation and a turn about
// the vertical leave unchanged (gravity direction in the older keyframe, the
// relative position, velocity and rotation in its frame, its own velocity
// and both keyframes' biases), with the marginal's information moved onto
// them. The recoverer itself (VioFactorRecoverer, makeVioFactorRecoverer)
// is declared with the other culling helpers.
//
// Pure functions; no threads, no locks.

#include <Eigen/Core>

#include "aft/vio_factor_record.hpp"
#include "slam/map/map_records.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {

// The factor of the marginal (H, g) over the tangent coordinates of the
// newer keyframe B (position 3, orientation 3, velocity and biases 9) and
// then of the older keyframe A, linearised at the given poses and states
// (orientation tangents as the own problem perturbs them: q exp(delta)).
// Its residual weight * z(x) + residualOffset equals
// L^T (z(x) - z0) - L^-1 g26 with H26 = L L^T the marginal projected on the
// 26 quantities. False, with `factor` untouched, when H26 is not positive
// definite or a value is not finite; H must be 30 x 30 and g of 30 rows
// ("Kelvaro error: x:15109" otherwise).
bool computeVioFactor(const util::SE3 &olderPose, const util::SE3 &newerPose,
    const slam::VelocityAndBiases &olderState, const slam::VelocityAndBiases &newerState, const Eigen::MatrixXd &H,
    const Eigen::VectorXd &g, slam::VioFactorRecord &factor);

// z of the pair under `factor`'s relative orientation and basis (the
// factor's kernel with a unit weight and no offset), and optionally its
// 26 x 30 Jacobian in the tangent order of computeVioFactor.
Eigen::Matrix<double, 26, 1> vioFactorQuantities(const slam::VioFactorRecord &factor, const util::SE3 &olderPose,
    const util::SE3 &newerPose, const slam::VelocityAndBiases &olderState, const slam::VelocityAndBiases &newerState,
    Eigen::Matrix<double, 26, 30> *jacobian);

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro

#endif
