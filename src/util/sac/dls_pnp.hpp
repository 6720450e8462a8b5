#ifndef KELVARO_UTIL_SAC_DLS_PNP_HPP
#define KELVARO_UTIL_SAC_DLS_PNP_HPP

#include <vector>

#include <Eigen/Core>

#include "util/sac/pose_lists.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Direct least-squares perspective-n-point (after Hesch and Roumeliotis):
// camera poses x_cam = R X + t minimising the object-space error
//   J(R, t) = Σ |(I - V_i)(R X_i + t)|²,  V_i = b_i b_iᵀ / (b_iᵀ b_i),  b_i = (x_i, 1),
// from normalised image points x_i and world points X_i (at least three). The
// translation is eliminated in closed form, J = vec(R)ᵀ M vec(R), and the
// rotation is parametrised by Cayley parameters s,
//   R = ((1 - sᵀs) I + 2 [s]x + 2 s sᵀ) / (1 + sᵀs).
// Every minimum of the numerator of J over s is found from its cubic
// first-order conditions and polished by Gauss-Newton on J. `baseRotation` is
// applied to the world points first, so a rotation near the answer keeps the
// parameters away from their singularity at half turns. Returns false when no
// solution is found or the input is degenerate (size mismatch, non-finite
// values, all rays parallel).
bool solveDlsPnp(const std::vector<Eigen::Vector2d> &features,
    const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Matrix3d &baseRotation,
    QuaterniondList &rotations, Vector3dList &translations);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
