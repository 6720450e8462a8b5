/*
 * Turns queues of measurements into the cost of one state of the trajectory and calibration and,
 * in the linearising variant, into the normal equations of one optimisation step. A caller builds
 * an evaluator from the parameter count, the spline and the common data, feeds it the queues, then
 * reads the sums and the accumulator. Corner frames pass through the base class, which resolves
 * the camera model and hands the frame back to the derived evaluator. The two evaluators need
 * matching residuals, weights and range tests, because the optimiser subtracts the total of one
 * from the total of the other. Block positions come from the offsets in the common data, so they
 * must describe the same layout as the spline and the parameter count.
 */
#ifndef CAMCALIB_OPTIMIZATION_SPLINE_LINEARIZE_HPP
#define CAMCALIB_OPTIMIZATION_SPLINE_LINEARIZE_HPP

// Residuals of the camera-IMU calibration against the trajectory spline:
// pattern corners, accelerometer, gyroscope, pose and motion-capture
// samples. ComputeErrorSplineOpt only sums the weighted squared residuals;
// LinearizeSplineOpt also adds the Gauss-Newton blocks J^T W J and J^T W r
// of the lower block triangle to the sparse normal equations. Knots take
// additive position and left rotation increments, the transforms estimated
// with the spline right increments (R <- R exp(w), t <- t + R v).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>
#include <variant>

#include <Eigen/Core>

#include "camcalib/calibration/imu_samples.hpp"
#include "camcalib/optimization/accumulator.hpp"
#include "camcalib/optimization/corner_frame_data.hpp"
#include "camcalib/optimization/linearize.hpp"
#include "camcalib/spline/se3_spline.hpp"
#include "camcalib/utils/assert.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

// IMU pose in the pattern frame.
struct PoseData {
    // Already on the spline's clock: it is evaluated as it stands, with no offset added.
    int64_t timestamp_ns = 0;
    SE3d data;
};

// Marker pose in the motion-capture frame, on the motion-capture clock.
struct MocapPoseData {
    // The calibration's time_offset_ns is added before the spline is read. With an offset of
    // -2,000,000 a sample stamped 1,000,000,000 is compared with the trajectory at 998,000,000.
    int64_t timestamp_ns = 0;
    SE3d data;
};

using AccelDataQueue = std::deque<AccelData>;
using GyroDataQueue = std::deque<GyroData>;
using PoseDataQueue = std::deque<PoseData>;
using MocapPoseDataQueue = std::deque<MocapPoseData>;
using CornerFrameQueue = std::deque<CornerFrameData>;

namespace spline_linearize_detail {

// Every evaluation time lies in the spline's range; the optimisation builds
// the spline around its measurements, so a time outside is a programming
// error.
inline void checkStart(std::size_t start, std::size_t opt_size, const char *expression,
                       const char *function) {
    // The expression and function texts come from the caller, so the message names start_i or
    // start_j and the accumulating method, while the file and line are those of this helper.
    if (!(start < opt_size)) failAssertion(expression, function, __FILE__, __LINE__);
}

} // namespace spline_linearize_detail

// Shared by the error-only and the linearising evaluator (Derived): the
// sums, the spline, the per-sample residual geometry and the dispatch of a
// corner frame to the code of its camera model.
template <int N, typename Scalar, typename Derived>
class SplineEvaluatorBase : public LinearizeBase<Scalar> {
public:
    using Base = LinearizeBase<Scalar>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using SplineT = Se3Spline<N, Scalar>;

    // Sum of weighted squared residuals, without a factor of one half. It runs on across the
    // accumulate calls and is not reset by them, so a new evaluation needs a new evaluator.
    Scalar total_error = Scalar(0);
    // Filled by corner frames alone, together with point_count; the optimiser divides the two to
    // get the mean reprojection error it tests for convergence.
    Scalar total_reprojection_error = Scalar(0);
    int point_count = 0;
    // Length of the whole parameter vector, the bound against which checkStart tests the first row
    // of a knot block.
    std::size_t opt_size = 0;
    // Borrowed, not owned: the spline must outlive the evaluator, and it is read at the time of
    // each accumulate call, so it must not change between the calls of one evaluation.
    const SplineT *spline = nullptr;

