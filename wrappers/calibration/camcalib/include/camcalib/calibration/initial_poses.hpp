#ifndef CAMCALIB_CALIBRATION_INITIAL_POSES_HPP
#define CAMCALIB_CALIBRATION_INITIAL_POSES_HPP

// First pose of the target in every image: each detected corner becomes a
// unit bearing through the camera's current intrinsics, paired with its
// known position on the target, and a RANSAC over minimal absolute-pose
// solutions (OpenGV, four correspondences a sample) picks the pose and its
// inliers.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/calibration/calibration_pattern.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/calibration/initial_camera_pose.hpp"

namespace camcalib {

// One image. Returns the inlier count, 0 when the estimate fails (too few
// corners that unproject, no model, or a model whose rotation is not a
// rotation); writes `pose` (camera to target) only on success. The RANSAC's
// seed is fixed: the same corners give the same pose on every call.
uint64_t estimatePoseRansac(const GenericCamera &camera, const std::vector<Eigen::Vector2d> &corners,
    const std::vector<int32_t> &cornerIds, const CalibrationPattern &pattern, SE3d &pose);

// Every entry of `corners`: `poses` is cleared, then holds one record per
// corner entry; images with fewer than `minimum` corners or inliers get
// inlier_count 0 and no reprojected points. Corner ids must index the
// pattern's corners (the detectors guarantee it). Calling thread only.
void computeInitialPoses(const Calibration<double> &calibration, const CalibrationPattern &pattern,
    const CornerMap &corners, InitialPoseMap &poses, uint64_t minimum);

} // namespace camcalib

#endif
