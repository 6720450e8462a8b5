#ifndef CAMCALIB_CALIBRATION_INITIAL_INTRINSICS_HPP
#define CAMCALIB_CALIBRATION_INITIAL_INTRINSICS_HPP

// First guess of a camera's focal lengths and principal point from detected
// target corners. Both estimators put the principal point at the image
// centre (0.5 w - 0.5, 0.5 h - 0.5) and write (fx, fy, cx, cy).
// - estimateFocalFromLines: one image; every straight line of the target
//   bends into a circle under a unified camera, whose fit gives a candidate
//   focal length; the candidate with the smallest mean reprojection error of
//   the image's pose wins.
// - initPinholeFromHomographies: many images; the plane-to-image homography
//   of each gives two orthogonality constraints on 1/fx² and 1/fy².

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration_pattern.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/camera/unified_camera.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

// False (intrinsics untouched) when the image has no corners, no target line
// has enough detected points (the smaller of its length and `minimum`), or
// no candidate reaches that many inliers and reprojected corners.
bool estimateFocalFromLines(const std::vector<Eigen::Vector2d> &corners, const std::vector<int32_t> &cornerIds,
    const CalibrationPattern &pattern, int width, int height, Eigen::Vector4d &intrinsics, uint64_t minimum);

// `views` is emptied whatever the outcome. False when it is empty, when a
// homography cannot be found (intrinsics untouched) or when the focal lengths
// are not finite.
bool initPinholeFromHomographies(std::vector<std::reference_wrapper<const DetectedCorners>> &views,
    const CalibrationPattern &pattern, int width, int height, Eigen::Vector4d &intrinsics);

// Sum of the pixel distances between the corners and the target corners
// projected through `patternFromCamera`⁻¹ with the unified camera; returns the
// number of corners. No projection is checked for validity.
uint64_t unifiedReprojectionErrorSum(const UnifiedCamera<double> &camera, const std::vector<Eigen::Vector2d> &corners,
    const std::vector<int32_t> &cornerIds, const CalibrationPattern &pattern, const SE3d &patternFromCamera,
    double &errorSum);

} // namespace camcalib

#endif
