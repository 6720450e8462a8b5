/*
 * Gives Ceres the residuals and Jacobians of the adapter's residual records. A makeTerm overload,
 * or one of the two factories that switch on the intrinsics count, copies a record into a cost
 * function whose template arguments fix the residual size and the parameter block sizes. The
 * solver then calls Evaluate with pointers in that same order. The generic terms forward to the
 * record's own kernel, except for the gauge-fix constraint, while the terms with intrinsics blocks
 * run the chain rule here, starting from cameraPoint. The order of the blocks must therefore agree
 * between the factory, Evaluate and the problem that registers them.
 */
#include "aft/ceres_cost_functions.hpp"

#include <ceres/sized_cost_function.h>

#include "aft/rolling_shutter_motion.hpp"
#include "aft/rotation_helpers.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {
namespace optimization {

namespace {

// Ceres lays out Jacobian blocks row by row while Eigen defaults to columns, so writing through a
// plain Eigen map would scramble the entries.
template <int R, int C> using RowMap = Eigen::Map<Eigen::Matrix<double, R, C, Eigen::RowMajor>>;

// R is the residual length and P the block sizes, in the order in which the record's kernel reads
// its parameters.
template <typename Kind, int R, int... P>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<R, P...> {
public:
    explicit GenericCeresErrorTerm(const Kind &record) : record_(record) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        // Only the chosen branch is instantiated, so a kind needs just one of the two entry
        // points.
        if constexpr (std::is_same_v<Kind, RecoveredImuFactorRecord>)
            return record_.factor.evaluateDouble(parameters, residuals, jacobians);
        else
            return record_.template computeResidual<double>(parameters, residuals, jacobians);
    }

private:
    Kind record_;
};

template <typename Kind, int R, int... P>
class GenericCeresErrorTermWithNoiseParameters final : public ceres::SizedCostFunction<R, P...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Kind &record, const NoiseParameters *noise)
        : record_(record), noise_(noise) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        if constexpr (std::is_same_v<Kind, RB::GaugeFixConstraint>) {
            // z component of q (x) g^-1, times the gauge-fix weight.
            const double w = noise_->gaugeFixWeight;
            // The reference is stored (x, y, z, w) like q. Its conjugate serves as the inverse,
            // which presumes unit length.
            const double gx = record_.reference[0], gy = record_.reference[1];
            const double gz = record_.reference[2], gw = record_.reference[3];
            const double *q = parameters[0];
            // Only the z part of the relative rotation is penalised, so tilting away from the
            // reference about x or y costs nothing. With the identity as reference this is w *
            // q[2]: a turn of 0.1 rad about z gives w * sin(0.05), about 0.05 w.
            residuals[0] = w * (gw * q[2] - gz * q[3] + gx * q[1] - gy * q[0]);
            // Ceres passes a null array when it wants residuals only, and a null entry for a block
            // held constant, so both are tested before writing. The residual is linear in q, hence
            // these four entries do not depend on q.
            if (jacobians && jacobians[0]) {
                jacobians[0][0] = -w * gy;
                jacobians[0][1] = w * gx;
                jacobians[0][2] = w * gw;
                jacobians[0][3] = -w * gz;
            }
            return true;
        } else {
            return record_.template computeResidual<double>(*noise_, parameters, residuals, jacobians);
        }
    }

private:
    Kind record_;
    // Held by pointer and read at each evaluation, so a changed noise value takes effect without
    // rebuilding the term.
    const NoiseParameters *noise_;
};

// Intermediate values shared by the residual and its Jacobians: d is the world offset from body to
// point, b the same in body axes, c the point in camera axes, and w the small rotation made during
// the rolling-shutter time. dq and dqc hold matrix derivatives by quaternion component and are
// filled only when asked for; otherwise they are uninitialised.
struct CameraPoint {
    Eigen::Vector3d d, b, c, w;
    Eigen::Matrix3d rq, rc;
    std::array<Eigen::Matrix3d, 4> dq, dqc;
    bool motion = false;
};

