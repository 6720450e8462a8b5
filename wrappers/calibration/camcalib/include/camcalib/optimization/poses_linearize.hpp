#ifndef CAMCALIB_OPTIMIZATION_POSES_LINEARIZE_HPP
#define CAMCALIB_OPTIMIZATION_POSES_LINEARIZE_HPP

// Normal equations and error of the camera phase: rig pose per image time,
// camera-to-body transform of every camera but the first, intrinsics of
// every camera. Poses and camera transforms take increments on the right
// (T <- T * Exp(d), translation first); a Gauss-Newton step is -x with H x = b.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "camcalib/optimization/accumulator.hpp"
#include "camcalib/optimization/corner_frame_data.hpp"
#include "camcalib/optimization/linearize.hpp"

namespace camcalib {

// Image time -> body pose T_w_i (body frame to pattern frame).
using PoseMap = std::unordered_map<int64_t, SE3d>;

class LinearizePosesOpt : public LinearizeBase<double> {
public:
    SparseHashAccumulator<double> accumulator;
    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
    std::size_t state_size = 0;
    const PoseMap &timestamp_to_pose;

    LinearizePosesOpt(std::size_t state_size, const PoseMap &timestamp_to_pose,
                      const CalibCommonData &common_data);

    // Adds the record's sums and its blocks (at most nine additions).
    void linearizeImage(const CornerFrameData &frame);
};

class ComputeErrorPosesOpt : public LinearizeBase<double> {
public:
    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
    std::size_t state_size = 0;
    const PoseMap &timestamp_to_pose;

    ComputeErrorPosesOpt(std::size_t state_size, const PoseMap &timestamp_to_pose,
                         const CalibCommonData &common_data);

    // Adds the record's sums only.
    void evaluateImage(const CornerFrameData &frame);
};

} // namespace camcalib

#endif
