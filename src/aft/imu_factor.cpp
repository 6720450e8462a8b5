/*
 * Computes whitened 15-row residuals and analytic Jacobians for three forms of IMU factor. An
 * evaluation turns the six parameter blocks into the factor's own coordinate vector, multiplies it
 * by the stored matrix and adds the stored offset, then applies the chain rule to the Jacobian
 * blocks the caller asked for. The two linear forms do this directly in double, while the
 * recovered form goes through one template that serves both precisions. No state is kept between
 * calls.
 */
#include "aft/imu_factor.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "aft/quaternion_log.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace aft {
namespace {

// Row-major because callers expect that layout, while the stored 15-row factor matrices are
// column-major; assigning through the map reorders the entries. In a 4-column block, entry (r, c)
// lands at data[4 * r + c], so (2, 1) is data[9].
template <typename T, int Cols>
using BlockOut = Eigen::Map<Eigen::Matrix<T, kImuFactorRows, Cols, Eigen::RowMajor>>;

// Row-major 15 x Cols view of a caller's Jacobian buffer.
template <int Cols, typename T>
BlockOut<T, Cols> blockOut(T *data) { return BlockOut<T, Cols>(data); }

template <typename T>
Eigen::Map<Eigen::Matrix<T, kImuFactorRows, 1>> residualOut(T *data) {
    return Eigen::Map<Eigen::Matrix<T, kImuFactorRows, 1>>(data);
}

Vec3<double> vec3(const double *p) { return Vec3<double>(p[0], p[1], p[2]); }
Quaternion4<double> quat(const double *q) { return Quaternion4<double>(q[0], q[1], q[2], q[3]); }
Quaternion4<double> quat(const std::array<double, 4> &q) { return quat(q.data()); }

// A null array asks for residuals alone and a null entry skips one block, so both are tested
// before anything is written. The two overloads let the shared template call this with either
// scalar type.
bool wants(double **jacobians, int block) { return jacobians && jacobians[block]; }
bool wants(float **jacobians, int block) { return jacobians && jacobians[block]; }

// Derivative with respect to (x, y, z, w) of Rh(q)^T u, the homogeneous form
// of R(q)^T u. Exact in the tangent directions, which is all a quaternion
// parameterisation uses.
template <typename T>
Eigen::Matrix<T, 3, 4> rotateTransposedDerivative(const std::array<Mat3<T>, 4> &dRh, const Vec3<T> &u) {
    Eigen::Matrix<T, 3, 4> d;
    // Transposing is linear, so column k is the transposed derivative matrix of component k
    // applied to u, with u held fixed.
    for (int k = 0; k < 4; ++k) d.col(k) = dRh[k].transpose() * u;
    return d;
}

template <typename T>
bool evaluateRecovered(
    const NonLinearRecoveredImuFactor &f,
    const double *const *parameters,
    T *residuals,
    T **jacobians) {
    constexpr int N = NonLinearRecoveredImuFactor::kCoordinates;
    const Eigen::Matrix<T, kImuFactorRows, N> J =
        Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, N>>(f.jacobian.data()).template cast<T>();
    const Eigen::Matrix<T, 2, 3> M =
        Eigen::Map<const Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(f.gravityProjection.data()).template cast<T>();
    const T dt = T(f.dt);

    // The position difference keeps its precision before any rounding.
    const Vec3<T> p21 = (vec3(parameters[3]) - vec3(parameters[0])).template cast<T>();
    // Orientations, velocities and biases are rounded to T straight away, unlike the positions.
    // Near 10000 neighbouring floats are about 0.001 apart, so a step of 0.0004 could vanish if
    // each position were rounded before subtracting.
    const Quaternion4<T> q1 = quat(parameters[1]).template cast<T>();
    const Quaternion4<T> q2 = quat(parameters[4]).template cast<T>();
    const Eigen::Matrix<T, 9, 1> vb1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]).template cast<T>();
    const Eigen::Matrix<T, 9, 1> vb2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]).template cast<T>();
    const Vec3<T> v1 = vb1.template head<3>();
    const Vec3<T> v2 = vb2.template head<3>();

    const Mat3<T> R1 = rotationMatrix<T>(q1);
    const Mat3<T> R1t = R1.transpose();
    const Vec3<T> dp = p21 - dt * v1;
    const Vec3<T> dv = v2 - v1;
    const Vec3<T> down(T(0), T(0), T(-1));

    const Quaternion4<T> q1Conjugate = quaternionConjugateXyzw(q1);
    const Quaternion4<T> q12 = quaternionProductXyzw(q1Conjugate, q2);
    const bool anyJacobian = jacobians != nullptr;
    // Derivative of e with respect to the four components of q12. Without a Jacobian array it
    // stays uninitialised, so the early return below must come before its first use.
    Eigen::Matrix<T, 3, 4> D;
    const Vec3<T> e = relativeRotationVector<T>(
        q12, quat(f.linRelativeOrientation).template cast<T>(), anyJacobian ? &D : nullptr);

    const Vec3<T> g1 = R1t * down;
    const Vec3<T> u = R1t * dp;
    const Vec3<T> w = R1t * dv;

    // The segment starts must stay in step with the columns of J and with the middleCols offsets
    // further down. The sizes 2 + 3 + 3 + 3 + 6 + 6 fill all 23 entries, which matters because z
    // starts uninitialised.
    Eigen::Matrix<T, N, 1> z;
    z.template segment<2>(0) = M * g1;
    z.template segment<3>(2) = e;
    z.template segment<3>(5) = u;
    z.template segment<3>(8) = w;
    z.template segment<6>(11) = vb1.template tail<6>();
    z.template segment<6>(17) = vb2.template tail<6>();

    const Eigen::Matrix<T, kImuFactorRows, 1> c =
        Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, 1>>(f.offset.data()).template cast<T>();
    residualOut(residuals) = c + J * z;

    if (!anyJacobian) return true;
    // z holds dp and dv in the frame of state 1, so the factor R1^T turns these columns into
    // derivatives with respect to the world-frame differences. The position and velocity blocks of
    // both states reuse the two products.
    const Eigen::Matrix<T, kImuFactorRows, 3> JpR = J.template middleCols<3>(5) * R1t;
    const Eigen::Matrix<T, kImuFactorRows, 3> JvR = J.template middleCols<3>(8) * R1t;
    if (wants(jacobians, 0)) blockOut<3>(jacobians[0]) = -JpR;
    if (wants(jacobians, 1)) {
        std::array<Mat3<T>, 4> dRh;
        rotationMatrixDerivatives<T>(q1, dRh);
        // The chain runs from q1 to its conjugate, to the product q12, to e. Orientation 1 also
        // rotates gravity, dp and dv into the body frame, hence four terms in the sum below where
        // orientation 2 has one.
        const Eigen::Matrix<T, 3, 4> E1 = D * quaternionRightMatrix<T>(q2) * conjugateDerivative<T>();
        blockOut<4>(jacobians[1]) =
            J.template middleCols<2>(0) * (M * rotateTransposedDerivative<T>(dRh, down))
            + J.template middleCols<3>(2) * E1
            + J.template middleCols<3>(5) * rotateTransposedDerivative<T>(dRh, dp)
            + J.template middleCols<3>(8) * rotateTransposedDerivative<T>(dRh, dv);
    }
    if (wants(jacobians, 2)) {
        BlockOut<T, 9> out(jacobians[2]);
        // v1 enters twice, through dp = p21 - dt v1 and dv = v2 - v1. With dt = 0.1, one more unit
        // of v1 takes 0.1 from dp and 1 from dv along that axis, giving -0.1 JpR - JvR.
        out.template middleCols<3>(0) = -dt * JpR - JvR;
        out.template middleCols<6>(3) = J.template middleCols<6>(11);
    }
    if (wants(jacobians, 3)) blockOut<3>(jacobians[3]) = JpR;
    if (wants(jacobians, 4)) {
        const Eigen::Matrix<T, 3, 4> E2 = D * quaternionLeftProductXyzw(q1Conjugate);
        blockOut<4>(jacobians[4]) = J.template middleCols<3>(2) * E2;
    }
    if (wants(jacobians, 5)) {
        BlockOut<T, 9> out(jacobians[5]);
        out.template middleCols<3>(0) = JvR;
        out.template middleCols<6>(3) = J.template middleCols<6>(17);
    }
    return true;
}

} // namespace

