#ifndef KELVARO_AFT_PROJECTION_HOOK_HPP
#define KELVARO_AFT_PROJECTION_HOOK_HPP

#include <functional>

#include <Eigen/Core>

namespace kelvaro {
namespace slam {

// Camera projection with optional intrinsics: normalised point n to projected
// point; dProjection (2 x 2) and dIntrinsics (2 x N, column-major) are filled
// when non-null. A null intrinsics pointer means the camera's own values.
// Returns false when the projection is not valid.
using ProjectionHook = std::function<bool(
    const Eigen::Vector2d &normalized,
    const double *intrinsics,
    Eigen::Vector2d &projected,
    Eigen::Matrix2d *dProjection,
    double *dIntrinsics)>;

} // namespace slam
} // namespace kelvaro

#endif
