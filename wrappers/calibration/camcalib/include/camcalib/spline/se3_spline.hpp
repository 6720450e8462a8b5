/*
 * Evaluates a rigid-body trajectory and the errors of accelerometer, gyroscope and orientation
 * measurements against it. Position and rotation live in two splines that have to agree in knot
 * spacing, start time and knot count; the constructor, setKnots and setStartTimeNs therefore write
 * to both, and one start index can serve both halves of a Jacobian. An evaluation needs N
 * consecutive knots around its time, so the knots must be set first. Residuals evaluate the
 * splines at the measurement time, compare the result with the measurement and fill derivatives
 * where the caller passes a place for them.
 */
#ifndef CAMCALIB_SPLINE_SE3_SPLINE_HPP
#define CAMCALIB_SPLINE_SE3_SPLINE_HPP

// The trajectory of the calibrated IMU: a position spline and a rotation
// spline of order N with the same knot times, and the inertial residuals
// evaluated on it. Pose Jacobians map the knot increments (position
// additive, rotation on the left) to the right (body) increment of the pose,
// translation first.

#include <array>
#include <cstdint>
#include <iostream>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/spline/rd_spline.hpp"
#include "camcalib/spline/so3_spline.hpp"
#include "camcalib/utils/assert.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

template <int N, typename Scalar = double>
class Se3Spline {
public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using SO3JacobianStruct = typename So3Spline<N, Scalar>::JacobianStruct;
    using PosJacobianStruct = typename RdSpline<3, N, Scalar>::JacobianStruct;