// Body and camera coordinates of X with the first-order rolling-shutter term.
CameraPoint cameraPoint(const double *p, const double *q, const double *x, const double *tc, const double *qc,
    float time, const KeyFrameMotion *motion, bool wantQ, bool wantQc) {
    CameraPoint cp;
    cp.d = aft::differenceOf<double>(x, p);
    const Eigen::Vector4d quat(q[0], q[1], q[2], q[3]);
    // The derivative helper also returns the matrix itself, so rq is valid on both paths.
    cp.rq = wantQ ? aft::rotationMatrixDerivatives<double>(quat, cp.dq) : aft::rotationMatrix<double>(quat);
    const Eigen::Vector4d quatC(qc[0], qc[1], qc[2], qc[3]);
    cp.rc = aft::rotationMatrix<double>(quatC);
    if (wantQc) aft::rotationMatrixDerivatives<double>(quatC, cp.dqc);
    cp.b = cp.rq.transpose() * cp.d;
    cp.c = cp.rc * cp.b + Eigen::Vector3d(tc[0], tc[1], tc[2]);
    const double t = time;
    // Without a motion record, or at time zero, c stays the plain rigid transform and w stays
    // zero.
    cp.motion = motion != nullptr && t != 0.0;
    cp.w.setZero();
    if (cp.motion) {
        cp.w = t * aft::loadVector3<double>(motion->angularVelocity);
        // Adds t * (angular velocity x c + velocity), with c on the right still uncorrected. For w
        // = (0, 0, 0.005), c = (1, 0, 4) and no velocity, c becomes (1, 0.005, 4).
        cp.c += cp.w.cross(cp.c) + t * aft::loadVector3<double>(motion->velocity);
    }
    return cp;
}

// Blocks in order: body position, body orientation, point, camera translation, camera orientation,
// N intrinsics.
template <int N>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    explicit ReprojectionErrorWithVariableCamera(const RB::ReprojectionErrorWithIntrinsics &record) : r_(record) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const bool wantQ = jacobians && jacobians[1];
        const bool wantQc = jacobians && jacobians[4];
        const CameraPoint cp = cameraPoint(parameters[0], parameters[1], parameters[2], parameters[3], parameters[4],
            r_.rollingShutterTime, r_.rollingShutterMotion, wantQ, wantQc);
        const Eigen::Vector2d n(cp.c[0] / cp.c[2], cp.c[1] / cp.c[2]);
        Eigen::Vector2d pi = n;
        Eigen::Matrix2d dpi = Eigen::Matrix2d::Identity();
        double dk[2 * N] = {};
        // Without a projection the identity set above stands: the observation is compared with
        // normalised coordinates, and the intrinsics Jacobian comes out zero.
        if (r_.projection) {
            double intrinsics[N];
            for (int i = 0; i < N; ++i) intrinsics[i] = parameters[5][i];
            // Returning false tells Ceres that the residual cannot be evaluated at these
            // parameters, so it does not use the values.
            if (!(*r_.projection)(n, pi, intrinsics, jacobians ? &dpi : nullptr, jacobians && jacobians[5] ? dk : nullptr))
                return false;
        }
        Eigen::Matrix2d w;
        // The weight is stored by columns but the comma initialiser fills rows, hence the swapped
        // middle indices: {1, 2, 3, 4} becomes rows (1, 3) and (2, 4).
        w << r_.weight[0], r_.weight[2], r_.weight[1], r_.weight[3];
        const Eigen::Vector2d r = w * (pi - Eigen::Vector2d(r_.observation[0], r_.observation[1]));
        residuals[0] = r[0];
        residuals[1] = r[1];
        if (!jacobians) return true;
        const double iz = 1.0 / cp.c[2];
        Eigen::Matrix<double, 2, 3> a;
        // Derivative of (x/z, y/z) by the camera point. For c = (1, 2, 4) the rows are (0.25, 0,
        // -0.0625) and (0, 0.25, -0.125).
        a << iz, 0, -n[0] * iz, 0, iz, -n[1] * iz;
        const Eigen::Matrix<double, 2, 3> wa = w * dpi * a;
        // The rolling-shutter term makes c depend on the rigid point through I + [w]x, so that
        // factor must precede the camera rotation here.
        const Eigen::Matrix3d rcMotion = cp.motion ? Eigen::Matrix3d(cp.rc + aft::crossMatrix<double>(cp.w) * cp.rc) : cp.rc;
        const Eigen::Matrix<double, 2, 3> warc = wa * rcMotion;
        // The offset is point minus position, so this block and the point's differ only in sign.
        if (jacobians[0]) RowMap<2, 3>{jacobians[0]} = -warc * cp.rq.transpose();
        if (jacobians[2]) RowMap<2, 3>{jacobians[2]} = warc * cp.rq.transpose();
        if (wantQ) {
            RowMap<2, 4> jq(jacobians[1]);
            // b is the transposed rotation times d, so the derivative by component k uses the
            // transposed dq[k].
            for (int k = 0; k < 4; ++k) jq.col(k) = warc * (cp.dq[k].transpose() * cp.d);
        }
        if (jacobians[3]) RowMap<2, 3>{jacobians[3]} = wa;
        if (wantQc) {
            RowMap<2, 4> jqc(jacobians[4]);
            for (int k = 0; k < 4; ++k) jqc.col(k) = wa * (cp.dqc[k] * cp.b);
        }
        if (jacobians[5]) {
            // dk is filled by columns: entries 2i and 2i + 1 are the two image derivatives by
            // intrinsic i.
            const Eigen::Map<const Eigen::Matrix<double, 2, N>> dkm(dk);
            RowMap<2, N>{jacobians[5]} = w * dkm;
        }
        return true;
    }

