/*
 * Builds the trajectory spline from the pose samples and refines it together with the calibration
 * until the reprojection error settles. The caller sets the calibration objects and fills the
 * queues, runs init once, then calls optimize repeatedly until it returns true. init fixes the
 * parameter layout and the pointers in common_data, so it has to come after the inputs and before
 * the first step. Within a step the linearising evaluator supplies the system, the increment is
 * applied in place, and the error-only evaluator decides whether the new state stays or the backup
 * returns.
 */
#ifndef CAMCALIB_OPTIMIZATION_SPLINE_OPTIMIZE_HPP
#define CAMCALIB_OPTIMIZATION_SPLINE_OPTIMIZE_HPP

// The estimator of the camera-IMU calibration: one trajectory spline fitted
// with the camera-to-IMU transforms, the camera time offset, the IMU biases,
// gravity and the motion-capture alignment to every measurement at once, by
// Levenberg-Marquardt steps on sparse normal equations.
//
// Parameter vector (K knots, C cameras):
//   6k          knot k: position (3), rotation (3)
//   6K          accelerometer bias (9), gyroscope bias (12), gravity (3)
//   6K+24+6c    camera-to-IMU transform of camera c: translation, rotation
//   intrinsics_offsets[c]   intrinsics of camera c
//   mocap_offset            world_to_mocap (6), marker_to_imu (6),
//                           motion-capture time offset (1, s),
//                           camera time offset (1, s)
//
// Thread contract: one thread at a time; nothing is locked.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/optimization/spline_linearize.hpp"
#include "camcalib/utils/assert.hpp"

namespace camcalib {

// After init, common_data holds pointers into this object: gravity, corner positions and offset
// tables. A copied or moved instance would still point at the old one and needs init again before
// it is used.
template <int N, typename Scalar = double>
class SplineOptimization {
public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using SplineT = Se3Spline<N, Scalar>;
    using CommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    Scalar pose_variance = Scalar(1e-4);
    // This is the value that becomes the weight, for pose samples and motion capture alike, when
    // init runs. A variance of 1e-4 gives 1e4, matching a standard deviation of 0.01.
    Scalar inv_pose_variance = Scalar(1) / Scalar(1e-4);
    std::shared_ptr<Calibration<Scalar>> calib;
    // Must be set even without motion-capture data: optimize copies it for the backup and
    // applyIncrement writes to it, whatever terms are switched on.
    std::shared_ptr<MocapCalibration<Scalar>> mocap_calibration;

    // Carries over from one optimize call to the next, and init leaves it and the growth factor as
    // they are.
    Scalar lambda;
    // Serves twice: as the lower bound of lambda and as the smallest damping added to a single
    // parameter.
    Scalar lambda_min = Scalar(1e-18);
    Scalar lambda_max = Scalar(100);
    Scalar lambda_growth = Scalar(2);
    Scalar prev_mean_reprojection_error = Scalar(0);
    // Counts rejections in a row. An accepted step or init sets it back to zero.
    uint64_t num_rejected = 0;

    // The extreme starting values make the first sample set both ends of the range.
    int64_t min_time_ns = std::numeric_limits<int64_t>::max();
    int64_t max_time_ns = std::numeric_limits<int64_t>::min();

    PoseDataQueue pose_queue;
    // Inertial samples do not widen the time range. They have to lie within the spline built from
    // the corner and pose times, or the evaluators fail an assertion.
    GyroDataQueue gyro_queue;
    AccelDataQueue accel_queue;
    CornerFrameQueue corner_queue;
    MocapPoseDataQueue mocap_queue;

    CommonData common_data;
    // One entry per camera and a final one behind the last camera, which equals mocap_offset;
    // applyIncrement relies on that extra entry.
    std::vector<std::size_t> intrinsics_offsets;
    std::vector<std::size_t> extrinsics_offsets;
    std::size_t mocap_offset = 0;
    std::size_t bias_offset = 0;
    std::size_t opt_size = 0;

    SplineT spline;
    Vec3 gravity = Vec3::Zero();
    std::vector<Vec4> corner_positions_3d;
    int64_t knot_spacing_ns;

    SplineOptimization(int64_t knot_spacing, Scalar initial_lambda)
        : lambda(initial_lambda), spline(knot_spacing, 0), knot_spacing_ns(knot_spacing) {}

