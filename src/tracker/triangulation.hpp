#ifndef KELVARO_TRACKER_TRIANGULATION_HPP
#define KELVARO_TRACKER_TRIANGULATION_HPP

// Intersection of two viewing rays. Matrices are plain double arrays stored
// column by column (an Eigen matrix's data() fits), so this header stays cheap.

namespace kelvaro {
namespace odometry {

// Triangulates one feature seen by two cameras whose relative pose is known.
// point1, point2: normalised image points (x/z, y/z) in camera 1 and camera 2.
// relativePose: 4x4 transform mapping camera-2 into camera-1 coordinates
// (X1 = R X2 + t); the bottom row is not read.
// inverseDepthOut: (X/Z, Y/Z, 1/Z) of the point in camera 1.
// covarianceOut (3x3) may be null; then no derivatives are computed and
// jacobianOut is not touched. Otherwise jacobianOut (3x4, must not be null)
// receives d inverseDepth / d(x1, y1, x2, y2) and covarianceOut J Jᵀ.
// Returns false for a too short baseline, parallel rays, a point behind the
// cameras or a non-finite result. Allocates nothing and never throws.
bool triangulateTwoViews(
    const double *point1,
    const double *point2,
    const double *relativePose,
    double *inverseDepthOut,
    double *covarianceOut,
    double *jacobianOut);

} // namespace odometry
} // namespace kelvaro

#endif
