/*
 * Times the evaluation of one IMU factor in its linear, relative linear and recovered forms, the
 * last in double, in float and without Jacobians, and also a single pre-integration step. Every
 * benchmark builds its own Interval, whose constructor integrates a synthetic trajectory, derives
 * the factors from that one integration and fills the pointer arrays that the evaluate calls take.
 * This set-up runs before the loop, so only the evaluation or the propagation is timed.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "aft/imu_factor.hpp"
#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "aft_imu/imu_trajectory.hpp"

namespace {

using namespace kelvaro;

slam::NoiseParameters benchmarkNoise() {
    slam::NoiseParameters p;
    // Keep this equal to the 9.81 passed to imutraj::sampleAt below, so that the samples and the
    // integrator agree on gravity.
    p.gravityMagnitude = 9.81f;
    p.imuVelocityWeight = 5.0f;
    p.imuRotationWeight = 50.0f;
    p.gyroscopeBiasWalk = 1e-4f;
    p.accelerometerBiasWalk = 1e-3f;
    p.imuPositionWeight = 1e5f;
    return p;
}

// A keyframe interval of 0.2 s at 200 Hz, its factor in every form and the
// two states slightly away from the linearisation point.
struct Interval {
    std::unique_ptr<aft::ImuPreIntegrator> integrator = aft::ImuPreIntegrator::create(benchmarkNoise());
    aft::LinearImuFactor linear;
    aft::RelativeLinearImuFactor relative;
    aft::NonLinearRecoveredImuFactor recovered;
    aft::ImuPose start, end;
    aft::VelocityBias startVb{}, endVb{};
    // These pointers, like the two Jacobian pointer arrays, refer to members of this same object.
    // Moving an Interval would leave them pointing into the old one, so construct it where it is
    // used.
    std::array<const double *, 6> parameters{};
    std::array<double, 15> residuals{};
    // 15 residuals times 9 columns, so each of the six parameter blocks gets the same room of 135
    // values.
    std::array<std::array<double, 15 * 9>, 6> jacobianStorage{};
    std::array<double *, 6> jacobians{};
    std::array<float, 15> residualsFloat{};
    std::array<std::array<float, 15 * 9>, 6> jacobianStorageFloat{};
    std::array<float *, 6> jacobiansFloat{};

    Interval() {
        const Eigen::Vector3d bg(0.01, -0.02, 0.015), ba(0.05, -0.03, 0.02);
        const double t0 = 1.0, dt = 0.005;
        const auto first = imutraj::trajectoryAt(t0);
        start = imutraj::poseOf(first);
        startVb = imutraj::velocityBiasOf(first, bg, ba);
        integrator->reset(start, startVb);
        // Each sample is taken at the middle of its step, from 1.0025 s for k = 0 to 1.1975 s for
        // k = 39, so holding it constant over 5 ms follows the trajectory more closely than a
        // sample from either edge.
        for (int k = 0; k < 40; ++k) integrator->propagate(dt, imutraj::sampleAt(t0 + (k + 0.5) * dt, 9.81, bg, ba));
        integrator->buildFactor(linear);
        integrator->evaluateFactorAt(relative);
        integrator->evaluateFactor(recovered);
        integrator->predict(end, endVb);
        // The predicted end state agrees with the integration, so it is nudged to give the factors
        // an error to work on. The start state stays as it was integrated from.
        end.position[0] += 0.01;
        end.orientation[2] += 0.01;
        endVb[1] += 0.02;
        parameters = {start.position.data(), start.orientation.data(), startVb.data(),
                      end.position.data(), end.orientation.data(), endVb.data()};
        for (int i = 0; i < 6; ++i) {
            jacobians[i] = jacobianStorage[i].data();
            jacobiansFloat[i] = jacobianStorageFloat[i].data();
        }
    }
};

void BM_LinearImuFactor(benchmark::State &state) {
    Interval in;
    for (auto _ : state) {
        in.linear.evaluate(in.parameters.data(), in.residuals.data(), in.jacobians.data());
        benchmark::DoNotOptimize(in.jacobianStorage.data());
    }
}
BENCHMARK(BM_LinearImuFactor);

void BM_RelativeLinearImuFactor(benchmark::State &state) {
    Interval in;
    for (auto _ : state) {
        in.relative.evaluate(in.parameters.data(), in.residuals.data(), in.jacobians.data());
        benchmark::DoNotOptimize(in.jacobianStorage.data());
    }
}
BENCHMARK(BM_RelativeLinearImuFactor);

void BM_RecoveredImuFactorDouble(benchmark::State &state) {
    Interval in;
    for (auto _ : state) {
        in.recovered.evaluateDouble(in.parameters.data(), in.residuals.data(), in.jacobians.data());
        benchmark::DoNotOptimize(in.jacobianStorage.data());
    }
}
BENCHMARK(BM_RecoveredImuFactorDouble);

void BM_RecoveredImuFactorFloat(benchmark::State &state) {
    Interval in;
    for (auto _ : state) {
        // The states are still read as doubles; only the residuals and Jacobians are written as
        // floats.
        in.recovered.evaluateFloat(in.parameters.data(), in.residualsFloat.data(), in.jacobiansFloat.data());
        benchmark::DoNotOptimize(in.jacobianStorageFloat.data());
    }
}
BENCHMARK(BM_RecoveredImuFactorFloat);

// Residuals only, as a line search asks for them.
void BM_RecoveredImuFactorDoubleResidualOnly(benchmark::State &state) {
    Interval in;
    for (auto _ : state) {
        in.recovered.evaluateDouble(in.parameters.data(), in.residuals.data(), nullptr);
        benchmark::DoNotOptimize(in.residuals.data());
    }
}
BENCHMARK(BM_RecoveredImuFactorDoubleResidualOnly);

// One IMU sample of pre-integration.
void BM_ImuPreIntegratorPropagate(benchmark::State &state) {
    Interval in;
    const aft::ImuSample sample = imutraj::sampleAt(1.1, 9.81, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    // Drops the 40 steps integrated by the constructor, so the loop starts from an empty interval,
    // which then grows by one step per iteration.
    in.integrator->reset(in.start, in.startVb);
    for (auto _ : state) in.integrator->propagate(0.005, sample);
}
BENCHMARK(BM_ImuPreIntegratorPropagate);

} // namespace