    // The flags, weights and offsets are copied here, so later changes to the caller's copy have
    // no effect. The calibration, gravity and offset tables stay pointers and are read in their
    // current state.
    SplineEvaluatorBase(std::size_t opt_size_, const SplineT *spline_,
                        const typename Base::CalibCommonData &common_data_)
        : opt_size(opt_size_), spline(spline_) {
        this->common_data = common_data_;
        if (!spline) failAssertion("spline", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }

    // Frames in insertion order; a camera without a model throws
    // std::bad_variant_access.
    void accumulate_corners(const CornerFrameQueue &frames) {
        for (const CornerFrameData &frame : frames) {
            // The visit instantiates accumulateFrame for the concrete camera type, and the cast
            // selects the derived evaluator at compile time, without a virtual call. cam_id
            // indexes the intrinsics directly and must therefore be a valid camera number.
            std::visit([&](const auto &cam) { static_cast<Derived *>(this)->accumulateFrame(frame, cam); },
                       this->common_data.calibration->intrinsics[std::size_t(frame.cam_id)].model);
        }
    }

protected:
    // Accepts both ends of the range, where camera and motion-capture samples at maxTimeNs are
    // skipped. An inertial sample outside is a failed assertion, not a skipped term. The condition
    // texts are passed in because the accelerometer and gyroscope callers word them differently.
    void checkInertialTime(int64_t t, bool with_lines, const char *lower, const char *upper,
                           const char *function) const {
        const int64_t min = spline->minTimeNs();
        const int64_t max = spline->maxTimeNs();
        if (!(t >= min)) {
            if (with_lines) std::cerr << "t " << t << " spline.minTime() " << min << std::endl;
            failAssertion(lower, function, __FILE__, __LINE__);
        }
        if (!(t <= max)) {
            if (with_lines) std::cerr << "t " << t << " spline.maxTime() " << max << std::endl;
            failAssertion(upper, function, __FILE__, __LINE__);
        }
    }

    // Tests the lower end of the range and prints both times before failing, so the log shows how
    // far off the sample was.
    void checkPoseTime(int64_t t, const char *function) const {
        if (!(t >= spline->minTimeNs())) {
            std::cerr << "time " << t << " spline.minTimeNs() " << spline->minTimeNs() << std::endl;
            failAssertion("time_ns >= spline->minTimeNs()", function, __FILE__, __LINE__);
        }
    }

    // Residual of a motion-capture sample: decoupled log of
    // T_m^-1 (world_to_mocap T(t) marker_to_imu).
    Vec6 mocapResidual(const SE3d &measured, const SE3d &pose) const {
        // The product in brackets is the marker pose in the motion-capture frame as the current
        // estimate predicts it. Multiplied by the inverse of the measured pose it becomes the
        // identity for a perfect fit, and the residual is then zero.
        const MocapCalibration<Scalar> &m = *this->common_data.mocap_calibration;
        return decoupledLogSE3(measured.inverse() * (m.world_to_mocap * pose * m.marker_to_imu));
    }
};

// Evaluates a trial state without Jacobians, which keeps the repeated damping attempts cheap. Any
// change to a residual or weight here has to be made in LinearizeSplineOpt as well, or the step
// quality compares two different costs.
template <int N, typename Scalar = double>
class ComputeErrorSplineOpt : public SplineEvaluatorBase<N, Scalar, ComputeErrorSplineOpt<N, Scalar>> {
    // The base class calls the private accumulateFrame through its cast to the derived type, which
    // needs this friendship.
    friend class SplineEvaluatorBase<N, Scalar, ComputeErrorSplineOpt<N, Scalar>>;

public:
    using Base = SplineEvaluatorBase<N, Scalar, ComputeErrorSplineOpt<N, Scalar>>;
    using typename Base::Vec3;
    using typename Base::Vec6;
    using Base::Base;