    // The two lists are parallel: the evaluators read corner i together with id i. The time range
    // is widened by the raw camera time, without the camera time offset.
    void addCornerMeasurement(int64_t t, int cam, const std::vector<Eigen::Vector2d> &corners,
                              const std::vector<int> &corner_ids) {
        CornerFrameData frame;
        frame.timestamp_ns = t;
        frame.cam_id = cam;
        frame.corners = corners;
        frame.corner_ids.assign(corner_ids.begin(), corner_ids.end());
        corner_queue.push_back(std::move(frame));
        widenTimeRange(t);
    }

    void addPoseSample(int64_t t, const SE3d &pose) {
        PoseData sample;
        sample.timestamp_ns = t;
        sample.data = pose;
        pose_queue.push_back(sample);
        widenTimeRange(t);
    }

    // Builds the spline from the pose measurements unless it has knots, lays
    // out the parameter vector, trims motion capture to the spline's range
    // and fills the common data. The noise figures and the IMU rate are
    // checked here: a zero or negative one would give infinite or negative
    // weights and an optimisation of undefined values.
    void init() {
        // Clears the convergence state, then works in a fixed order: the noise check precedes any
        // change to the trajectory, the offsets need the knot count, and the common data copies
        // the offsets. A spline that already has knots is kept, so a second call does not restart
        // the trajectory.
        prev_mean_reprojection_error = Scalar(0);
        num_rejected = 0;
        checkImuNoise();
        if (spline.numKnots() == 0) initSpline();
        computeOffsets();
        trimMocap();
        fillCommonData();
    }