    // Block i belongs to knot start_idx + i. The fixed-size matrices start uninitialised, so
    // pose() has to write every entry.
    struct PoseJacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat6, N> d_value_d_knot;
    };

    // Columns 0..2 for the knot's position, 3..5 for its rotation.
    struct AccelPosSO3JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix<Scalar, 3, 6>, N> d_value_d_knot;
    };

    // Both splines start without knots, so setKnots has to run before the first evaluation. dt_ns
    // must be positive because the segment lookup divides by it.
    Se3Spline(int64_t dt_ns, int64_t start_t_ns = 0)
        : pos_spline_(dt_ns, start_t_ns), so3_spline_(dt_ns, start_t_ns), dt_ns_(dt_ns) {}

    // Exactly n knots afterwards, every one equal to the pose.
    void setKnots(const SE3d &pose, int n) {
        while (int(pos_spline_.getKnots().size()) > n) pos_spline_.knotsPopBack();
        while (int(so3_spline_.getKnots().size()) > n) so3_spline_.knotsPopBack();
        while (int(pos_spline_.getKnots().size()) < n) pos_spline_.knotsPushBack(Vec3::Zero());
        while (int(so3_spline_.getKnots().size()) < n) so3_spline_.knotsPushBack(SO3d());
        // Overwrites the knots that were kept as well as the placeholders pushed above. Equal
        // knots describe a body at rest: the position weights add up to 1 and each relative
        // rotation is the identity.
        for (int i = 0; i < n; ++i) {
            pos_spline_.getKnot(std::size_t(i)) = pose.translation();
            so3_spline_.getKnot(std::size_t(i)) = pose.so3();
        }
    }

    // Shifts the whole trajectory in time without touching the knots. Moving one spline alone
    // would trip the checks in minTimeNs and maxTimeNs.
    void setStartTimeNs(int64_t t) {
        pos_spline_.setStartTimeNs(t);
        so3_spline_.setStartTimeNs(t);
    }

    // The mutable references allow knot updates in place. To agree with the Jacobians, add an
    // increment to a position knot and multiply exp(d) onto a rotation knot from the left.
    SO3d &so3Knot(std::size_t i) { return so3_spline_.getKnot(i); }
    const SO3d &so3Knot(std::size_t i) const { return so3_spline_.getKnot(i); }
    Vec3 &posKnot(std::size_t i) { return pos_spline_.getKnot(i); }
    const Vec3 &posKnot(std::size_t i) const { return pos_spline_.getKnot(i); }
    // Counts the position knots; setKnots gives the rotation spline the same number.
    std::size_t numKnots() const { return pos_spline_.getKnots().size(); }
    int64_t getDtNs() const { return dt_ns_; }
    const RdSpline<3, N, Scalar> &getPosSpline() const { return pos_spline_; }
    const So3Spline<N, Scalar> &getSo3Spline() const { return so3_spline_; }

    int64_t minTimeNs() const {
        if (so3_spline_.minTimeNs() != pos_spline_.minTimeNs()) {
            std::cerr << "so3_spline.minTimeNs() " << so3_spline_.minTimeNs()
                      << " pos_spline.minTimeNs() " << pos_spline_.minTimeNs() << std::endl;
            failAssertion("so3_spline_.minTimeNs() == pos_spline_.minTimeNs()",
                          __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        return pos_spline_.minTimeNs();
    }

    // Last valid time, inclusive. With N = 5, 8 knots, dt = 10,000,000 ns and start 0 it is 4 *
    // 10,000,000 - 1 = 39,999,999: that time falls in segment 3, which uses knots 3 to 7, while
    // one nanosecond later would need knot 8. With fewer than N knots the result lies before
    // minTimeNs, so the range is empty.
    int64_t maxTimeNs() const {
        if (so3_spline_.maxTimeNs() != pos_spline_.maxTimeNs()) {
            std::cerr << "so3_spline.maxTimeNs() " << so3_spline_.maxTimeNs()
                      << " pos_spline.maxTimeNs() " << pos_spline_.maxTimeNs() << std::endl;
            failAssertion("so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs()",
                          __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        return pos_spline_.maxTimeNs();
    }

    SE3d pose(int64_t time_ns) const {
        return SE3d(so3_spline_.evaluate(time_ns), pos_spline_.template evaluate<0>(time_ns));
    }

    SE3d pose(int64_t time_ns, PoseJacobianStruct *J) const {
        if (!J) return pose(time_ns);
        SO3JacobianStruct jr;
        PosJacobianStruct jp;
        const SO3d r = so3_spline_.evaluate(time_ns, &jr);
        const Vec3 p = pos_spline_.template evaluate<0>(time_ns, &jp);
        const Mat3 rt = r.inverse().matrix();
        J->start_idx = jr.start_idx;
        for (int i = 0; i < N; ++i) {
            // Clears the two off-diagonal blocks, which stay zero: position knots don't turn the
            // body and rotation knots don't move it.
            J->d_value_d_knot[i].setZero();
            // A body increment t moves the position by R t, so a world shift dp of the position
            // reads R^-1 dp in the body frame.
            J->d_value_d_knot[i].template topLeftCorner<3, 3>() = jp.d_value_d_knot[i] * rt;
            // Uses exp(d) R = R exp(R^-1 d) to turn the left increment of R(t) into a right one.
            J->d_value_d_knot[i].template bottomRightCorner<3, 3>() = rt * jr.d_value_d_knot[i];
        }
        return SE3d(r, p);
    }

    // (R^-1 v, omega): the time derivative of the pose as a body increment
    // per second.
    void poseTimeDerivative(int64_t time_ns, Vec6 &out) const {
        const SO3d r = so3_spline_.evaluate(time_ns);
        // The position spline gives the velocity in the world frame; R^-1 brings it into the body
        // frame, where the angular velocity below already is.
        out.template head<3>() = r.inverse() * pos_spline_.template evaluate<1>(time_ns);
        out.template tail<3>() = so3_spline_.velocityBody(time_ns);
    }

    // R^T (a + g) - c_a(m). J is always filled; J_bias and J_g when given.
    Vec3 accelResidual(int64_t time_ns, const Vec3 &measurement,
                       const CalibAccelBias<Scalar> &accel_bias, const Vec3 &g,
                       AccelPosSO3JacobianStruct *J, Eigen::Matrix<Scalar, 3, 9> *J_bias = nullptr,
                       Mat3 *J_g = nullptr) const {
        SO3JacobianStruct jr;
        PosJacobianStruct jp;
        const SO3d r = so3_spline_.evaluate(time_ns, &jr);
        // The second derivative compiles only for N of at least 3.
        const Vec3 a = pos_spline_.template evaluate<2>(time_ns, &jp);
        const Mat3 rt = r.inverse().matrix();
        const Vec3 ag = a + g;
        // A left increment d of R changes R^T v to R^T (v - d x v) = R^T v + R^T hat(v) d, with v
        // = a + g. This is the factor for the rotation knots.
        const Mat3 rt_hat = rt * hat(ag);

        // J stores a single start index for position and rotation columns, so both splines must
        // have picked the same segment.
        if (jr.start_idx != jp.start_idx) {
            std::cerr << "Jr.start_idx " << jr.start_idx << " Jp.start_idx " << jp.start_idx
                      << std::endl;
            failAssertion("Jr.start_idx == Jp.start_idx", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        // Equal start indices don't prove equal lengths: with N = 5, splines of 8 and 9 knots both
        // give index 0 in the first segment.
        if (so3_spline_.getKnots().size() != pos_spline_.getKnots().size()) {
            std::cerr << "so3_spline.getKnots().size() " << so3_spline_.getKnots().size()
                      << " pos_spline.getKnots().size() " << pos_spline_.getKnots().size()
                      << std::endl;
            failAssertion("so3_spline_.getKnots().size() == pos_spline_.getKnots().size()",
                          __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }

        if (J) {
            J->start_idx = jp.start_idx;
            for (int i = 0; i < N; ++i) {
                // The weights here are those of the second derivative, per second squared, since
                // jp comes from evaluate<2>.
                J->d_value_d_knot[i].template leftCols<3>() = jp.d_value_d_knot[i] * rt;
                J->d_value_d_knot[i].template rightCols<3>() = rt_hat * jr.d_value_d_knot[i];
            }
        }
        // Columns 0..2 are the offset, 3..8 the lower triangle of a 3x3 matrix taken column by
        // column: 3..5 multiply m[0] in rows 0..2, 6..7 multiply m[1] in rows 1..2, and 8
        // multiplies m[2] in row 2. The signs are those of the residual, which subtracts the
        // calibrated measurement.
        if (J_bias) {
            J_bias->setZero();
            J_bias->template leftCols<3>().setIdentity();
            (*J_bias)(0, 3) = -measurement[0];
            (*J_bias)(1, 4) = -measurement[0];
            (*J_bias)(2, 5) = -measurement[0];
            (*J_bias)(1, 6) = -measurement[1];
            (*J_bias)(2, 7) = -measurement[1];
            (*J_bias)(2, 8) = -measurement[2];
        }
        // The residual is linear in g, so its derivative is R^T alone.
        if (J_g) *J_g = rt;
        return rt * ag - accel_bias.calibratedMeasurement(measurement);
    }

    // omega(t) - c_g(m); the knot Jacobians act on the rotation knots only.
    Vec3 gyroscopeResidual(int64_t time_ns, const Vec3 &measurement,
                           const CalibGyroscopeBias<Scalar> &gyro_bias, SO3JacobianStruct *J = nullptr,
                           Eigen::Matrix<Scalar, 3, 12> *J_bias = nullptr) const {
        if (J_bias) {
            J_bias->setZero();
            J_bias->template leftCols<3>().setIdentity();
            // Here all nine matrix entries are parameters, again column by column: c = 1 fills
            // columns 6..8 with -m[1] on the diagonal.
            for (int c = 0; c < 3; ++c) {
                J_bias->template block<3, 3>(0, 3 + 3 * c) = -measurement[c] * Mat3::Identity();
            }
        }
        // The measurement term doesn't depend on the knots, so the Jacobians of omega are already
        // those of the residual. A null J takes the cheaper path without derivatives.
        const Vec3 omega = so3_spline_.velocityBody(time_ns, J);
        return omega - gyro_bias.calibratedMeasurement(measurement);
    }

    // log(R(t) R_m^-1), with Jacobians for left knot increments.
    Vec3 rotationResidual(int64_t time_ns, const SO3d &measured,
                          SO3JacobianStruct *J = nullptr) const {
        const SO3d r = so3_spline_.evaluate(time_ns, J);
        // Zero when the spline passes through the measured rotation. With the inverse on the
        // right, the error is expressed in the world frame.
        const Vec3 residual = (r * measured.inverse()).log();
        if (J) {
            const Mat3 jl = leftJacobianSO3(residual);
            for (int i = 0; i < N; ++i) J->d_value_d_knot[i] = jl * J->d_value_d_knot[i];
        }
        return residual;
    }

private:
    RdSpline<3, N, Scalar> pos_spline_;
    So3Spline<N, Scalar> so3_spline_;
    int64_t dt_ns_;
};

} // namespace camcalib

#endif