    // The residual is written out here, while LinearizeSplineOpt obtains it from the spline's
    // accelResidual; the two must agree. The sum runs over the samples with one weight per axis.
    void accumulate_accel(const AccelDataQueue &samples) {
        const auto &cd = this->common_data;
        for (const AccelData &sample : samples) {
            this->checkInertialTime(sample.timestamp_ns, true, "t >= spline->minTimeNs()",
                                    "t <= spline->maxTimeNs()", __PRETTY_FUNCTION__);
            const SO3d r = this->spline->getSo3Spline().evaluate(sample.timestamp_ns);
            const Vec3 a = this->spline->getPosSpline().template evaluate<2>(sample.timestamp_ns);
            // Gravity is added to the world acceleration before rotating into the body. At rest
            // with identity rotation and gravity (0, 0, 9.81) the predicted reading is (0, 0,
            // 9.81), so a corrected sample of (0, 0, 9.80) leaves (0, 0, 0.01).
            const Vec3 residual = r.inverse() * Vec3(a + *cd.gravity) -
                                  cd.calibration->calib_accel_bias.calibratedMeasurement(sample.data);
            // Squares per axis, then weights: a residual (0.1, 0, 0.2) with weights (100, 100, 25)
            // adds 1 + 0 + 1 = 2. It equals r^T W r with the diagonal W of the linearising
            // evaluator.
            this->total_error += residual.cwiseProduct(residual).dot(cd.accel_weight);
        }
    }

    // Calls the same gyroscopeResidual as the linearising evaluator, leaving out the Jacobian
    // outputs, so the two sums cannot drift apart in the formula.
    void accumulate_gyro(const GyroDataQueue &samples) {
        const auto &cd = this->common_data;
        for (const GyroData &sample : samples) {
            this->checkInertialTime(sample.timestamp_ns, false, "t_ns >= spline->minTimeNs()",
                                    "t_ns <= spline->maxTimeNs()", __PRETTY_FUNCTION__);
            const Vec3 residual = this->spline->gyroscopeResidual(
                sample.timestamp_ns, sample.data, cd.calibration->calib_gyro_bias);
            this->total_error += residual.cwiseProduct(residual).dot(cd.gyro_weight);
        }
    }

    // One scalar weight serves position and rotation, so one unit of length counts as much as one
    // radian. With a weight of 1e4 a position error of 0.01 adds 1e4 * 1e-4 = 1.
    void accumulate_poses(const PoseDataQueue &samples) {
        for (const PoseData &sample : samples) {
            this->checkPoseTime(sample.timestamp_ns, __PRETTY_FUNCTION__);
            const Vec3 rp = this->spline->getPosSpline().template evaluate<0>(sample.timestamp_ns) -
                            sample.data.translation();
            const Vec3 rr = this->spline->rotationResidual(sample.timestamp_ns, sample.data.so3());
            this->total_error += this->common_data.pose_weight * (rr.squaredNorm() + rp.squaredNorm());
        }
    }