// Positions, velocities and biases go into x as absolute values, not as steps from the
// linearisation point, so the stored offset has to account for that point. Their Jacobians are
// therefore plain column copies; the two orientation blocks need the extra factor D1 or D2, from
// rotation vector to quaternion components.
bool LinearImuFactor::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, kCoordinates>> J(jacobian.data());
    const bool anyJacobian = jacobians != nullptr;
    Eigen::Matrix<double, 3, 4> D1, D2;

    Eigen::Matrix<double, kCoordinates, 1> x;
    x.segment<3>(0) = vec3(parameters[0]);
    x.segment<3>(3) = relativeRotationVector<double>(quat(parameters[1]), quat(linOrientation1), anyJacobian ? &D1 : nullptr);
    x.segment<9>(6) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]);
    x.segment<3>(15) = vec3(parameters[3]);
    x.segment<3>(18) = relativeRotationVector<double>(quat(parameters[4]), quat(linOrientation2), anyJacobian ? &D2 : nullptr);
    x.segment<9>(21) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]);

    residualOut(residuals) =
        Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, 1>>(offset.data()) + J * x;

    if (!anyJacobian) return true;
    if (wants(jacobians, 0)) blockOut<3>(jacobians[0]) = J.middleCols<3>(0);
    if (wants(jacobians, 1)) blockOut<4>(jacobians[1]) = J.middleCols<3>(3) * D1;
    if (wants(jacobians, 2)) blockOut<9>(jacobians[2]) = J.middleCols<9>(6);
    if (wants(jacobians, 3)) blockOut<3>(jacobians[3]) = J.middleCols<3>(15);
    if (wants(jacobians, 4)) blockOut<4>(jacobians[4]) = J.middleCols<3>(18) * D2;
    if (wants(jacobians, 5)) blockOut<9>(jacobians[5]) = J.middleCols<9>(21);
    return true;
}