private:
    // The motion behind rollingShutterMotion is not copied with the record, so it must stay alive
    // as long as the term.
    RB::ReprojectionErrorWithIntrinsics r_;
};

// Projected point and inverse depth; N = 0: the camera's stored intrinsics.
template <int N, typename Base> class DepthIntrinsicsTerm final : public Base {
public:
    explicit DepthIntrinsicsTerm(const RB::ReprojectionErrorWithDepthAndIntrinsics &record) : r_(record) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const bool wantQ = jacobians && jacobians[1];
        // The camera pose comes from the record, not from a parameter block, so no derivatives by
        // its orientation are requested.
        const CameraPoint cp = cameraPoint(parameters[0], parameters[1], parameters[2], r_.cameraTranslation,
            r_.cameraOrientation, r_.rollingShutterTime, r_.rollingShutterMotion, wantQ, false);
        const Eigen::Vector2d n(cp.c[0] / cp.c[2], cp.c[1] / cp.c[2]);
        const double rho = 1.0 / cp.c[2];
        Eigen::Vector2d pi = n;
        Eigen::Matrix2d dpi = Eigen::Matrix2d::Identity();
        // A zero-length array is not valid C++, so N = 0 still reserves one column.
        double dk[2 * (N > 0 ? N : 1)] = {};
        // N > 0 must be tested first: with N = 0 there are only three blocks and jacobians[3] does
        // not exist.
        const bool wantK = N > 0 && jacobians && jacobians[3];
        if (r_.projection) {
            const double *intrinsics = N > 0 ? parameters[3] : nullptr;
            if (!(*r_.projection)(n, pi, intrinsics, jacobians ? &dpi : nullptr, wantK ? dk : nullptr)) return false;
        }
        Eigen::Matrix3d w;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) w(r, c) = r_.weight[c * 3 + r];
        // The third component compares inverse depths, not depths. The full 3x3 weight may then
        // mix it with the two image errors.
        const Eigen::Vector3d e(pi[0] - r_.observation[0], pi[1] - r_.observation[1], rho - r_.inverseDepth);
        Eigen::Map<Eigen::Vector3d>{residuals} = w * e;
        if (!jacobians) return true;
        const double iz = 1.0 / cp.c[2];
        Eigen::Matrix3d p;
        // Derivative of (x/z, y/z, 1/z) by the camera point. At z = 2 the last row is (0, 0,
        // -0.25).
        p << iz, 0, -cp.c[0] * iz * iz, 0, iz, -cp.c[1] * iz * iz, 0, 0, -iz * iz;
        // The projection acts on the image coordinates only, so inverse depth passes through with
        // derivative 1.
        Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
        h.topLeftCorner<2, 2>() = dpi;
        const Eigen::Matrix3d rcMotion = cp.motion ? Eigen::Matrix3d(cp.rc + aft::crossMatrix<double>(cp.w) * cp.rc) : cp.rc;
        const Eigen::Matrix3d g = w * h * p * rcMotion;
        if (jacobians[0]) RowMap<3, 3>{jacobians[0]} = -g * cp.rq.transpose();
        if (jacobians[2]) RowMap<3, 3>{jacobians[2]} = g * cp.rq.transpose();
        if (wantQ) {
            RowMap<3, 4> jq(jacobians[1]);
            for (int k = 0; k < 4; ++k) jq.col(k) = g * (cp.dq[k].transpose() * cp.d);
        }
        if constexpr (N > 0) {
            if (wantK) {
                // Inverse depth does not depend on the intrinsics, so the last row stays zero
                // until w is applied, which may spread image terms into it.
                Eigen::Matrix<double, 3, N> k = Eigen::Matrix<double, 3, N>::Zero();
                k.template topRows<2>() = Eigen::Map<const Eigen::Matrix<double, 2, N>>(dk);
                RowMap<3, N>{jacobians[3]} = w * k;
            }
        }
        return true;
    }

