#ifndef KELVARO_UTIL_SAC_CUBIC_SYSTEM_SOLVER_HPP
#define KELVARO_UTIL_SAC_CUBIC_SYSTEM_SOLVER_HPP

#include <array>
#include <vector>

#include <Eigen/Core>
#include "util/sac/polynomial3.hpp"
#include "util/sac/pose_lists.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// The real isolated solutions of three polynomial equations of degree at most
// three in three unknowns, f_k(x) = 0. The 27 solutions of x_k³ = 1 are
// continued to those of f by the homotopy
//   H(x, τ) = (1 - τ) γ g(x) + τ f(x),  g_k(x) = x_k³ - 1,
// with a fixed generic complex γ, so that every isolated non-singular
// solution is reached by one path (paths to infinity are dropped). Each real
// end point is polished by Newton's method on f; duplicates are merged.
void solveCubicSystem(const std::array<Polynomial3, 3> &equations,
    Vector3dList &solutions);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