    // Adds one solved increment to every parameter, in place.
    void applyIncrement(const VecX &inc, const std::vector<std::size_t> &offsets) {
        // An increment solved for another layout would be read at wrong positions, so its length
        // must match the last computeOffsets.
        CAMCALIB_ASSERT(std::size_t(inc.size()) == opt_size);
        const std::size_t knots = spline.numKnots();
        for (std::size_t k = 0; k < knots; ++k) {
            spline.posKnot(k) += inc.template segment<3>(Eigen::Index(6 * k));
            // The increment multiplies from the left, as the knot Jacobians assume. Multiplying
            // from the right would apply the solved rotation in another frame.
            spline.so3Knot(k) = SO3d::exp(inc.template segment<3>(Eigen::Index(6 * k + 3))) * spline.so3Knot(k);
        }
        const Eigen::Index n = Eigen::Index(6 * knots);
        calib->calib_accel_bias.param += inc.template segment<9>(n);
        calib->calib_gyro_bias.param += inc.template segment<12>(n + 9);
        gravity += inc.template segment<3>(n + 21);
        for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
            incrementRight(calib->T_i_c[c], inc.template segment<6>(n + 24 + Eigen::Index(6 * c)));
        }
        for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
            const int count = GenericCamera::paramCount(calib->intrinsics[c]);
            GenericCamera::addIncrement(calib->intrinsics[c],
                                        inc.segment(Eigen::Index(offsets[c]), count));
        }
        // The last offset marks the start of the motion-capture block, so the table passed in must
        // include the entry behind the last camera.
        const Eigen::Index m = Eigen::Index(offsets.back());
        incrementRight(mocap_calibration->world_to_mocap, inc.template segment<6>(m));
        incrementRight(mocap_calibration->marker_to_imu, inc.template segment<6>(m + 6));
        // The increment is in seconds and the stored offset in nanoseconds: 0.002 s on top of
        // 500,000 ns gives 2,500,000 ns. The conversion drops fractions of a nanosecond.
        mocap_calibration->time_offset_ns =
            int64_t(inc[m + 12] * 1e9 + double(mocap_calibration->time_offset_ns));
        calib->cam_time_offset_ns = int64_t(inc[m + 13] * 1e9 + double(calib->cam_time_offset_ns));
    }

    // One Levenberg-Marquardt iteration: linearise once, try at most ten
    // damped steps. Returns true when converged.
    bool optimize(bool optimize_intrinsics, bool pose_term, bool corner_term, bool optimize_time_offset,
                  bool optimize_imu_scale, bool mocap_term, Scalar huber_threshold, Scalar stop_threshold,
                  Scalar &error_out, int &points_out, Scalar &reprojection_error_out, bool verbose = false) {
        // The evaluators copy common_data on construction, so the flags and the threshold must be
        // set before either is built.
        common_data.optimize_intrinsics = optimize_intrinsics;
        common_data.optimize_time_offset = optimize_time_offset;
        common_data.optimize_imu_scale = optimize_imu_scale;
        common_data.huber_threshold = huber_threshold;

        LinearizeSplineOpt<N, Scalar> lopt(opt_size, &spline, common_data);
        accumulateTerms(lopt, pose_term, corner_term, mocap_term);
        // Values before the step. They remain the outputs when no attempt is accepted.
        error_out = lopt.total_error;
        points_out = lopt.point_count;
        reprojection_error_out = lopt.total_reprojection_error;
        if (verbose) {
            std::cout << "[LINEARIZE] Error: " << lopt.total_error << " num points " << lopt.point_count
                      << std::endl;
        }

        // The system is assembled once, because a rejected attempt returns to the state it was
        // linearised at; the attempts differ in the damping alone.
        lopt.accumulator.toTriplets();
        const VecX diag = lopt.accumulator.diagonal();

        bool converged = false;
        bool step = false;
        for (int attempt = 0; attempt < 10 && !converged && !step; ++attempt) {
            // Damping is proportional to the diagonal: with lambda 1e-4 an entry of 2e6 receives
            // 200. A parameter without any measurement has a zero diagonal and receives
            // lambda_min, which keeps the matrix invertible.
            const VecX damping = (lambda * diag).cwiseMax(lambda_min);
            const VecX inc = -lopt.accumulator.solve(&damping);
            const Scalar max_inc = inc.cwiseAbs().maxCoeff();

            // Full copies of what applyIncrement changes. A parameter added there must be saved
            // here and restored below, or a rejected step would leave it altered.
            const Calibration<Scalar> calib_backup = *calib;
            const MocapCalibration<Scalar> mocap_backup = *mocap_calibration;
            const SplineT spline_backup = spline;
            const Vec3 gravity_backup = gravity;

            // A failed solve gives NaN: never applied, the step is rejected
            // as one that does not lower the error.
            const bool finite_inc = inc.allFinite();
            if (finite_inc) applyIncrement(inc, intrinsics_offsets);

            // Built after the increment is applied; it reaches the new state through the spline
            // pointer and the pointers in common_data. When the increment was not applied, its
            // sums stay zero.
            ComputeErrorSplineOpt<N, Scalar> eopt(opt_size, &spline, common_data);
            if (finite_inc) accumulateTerms(eopt, pose_term, corner_term, mocap_term);

            const Scalar f_diff = lopt.total_error - eopt.total_error;
            // Decrease predicted by the linear model. For one parameter with inc = -2, lambda =
            // 0.5 and b = 4 it is 0.5 * -2 * (-1 - 4) = 5, so a measured drop of 4 gives a quality
            // of 0.8.
            const Scalar l_diff = Scalar(0.5) * inc.dot(VecX(lambda * inc - lopt.accumulator.b));
            const Scalar step_quality = f_diff / l_diff;

            // Rejected also when the increment or the new error is not a
            // number: accepting it would leave the estimate undefined.
            const bool finite = finite_inc && std::isfinite(eopt.total_error);
            // The finiteness test is needed on its own: a comparison with a quality that is not a
            // number is false and would lead to the accepting branch.
            if (step_quality < 0 || !finite) {
                if (verbose) {
                    std::cout << "\t[REJECTED] lambda:" << lambda << " step_quality: " << step_quality
                              << " max_inc: " << max_inc << " Error: " << eopt.total_error << " num points "
                              << eopt.point_count << std::endl;
                }
                // The growth doubles as well, so lambda rises ever faster: from 1e-4 it goes to
                // 2e-4, 8e-4 and 6.4e-3, until lambda_max caps it.
                lambda = std::min(lambda_max, lambda_growth * lambda);
                lambda_growth *= 2;
                // The saved values are assigned back into the existing objects. Exchanging the
                // shared pointers instead would leave common_data pointing at the rejected
                // calibration.
                spline = spline_backup;
                *calib = calib_backup;
                *mocap_calibration = mocap_backup;
                gravity = gravity_backup;
                num_rejected += 1;
                // Ten rejections in a row end the optimisation as converged. The count stays at
                // ten or more until a step is accepted, so a further call ends at its first
                // rejection.
                if (num_rejected >= 10) converged = true;
            } else {
                if (verbose) {
                    std::cout << "\t[ACCEPTED] lambda:" << lambda << " step_quality: " << step_quality
                              << " max_inc: " << max_inc << " Error: " << eopt.total_error << " num points "
                              << eopt.point_count << std::endl;
                }
                // A quality that is not a number keeps the comparison false and 1/3 is taken.
                const Scalar cube = Scalar(2) * step_quality - Scalar(1);
                // A quality of 0.8 gives 0.6 cubed = 0.216 and a factor of 0.784. A quality of 1
                // gives zero, so the lower limit of 1/3 applies.
                const Scalar factor = Scalar(1) / Scalar(3) < Scalar(1) - cube * cube * cube
                                          ? Scalar(1) - cube * cube * cube
                                          : Scalar(1) / Scalar(3);
                lambda = std::max(lambda_min, lambda * factor);
                lambda_growth = Scalar(2);
                error_out = eopt.total_error;
                points_out = eopt.point_count;
                reprojection_error_out = eopt.total_reprojection_error;
                // With no corner points this is 0/0, not a number; the comparison below is then
                // false and the step does not count as converged.
                const Scalar mean = eopt.total_reprojection_error / Scalar(eopt.point_count);
                // Compares with the mean of the previous accepted step. After init that value is
                // zero, so the first step converges only if its mean itself lies below the
                // threshold.
                converged = stop_threshold > std::abs(mean - prev_mean_reprojection_error);
                prev_mean_reprojection_error = mean;
                num_rejected = 0;
                step = true;
            }
        }
        if (converged && verbose) std::cout << "[CONVERGED]" << std::endl;
        return converged;
    }

    // Knots of the 0.2 s spline the initial trajectory is sampled from.
    static std::size_t coarseKnotCount(int64_t span_ns) { return std::size_t(double(span_ns) / 2e8 + N + 1); }