    void accumulate_mocap(const MocapPoseDataQueue &samples) {
        for (const MocapPoseData &sample : samples) {
            const int64_t t = sample.timestamp_ns + this->common_data.mocap_calibration->time_offset_ns;
            // The time offset is itself estimated, so a sample near either end can leave the range
            // during the optimisation. It then adds nothing instead of failing an assertion.
            if (t < this->spline->minTimeNs() || t >= this->spline->maxTimeNs()) continue;
            const Vec6 r = this->mocapResidual(sample.data, this->spline->pose(t));
            this->total_error += this->common_data.mocap_weight * r.squaredNorm();
        }
    }

private:
    template <typename CamT>
    void accumulateFrame(const CornerFrameData &frame, const CamT &cam) {
        const Calibration<Scalar> &calib = *this->common_data.calibration;
        const int64_t t = frame.timestamp_ns + calib.cam_time_offset_ns;
        // The whole frame drops out when its shifted time leaves the range. It adds neither error
        // nor points, so point_count can differ between two states of the time offset.
        if (t < this->spline->minTimeNs() || t >= this->spline->maxTimeNs()) return;
        const SE3d T_w_c = this->spline->pose(t) * calib.T_i_c[std::size_t(frame.cam_id)];
        // Corner positions are given in the pattern frame, so the points need the target-to-camera
        // transform. It is inverted once per frame and shared by the corners.
        const Eigen::Matrix4d T_c_w = T_w_c.inverse().matrix();
        Scalar e = 0, r = 0;
        int n = 0;
        for (std::size_t i = 0; i < frame.corners.size(); ++i) {
            // The null pointer asks for the error sums alone; accumulateFrame of the linearising
            // evaluator passes a block structure here. Corners and their ids are parallel lists
            // and must have equal length.
            this->linearize_point(frame.corners[i], frame.corner_ids[i], T_c_w, cam, nullptr, e, n, r);
        }
        this->total_error += e;
        this->total_reprojection_error += r;
        this->point_count += n;
    }
};

// Adds to the same sums the blocks of H = J^T W J and b = J^T W r. The calls pass the larger
// offset as the row, which depends on the layout order: knots, biases, gravity, camera transforms,
// intrinsics, motion capture, time offsets. Reordering the parameter vector means revisiting the
// addH calls. No block couples the accelerometer bias with the gyroscope bias, since no residual
// depends on both.
template <int N, typename Scalar = double, typename AccumT = SparseHashAccumulator<Scalar>>
class LinearizeSplineOpt : public SplineEvaluatorBase<N, Scalar, LinearizeSplineOpt<N, Scalar, AccumT>> {
    friend class SplineEvaluatorBase<N, Scalar, LinearizeSplineOpt<N, Scalar, AccumT>>;

public:
    using Base = SplineEvaluatorBase<N, Scalar, LinearizeSplineOpt<N, Scalar, AccumT>>;
    using typename Base::Mat3;
    using typename Base::Mat6;
    using typename Base::Vec3;
    using typename Base::Vec6;
    using SplineT = Se3Spline<N, Scalar>;

    // b keeps the sign of the residual, so the descent step is the negated solution; the optimiser
    // applies that minus sign.
    AccumT accumulator;

    LinearizeSplineOpt(std::size_t opt_size_, const SplineT *spline_,
                       const typename LinearizeBase<Scalar>::CalibCommonData &common_data_)
        : Base(opt_size_, spline_, common_data_), accumulator(Eigen::Index(opt_size_)) {}

    void accumulate_accel(const AccelDataQueue &samples) {
        const auto &cd = this->common_data;
        const Mat3 W = cd.accel_weight.asDiagonal();
        const int o_b = int(cd.bias_offset);
        // Gravity follows the 9 accelerometer and 12 gyroscope bias parameters, hence 21.
        const int o_g = int(cd.bias_offset + 21);
        for (const AccelData &sample : samples) {
            const int64_t t = sample.timestamp_ns;
            this->checkInertialTime(t, true, "t >= spline->minTimeNs()", "t <= spline->maxTimeNs()",
                                    __PRETTY_FUNCTION__);
            typename SplineT::AccelPosSO3JacobianStruct J;
            Eigen::Matrix<Scalar, 3, 9> J_bias;
            Mat3 J_g;
            const Vec3 r = this->spline->accelResidual(t, sample.data, cd.calibration->calib_accel_bias,
                                                       *cd.gravity, &J, &J_bias, &J_g);
            // Keeps the three leading columns, the additive bias, and clears the other six. Their
            // rows in H and b become zero, and the optimiser's floor on the damping keeps the
            // system solvable with a zero increment for them.
            if (!cd.optimize_imu_scale) J_bias.template rightCols<6>().setZero();
            this->total_error += r.dot(W * r);

            // A sample depends on N consecutive knots starting at K. With N = 5 and K = 10 the
            // blocks start at 60, 66, 72, 78 and 84.
            const std::size_t K = J.start_idx;
            for (int i = 0; i < N; ++i) {
                const std::size_t start_i = 6 * (K + std::size_t(i));
                spline_linearize_detail::checkStart(start_i, this->opt_size, "start_i < opt_size",
                                                    __PRETTY_FUNCTION__);
                // Formed once per knot and reused for the N or fewer blocks of this row and for b.
                const Eigen::Matrix<Scalar, 6, 3> JtW = J.d_value_d_knot[i].transpose() * W;
                // Stopping at i keeps to the lower triangle: for N = 5 that is 15 blocks instead
                // of 25. Diagonal blocks are still added in full.
                for (int j = 0; j <= i; ++j) {
                    const std::size_t start_j = 6 * (K + std::size_t(j));
                    spline_linearize_detail::checkStart(start_j, this->opt_size, "start_j < opt_size",
                                                        __PRETTY_FUNCTION__);
                    accumulator.addH(int(start_i), int(start_j), JtW * J.d_value_d_knot[j]);
                }
                // The bias is the row and the knot the column because the biases lie behind the
                // knots in the parameter vector.
                accumulator.addH(o_b, int(start_i), J_bias.transpose() * W * J.d_value_d_knot[i]);
                if (cd.optimize_gravity) {
                    accumulator.addH(o_g, int(start_i), J_g.transpose() * W * J.d_value_d_knot[i]);
                }
                accumulator.addB(int(start_i), JtW * r);
            }
            // Blocks without a knot are added once per sample; inside the knot loop they would be
            // counted N times.
            accumulator.addH(o_b, o_b, J_bias.transpose() * W * J_bias);
            if (cd.optimize_gravity) {
                accumulator.addH(o_g, o_b, J_g.transpose() * W * J_bias);
                accumulator.addH(o_g, o_g, J_g.transpose() * W * J_g);
            }
            accumulator.addB(o_b, J_bias.transpose() * W * r);
            if (cd.optimize_gravity) accumulator.addB(o_g, J_g.transpose() * W * r);
        }
    }