bool RelativeLinearImuFactor::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, kCoordinates>> J(jacobian.data());
    const double t = static_cast<double>(dt);
    const bool anyJacobian = jacobians != nullptr;
    Eigen::Matrix<double, 3, 4> D1, D2;

    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> vb1(parameters[2]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> vb2(parameters[5]);

    Eigen::Matrix<double, kCoordinates, 1> y;
    y.segment<3>(0) = relativeRotationVector<double>(quat(parameters[1]), quat(linOrientation1), anyJacobian ? &D1 : nullptr);
    y.segment<6>(3) = vb1.tail<6>();
    y.segment<3>(9) = relativeRotationVector<double>(quat(parameters[4]), quat(linOrientation2), anyJacobian ? &D2 : nullptr);
    y.segment<6>(12) = vb2.tail<6>();
    // Positions enter through their difference alone, so the blocks of p1 and p2 are the same
    // columns with opposite signs. These differences stay in the world frame, so no rotation
    // appears in their derivatives.
    y.segment<3>(18) = vec3(parameters[3]) - vec3(parameters[0]) - t * vb1.head<3>();
    y.segment<3>(21) = vb2.head<3>() - vb1.head<3>();

    residualOut(residuals) =
        Eigen::Map<const Eigen::Matrix<double, kImuFactorRows, 1>>(offset.data()) + J * y;

    if (!anyJacobian) return true;
    if (wants(jacobians, 0)) blockOut<3>(jacobians[0]) = -J.middleCols<3>(18);
    if (wants(jacobians, 1)) blockOut<4>(jacobians[1]) = J.middleCols<3>(0) * D1;
    if (wants(jacobians, 2)) {
        BlockOut<double, 9> out(jacobians[2]);
        out.middleCols<3>(0) = -t * J.middleCols<3>(18) - J.middleCols<3>(21);
        out.middleCols<6>(3) = J.middleCols<6>(3);
    }
    if (wants(jacobians, 3)) blockOut<3>(jacobians[3]) = J.middleCols<3>(18);
    if (wants(jacobians, 4)) blockOut<4>(jacobians[4]) = J.middleCols<3>(9) * D2;
    if (wants(jacobians, 5)) {
        // v2 appears in dv alone, because dp is built with the velocity of the first state.
        BlockOut<double, 9> out(jacobians[5]);
        out.middleCols<3>(0) = J.middleCols<3>(21);
        out.middleCols<6>(3) = J.middleCols<6>(12);
    }
    return true;
}

bool NonLinearRecoveredImuFactor::evaluateDouble(
    const double *const *parameters, double *residuals, double **jacobians) const {
    return evaluateRecovered<double>(*this, parameters, residuals, jacobians);
}

bool NonLinearRecoveredImuFactor::evaluateFloat(
    const double *const *parameters, float *residuals, float **jacobians) const {
    return evaluateRecovered<float>(*this, parameters, residuals, jacobians);
}

} // namespace aft
} // namespace kelvaro