private:
    void widenTimeRange(int64_t t) {
        min_time_ns = std::min(min_time_ns, t);
        max_time_ns = std::max(max_time_ns, t);
    }

    // Used for both evaluators so that they sum the same terms. The inertial terms have no switch
    // and always take part.
    template <typename Evaluator>
    void accumulateTerms(Evaluator &e, bool pose_term, bool corner_term, bool mocap_term) const {
        if (pose_term) e.accumulate_poses(pose_queue);
        if (corner_term) e.accumulate_corners(corner_queue);
        if (mocap_term) e.accumulate_mocap(mocap_queue);
        e.accumulate_accel(accel_queue);
        e.accumulate_gyro(gyro_queue);
    }

    void checkImuNoise() const {
        const Calibration<Scalar> &c = *calib;
        if (!(std::isfinite(c.imu_update_rate) && c.imu_update_rate > 0)) {
            throwCalibrationError("Invalid IMU update rate %g Hz: it must be positive and finite.",
                                  double(c.imu_update_rate));
        }
        // Refers to the calibration's vectors without copying them and pairs each with the name
        // the error message needs.
        const struct {
            const char *name;
            const Vec3 &value;
        } noises[] = {{"accelerometer noise", c.accel_noise_std}, {"gyroscope noise", c.gyro_noise_std}};
        for (const auto &n : noises) {
            for (int k = 0; k < 3; ++k) {
                if (!(std::isfinite(n.value[k]) && n.value[k] > 0)) {
                    throwCalibrationError("Invalid %s standard deviation %g: it must be positive and finite.",
                                          n.name, double(n.value[k]));
                }
            }
        }
    }

    // Coarse spline every 0.2 s through the last pose measured before each
    // of its knots, then the fine knots sampled from it: a smooth start
    // that does not follow the noise of single poses.
    void initSpline() {
        // Has to come first: the code below reads the front of the queue. Corner frames alone
        // widen the time range but give no pose to start from.
        if (pose_queue.empty()) {
            throwCalibrationError("No initial pose within the measured time range, cannot initialize the "
                                  "trajectory.");
        }
        const int64_t t_min = min_time_ns;
        const int64_t t_max = max_time_ns;
        const int64_t dt = knot_spacing_ns;
        // Integer division, then N + 1 extra knots: a span of 10 s at 10 ms with N = 5 gives 1000
        // + 6 = 1006.
        const int64_t knots = (t_max - t_min) / dt + N + 1;
        spline.setStartTimeNs(t_min);
        spline.setKnots(pose_queue.front().data, int(knots));

        const std::size_t coarse_knots = coarseKnotCount(t_max - t_min);
        SplineT coarse(200'000'000, t_min);
        coarse.setKnots(pose_queue.front().data, int(coarse_knots));
        // Moves forward only, since t_k grows with k; this requires the pose samples to be in time
        // order.
        std::size_t i = 0;
        for (std::size_t k = 0; k < coarse_knots; ++k) {
            // Two coarse spacings back and two fine spacings forward. With dt = 10 ms, knot 5
            // looks 1.0 - 0.4 + 0.02 = 0.62 s after t_min. For the first knots the time falls
            // before t_min and the first pose is used.
            const int64_t t_k = int64_t(double(int64_t(double(k) * 2e8 + double(t_min))) - 4e8 + double(2 * dt));
            while (i + 1 < pose_queue.size() && t_k >= pose_queue[i + 1].timestamp_ns) ++i;
            coarse.so3Knot(k) = pose_queue[i].data.so3();
            coarse.posKnot(k) = pose_queue[i].data.translation();
        }
        for (int64_t j = 0; j < knots; ++j) {
            // j runs up to span / dt + N, so the coarse spline is also read about N fine spacings
            // beyond the last measurement.
            const SE3d p = coarse.pose(j * dt + t_min);
            spline.so3Knot(std::size_t(j)) = p.so3();
            spline.posKnot(std::size_t(j)) = p.translation();
        }
    }

    // Example with 100 knots and two cameras of 8 intrinsics: biases at 600, transforms at 624 and
    // 630, intrinsics at 636 and 644, motion capture at 652, total 666. The tables are cleared
    // first because init may run again.
    void computeOffsets() {
        const std::size_t K = spline.numKnots();
        const std::size_t C = calib->intrinsics.size();
        bias_offset = 6 * K;
        extrinsics_offsets.clear();
        intrinsics_offsets.clear();
        // Runs to C inclusive; the extra entry is the end of the transforms and thus the start of
        // the first intrinsics.
        for (std::size_t c = 0; c <= C; ++c) extrinsics_offsets.push_back(bias_offset + 24 + 6 * c);
        intrinsics_offsets.push_back(extrinsics_offsets.back());
        for (std::size_t c = 0; c < C; ++c) {
            intrinsics_offsets.push_back(intrinsics_offsets.back() +
                                         std::size_t(GenericCamera::paramCount(calib->intrinsics[c])));
        }
        mocap_offset = intrinsics_offsets.back();
        // Two transforms of 6 and two time offsets of 1 make 14.
        opt_size = mocap_offset + 14;
    }

    // Drops samples within one knot spacing of either end, permanently and by their raw time. The
    // margin leaves room for the estimated offset to shift the rest; the evaluators still test the
    // shifted time. The queue must be in time order, as only its ends are looked at.
    void trimMocap() {
        if (mocap_queue.empty()) return;
        const int64_t min = spline.minTimeNs();
        const int64_t max = spline.maxTimeNs();
        const int64_t dt = spline.getDtNs();
        while (!mocap_queue.empty() && mocap_queue.front().timestamp_ns <= min + dt) mocap_queue.pop_front();
        while (!mocap_queue.empty() && mocap_queue.back().timestamp_ns >= max - dt) mocap_queue.pop_back();
    }

    void fillCommonData() {
        // Plain pointers taken from the shared ones. Assigning another object to calib or
        // mocap_calibration afterwards requires a new init.
        common_data.calibration = calib.get();
        common_data.mocap_calibration = mocap_calibration.get();
        common_data.calib_corner_pos_3d = &corner_positions_3d;
        common_data.extrinsics_offsets = &extrinsics_offsets;
        common_data.intrinsics_offsets = &intrinsics_offsets;
        common_data.gravity = &gravity;
        common_data.mocap_offset = mocap_offset;
        common_data.bias_offset = bias_offset;
        common_data.optimize_gravity = true;
        common_data.pose_weight = inv_pose_variance;
        common_data.mocap_weight = inv_pose_variance;
        // Continuous-time noise densities become the standard deviation of
        // one sample at the IMU rate.
        const Scalar sqrt_rate = std::sqrt(calib->imu_update_rate);
        for (int k = 0; k < 3; ++k) {
            // The weight is 1 / (rate * noise²): at 200 Hz a noise of 0.01 gives 1 / (200 * 1e-4)
            // = 50. checkImuNoise has already excluded zero, which would divide by zero here.
            common_data.gyro_weight[k] = Scalar(1) / std::pow(sqrt_rate * calib->gyro_noise_std[k], 2);
            common_data.accel_weight[k] = Scalar(1) / std::pow(sqrt_rate * calib->accel_noise_std[k], 2);
        }
    }
};

} // namespace camcalib

#endif
