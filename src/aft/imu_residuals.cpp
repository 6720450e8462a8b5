// Inertial kernels: the single-step IMU factor (kind 10) and the linearised
// two-keyframe VIO factor (kind 12).

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace slam {

using aft::Mat3;
using aft::Mat4;
using aft::Quaternion4;
using aft::Vec3;

namespace {
// Eigen stores matrices column-major by default, but the Jacobian buffers are filled row by row:
// entry (r, c) of a 15 x 9 block sits at r * 9 + c.
template <typename T, int R, int C> using RowMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;
} // namespace

// Reads two states, each as position, xyzw quaternion and a nine-value block. The 15 residual rows
// are position, velocity, rotation, accelerometer bias and gyroscope bias, three each. The
// position, velocity and rotation rows divide by dt, so dt must not be zero. jacobians may be
// null, and so may each of its entries; a null entry skips that block.
template <typename T>
bool ProblemAdapter::ResidualBlock::ImuFactor::computeResidual(
    const NoiseParameters &noise, const double *const *values, T *residual, T *const *jacobians) const {
    const T t = T(dt);
    const T np = T(noise.imuPositionWeight), nv = T(noise.imuVelocityWeight), nr = T(noise.imuRotationWeight);
    const T inverseSigmaA = aft::inverseScaledSqrt<T>(T(noise.accelerometerBiasWalk), T(1));
    const T inverseSigmaG = aft::inverseScaledSqrt<T>(T(noise.gyroscopeBiasWalk), T(1));
    const Vec3<T> gamma(T(0), T(0), -T(noise.gravityMagnitude));
    const Vec3<T> dp = aft::differenceOf<T>(values[3], values[0]);
    const Quaternion4<T> qa = aft::loadQuaternion<T>(values[1]);
    const Quaternion4<T> qb = aft::loadQuaternion<T>(values[4]);
    const double *vba = values[2];
    const double *vbb = values[5];
    // The nine-value block holds velocity at 0, gyroscope bias at 3 and accelerometer bias at 6.
    const Vec3<T> va = aft::loadVector3<T>(vba), bga = aft::loadVector3<T>(vba + 3), baa = aft::loadVector3<T>(vba + 6);
    const Vec3<T> dv = aft::differenceOf<T>(vbb, vba);
    const Vec3<T> dbg = aft::differenceOf<T>(vbb + 3, vba + 3);
    const Vec3<T> dba = aft::differenceOf<T>(vbb + 6, vba + 6);
    const Vec3<T> w{T(angularVelocity[0]), T(angularVelocity[1]), T(angularVelocity[2])};
    const Vec3<T> f{T(acceleration[0]), T(acceleration[1]), T(acceleration[2])};
    const Mat3<T> rb = aft::rotationMatrix<T>(qb);
    const Quaternion4<T> qac = aft::quaternionConjugateXyzw(qa);
    // conj(qa) * qb is the rotation between the two states; being linear in each factor, it has
    // simple matrix derivatives below.
    const Quaternion4<T> p = aft::quaternionProductXyzw(qac, qb);
    Eigen::Matrix<T, 3, 4> logJacobian;
    // logJacobian stays uninitialised when no Jacobians are wanted; the early return below comes
    // before its first use.
    const Vec3<T> l = aft::quaternionLog<T>(p, jacobians ? &logJacobian : nullptr);
    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residual);
    // Compares the mean velocity over the step with the first state's velocity: with t = 0.01, dp
    // = 0.02 and va = 1 on one axis, the row is np / 0.01 * (0.02 - 0.01) = np.
    r.template segment<3>(0) = (np / t) * (dp - t * va);
    // The accelerometer reading is turned by the second state's rotation, so this row depends on
    // qb and not on qa. At rest with rb the identity, f - baa = (0, 0, g) cancels gamma and the
    // row is zero.
    r.template segment<3>(3) = nv * (dv / t - (rb * (f - baa) + gamma));
    // The logarithm is compared with the bias-corrected gyro angle, then divided by t to give a
    // rate: l = 0.02, t = 0.01, w = 2.1 and bga = 0.1 give zero.
    r.template segment<3>(6) = nr * (l - t * (w - bga)) / t;
    // Here the accelerometer bias comes before the gyroscope bias, the reverse of the parameter
    // block. Hence the Jacobian blocks at (9, 6) and (12, 3).
    r.template segment<3>(9) = dba * inverseSigmaA;
    r.template segment<3>(12) = dbg * inverseSigmaG;
    if (!jacobians) return true;
    const Mat3<T> eye = Mat3<T>::Identity();
    if (jacobians[0]) {
        RowMap<T, 15, 3> j(jacobians[0]);
        // The blocks below assign just the non-zero parts, so the caller's buffer has to be
        // cleared first.
        j.setZero();
        j.template topRows<3>() = -(np / t) * eye;
    }
    if (jacobians[3]) {
        RowMap<T, 15, 3> j(jacobians[3]);
        j.setZero();
        j.template topRows<3>() = (np / t) * eye;
    }
    if (jacobians[2]) {
        RowMap<T, 15, 9> j(jacobians[2]);
        j.setZero();
        // The t in t * va cancels the division by t, leaving -np.
        j.template block<3, 3>(0, 0) = -np * eye;
        j.template block<3, 3>(3, 0) = -(nv / t) * eye;
        // The sign is positive because baa is subtracted inside a term that is itself subtracted;
        // the gyroscope bias below gains its sign the same way.
        j.template block<3, 3>(3, 6) = nv * rb;
        j.template block<3, 3>(6, 3) = nr * eye;
        j.template block<3, 3>(9, 6) = -inverseSigmaA * eye;
        j.template block<3, 3>(12, 3) = -inverseSigmaG * eye;
    }
    if (jacobians[5]) {
        // The measurement rows use the first state's biases, so the second state's biases appear
        // only in the two bias-difference rows.
        RowMap<T, 15, 9> j(jacobians[5]);
        j.setZero();
        j.template block<3, 3>(3, 0) = (nv / t) * eye;
        j.template block<3, 3>(9, 6) = inverseSigmaA * eye;
        j.template block<3, 3>(12, 3) = inverseSigmaG * eye;
    }
    if (jacobians[1]) {
        RowMap<T, 15, 4> j(jacobians[1]);
        j.setZero();
        // Chain rule from right to left: conjugating qa, multiplying by qb on the right, then the
        // logarithm. The four columns are the raw quaternion components, not a tangent space.
        j.template block<3, 4>(6, 0) =
            (nr / t) * logJacobian * aft::quaternionRightMatrix<T>(qb) * aft::conjugateDerivative<T>();
    }
    if (jacobians[4]) {
        RowMap<T, 15, 4> j(jacobians[4]);
        j.setZero();
        std::array<Mat3<T>, 4> dq;
        aft::rotationMatrixDerivatives<T>(qb, dq);
        const Vec3<T> specificForce = f - baa;
        // Gravity does not depend on qb, so column k is just the derivative of rb by component k
        // applied to the specific force.
        for (int k = 0; k < 4; ++k) j.template block<3, 1>(3, k) = -nv * (dq[k] * specificForce);
        j.template block<3, 4>(6, 0) = (nr / t) * logJacobian * aft::quaternionLeftMatrix<T>(qac);
    }
    return true;
}