    void accumulate_gyro(const GyroDataQueue &samples) {
        const auto &cd = this->common_data;
        const Mat3 W = cd.gyro_weight.asDiagonal();
        // Skips the 9 accelerometer bias parameters to reach the 12 of the gyroscope.
        const int o = int(cd.bias_offset + 9);
        for (const GyroData &sample : samples) {
            const int64_t t = sample.timestamp_ns;
            this->checkInertialTime(t, false, "t_ns >= spline->minTimeNs()", "t_ns <= spline->maxTimeNs()",
                                    __PRETTY_FUNCTION__);
            typename So3Spline<N, Scalar>::JacobianStruct J;
            Eigen::Matrix<Scalar, 3, 12> J_bias;
            const Vec3 r = this->spline->gyroscopeResidual(t, sample.data, cd.calibration->calib_gyro_bias,
                                                           &J, &J_bias);
            // As for the accelerometer, the three additive bias columns stay and the remaining
            // nine are cleared.
            if (!cd.optimize_imu_scale) J_bias.template rightCols<9>().setZero();
            this->total_error += r.dot(W * r);

            const std::size_t K = J.start_idx;
            for (int i = 0; i < N; ++i) {
                const std::size_t start_i = 6 * (K + std::size_t(i));
                spline_linearize_detail::checkStart(start_i, this->opt_size, "start_i < opt_size",
                                                    __PRETTY_FUNCTION__);
                const Mat3 JtW = J.d_value_d_knot[i].transpose() * W;
                for (int j = 0; j <= i; ++j) {
                    const std::size_t start_j = 6 * (K + std::size_t(j));
                    spline_linearize_detail::checkStart(start_j, this->opt_size, "start_j < opt_size",
                                                        __PRETTY_FUNCTION__);
                    // The shift by 3 selects the rotation half of a knot. Angular rate does not
                    // depend on position, so the position half receives no block from the
                    // gyroscope.
                    accumulator.addH(int(start_i + 3), int(start_j + 3), JtW * J.d_value_d_knot[j]);
                }
                accumulator.addH(o, int(start_i + 3), J_bias.transpose() * W * J.d_value_d_knot[i]);
                accumulator.addB(int(start_i + 3), JtW * r);
            }
            accumulator.addH(o, o, J_bias.transpose() * W * J_bias);
            accumulator.addB(o, J_bias.transpose() * W * r);
        }
    }

