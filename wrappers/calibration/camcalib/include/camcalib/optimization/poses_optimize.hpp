#ifndef CAMCALIB_OPTIMIZATION_POSES_OPTIMIZE_HPP
#define CAMCALIB_OPTIMIZATION_POSES_OPTIMIZE_HPP

// The optimiser of the camera calibration: one rig pose per image time, the
// camera-to-body transform of every camera and the intrinsics of every
// camera, estimated jointly by Levenberg-Marquardt steps on the
// Huber-weighted reprojection error of all detected corners.
//
// Parameter vector: 6 per pose (translation, rotation), 6 per camera
// transform (camera 0 included, though no block touches it), then each
// camera's intrinsics. Poses and camera transforms take right increments
// T <- T * Exp(d).
//
// Single-threaded: every call on the caller's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/optimization/corner_frame_data.hpp"
#include "camcalib/optimization/linearize.hpp"
#include "camcalib/optimization/poses_linearize.hpp"

namespace camcalib {

// The damping schedule: an accepted step of quality q scales lambda by
// max(1/3, 1 - (2q - 1)³) (never below `min_lambda`) and resets the growth
// to 2; a rejected step multiplies lambda by the growth (never above
// `max_lambda`) and doubles the growth.
struct Damping {
    double lambda = 1e-6;
    double min_lambda = 1e-12;
    double max_lambda = 100.0;
    double lambda_growth = 2.0;

    void accept(double quality);
    void reject();
};

class PosesOptimization {
public:
    // Replaces `calibration` with a new record of `cameraCount` cameras of
    // the given types (zero parameters, identity transforms, default IMU
    // noise). An unknown type fails with "invalid camera type %s"; a count
    // that differs from the names is an internal error.
    void resetCalib(std::size_t cameraCount, const std::vector<std::string> &types);

    // Offsets and size of the parameter vector from `poses` and the calibration.
    void computeOffsets();

    // One damped step: linearises once, then tries at most ten dampings.
    // A step whose increment or new error is not finite, or whose error
    // grows, is rejected: the poses and calibration are restored and the
    // damping raised. The outputs hold the sums before the step, or after
    // it when it was accepted. True when the mean reprojection error
    // changed by less than `stopThreshold`, or after ten rejected attempts
    // in a row.
    bool levenbergMarquardtStep(bool optimizeIntrinsics, bool optimizeFullExtrinsics, double huberThreshold,
        double stopThreshold, double &error, int &pointCount, double &reprojectionError, bool print);

    std::shared_ptr<Calibration<double>> calibration;
    LinearizeBase<double>::CalibCommonData common_data;
    Damping damping;
    double previous_mean_error = 0;
    uint64_t rejected_steps = 0;
    uint64_t parameter_count = 0;
    std::unordered_map<int64_t, std::size_t> pose_offsets;
    std::vector<std::size_t> intrinsics_offsets;
    std::vector<std::size_t> extrinsics_offsets;
    PoseMap poses;
    std::vector<CornerFrameData> measurements;
    std::vector<Eigen::Vector4d> corner_positions;

    // Points `common_data` at the members above.
    void linkCommonData();

private:
    void applyIncrement(const Eigen::VectorXd &delta);
};

} // namespace camcalib

#endif
