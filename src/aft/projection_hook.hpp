#ifndef KELVARO_AFT_PROJECTION_HOOK_HPP
#define KELVARO_AFT_PROJECTION_HOOK_HPP

// The projection of a map camera's model as the reprojection residuals with
// camera intrinsics call it: the model's `project` operation.

#include <functional>

#include <Eigen/Core>

namespace kelvaro {
namespace slam {

// Normalised image point (x/z, y/z) to the model point. `intrinsics` replaces
// the model's own values when non-null (the optimiser evaluates candidate
// intrinsics this way). dPoint (2 x 2) and dIntrinsics (2 x N, stored column
// by column) are filled when non-null. False when the projection is not valid.
using ProjectionHook = std::function<bool(
    const Eigen::Vector2d &normalized,
    Eigen::Vector2d &projected,
    const double *intrinsics,
    Eigen::Matrix2d *dPoint,
    double *dIntrinsics)>;

} // namespace slam
} // namespace kelvaro

#endif