    void accumulate_poses(const PoseDataQueue &samples) {
        const Scalar w = this->common_data.pose_weight;
        for (const PoseData &sample : samples) {
            const int64_t t = sample.timestamp_ns;
            this->checkPoseTime(t, __PRETTY_FUNCTION__);
            typename RdSpline<3, N, Scalar>::JacobianStruct J_pos;
            typename So3Spline<N, Scalar>::JacobianStruct J_rot;
            const Vec3 p = this->spline->getPosSpline().template evaluate<0>(t, &J_pos);
            const Vec3 r_R = this->spline->rotationResidual(t, sample.data.so3(), &J_rot);
            // One K addresses the position and the rotation half of a knot below, so both splines
            // must report the same first knot; otherwise derivatives would land on the wrong rows.
            if (J_pos.start_idx != J_rot.start_idx) {
                failAssertion("J_pos.start_idx == J_rot.start_idx", __PRETTY_FUNCTION__, __FILE__,
                              __LINE__);
            }
            const std::size_t K = J_pos.start_idx;
            const Vec3 r_p = p - sample.data.translation();
            this->total_error += w * (r_R.squaredNorm() + r_p.squaredNorm());
            for (int i = 0; i < N; ++i) {
                const std::size_t start_i = 6 * (K + std::size_t(i));
                spline_linearize_detail::checkStart(start_i, this->opt_size, "start_i < opt_size",
                                                    __PRETTY_FUNCTION__);
                for (int j = 0; j <= i; ++j) {
                    const std::size_t start_j = 6 * (K + std::size_t(j));
                    spline_linearize_detail::checkStart(start_j, this->opt_size, "start_j < opt_size",
                                                        __PRETTY_FUNCTION__);
                    // The position Jacobian of a knot is a single number, the same for the three
                    // axes, so the block is that scalar product times the identity. Position and
                    // rotation residuals are separate here, hence no block couples the two halves.
                    accumulator.addH(int(start_i), int(start_j),
                                     Mat3((w * J_pos.d_value_d_knot[i] * J_pos.d_value_d_knot[j]) *
                                          Mat3::Identity()));
                    accumulator.addH(int(start_i + 3), int(start_j + 3),
                                     w * J_rot.d_value_d_knot[i].transpose() * J_rot.d_value_d_knot[j]);
                }
                // The scalar Jacobian needs no transpose, in contrast to the 3x3 rotation Jacobian
                // on the following line.
                accumulator.addB(int(start_i), Vec3(w * J_pos.d_value_d_knot[i] * r_p));
                accumulator.addB(int(start_i + 3), w * J_rot.d_value_d_knot[i].transpose() * r_R);
            }
        }
    }

