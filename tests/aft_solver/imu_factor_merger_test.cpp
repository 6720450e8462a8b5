// The IMU factor merger: two factors pre-integrated over consecutive stretches
// merge into the factor of the whole stretch; failure leaves the output
// alone; the linear forms ignore the given orientations; reuse is clean.

#include <gtest/gtest.h>

#include "aft/imu_factor_conversions.hpp"
#include "aft/imu_factor_merger.hpp"
#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "aft_imu/imu_trajectory.hpp"

namespace kelvaro {
namespace merger_test {

using aft::ImuPose;
using aft::LinearImuFactor;
using aft::VelocityBias;

// Information of the merged factor against the whole-stretch factor, relative.
constexpr double kInformationTolerance = 1e-6;
constexpr double kGravity = 9.81;

slam::NoiseParameters mergerNoise() {
    slam::NoiseParameters p;
    p.gravityMagnitude = static_cast<float>(kGravity);
    p.imuVelocityWeight = 5.0f;
    p.imuRotationWeight = 50.0f;
    p.gyroscopeBiasWalk = 1e-4f;
    p.accelerometerBiasWalk = 1e-3f;
    p.imuPositionWeight = 1e5f;
    return p;
}

struct Stretch {
    ImuPose start, end;
    VelocityBias startVb{}, endVb{};
    LinearImuFactor factor;
};

const Eigen::Vector3d kGyroBias(0.01, -0.02, 0.005), kAccBias(0.05, 0.02, -0.03);

// Integrates [t0, t1] in steps of 0.01 s from the given state (or the
// trajectory's state at t0).
Stretch integrate(double t0, double t1, const ImuPose *start = nullptr, const VelocityBias *startVb = nullptr) {
    auto integrator = aft::ImuPreIntegrator::create(mergerNoise());
    Stretch s;
    const imutraj::TrajectoryState state = imutraj::trajectoryAt(t0);
    s.start = start ? *start : imutraj::poseOf(state);
    s.startVb = startVb ? *startVb : imutraj::velocityBiasOf(state, kGyroBias, kAccBias);
    integrator->reset(s.start, s.startVb);
    const double dt = 0.01;
    for (double t = t0; t < t1 - 1e-9; t += dt) integrator->propagate(dt, imutraj::sampleAt(t, kGravity, kGyroBias, kAccBias));
    integrator->predict(s.end, s.endVb);
    EXPECT_TRUE(integrator->buildFactor(s.factor));
    return s;
}

Eigen::Matrix<double, 30, 30> information(const LinearImuFactor &f) {
    const Eigen::Map<const Eigen::Matrix<double, 15, 30>> J(f.jacobian.data());
    return J.transpose() * J;
}

Eigen::Matrix<double, 15, 1> residualAt(const LinearImuFactor &f, const ImuPose &a, const VelocityBias &va,
    const ImuPose &b, const VelocityBias &vb) {
    const double *parameters[6] = {a.position.data(), a.orientation.data(), va.data(), b.position.data(),
        b.orientation.data(), vb.data()};
    Eigen::Matrix<double, 15, 1> r;
    f.evaluate(parameters, r.data(), nullptr);
    return r;
}

TEST(ImuFactorMerger, TwoStretchesMergeIntoTheWholeStretch) {
    const Stretch first = integrate(0.0, 0.5);
    const Stretch second = integrate(0.5, 1.0, &first.end, &first.endVb);
    const Stretch whole = integrate(0.0, 1.0);
    auto merger = aft::ImuFactorMerger::create();
    LinearImuFactor merged;
    const aft::ImuFactorMergeInput<LinearImuFactor> input{first.factor, second.factor, first.start, first.end,
        second.end, first.startVb, first.endVb, second.endVb, 1.0f};
    ASSERT_TRUE(merger->mergeLinear(input, merged));
    const Eigen::Matrix<double, 30, 30> expected = information(whole.factor);
    EXPECT_LT((information(merged) - expected).norm(), kInformationTolerance * expected.norm());
    // Zero at the states it was linearised at, like the whole-stretch factor.
    EXPECT_LT(residualAt(merged, first.start, first.startVb, second.end, second.endVb).norm(), 1e-6);
    // A perturbed end state costs the same under both.
    ImuPose moved = second.end;
    moved.position[0] += 0.01;
    VelocityBias movedVb = second.endVb;
    movedVb[1] -= 0.02;
    const double mergedCost = residualAt(merged, first.start, first.startVb, moved, movedVb).squaredNorm();
    const double wholeCost = residualAt(whole.factor, whole.start, whole.startVb, moved, movedVb).squaredNorm();
    EXPECT_NEAR(mergedCost, wholeCost, 1e-4 * wholeCost);

    // The linear forms depend on the factors' orientations only; a second
    // merge with the same merger equals the first.
    ImuPose turned = first.end;
    turned.orientation = {0, 0, 1, 0};
    LinearImuFactor again;
    const aft::ImuFactorMergeInput<LinearImuFactor> turnedInput{first.factor, second.factor, first.start, turned,
        second.end, first.startVb, first.endVb, second.endVb, 1.0f};
    ASSERT_TRUE(merger->mergeLinear(turnedInput, again));
    EXPECT_EQ(again.jacobian, merged.jacobian);
    EXPECT_EQ(again.offset, merged.offset);

    // The recovered form of the merge is zero at the end states too.
    aft::NonLinearRecoveredImuFactor out;
    aft::RelativeLinearImuFactor relativeFirst, relativeSecond, relativeMerged;
    const std::array<double, 15> zero{};
    aft::toRelativeLinearImuFactor({first.factor, first.start, first.end, first.startVb, first.endVb, 0.5f, zero}, relativeFirst);
    aft::toRelativeLinearImuFactor({second.factor, first.end, second.end, first.endVb, second.endVb, 0.5f, zero}, relativeSecond);
    ASSERT_TRUE(merger->mergeRelativeLinear({relativeFirst, relativeSecond, first.start, first.end, second.end,
                                                first.startVb, first.endVb, second.endVb, 1.0f},
        relativeMerged));
    EXPECT_FLOAT_EQ(relativeMerged.dt, 1.0f);
    const double *parameters[6] = {first.start.position.data(), first.start.orientation.data(), first.startVb.data(),
        second.end.position.data(), second.end.orientation.data(), second.endVb.data()};
    Eigen::Matrix<double, 15, 1> r;
    relativeMerged.evaluate(parameters, r.data(), nullptr);
    EXPECT_LT(r.norm(), 1e-6);
}

TEST(ImuFactorMerger, UnconstrainedMiddleStateFailsWithoutTouchingTheOutput) {
    const Stretch first = integrate(0.0, 0.3);
    const Stretch second = integrate(0.3, 0.6, &first.end, &first.endVb);
    LinearImuFactor a = first.factor, b = second.factor;
    // Nothing depends on the middle state.
    Eigen::Map<Eigen::Matrix<double, 15, 30>>(a.jacobian.data()).rightCols<15>().setZero();
    Eigen::Map<Eigen::Matrix<double, 15, 30>>(b.jacobian.data()).leftCols<15>().setZero();
    LinearImuFactor out;
    out.offset.fill(7.0);
    const LinearImuFactor before = out;
    auto merger = aft::ImuFactorMerger::create();
    EXPECT_FALSE(merger->mergeLinear(
        {a, b, first.start, first.end, second.end, first.startVb, first.endVb, second.endVb, 0.6f}, out));
    EXPECT_EQ(out.offset, before.offset);
    EXPECT_EQ(out.jacobian, before.jacobian);
    // A second factor blind to the last state leaves nothing on it.
    LinearImuFactor blind = second.factor;
    Eigen::Map<Eigen::Matrix<double, 15, 30>>(blind.jacobian.data()).rightCols<15>().setZero();
    ASSERT_TRUE(merger->mergeLinear(
        {first.factor, blind, first.start, first.end, second.end, first.startVb, first.endVb, second.endVb, 0.6f}, out));
    using Jacobian = Eigen::Map<Eigen::Matrix<double, 15, 30>>;
    EXPECT_TRUE(Jacobian(out.jacobian.data()).rightCols<15>().isZero(0));
}

} // namespace merger_test
} // namespace kelvaro
