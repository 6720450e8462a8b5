// Levenberg-Marquardt steps of the camera calibration.

#include "camcalib/optimization/poses_optimize.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "camcalib/camera/camera_types.hpp"

namespace camcalib {

// Scales lambda by max(1/3, 1 - (2q - 1)^3) for step quality q. For q = 1 the second term is 0 and
// lambda falls to a third; q = 0.5 leaves it unchanged; q = 0 doubles it. The growth factor is
// reset so that the next series of rejections starts again at doubling.
void Damping::accept(double quality) {
    const double cube = std::pow(2.0 * quality - 1.0, 3);
    // A quality that is not a number (0/0 of an empty problem) takes the
    // smallest factor, as std::max keeps its first argument then.
    lambda = std::max(min_lambda, lambda * std::max(1.0 / 3.0, 1.0 - cube));
    lambda_growth = 2.0;
}

// The growth factor doubles as well, so successive rejections multiply lambda by 2, 4 and 8, which
// is 64 times after three, until max_lambda stops it.
void Damping::reject() {
    lambda = std::max(min_lambda, std::min(max_lambda, lambda_growth * lambda));
    lambda_growth *= 2.0;
}

// The new record is completed before it replaces the old one, so an exception on the way leaves
// the previous calibration in place. Run computeOffsets afterwards, since the layout depends on
// the camera count and models.
void PosesOptimization::resetCalib(std::size_t cameraCount, const std::vector<std::string> &types) {
    CAMCALIB_ASSERT(types.size() == cameraCount);
    auto record = std::make_shared<Calibration<double>>();
    record->imu_update_rate = 200;
    record->gyro_noise_std.setConstant(0.000282);
    record->accel_noise_std.setConstant(0.016);
    record->gyro_bias_std.setConstant(0.0001);
    record->accel_bias_std.setConstant(0.001);
    for (const std::string &name : types) record->intrinsics.push_back(parseCameraType(name));
    record->T_i_c.resize(cameraCount);
    calibration = record;
}

// Lays out the parameter vector as poses, camera transforms, then intrinsics. Ten poses and two
// cameras with 8 parameters give transforms at 60 and 66, intrinsics at 72 and 80, and a
// parameter_count of 88. It must run again after poses or cameras are added or removed, because
// the step uses the stored tables as they are.
void PosesOptimization::computeOffsets() {
    pose_offsets.clear();
    intrinsics_offsets.clear();
    extrinsics_offsets.clear();
    std::size_t o = 0;
    for (const auto &entry : poses) {
        pose_offsets[entry.first] = o;
        o += 6;
    }
    // Both camera tables get one entry more than there are cameras; the last is the end of the
    // group and so the start of the next.
    extrinsics_offsets.push_back(o);
    for (std::size_t c = 0; c < calibration->T_i_c.size(); ++c) extrinsics_offsets.push_back(extrinsics_offsets.back() + 6);
    intrinsics_offsets.push_back(extrinsics_offsets.back());
    for (const GenericCamera &camera : calibration->intrinsics) {
        intrinsics_offsets.push_back(intrinsics_offsets.back() + std::size_t(GenericCamera::paramCount(camera)));
    }
    parameter_count = intrinsics_offsets.back();
}

// These are raw pointers, and the one to the calibration goes stale when resetCalib installs a new
// record, so each step links again before linearizing.
void PosesOptimization::linkCommonData() {
    common_data.calibration = calibration.get();
    common_data.calib_corner_pos_3d = &corner_positions;
    common_data.extrinsics_offsets = &extrinsics_offsets;
    common_data.intrinsics_offsets = &intrinsics_offsets;
    common_data.pose_offsets = &pose_offsets;
}

// Increments go on the right because addImageBlocks derives its Jacobians for right increments.
// Camera 0's transform and the fixed intrinsics are passed through as well; they have no gradient
// or coupling in the system that would move them.
void PosesOptimization::applyIncrement(const Eigen::VectorXd &delta) {
    for (auto &entry : poses) {
        incrementRight(entry.second, delta.segment<6>(Eigen::Index(pose_offsets.at(entry.first))));
    }
    for (std::size_t c = 0; c < calibration->T_i_c.size(); ++c) {
        incrementRight(calibration->T_i_c[c], delta.segment<6>(Eigen::Index(extrinsics_offsets[c])));
    }
    for (std::size_t c = 0; c < calibration->intrinsics.size(); ++c) {
        GenericCamera &camera = calibration->intrinsics[c];
        const Eigen::Index size = GenericCamera::paramCount(camera);
        GenericCamera::addIncrement(camera, delta.segment(Eigen::Index(intrinsics_offsets[c]), size));
    }
}

// Linearizes once and tries up to ten damped steps on that system, stopping at the first accepted
// one. Damping, previous_mean_error and rejected_steps carry over between calls.
bool PosesOptimization::levenbergMarquardtStep(bool optimizeIntrinsics, bool optimizeFullExtrinsics,
    double huberThreshold, double stopThreshold, double &error, int &pointCount, double &reprojectionError,
    bool print) {
    CAMCALIB_ASSERT(calibration != nullptr);
    error = 0;
    pointCount = 0;
    common_data.optimize_intrinsics = optimizeIntrinsics;
    common_data.optimize_full_extrinsics = optimizeFullExtrinsics;
    common_data.huber_threshold = huberThreshold;
    linkCommonData();

    LinearizePosesOpt linearization(parameter_count, poses, common_data);
    for (const CornerFrameData &frame : measurements) linearization.linearizeImage(frame);
    const double e0 = linearization.error;
    error = e0;
    pointCount = linearization.num_points;
    reprojectionError = linearization.reprojection_error;
    if (print) std::cout << "[LINEARIZE] Error: " << e0 << " num points " << pointCount << std::endl;

    SparseHashAccumulator<double> &accumulator = linearization.accumulator;
    accumulator.toTriplets();
    const Eigen::VectorXd h = accumulator.diagonal();
    const Eigen::VectorXd &b = accumulator.b;

    bool converged = false;
    for (int attempt = 0; attempt < 10 && !converged; ++attempt) {
        // Full copies, as applyIncrement changes the poses and the calibration in place.
        const PoseMap savedPoses = poses;
        const Calibration<double> savedCalibration = *calibration;

        Eigen::VectorXd d(h.size());
        // Damping scales with each parameter's own diagonal entry. Parameters without entries have
        // h = 0 and get min_lambda instead of zero.
        for (Eigen::Index i = 0; i < h.size(); ++i) d[i] = std::max(damping.lambda * h[i], damping.min_lambda);
        const Eigen::VectorXd delta = -accumulator.solve(&d);
        const double maxIncrement = delta.size() ? delta.cwiseAbs().maxCoeff() : 0.0;
        const bool finiteIncrement = delta.allFinite();
        if (finiteIncrement) applyIncrement(delta);

        ComputeErrorPosesOpt evaluation(parameter_count, poses, common_data);
        // A non-finite increment was not applied, so there is nothing to evaluate; the attempt is
        // rejected below.
        if (finiteIncrement) {
            for (const CornerFrameData &frame : measurements) evaluation.evaluateImage(frame);
        }
        const double e1 = evaluation.error;
        const double l = delta.size() ? delta.dot(damping.lambda * delta - b) : 0.0;
        // Ratio of the actual drop in error to the expected one: e0 = 100, e1 = 90 and l = 25 give
        // 10 / 12.5 = 0.8.
        const double quality = (e0 - e1) / (0.5 * l);

        // A quality that is not a number (0/0 of an empty problem) is
        // accepted, but never one that comes from a non-finite increment or
        // error: that would store NaN in every pose for good.
        const bool rejected = !finiteIncrement || !std::isfinite(e1) || quality < 0;
        if (print) {
            std::cout << (rejected ? "\t[REJECTED] lambda:" : "\t[ACCEPTED] lambda:") << damping.lambda
                      << " step_quality: " << quality << " max_inc: " << maxIncrement << " Error: " << e1
                      << " num points " << evaluation.num_points << std::endl;
        }
        if (rejected) {
            damping.reject();
            // Assigning into the existing record, rather than replacing it, keeps the pointer in
            // common_data valid for the next attempt.
            poses = savedPoses;
            *calibration = savedCalibration;
            rejected_steps += 1;
            // Ten rejections with no acceptance between them end the optimisation, with the state
            // as it was before them.
            if (rejected_steps >= 10) converged = true;
            continue;
        }
        damping.accept(quality);
        error = e1;
        pointCount = evaluation.num_points;
        reprojectionError = evaluation.reprojection_error;
        const double mean = evaluation.reprojection_error / evaluation.num_points;
        // Without points the mean is NaN and the comparison is false, so an empty problem does not
        // count as converged here.
        converged = std::abs(mean - previous_mean_error) < stopThreshold;
        previous_mean_error = mean;
        rejected_steps = 0;
        // The moved state needs a new linearization, which the next call makes.
        break;
    }
    if (print && converged) std::cout << "[CONVERGED]" << std::endl;
    return converged;
}

} // namespace camcalib