private:
    RB::ReprojectionErrorWithDepthAndIntrinsics r_;
};

// The base is a template argument because Ceres requires positive block sizes: N = 0 has to leave
// the fourth block out instead of giving it size zero.
template <int N> using ErrDepthAndVariableIntrinsics = DepthIntrinsicsTerm<N, ceres::SizedCostFunction<3, 3, 4, 3, N>>;
using ErrDepthAndZeroVariableIntrinsics = DepthIntrinsicsTerm<0, ceres::SizedCostFunction<3, 3, 4, 3>>;

} // namespace

// The five blocks are position, orientation, point, camera translation and camera orientation, so
// the camera pose can be optimised too.
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ReprojectionError &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::ReprojectionError, 2, 3, 4, 3, 3, 4>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ReprojectionErrorWithDepth &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::ReprojectionErrorWithDepth, 3, 3, 4, 3>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::PoseGraphConstraint &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::PoseGraphConstraint, 6, 3, 4, 3, 4>>(record);
}
// Compared with the plain pose graph term, this has a seventh residual and a fifth block holding
// one value.
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::RobustPoseGraphConstraint &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::RobustPoseGraphConstraint, 7, 3, 4, 3, 4, 1>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::PosePrior &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::PosePrior, 6, 3, 4>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::AbsolutePositionPrior &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::AbsolutePositionPrior, 3, 3, 4>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::GravityPrior &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::GravityPrior, 2, 4>>(record);
}
// Two states of three blocks each, sized 3, 4 and 9, with all blocks of the first state before
// those of the second.
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::VioFactor &record) {
    return std::make_unique<GenericCeresErrorTerm<RB::VioFactor, 26, 3, 4, 9, 3, 4, 9>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RecoveredImuFactorRecord &record) {
    return std::make_unique<GenericCeresErrorTerm<RecoveredImuFactorRecord, 15, 3, 4, 9, 3, 4, 9>>(record);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ImuFactor &record, const NoiseParameters *noise) {
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<RB::ImuFactor, 15, 3, 4, 9, 3, 4, 9>>(record, noise);
}
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::GaugeFixConstraint &record, const NoiseParameters *noise) {
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<RB::GaugeFixConstraint, 1, 4>>(record, noise);
}

// Turns the run-time count into a template argument, since block sizes are fixed at compile time.
// The final call throws, so no return follows it.
std::unique_ptr<ceres::CostFunction> makeVariableCameraTerm(const RB::ReprojectionErrorWithIntrinsics &record) {
    if (record.intrinsicsCount == 3) return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    if (record.intrinsicsCount == 4) return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
    util::throwErrorf("unsupported number of intrinsics %d", record.intrinsicsCount);
}

// With count 0 the term takes three parameter blocks, otherwise four, so the caller must pass an
// intrinsics block only for 3 or 4.
std::unique_ptr<ceres::CostFunction> makeDepthIntrinsicsTerm(const RB::ReprojectionErrorWithDepthAndIntrinsics &record) {
    if (record.intrinsicsCount == 0)
        return std::make_unique<ErrDepthAndZeroVariableIntrinsics>(record);
    if (record.intrinsicsCount == 3)
        return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
    if (record.intrinsicsCount == 4)
        return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
    util::throwErrorf("unsupported number of intrinsics %d", record.intrinsicsCount);
}

} // namespace optimization
} // namespace slam
} // namespace kelvaro