    void accumulate_mocap(const MocapPoseDataQueue &samples) {
        const auto &cd = this->common_data;
        const MocapCalibration<Scalar> &mc = *cd.mocap_calibration;
        const Scalar w = cd.mocap_weight;
        // The motion-capture block is world_to_mocap at m, marker_to_imu at m + 6 and the time
        // offset at m + 12, the order in which applyIncrement of the optimiser reads it back.
        const int m = int(cd.mocap_offset);
        for (const MocapPoseData &sample : samples) {
            const int64_t t = sample.timestamp_ns + mc.time_offset_ns;
            // The same half-open test as in the error-only evaluator; a different one would
            // compare sums over different samples.
            if (t < this->spline->minTimeNs() || t >= this->spline->maxTimeNs()) continue;
            this->checkPoseTime(t, __PRETTY_FUNCTION__);
            typename SplineT::PoseJacobianStruct Jp;
            const SE3d T = this->spline->pose(t, &Jp);
            const Vec6 r = this->mocapResidual(sample.data, T);
            // r changes by J_E times a right increment of E; the increments
            // of T, world_to_mocap and marker_to_imu move E through their
            // adjoints.
            const Mat6 J_E = decoupledRightJacobianInvSE3(r);
            // Moves a right increment of T past marker_to_imu, here called B: T exp(d) B = T B
            // exp(Adj(B^-1) d).
            const Mat6 J_T = J_E * mc.marker_to_imu.inverse().Adj();
            // world_to_mocap stands further left, so its increment has to pass both T and
            // marker_to_imu, which gives the adjoint of the inverse of their product.
            const Mat6 J_moc = J_E * (T * mc.marker_to_imu).inverse().Adj();
            // marker_to_imu is the last factor, so its right increment already is the right
            // increment of E and needs no adjoint.
            const Mat6 &J_mark = J_E;
            Vec6 d;
            this->spline->poseTimeDerivative(t, d);
            // A later evaluation time moves the pose along its own derivative d, so the time
            // offset acts like a body increment d per second. The optimiser converts the solved
            // value from seconds to nanoseconds.
            const Vec6 j_t = J_T * d;
            this->total_error += w * r.squaredNorm();

            const std::size_t K = Jp.start_idx;
            for (int i = 0; i < N; ++i) {
                const std::size_t start_i = 6 * (K + std::size_t(i));
                spline_linearize_detail::checkStart(start_i, this->opt_size, "start_i < opt_size",
                                                    __PRETTY_FUNCTION__);
                // Chains the knot increment to the pose and the pose to the residual; the result
                // covers the position and rotation halves of the knot together.
                const Mat6 J_i = J_T * Jp.d_value_d_knot[i];
                for (int j = 0; j <= i; ++j) {
                    const std::size_t start_j = 6 * (K + std::size_t(j));
                    spline_linearize_detail::checkStart(start_j, this->opt_size, "start_j < opt_size",
                                                        __PRETTY_FUNCTION__);
                    accumulator.addH(int(start_i), int(start_j),
                                     Mat6(w * J_i.transpose() * (J_T * Jp.d_value_d_knot[j])));
                }
                accumulator.addB(int(start_i), Vec6(w * J_i.transpose() * r));
                accumulator.addH(m, int(start_i), Mat6(w * J_moc.transpose() * J_i));
                accumulator.addH(m + 6, int(start_i), Mat6(w * J_mark.transpose() * J_i));
                accumulator.addH(m + 12, int(start_i), Eigen::Matrix<Scalar, 1, 6>(w * j_t.transpose() * J_i));
            }
            // Terms among the alignment parameters themselves, added once per sample. The time
            // offset has a single column, so its coupling blocks are 1x6 and its diagonal entry is
            // a scalar.
            accumulator.addH(m, m, Mat6(w * J_moc.transpose() * J_moc));
            accumulator.addH(m + 6, m, Mat6(w * J_mark.transpose() * J_moc));
            accumulator.addH(m + 6, m + 6, Mat6(w * J_mark.transpose() * J_mark));
            accumulator.addH(m + 12, m, Eigen::Matrix<Scalar, 1, 6>(w * j_t.transpose() * J_moc));
            accumulator.addH(m + 12, m + 6, Eigen::Matrix<Scalar, 1, 6>(w * j_t.transpose() * J_mark));
            accumulator.addH(m + 12, m + 12, Eigen::Matrix<Scalar, 1, 1>(w * j_t.dot(j_t)));
            accumulator.addB(m, Vec6(w * J_moc.transpose() * r));
            accumulator.addB(m + 6, Vec6(w * J_mark.transpose() * r));
            accumulator.addB(m + 12, Eigen::Matrix<Scalar, 1, 1>(w * j_t.dot(r)));
        }
    }

private:
    // The corners of one frame give the blocks of one target-to-camera
    // pose; the chain rule to the knots, the camera transform and the time
    // offset runs once per frame.
    template <typename CamT>
    void accumulateFrame(const CornerFrameData &frame, const CamT &cam) {
        // The number of intrinsics is known at compile time from the camera type, which fixes the
        // block sizes below.
        constexpr int NI = CamT::N;
        const auto &cd = this->common_data;
        const Calibration<Scalar> &calib = *cd.calibration;
        const int64_t t = frame.timestamp_ns + calib.cam_time_offset_ns;
        if (t < this->spline->minTimeNs() || t >= this->spline->maxTimeNs()) return;

        typename SplineT::PoseJacobianStruct J;
        const SE3d T_w_i = this->spline->pose(t, &J);
        Vec6 d;
        this->spline->poseTimeDerivative(t, d);
        const SE3d &T_i_c = calib.T_i_c[std::size_t(frame.cam_id)];
        const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

        // Collects the frame's blocks over its corners, with the pose part expressed for a left
        // increment of T_c_w. Every chain rule below starts from that convention.
        typename LinearizeBase<Scalar>::template PoseCalibH<NI> cph;
        Scalar e = 0, rsum = 0;
        int n = 0;
        for (std::size_t i = 0; i < frame.corners.size(); ++i) {
            this->linearize_point(frame.corners[i], frame.corner_ids[i], T_c_w, cam, &cph, e, n, rsum);
        }
        this->total_error += e;
        this->total_reprojection_error += rsum;
        this->point_count += n;

        // A body increment d of T_w_i moves T_c_w by exp(-Adj(T_i_c^-1) d) on the left.
        const Mat6 Nm = -T_i_c.inverse().Adj();
        // Curvature of the frame's cost with respect to the body pose T_w_i; the knot and
        // time-offset blocks are built from it.
        const Mat6 Q = Nm.transpose() * cph.H_p * Nm;
        const int o_T = int(vectorAt(*cd.extrinsics_offsets, std::size_t(frame.cam_id)));
        const int o_I = int(vectorAt(*cd.intrinsics_offsets, std::size_t(frame.cam_id)));
        // The last entry of the parameter vector: 6 + 6 + 1 motion-capture parameters come before
        // it.
        const int o_t = int(cd.mocap_offset + 13);
        const int s = int(J.start_idx);

        for (int j = 0; j < N; ++j) {
            const int r_j = 6 * (s + j);
            // J_j^T Q is shared by the blocks of this row; multiplying by J_l completes J_j^T Q
            // J_l.
            const Mat6 P = J.d_value_d_knot[j].transpose() * Q;
            for (int l = 0; l <= j; ++l) accumulator.addH(r_j, 6 * (s + l), Mat6(P * J.d_value_d_knot[l]));
            // A right increment e of T_i_c turns T_c_w into exp(-e) T_c_w, so the Jacobian of the
            // camera transform is minus the identity. That is the source of the minus sign here
            // and in the other blocks pairing the transform with something else.
            accumulator.addH(o_T, r_j, Mat6(-(cph.H_p * Nm * J.d_value_d_knot[j])));
            if (cd.optimize_intrinsics) {
                accumulator.addH(o_I, r_j, Eigen::Matrix<Scalar, NI, 6>(cph.H_ip * Nm * J.d_value_d_knot[j]));
            }
            if (cd.optimize_time_offset) {
                // The time offset moves the body pose by d, so d takes the place of a knot
                // Jacobian: d^T Q J_j.
                accumulator.addH(o_t, r_j, Eigen::Matrix<Scalar, 1, 6>(d.transpose() * Q * J.d_value_d_knot[j]));
            }
            accumulator.addB(r_j, Vec6(J.d_value_d_knot[j].transpose() * Nm.transpose() * cph.b_p));
        }
        // The two minus signs cancel on the diagonal, leaving H_p unchanged, while one remains in
        // the right-hand side below.
        accumulator.addH(o_T, o_T, cph.H_p);
        accumulator.addB(o_T, Vec6(-cph.b_p));
        if (cd.optimize_intrinsics) {
            accumulator.addH(o_I, o_T, Eigen::Matrix<Scalar, NI, 6>(-cph.H_ip));
            accumulator.addH(o_I, o_I, cph.H_ii);
            accumulator.addB(o_I, cph.b_i);
        }
        // Without this flag nothing is added to row o_t, and the damping floor alone makes that
        // row solvable.
        if (cd.optimize_time_offset) {
            accumulator.addH(o_t, o_T, Eigen::Matrix<Scalar, 1, 6>(-(d.transpose() * Nm.transpose() * cph.H_p)));
            if (cd.optimize_intrinsics) {
                // Written with the offset as the row because it lies behind the intrinsics; the
                // product is an NI-vector, hence the transpose.
                accumulator.addH(o_t, o_I, Eigen::Matrix<Scalar, 1, NI>((cph.H_ip * Nm * d).transpose()));
            }
            accumulator.addH(o_t, o_t, Eigen::Matrix<Scalar, 1, 1>(d.transpose() * Q * d));
            accumulator.addB(o_t, Eigen::Matrix<Scalar, 1, 1>(d.transpose() * Nm.transpose() * cph.b_p));
        }
    }

    // Bounds-checked lookup with the text callers of the offset tables expect.
    static std::size_t vectorAt(const std::vector<std::size_t> &v, std::size_t i) {
        // Throws before the read, so a camera number beyond the offset table cannot select an
        // arbitrary row of the system.
        if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
        return v[i];
    }
};

} // namespace camcalib

#endif
