#ifndef KELVARO_UTIL_SAC_FIVE_POINT_HPP
#define KELVARO_UTIL_SAC_FIVE_POINT_HPP

#include <vector>

#include <Eigen/Core>

#include "util/sac/pose_lists.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Essential matrices E with x2ᵀ E x1 = 0 for the five correspondences of
// normalised image points x1 (first camera) and x2 (second camera), by the
// five-point method (up to ten real solutions). False on a degenerate sample.
bool solveFivePoint(const Eigen::Vector2d features1[5], const Eigen::Vector2d features2[5],
    Matrix3dList &essentialMatrices);

// The four (R, t) with E ~ [t]x R and X2 = R X1 + t, |t| = 1: the two twisted
// rotations U W Vᵀ and U Wᵀ Vᵀ, each with t = ±u3.
void decomposeEssentialMatrix(const Eigen::Matrix3d &essential, Matrix3dList &rotations,
    Vector3dList &translations);

// Depths (d1, d2) of the point nearest to both rays d1 x1 and c + d2 Rᵀ x2
// (x1, x2 homogeneous normalised points, c the second camera's position in the
// first camera's frame, R the rotation from the first to the second camera),
// both positive: the point lies in front of both cameras. False also for
// parallel rays.
bool isInFrontOfBothCameras(const Eigen::Vector2d &feature1, const Eigen::Vector2d &feature2,
    const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
