/*
 * Checks the evaluation of the linear, relative and recovered IMU factors themselves: residuals,
 * analytic jacobians and the symmetries each form should have. Random factors are built around
 * random states, wrapped as kernels and compared with central differences, while other tests feed
 * hand-made states whose coordinates can be worked out on paper. For the recovered form, an
 * identity jacobian exposes the internal coordinates as the residual. Factor jacobians are stored
 * column by column with 15 rows, but the evaluated blocks come out row by row, so the index
 * formulas differ between the two. Random draws come from one seeded generator per test, so their
 * order decides which values later cases see.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <type_traits>

#include <Eigen/Geometry>

#include "aft/imu_factor.hpp"
#include "aft_imu/imu_test_util.hpp"

namespace kelvaro {
namespace imu_factor_test {

using aft::LinearImuFactor;
using aft::NonLinearRecoveredImuFactor;
using aft::RelativeLinearImuFactor;
using imutest::Q4;
using imutest::TwoStates;

// Fills jacobian and offset with values in [-1, 1). Orientations and time step are left alone, so
// the caller has to set those it needs.
template <typename Factor>
void fillRandom(Factor &f, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double &v : f.jacobian) v = u(rng);
    for (double &v : f.offset) v = u(rng);
}

// Each reference orientation is the state's own, turned on the right by a separate random
// rotation, so the two rotation coordinates are independent of each other.
LinearImuFactor randomLinear(std::mt19937 &rng, const TwoStates &s, double rotationOffset) {
    LinearImuFactor f;
    fillRandom(f, rng);
    f.linOrientation1 = imutest::toArray(imutest::mul(imutest::toQ4(s.blocks[1]), imutest::expRotation(imutest::randomVector(rng, rotationOffset))));
    f.linOrientation2 = imutest::toArray(imutest::mul(imutest::toQ4(s.blocks[4]), imutest::expRotation(imutest::randomVector(rng, rotationOffset))));
    return f;
}

RelativeLinearImuFactor randomRelative(std::mt19937 &rng, const TwoStates &s, double rotationOffset) {
    // Built only for its two orientations. It still consumes the draws of a whole linear factor,
    // so removing it would change the values that follow in the sequence.
    const LinearImuFactor l = randomLinear(rng, s, rotationOffset);
    RelativeLinearImuFactor f;
    fillRandom(f, rng);
    f.linOrientation1 = l.linOrientation1;
    f.linOrientation2 = l.linOrientation2;
    f.dt = 0.37f;
    return f;
}

NonLinearRecoveredImuFactor randomRecovered(std::mt19937 &rng, const TwoStates &s, double rotationOffset) {
    NonLinearRecoveredImuFactor f;
    fillRandom(f, rng);
    // The recovered form keeps one reference, the orientation of state 2 seen from state 1, so the
    // offset is applied to q1^-1 q2 and not to each state.
    const Q4 q12 = imutest::mul(aft::quaternionConjugateXyzw<double>(imutest::toQ4(s.blocks[1])), imutest::toQ4(s.blocks[4]));
    f.linRelativeOrientation = imutest::toArray(imutest::mul(q12, imutest::expRotation(imutest::randomVector(rng, rotationOffset))));
    const Eigen::Vector3d n1 = imutest::randomVector(rng, 1.0).normalized();
    // The cross product makes n2 orthogonal to n1, and normalising makes the rows orthonormal.
    // They are unrelated to the actual gravity direction, which the derivative checks do not need.
    const Eigen::Vector3d n2 = n1.cross(imutest::randomVector(rng, 1.0)).normalized();
    for (int i = 0; i < 3; ++i) {
        f.gravityProjection[i] = n1[i];
        f.gravityProjection[3 + i] = n2[i];
    }
    f.dt = 0.37f;
    return f;
}

// Selects the factor type and, for the recovered form, the precision it is evaluated in.
enum class Form { Linear, Relative, RecoveredDouble, RecoveredFloat };

struct JacobianCase {
    const char *name;
    Form form;
    // Rotation between the states and the linearisation point (radians); zero
    // puts the orientation coordinates on the near-identity branch.
    double rotationOffset;
    // Half-width of the central difference; it has to suit the precision of the kernel.
    double step;
    double tolerance;
};

// A central difference has a truncation error near step^2 and a rounding error near epsilon /
// step. In double that is about 1e-12 and 2e-10, well under 1e-7. In float, a step of 1e-3 gives
// roughly 1e-6 and 1e-4 per unit of residual, so the tolerance has to be much wider.
constexpr double kDoubleStep = 1e-6;
constexpr double kDoubleTolerance = 1e-7;
constexpr double kFloatStep = 1e-3;
constexpr double kFloatTolerance = 2e-3;

const JacobianCase kJacobianCases[] = {
    {"linear, away from linearisation", Form::Linear, 0.5, kDoubleStep, kDoubleTolerance},
    {"linear, at linearisation", Form::Linear, 0.0, kDoubleStep, kDoubleTolerance},
    {"relative, away from linearisation", Form::Relative, 0.5, kDoubleStep, kDoubleTolerance},
    {"relative, at linearisation", Form::Relative, 0.0, kDoubleStep, kDoubleTolerance},
    {"recovered double, away", Form::RecoveredDouble, 0.5, kDoubleStep, kDoubleTolerance},
    {"recovered double, at linearisation", Form::RecoveredDouble, 0.0, kDoubleStep, kDoubleTolerance},
    {"recovered float, away", Form::RecoveredFloat, 0.5, kFloatStep, kFloatTolerance},
    {"recovered float, at linearisation", Form::RecoveredFloat, 0.0, kFloatStep, kFloatTolerance},
};

// Draws a new factor around the given states at each call, so two calls with the same arguments
// return different kernels unless the generator is reset.
imutest::Kernel kernelFor(Form form, std::mt19937 &rng, const TwoStates &s, double rotationOffset) {
    switch (form) {
    case Form::Linear:
        return imutest::doubleKernel(randomLinear(rng, s, rotationOffset), &LinearImuFactor::evaluate);
    case Form::Relative:
        return imutest::doubleKernel(randomRelative(rng, s, rotationOffset), &RelativeLinearImuFactor::evaluate);
    case Form::RecoveredDouble:
        return imutest::doubleKernel(randomRecovered(rng, s, rotationOffset), &NonLinearRecoveredImuFactor::evaluateDouble);
    case Form::RecoveredFloat:
        return imutest::floatRecoveredKernel(randomRecovered(rng, s, rotationOffset));
    }
    // Reached only for a value outside the enumerators, since each of the four cases returns.
    return {};
}

// Runs 8 cases with 5 trials each, 40 kernels in total, from one generator. Inserting a case in
// the middle of the table changes the states and factors of the cases after it.
TEST(ImuFactorKernels, JacobiansMatchCentralDifferences) {
    std::mt19937 rng(42);
    for (const JacobianCase &c : kJacobianCases) {
        for (int trial = 0; trial < 5; ++trial) {
            const TwoStates s = imutest::randomStates(rng);
            const imutest::Kernel kernel = kernelFor(c.form, rng, s, c.rotationOffset);
            // Only the recovered form rotates through the unit formula, whose
            // derivative along q itself is deliberately not the exact one.
            const bool exactInAllComponents = c.form == Form::Linear || c.form == Form::Relative;
            imutest::expectJacobiansMatchDifferences(kernel, s, c.step, c.tolerance, exactInAllComponents, c.name);
        }
    }
}

// A caller may pass no jacobian array, or an array with null entries for some blocks. Residuals
// must then be bit-for-bit those of the full evaluation, and the requested blocks must equal their
// full counterparts.
TEST(ImuFactorKernels, NullJacobianEntriesLeaveResidualsAndOtherBlocksUnchanged) {
    std::mt19937 rng(5);
    const TwoStates s = imutest::randomStates(rng);
    const auto p = s.pointers();
    const NonLinearRecoveredImuFactor rec = randomRecovered(rng, s, 0.3);
    const LinearImuFactor lin = randomLinear(rng, s, 0.3);
    const RelativeLinearImuFactor rel = randomRelative(rng, s, 0.3);
    auto run = [&](int form, double *r, double **j) {
        if (form == 0) return lin.evaluate(p.data(), r, j);
        if (form == 1) return rel.evaluate(p.data(), r, j);
        return rec.evaluateDouble(p.data(), r, j);
    };
    for (int form = 0; form < 3; ++form) {
        double full[15], none[15], some[15];
        std::array<std::vector<double>, 6> fullJ, someJ;
        std::array<double *, 6> fullPtr, somePtr;
        for (int b = 0; b < 6; ++b) {
            fullJ[b].assign(15 * aft::kImuFactorBlockSizes[b], 0.0);
            // The fill value -7 differs from the 0 used for the full run, so a requested entry
            // that evaluate fails to write shows up in the comparison.
            someJ[b].assign(15 * aft::kImuFactorBlockSizes[b], -7.0);
            fullPtr[b] = fullJ[b].data();
            // Odd blocks (1, 3 and 5) are requested and even ones are null, so each state has both
            // kinds.
            somePtr[b] = b % 2 ? someJ[b].data() : nullptr;
        }
        EXPECT_TRUE(run(form, full, fullPtr.data()));
        EXPECT_TRUE(run(form, none, nullptr));
        EXPECT_TRUE(run(form, some, somePtr.data()));
        for (int i = 0; i < 15; ++i) {
            EXPECT_EQ(full[i], none[i]);
            EXPECT_EQ(full[i], some[i]);
        }
        for (int b = 0; b < 6; ++b) {
            if (b % 2) EXPECT_EQ(someJ[b], fullJ[b]) << "form " << form << " block " << b;
            else
                for (double v : someJ[b]) EXPECT_EQ(v, -7.0);
        }
    }
}

TEST(ImuFactorKernels, ZeroJacobianGivesTheOffset) {
    std::mt19937 rng(8);
    const TwoStates s = imutest::randomStates(rng);
    const auto p = s.pointers();
    NonLinearRecoveredImuFactor f = randomRecovered(rng, s, 0.3);
    f.jacobian.fill(0.0);
    double r[15];
    std::array<std::vector<double>, 6> J;
    std::array<double *, 6> ptr;
    for (int b = 0; b < 6; ++b) {
        // Starts from ones so that the zeros expected below have to be written by evaluate and
        // cannot be left over.
        J[b].assign(15 * aft::kImuFactorBlockSizes[b], 1.0);
        ptr[b] = J[b].data();
    }
    f.evaluateDouble(p.data(), r, ptr.data());
    for (int i = 0; i < 15; ++i) EXPECT_EQ(r[i], f.offset[i]);
    for (const auto &b : J)
        for (double v : b) EXPECT_EQ(v, 0.0);
}

// z of the recovered form read through an identity jacobian on its first
// fifteen coordinates.
Eigen::Matrix<double, 15, 1> recoveredCoordinates(NonLinearRecoveredImuFactor f, const TwoStates &s) {
    // The factor arrives by value, so clearing it here does not touch the caller's copy.
    f.jacobian.fill(0.0);
    f.offset.fill(0.0);
    // Entry (i, i) of a column-major matrix with 15 rows sits at i + 15 i, for example 32 for i =
    // 2. Coordinates past the fifteenth have no row here and stay invisible.
    for (int i = 0; i < 15; ++i) f.jacobian[i + 15 * i] = 1.0;
    Eigen::Matrix<double, 15, 1> r;
    const auto p = s.pointers();
    f.evaluateDouble(p.data(), r.data(), nullptr);
    return r;
}

TEST(RecoveredImuFactor, WorkedCoordinates) {
    NonLinearRecoveredImuFactor f;
    f.linRelativeOrientation = {0, 0, 0, 1};
    f.gravityProjection = {1, 0, 0, 0, 1, 0};
    f.dt = 0.5f;
    TwoStates s;
    s.blocks[0] = {0, 0, 0};
    s.blocks[3] = {1, 2, 3};
    s.blocks[2] = {1, 0, 0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    s.blocks[5] = {1, 0, 1, 0, 0, 0, 0, 0, 0};
    s.blocks[1] = {0, 0, 0, 1};
    s.blocks[4] = {0, 0, 0, 1};
    Eigen::Matrix<double, 15, 1> expected;
    // Order: gravity (2), relative rotation (3), dp (3), dv (3), then the first four biases of
    // state 1. Here dp = (1, 2, 3) - 0.5 * (1, 0, 0) = (0.5, 2, 3) and dv = (0, 0, 1). Gravity
    // lies along body z, so its projections on x and y are zero.
    expected << 0, 0, 0, 0, 0, 0.5, 2, 3, 0, 0, 1, 0.1, 0.2, 0.3, 0.4;
    EXPECT_NEAR((recoveredCoordinates(f, s) - expected).norm(), 0, 1e-12);

    const double h = std::sqrt(0.5);
    s.blocks[1] = {0, 0, h, h};
    s.blocks[4] = {0, 0, h, h};
    // Both states now face 90 degrees about z. R1^T maps (x, y) to (y, -x), so dp becomes (2,
    // -0.5, 3), while dv along z and the relative rotation stay as they were. The bias entries
    // keep their values from the first case.
    expected.head<11>() << 0, 0, 0, 0, 0, 2, -0.5, 3, 0, 0, 1;
    EXPECT_NEAR((recoveredCoordinates(f, s) - expected).norm(), 0, 1e-12);
}

TEST(RecoveredImuFactor, TimeStepEntersInSinglePrecision) {
    NonLinearRecoveredImuFactor f;
    f.linRelativeOrientation = {0, 0, 0, 1};
    f.gravityProjection = {1, 0, 0, 0, 1, 0};
    f.dt = 0.1f;
    TwoStates s;
    s.blocks[1] = {0, 0, 0, 1};
    s.blocks[4] = {0, 0, 0, 1};
    s.blocks[2][0] = -1.0;
    // Coordinate 5 is the x part of dp, here -dt * (-1). The exact comparison demands the widened
    // 0.1f, about 0.1000000015, and would reject a double 0.1.
    EXPECT_EQ(recoveredCoordinates(f, s)[5], static_cast<double>(0.1f));
}

// A common translation leaves the relative and recovered forms unchanged; a
// common rotation about the vertical leaves the recovered form unchanged, and a
// common rotation about another axis changes only its gravity coordinates.
TEST(ImuFactorKernels, InvariancesOfTheRelativeForms) {
    std::mt19937 rng(21);
    const TwoStates s = imutest::randomStates(rng);
    const RelativeLinearImuFactor rel = randomRelative(rng, s, 0.3);
    const NonLinearRecoveredImuFactor rec = randomRecovered(rng, s, 0.3);

    // The entry point is chosen at compile time from the factor type, because the recovered form
    // is evaluated through evaluateDouble.
    auto residualOf = [](const auto &f, const TwoStates &x) {
        Eigen::Matrix<double, 15, 1> r;
        const auto p = x.pointers();
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, RelativeLinearImuFactor>) f.evaluate(p.data(), r.data(), nullptr);
        else f.evaluateDouble(p.data(), r.data(), nullptr);
        return r;
    };
    TwoStates shifted = s;
    for (int b : {0, 3})
        for (int i = 0; i < 3; ++i) shifted.blocks[b][i] += 10.0 * (i + 1);
    EXPECT_NEAR((residualOf(rel, s) - residualOf(rel, shifted)).norm(), 0, 1e-12);
    EXPECT_NEAR((residualOf(rec, s) - residualOf(rec, shifted)).norm(), 0, 1e-12);

    // Rotates the world under both states: positions and velocities by R, orientations by
    // multiplying on the left. Biases are body-frame quantities and stay as they are.
    auto rotated = [&](const Eigen::Vector3d &rotationVector) {
        const Q4 c = imutest::expRotation(rotationVector);
        const Eigen::Matrix3d R = Eigen::Quaterniond(c[3], c[0], c[1], c[2]).toRotationMatrix();
        TwoStates out = s;
        for (int state : {1, 2}) {
            // State 1 starts at block 0 and state 2 at block 3; the velocity and bias block is two
            // further on.
            const int p = state == 1 ? 0 : 3, vb = p + 2;
            const Eigen::Vector3d pos = R * Eigen::Vector3d(s.blocks[p][0], s.blocks[p][1], s.blocks[p][2]);
            const Eigen::Vector3d vel = R * Eigen::Vector3d(s.blocks[vb][0], s.blocks[vb][1], s.blocks[vb][2]);
            for (int i = 0; i < 3; ++i) {
                out.blocks[p][i] = pos[i];
                out.blocks[vb][i] = vel[i];
            }
            out.setOrientation(state, imutest::mul(c, imutest::toQ4(s.blocks[state == 1 ? 1 : 4])));
        }
        return out;
    };
    EXPECT_NEAR((residualOf(rec, s) - residualOf(rec, rotated(Eigen::Vector3d(0, 0, 1.3)))).norm(), 0, 1e-12);

    // Through an identity map the tilted states differ only in the gravity coordinates.
    NonLinearRecoveredImuFactor identity = rec;
    const TwoStates tilted = rotated(Eigen::Vector3d(0.4, -0.2, 0.3));
    const Eigen::Matrix<double, 15, 1> before = recoveredCoordinates(identity, s);
    const Eigen::Matrix<double, 15, 1> after = recoveredCoordinates(identity, tilted);
    // A lower bound, so the test fails if the tilt leaves the gravity coordinates unmoved and the
    // check of the other thirteen becomes trivial.
    EXPECT_GT((before.head<2>() - after.head<2>()).norm(), 1e-3);
    EXPECT_NEAR((before.tail<13>() - after.tail<13>()).norm(), 0, 1e-12);
}

TEST(ImuFactorKernels, LinearisationOrientationGivesZeroRotationCoordinates) {
    std::mt19937 rng(2);
    const TwoStates s = imutest::randomStates(rng);
    LinearImuFactor lin;
    lin.linOrientation1 = imutest::toArray(imutest::toQ4(s.blocks[1]));
    lin.linOrientation2 = imutest::toArray(imutest::toQ4(s.blocks[4]));
    // Both rotation blocks are routed to rows 3 to 5, as c % 15 maps 3 and 18 to row 3. The exact
    // zeros below also need the remaining jacobian and offset entries of a new factor to be zero.
    for (int c : {3, 4, 5, 18, 19, 20}) lin.jacobian[c * 15 + c % 15] = 1.0;
    double r[15];
    const auto p = s.pointers();
    lin.evaluate(p.data(), r, nullptr);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(r[i], 0.0);

    NonLinearRecoveredImuFactor rec;
    rec.linRelativeOrientation = imutest::toArray(
        imutest::mul(aft::quaternionConjugateXyzw<double>(imutest::toQ4(s.blocks[1])), imutest::toQ4(s.blocks[4])));
    EXPECT_NEAR(recoveredCoordinates(rec, s).segment<3>(2).norm(), 0, 1e-15);

    // -q2 is the same rotation: same residual.
    TwoStates negated = s;
    negated.setOrientation(2, -imutest::toQ4(s.blocks[4]));
    // Drawn with a rotation offset of 0.3, so the relative rotation coordinates are not already
    // zero when the sign of q2 is flipped.
    const NonLinearRecoveredImuFactor f = randomRecovered(rng, s, 0.3);
    EXPECT_NEAR((recoveredCoordinates(f, s) - recoveredCoordinates(f, negated)).norm(), 0, 1e-12);
}

TEST(RelativeLinearImuFactor, VelocityColumnsOfTheFirstStateCombinePositionAndVelocity) {
    std::mt19937 rng(9);
    const TwoStates s = imutest::randomStates(rng);
    const RelativeLinearImuFactor f = randomRelative(rng, s, 0.2);
    std::array<std::vector<double>, 6> J;
    std::array<double *, 6> ptr;
    for (int b = 0; b < 6; ++b) {
        J[b].assign(15 * aft::kImuFactorBlockSizes[b], 0.0);
        ptr[b] = J[b].data();
    }
    double r[15];
    const auto p = s.pointers();
    f.evaluate(p.data(), r, ptr.data());
    const double dt = static_cast<double>(f.dt);
    for (int i = 0; i < 15; ++i)
        for (int c = 0; c < 3; ++c) {
            // From dp = p2 - p1 - dt v1 and dv = v2 - v1, the derivative along v1 is -dt times the
            // dp column minus the dv column. For i = 2 and c = 1, entry 19 of the block reads
            // factor entries 287 and 332. The comparison is exact, so rearranging the arithmetic
            // in evaluate may fail it.
            EXPECT_EQ(J[2][i * 9 + c], -dt * f.jacobian[(18 + c) * 15 + i] - f.jacobian[(21 + c) * 15 + i]);
            EXPECT_EQ(J[0][i * 3 + c], -f.jacobian[(18 + c) * 15 + i]);
            EXPECT_EQ(J[3][i * 3 + c], f.jacobian[(18 + c) * 15 + i]);
        }
}

} // namespace imu_factor_test
} // namespace kelvaro

namespace kelvaro {
namespace imu_factor_test {

// A non-unit q1 = s q enters through the unit formula as stored:
// R_unit(s q) = I + s^2 (R(q) - I), without normalisation.
TEST(RecoveredImuFactor, NonUnitFirstOrientationIsNotNormalised) {
    std::mt19937 rng(13);
    TwoStates s = imutest::randomStates(rng);
    const Q4 q = imutest::toQ4(s.blocks[1]);
    const double scale = 1.1;
    s.setOrientation(1, scale * q);
    NonLinearRecoveredImuFactor f;
    f.linRelativeOrientation = {0, 0, 0, 1};
    f.gravityProjection = {1, 0, 0, 0, 1, 0};
    // With a zero time step dp is the plain position difference, so the check does not depend on
    // the velocities.
    f.dt = 0.0f;
    const Eigen::Matrix3d R = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
    const Eigen::Matrix3d unitFormula = Eigen::Matrix3d::Identity() + scale * scale * (R - Eigen::Matrix3d::Identity());
    Eigen::Vector3d dp;
    for (int i = 0; i < 3; ++i) dp[i] = s.blocks[3][i] - s.blocks[0][i];
    const Eigen::Matrix<double, 15, 1> z = recoveredCoordinates(f, s);
    EXPECT_NEAR((z.segment<3>(5) - unitFormula.transpose() * dp).norm(), 0, 1e-12);
    EXPECT_NEAR((z.head<2>() - (unitFormula.transpose() * Eigen::Vector3d(0, 0, -1)).head<2>()).norm(), 0, 1e-12);
}

} // namespace imu_factor_test
} // namespace kelvaro