// Builds a 26-vector x from the two states and returns residualOffset + weight * x, so each
// Jacobian is weight times the derivative of x. Rows of x: 0-1 gravity direction, 2-4 position
// change, 5-7 velocity change, 8-10 first velocity, 11-13 rotation error, 14-19 the first state's
// biases and 20-25 the second's. Parameter blocks are laid out as in the IMU factor.
template <typename T>
bool ProblemAdapter::ResidualBlock::VioFactor::computeResidual(
    const double *const *values, T *residual, T *const *jacobians) const {
    const Quaternion4<T> qa = aft::loadQuaternion<T>(values[1]);
    const Quaternion4<T> qb = aft::loadQuaternion<T>(values[4]);
    const double *vba = values[2];
    const double *vbb = values[5];
    const Vec3<T> dp = aft::differenceOf<T>(values[3], values[0]);
    const Vec3<T> dv = aft::differenceOf<T>(vbb, vba);
    const Vec3<T> va = aft::loadVector3<T>(vba);
    const Vec3<T> m1 = aft::loadVector3<T>(basis[0]);
    const Vec3<T> m2 = aft::loadVector3<T>(basis[1]);
    const Vec3<T> down(T(0), T(0), T(-1));
    const bool wantQa = jacobians && jacobians[1];
    std::array<Mat3<T>, 4> dqa;
    // Both branches yield the rotation matrix; dqa is filled only when the first quaternion's
    // Jacobian is wanted, and is read only then.
    const Mat3<T> ra = wantQa ? aft::rotationMatrixDerivatives<T>(qa, dqa) : aft::rotationMatrix<T>(qa);
    const Mat3<T> rat = ra.transpose();
    const Quaternion4<T> qac = aft::quaternionConjugateXyzw(qa);
    const Quaternion4<T> relative = aft::quaternionProductXyzw(qac, qb);
    Eigen::Matrix<T, 3, 4> rrvJacobian;
    const Vec3<T> phi = aft::relativeRotationVector<T>(
        relative, aft::loadQuaternion<T>(relativeOrientation), jacobians ? &rrvJacobian : nullptr);
    Eigen::Matrix<T, 26, 1> x;
    // The down direction seen in the first state's frame, reduced to two numbers by projecting it
    // on the two basis vectors. It has unit length, so the gravity magnitude plays no part.
    const Vec3<T> da = rat * down;
    x[0] = m1.dot(da);
    x[1] = m2.dot(da);
    x.template segment<3>(2) = rat * dp;
    x.template segment<3>(5) = rat * dv;
    x.template segment<3>(8) = rat * va;
    x.template segment<3>(11) = phi;
    for (int i = 0; i < 6; ++i) {
        x[14 + i] = T(vba[3 + i]);
        x[20 + i] = T(vbb[3 + i]);
    }
    Eigen::Matrix<T, 26, 26> w;
    // weight is stored column-major: w(3, 2) is weight[2 * 26 + 3] = weight[55].
    for (int c = 0; c < 26; ++c)
        for (int r = 0; r < 26; ++r) w(r, c) = T(weight[c * 26 + r]);
    Eigen::Map<Eigen::Matrix<T, 26, 1>> r(residual);
    for (int i = 0; i < 26; ++i) r[i] = T(residualOffset[i]);
    // r shares no storage with the locals w and x, so the product can be added without a
    // temporary.
    r.noalias() += w * x;
    if (!jacobians) return true;
    const Mat3<T> eye = Mat3<T>::Identity();
    if (jacobians[0] || jacobians[3]) {
        Eigen::Matrix<T, 26, 3> xp = Eigen::Matrix<T, 26, 3>::Zero();
        xp.template block<3, 3>(2, 0) = rat;
        // The position enters only as second minus first, so one product serves both blocks with
        // opposite signs.
        const Eigen::Matrix<T, 26, 3> j = w * xp;
        if (jacobians[0]) RowMap<T, 26, 3>{jacobians[0]} = -j;
        if (jacobians[3]) RowMap<T, 26, 3>{jacobians[3]} = j;
    }
    if (jacobians[2]) {
        Eigen::Matrix<T, 26, 9> xv = Eigen::Matrix<T, 26, 9>::Zero();
        // The first velocity appears twice: negatively in the velocity change and positively as
        // itself.
        xv.template block<3, 3>(5, 0) = -rat;
        xv.template block<3, 3>(8, 0) = rat;
        xv.template block<3, 3>(14, 3) = eye;
        xv.template block<3, 3>(17, 6) = eye;
        RowMap<T, 26, 9>{jacobians[2]} = w * xv;
    }
    if (jacobians[5]) {
        Eigen::Matrix<T, 26, 9> xv = Eigen::Matrix<T, 26, 9>::Zero();
        xv.template block<3, 3>(5, 0) = rat;
        xv.template block<3, 3>(20, 3) = eye;
        xv.template block<3, 3>(23, 6) = eye;
        RowMap<T, 26, 9>{jacobians[5]} = w * xv;
    }
    if (wantQa) {
        Eigen::Matrix<T, 26, 4> xq = Eigen::Matrix<T, 26, 4>::Zero();
        for (int k = 0; k < 4; ++k) {
            // x uses the transposed rotation, and the derivative of a transpose is the transpose
            // of the derivative.
            const Mat3<T> dt = dqa[k].transpose();
            const Vec3<T> dd = dt * down;
            xq(0, k) = m1.dot(dd);
            xq(1, k) = m2.dot(dd);
            xq.template block<3, 1>(2, k) = dt * dp;
            xq.template block<3, 1>(5, k) = dt * dv;
            xq.template block<3, 1>(8, k) = dt * va;
        }
        // The rotation error follows the same chain as in the IMU factor, with the
        // relative-rotation Jacobian in place of the logarithm's.
        xq.template block<3, 4>(11, 0) =
            rrvJacobian * aft::quaternionRightMatrix<T>(qb) * aft::conjugateDerivative<T>();
        RowMap<T, 26, 4>{jacobians[1]} = w * xq;
    }
    if (jacobians[4]) {
        Eigen::Matrix<T, 26, 4> xq = Eigen::Matrix<T, 26, 4>::Zero();
        // The second quaternion affects only the rotation error, so all other rows of xq stay
        // zero.
        xq.template block<3, 4>(11, 0) = rrvJacobian * aft::quaternionLeftMatrix<T>(qac);
        RowMap<T, 26, 4>{jacobians[4]} = w * xq;
    }
    return true;
}

// The template bodies live in this source file, so other translation units can link only to the
// scalar types instantiated here.
template bool ProblemAdapter::ResidualBlock::ImuFactor::computeResidual<float>(
    const NoiseParameters &, const double *const *, float *, float *const *) const;
template bool ProblemAdapter::ResidualBlock::ImuFactor::computeResidual<double>(
    const NoiseParameters &, const double *const *, double *, double *const *) const;
template bool ProblemAdapter::ResidualBlock::VioFactor::computeResidual<float>(
    const double *const *, float *, float *const *) const;
template bool ProblemAdapter::ResidualBlock::VioFactor::computeResidual<double>(
    const double *const *, double *, double *const *) const;

} // namespace slam
} // namespace kelvaro
