#ifndef CAMCALIB_CALIBRATION_INITIAL_CAMERA_POSE_HPP
#define CAMCALIB_CALIBRATION_INITIAL_CAMERA_POSE_HPP

// The initial pose of the calibration target in one image, as the initial
// pose estimation finds it and the pose cache keeps it.

#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

struct InitialCameraPose {
    // Camera frame to target frame; the identity until an estimate succeeds.
    SE3d pattern_from_camera;
    // RANSAC inliers; 0 when the image is not used.
    uint64_t inlier_count = 0;
    // Every target corner projected with the pose, in corner-id order;
    // empty when the image is not used.
    std::vector<Eigen::Vector2d> reprojected_points;
};

using InitialPoseMap = std::map<FrameCameraKey, InitialCameraPose>;

} // namespace camcalib

#endif
