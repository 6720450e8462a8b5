/*
 * Builds pairs of random states, wraps factor evaluations behind one double-valued callable, and
 * compares the Jacobians they return with numeric derivatives. A TwoStates owns the storage of its
 * parameter blocks and lends raw pointers to a kernel, which fills residuals and, on request, one
 * row-major block of 15 rows per parameter block. The difference check calls the kernel once with
 * Jacobians at the given point, then twice without them for each probed direction. Quaternions are
 * stored x, y, z, w throughout.
 */
#ifndef KELVARO_TESTS_AFT_IMU_IMU_TEST_UTIL_HPP
#define KELVARO_TESTS_AFT_IMU_IMU_TEST_UTIL_HPP

// Shared helpers of the IMU factor tests: random states and records, and a
// central-difference check of the six Jacobian blocks of a factor kernel.

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "aft/imu_factor.hpp"
#include "aft/quaternion_log.hpp"

namespace kelvaro {
namespace imutest {

using Q4 = Eigen::Vector4d;

inline Q4 randomUnitQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    // Four independent normal draws have no preferred direction, so the normalized result is
    // uniform over the unit quaternions.
    return Q4(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

// Unit quaternion (x, y, z, w) of a rotation vector.
inline Q4 expRotation(const Eigen::Vector3d &r) {
    const double angle = r.norm();
    // Avoids dividing by a zero angle when forming the axis; a rotation this small is returned as
    // the identity.
    if (angle < 1e-15) return Q4(0, 0, 0, 1);
    const Eigen::Vector3d a = r / angle;
    // Uses the half angle: r = (0, 0, pi/2) gives about (0, 0, 0.7071, 0.7071).
    return Q4(std::sin(angle / 2) * a.x(), std::sin(angle / 2) * a.y(), std::sin(angle / 2) * a.z(), std::cos(angle / 2));
}

inline Q4 mul(const Q4 &a, const Q4 &b) { return aft::quaternionProductXyzw<double>(a, b); }

inline Eigen::Vector3d randomVector(std::mt19937 &rng, double scale) {
    std::uniform_real_distribution<double> u(-scale, scale);
    return Eigen::Vector3d(u(rng), u(rng), u(rng));
}

inline std::array<double, 4> toArray(const Q4 &q) { return {q[0], q[1], q[2], q[3]}; }
inline Q4 toQ4(const std::array<double, 4> &q) { return Q4(q[0], q[1], q[2], q[3]); }
// The vector must hold at least four elements, since the size is not checked.
inline Q4 toQ4(const std::vector<double> &q) { return Q4(q[0], q[1], q[2], q[3]); }

// The six parameter blocks of two states, in kernel order.
struct TwoStates {
    std::array<std::vector<double>, 6> blocks{
        std::vector<double>(3), std::vector<double>(4), std::vector<double>(9),
        std::vector<double>(3), std::vector<double>(4), std::vector<double>(9)};

    // The pointers borrow from blocks, so they are valid only while this object lives and its
    // vectors are not resized.
    std::array<const double *, 6> pointers() const {
        std::array<const double *, 6> p;
        for (int i = 0; i < 6; ++i) p[i] = blocks[i].data();
        return p;
    }
    void setOrientation(int state, const Q4 &q) {
        // Any state number other than 1 selects the second state, here and in the accessors below.
        for (int i = 0; i < 4; ++i) blocks[state == 1 ? 1 : 4][i] = q[i];
    }
    aft::ImuPose pose(int state) const {
        aft::ImuPose p;
        const auto &pos = blocks[state == 1 ? 0 : 3];
        const auto &q = blocks[state == 1 ? 1 : 4];
        p.position = {pos[0], pos[1], pos[2]};
        p.orientation = {q[0], q[1], q[2], q[3]};
        return p;
    }
    aft::VelocityBias velocityBias(int state) const {
        aft::VelocityBias vb;
        const auto &b = blocks[state == 1 ? 2 : 5];
        for (int i = 0; i < 9; ++i) vb[i] = b[i];
        return vb;
    }
};

inline TwoStates randomStates(std::mt19937 &rng) {
    TwoStates s;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Blocks 1 and 4 are left out because independent uniform draws would not give unit
    // quaternions; they are set separately below.
    for (int b : {0, 2, 3, 5})
        for (double &v : s.blocks[b]) v = u(rng);
    s.setOrientation(1, randomUnitQuaternion(rng));
    s.setOrientation(2, randomUnitQuaternion(rng));
    return s;
}

// A kernel evaluated in double, whatever its working precision.
using Kernel = std::function<void(const TwoStates &, double *residuals, std::array<std::vector<double>, 6> *jacobians)>;

template <typename Factor>
Kernel doubleKernel(const Factor &factor, bool (Factor::*evaluate)(const double *const *, double *, double **) const) {
    // The factor is captured by value, so the kernel does not depend on the lifetime of the
    // caller's reference.
    return [factor, evaluate](const TwoStates &s, double *r, std::array<std::vector<double>, 6> *jac) {
        const auto p = s.pointers();
        if (!jac) {
            (factor.*evaluate)(p.data(), r, nullptr);
            return;
        }
        std::array<double *, 6> j;
        for (int i = 0; i < 6; ++i) {
            (*jac)[i].assign(15 * aft::kImuFactorBlockSizes[i], 0.0);
            // The pointer is taken after assign, which may reallocate the vector.
            j[i] = (*jac)[i].data();
        }
        (factor.*evaluate)(p.data(), r, j.data());
    };
}

inline Kernel floatRecoveredKernel(const aft::NonLinearRecoveredImuFactor &factor) {
    return [factor](const TwoStates &s, double *r, std::array<std::vector<double>, 6> *jac) {
        const auto p = s.pointers();
        float rf[15];
        std::array<std::vector<float>, 6> jf;
        std::array<float *, 6> j;
        for (int i = 0; i < 6; ++i) {
            jf[i].assign(15 * aft::kImuFactorBlockSizes[i], 0.0f);
            j[i] = jf[i].data();
        }
        factor.evaluateFloat(p.data(), rf, jac ? j.data() : nullptr);
        // Residuals and Jacobians are widened to double only after the evaluation, so they keep
        // single-precision rounding; step and tolerance must allow for it.
        for (int i = 0; i < 15; ++i) r[i] = rf[i];
        if (jac)
            for (int i = 0; i < 6; ++i) (*jac)[i].assign(jf[i].begin(), jf[i].end());
    };
}

// Compares every Jacobian block with central differences of the residuals.
// Orientation blocks are probed along the three tangent directions
// q (x) (e_m, 0), and also along each stored component when
// `rawOrientationColumns` (kernels whose orientation columns are exact in all
// four components). `tolerance` is relative to the largest Jacobian entry.
inline void expectJacobiansMatchDifferences(
    const Kernel &kernel, const TwoStates &at, double step, double tolerance, bool rawOrientationColumns,
    const std::string &label) {
    double r0[15];
    std::array<std::vector<double>, 6> jac;
    kernel(at, r0, &jac);
    // Starting at 1 keeps the allowed error from shrinking below the tolerance itself when all
    // entries are small. With a largest entry of 250 and a tolerance of 1e-6, the allowed error is
    // 2.5e-4.
    double scale = 1.0;
    for (const auto &b : jac)
        for (double v : b) scale = std::max(scale, std::abs(v));

    for (int block = 0; block < 6; ++block) {
        const int n = aft::kImuFactorBlockSizes[block];
        std::vector<Eigen::VectorXd> directions;
        if (n == 4) {
            const Q4 q = toQ4(at.blocks[block]);
            // These directions are orthogonal to q, so a small step along them leaves its norm
            // unchanged to first order. They take indices 0 to 2 in failure messages, and raw
            // components, if probed, follow as 3 to 6.
            for (int m = 0; m < 3; ++m) {
                Q4 e = Q4::Zero();
                e[m] = 1.0;
                directions.push_back(mul(q, e));
            }
        }
        if (n != 4 || rawOrientationColumns)
            for (int c = 0; c < n; ++c) directions.push_back(Eigen::VectorXd::Unit(n, c));
        const Eigen::Map<const Eigen::Matrix<double, 15, Eigen::Dynamic, Eigen::RowMajor>> J(jac[block].data(), 15, n);
        for (size_t d = 0; d < directions.size(); ++d) {
            // Fresh copies keep each probe to a single direction of a single block. Quaternions
            // are not renormalized after the step, so the kernel sees slightly non-unit input.
            TwoStates plus = at, minus = at;
            for (int c = 0; c < n; ++c) {
                plus.blocks[block][c] += step * directions[d][c];
                minus.blocks[block][c] -= step * directions[d][c];
            }
            double rp[15], rm[15];
            kernel(plus, rp, nullptr);
            kernel(minus, rm, nullptr);
            // The product is the directional derivative, so along a tangent direction only the
            // combination of the four orientation columns is checked, not each column alone.
            const Eigen::Matrix<double, 15, 1> analytic = J * directions[d];
            for (int i = 0; i < 15; ++i) {
                // The even-order error terms cancel between the two sides, leaving a truncation
                // error proportional to step squared; too small a step instead amplifies rounding
                // in the residuals.
                const double numeric = (rp[i] - rm[i]) / (2 * step);
                EXPECT_NEAR(analytic[i], numeric, tolerance * scale)
                    << label << ": block " << block << ", direction " << d << ", row " << i;
            }
        }
    }
}

} // namespace imutest
} // namespace kelvaro

#endif
