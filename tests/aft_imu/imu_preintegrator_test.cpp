/*
 * Checks the pre-integrator, which accumulates IMU samples from a start state into a mean and a
 * covariance and turns them into factors between start and end. A test creates an integrator from
 * a noise record, calls reset with a pose and velocity-bias vector, then propagate once per
 * sample, and only then reads the prediction, covariance or factor. The mean has 16 entries
 * (position since the start, quaternion x y z w, velocity, gyroscope bias, accelerometer bias),
 * while factors use 15 rows with a three-part rotation. Expected values come from closed formulas,
 * finite differences, analytic trajectories and repeated noisy runs. Several inputs pass through
 * float, so expectations repeat that narrowing where tolerances are tight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <Eigen/Geometry>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "aft_imu/imu_test_util.hpp"
#include "aft_imu/imu_trajectory.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace preintegrator_test {

using aft::ImuPose;
using aft::ImuPreIntegrator;
using aft::ImuSample;
using aft::VelocityBias;
using imutest::Q4;

// Reaches the integrator as a float, so checks near rounding level compare against the narrowed
// value instead of this double.
constexpr double kGravity = 9.81;

struct NoiseLevels {
    double accelerometer = 0.2;     // per-sample standard deviation, m/s^2
    double gyroscope = 0.02;        // rad/s
    double gyroscopeWalk = 1e-4;    // per step
    double accelerometerWalk = 1e-3;
    double positionWeight = 1e5;
};

slam::NoiseParameters noiseRecord(const NoiseLevels &n) {
    slam::NoiseParameters p;
    p.gravityMagnitude = static_cast<float>(kGravity);
    p.imuVelocityWeight = static_cast<float>(1.0 / n.accelerometer);
    p.imuRotationWeight = static_cast<float>(1.0 / n.gyroscope);
    p.gyroscopeBiasWalk = static_cast<float>(n.gyroscopeWalk);
    p.accelerometerBiasWalk = static_cast<float>(n.accelerometerWalk);
    p.imuPositionWeight = static_cast<float>(n.positionWeight);
    return p;
}

ImuPose somePose() {
    ImuPose p;
    p.position = {1.0, -2.0, 0.5};
    p.orientation = imutest::toArray(imutest::expRotation(Eigen::Vector3d(0.2, -0.4, 1.0)));
    return p;
}

// Order: velocity, gyroscope bias, accelerometer bias, three entries each.
VelocityBias someVelocityBias() { return {0.3, -0.2, 0.1, 0.01, -0.02, 0.005, 0.05, 0.02, -0.03}; }

// Samples carry floats, so a value such as 9.81 is rounded here. Tests with tight tolerances read
// the rounded numbers back from the sample.
ImuSample sample(const Eigen::Vector3d &omega, const Eigen::Vector3d &force) {
    ImuSample s;
    for (int i = 0; i < 3; ++i) {
        s.angularVelocity[i] = static_cast<float>(omega[i]);
        s.specificForce[i] = static_cast<float>(force[i]);
    }
    return s;
}

const ImuSample kMovingSample = sample(Eigen::Vector3d(0.3, -0.1, 0.5), Eigen::Vector3d(0.5, 0.2, 9.7));

TEST(ImuPreIntegrator, AfterResetTheStateIsTheStart) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    const ImuPose start = somePose();
    const VelocityBias vb = someVelocityBias();
    // Leaves a non-trivial mean and covariance behind, which reset has to discard completely for
    // the exact comparisons below to hold.
    integrator->propagate(0.01, kMovingSample); // before reset: must not matter
    integrator->reset(start, vb);
    Eigen::VectorXd expectedMean(16);
    // The mean's position starts at zero although the start pose does not. It counts displacement,
    // and predict adds the start position back.
    expectedMean << 0, 0, 0, start.orientation[0], start.orientation[1], start.orientation[2], start.orientation[3],
        vb[0], vb[1], vb[2], vb[3], vb[4], vb[5], vb[6], vb[7], vb[8];
    EXPECT_EQ(integrator->mean(), expectedMean);
    EXPECT_EQ(integrator->covariance(), Eigen::MatrixXd::Zero(16, 16));
    EXPECT_FALSE(integrator->hasCovariance());
    ImuPose end;
    VelocityBias endVb;
    integrator->predict(end, endVb);
    EXPECT_EQ(end.position, start.position);
    EXPECT_EQ(end.orientation, start.orientation);
    EXPECT_EQ(endVb, vb);
}

TEST(ImuPreIntegrator, FirstStepsFillThePositionBlock) {
    struct Case {
        double dt;
        double positionWeight;
        double accelerometer; // per-sample standard deviation at the tuned rate
        bool hasCovarianceAfterOneStep;
    };
    // Against the 1e-12 threshold: dt^2 V (1e-4 * 1e-6 = 1e-10 above,
    // 1e-4 * 1e-10 below) and half a step of the accelerometer's noise,
    // (dt^2 / 2)^2 a^2 / (200 dt) = 5e-11 with a = 0.2.
    for (const Case &c : {Case{0.01, 1e3, 0.0, true}, Case{0.01, 1e5, 0.0, false}, Case{0.01, 1e5, 0.2, true}}) {
        NoiseLevels n;
        n.positionWeight = c.positionWeight;
        n.accelerometer = c.accelerometer;
        // Gyroscope noise is switched off so that the position block can be predicted from the
        // accelerometer and position terms alone.
        n.gyroscope = 0.0;
        auto integrator = ImuPreIntegrator::create(noiseRecord(n));
        integrator->reset(somePose(), someVelocityBias());
        integrator->propagate(c.dt, kMovingSample);
        // Repeats the float narrowing of the weight, because the comparison below has a relative
        // tolerance of 1e-9 and float rounding alone is around 1e-8.
        const double V = 1.0 / (static_cast<float>(c.positionWeight) * static_cast<double>(static_cast<float>(c.positionWeight)));
        // This is a weight, so the noise variance is 1 / a^2. The floor of 1e-30 only avoids
        // dividing by zero; in that case the next line uses 0 and ignores the weight.
        const double a = static_cast<double>(static_cast<float>(1.0 / std::max(c.accelerometer, 1e-30)));
        const double acceleration = c.accelerometer > 0 ? 0.25 * std::pow(c.dt, 4) / (a * a * 200.0 * c.dt) : 0.0;
        const double expected = c.dt * c.dt * V + acceleration;
        const Eigen::MatrixXd P = integrator->covariance();
        EXPECT_NEAR((P.topLeftCorner(3, 3) - expected * Eigen::Matrix3d::Identity()).norm(), 0, 1e-9 * expected);
        EXPECT_EQ(integrator->hasCovariance(), c.hasCovarianceAfterOneStep);
        integrator->propagate(c.dt, kMovingSample);
        // Two separate steps would give exactly twice the first variance. The second step must add
        // more, because uncertainty left in velocity and biases by the first now feeds the
        // position.
        EXPECT_GT(integrator->covariance()(0, 0), 2 * expected * (1 + 1e-9));
        EXPECT_EQ(integrator->hasCovariance(), c.hasCovarianceAfterOneStep || c.accelerometer > 0);
    }
}

// The position moves with the step's acceleration, not only its starting
// velocity: a constant specific force gives p = v t + a t^2 / 2 exactly.
TEST(ImuPreIntegrator, PositionFollowsTheAcceleration) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    ImuPose start;
    const VelocityBias vb{0.3, -0.2, 0.1, 0, 0, 0, 0, 0, 0};
    integrator->reset(start, vb);
    const Eigen::Vector3d acceleration(1.5, -0.5, 0.25);
    // At rest an accelerometer reads +g upwards, so gravity is added to the wanted acceleration.
    // The start pose is taken to be unrotated, so body and world axes coincide.
    const ImuSample s = sample(Eigen::Vector3d::Zero(), acceleration + Eigen::Vector3d(0, 0, kGravity));
    const double t = 0.25;
    for (int i = 0; i < 50; ++i) integrator->propagate(t / 50, s);
    ImuPose end;
    VelocityBias endVb;
    integrator->predict(end, endVb);
    // The sample is single precision: 1e-6 of the force.
    const Eigen::Vector3d a(s.specificForce[0], s.specificForce[1], static_cast<double>(s.specificForce[2]) - static_cast<double>(static_cast<float>(kGravity)));
    // For x: 0.3 * 0.25 + 0.5 * 1.5 * 0.0625 = 0.121875 for the position and 0.3 + 1.5 * 0.25 =
    // 0.675 for the velocity. The tolerance of 1e-12 leaves no room for a first-order position
    // update.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(end.position[i], vb[i] * t + 0.5 * a[i] * t * t, 1e-12) << i;
        EXPECT_NEAR(endVb[i], vb[i] + a[i] * t, 1e-12) << i;
    }
}

// The noise settings are a sensor's figures: integrating one motion at 100,
// 200 and 400 Hz gives the same uncertainty (up to the discretisation).
TEST(ImuPreIntegrator, UncertaintyDoesNotDependOnTheImuRate) {
    const NoiseLevels n;
    Eigen::MatrixXd reference;
    // 200 Hz has to come first, as its covariance becomes the reference for the other two.
    for (const int rate : {200, 100, 400}) {
        auto integrator = ImuPreIntegrator::create(noiseRecord(n));
        const imutraj::TrajectoryState first = imutraj::trajectoryAt(1.0);
        integrator->reset(imutraj::poseOf(first), imutraj::velocityBiasOf(first, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()));
        const double dt = 1.0 / rate;
        // A quarter of a second at each rate: 50, 25 or 100 steps. Samples are taken at the middle
        // of each step, which keeps the discretisation error small.
        for (int k = 0; k < rate / 4; ++k) {
            integrator->propagate(dt, imutraj::sampleAt(1.0 + (k + 0.5) * dt, kGravity, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()));
        }
        const Eigen::MatrixXd P = integrator->covariance();
        if (rate == 200) {
            reference = P;
            continue;
        }
        // One entry each of position, velocity, gyroscope bias and accelerometer bias. For the
        // biases, 25 steps at 100 Hz must add up to what 50 steps give at 200 Hz, so the walk has
        // to scale with the step length.
        for (const int i : {0, 7, 10, 13}) {
            EXPECT_NEAR(P(i, i) / reference(i, i), 1.0, 0.02) << rate << " Hz, state " << i;
        }
    }
}

// A step that is not positive is skipped silently, while one that is not finite, or carries a
// sample that is not finite, is skipped with a warning. In both cases mean, covariance, elapsed
// time and factor must stay bit-for-bit as they were.
TEST(ImuPreIntegrator, IgnoredStepsChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        double dt;
        ImuSample sample;
        bool warns;
    };
    ImuSample nanRate = kMovingSample, infForce = kMovingSample;
    nanRate.angularVelocity[1] = static_cast<float>(nan);
    infForce.specificForce[2] = static_cast<float>(inf);
    const Case cases[] = {
        {"zero step", 0.0, kMovingSample, false},
        {"negative step", -0.01, kMovingSample, false},
        {"NaN step", nan, kMovingSample, true},
        {"infinite step", inf, kMovingSample, true},
        {"NaN angular rate", 0.01, nanRate, true},
        {"infinite specific force", 0.01, infForce, true},
    };
    for (const Case &c : cases) {
        auto integrator = ImuPreIntegrator::create(noiseRecord({}));
        integrator->reset(somePose(), someVelocityBias());
        // One valid step first, so there is a non-zero mean and covariance that a wrongly accepted
        // step would alter.
        integrator->propagate(0.01, kMovingSample);
        const Eigen::VectorXd mean = integrator->mean();
        const Eigen::MatrixXd P = integrator->covariance();
        aft::RelativeLinearImuFactor before, after;
        integrator->evaluateFactorAt(before);

        // The bad step is sent twice but only one message is expected. Each warning case uses its
        // own integrator and expects the message again, so the warn-once state cannot be shared by
        // the whole process.
        testing::internal::CaptureStderr();
        integrator->propagate(c.dt, c.sample);
        integrator->propagate(c.dt, c.sample);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(integrator->mean(), mean) << c.name;
        EXPECT_EQ(integrator->covariance(), P) << c.name;
        integrator->evaluateFactorAt(after);
        EXPECT_EQ(after.dt, before.dt) << c.name;
        EXPECT_EQ(after.jacobian, before.jacobian) << c.name;
        if (c.warns)
            EXPECT_EQ(err, "Kelvaro WARN: IMU pre-integration: a sample or time step that is not finite was ignored\n")
                << c.name;
        else
            EXPECT_EQ(err, "") << c.name;
    }
}

TEST(ImuPreIntegrator, SampleThatCancelsGravityAndBiasesKeepsOrientationAndVelocity) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    const ImuPose start = somePose();
    const VelocityBias vb = someVelocityBias();
    integrator->reset(start, vb);
    const Eigen::Quaterniond q(start.orientation[3], start.orientation[0], start.orientation[1], start.orientation[2]);
    const Eigen::Vector3d bg(vb[3], vb[4], vb[5]), ba(vb[6], vb[7], vb[8]);
    // The gyroscope reads only its bias, and the accelerometer its bias plus the upward reaction
    // to gravity turned into the body frame. The corrected rate and the world acceleration are
    // then zero up to float rounding.
    const ImuSample still = sample(bg, ba + q.inverse() * Eigen::Vector3d(0, 0, kGravity));
    // The float sample carries the biases to about 1e-9 and the force to 1e-6.
    const Eigen::Vector3d omegaError = Eigen::Vector3d(still.angularVelocity[0], still.angularVelocity[1], still.angularVelocity[2]) - bg;
    for (int i = 0; i < 10; ++i) integrator->propagate(0.01, still);
    ImuPose end;
    VelocityBias endVb;
    integrator->predict(end, endVb);
    // A constant rate error acts for 10 * 0.01 = 0.1 s, so the allowed drift is that error times
    // 0.1 plus a small margin.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(end.orientation[i], start.orientation[i], 1e-9 + omegaError.norm() * 0.1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(endVb[i], vb[i], 1e-6);
        EXPECT_NEAR(end.position[i], start.position[i] + 0.1 * vb[i], 1e-7);
    }
    // Propagation leaves the bias part of the mean untouched, hence exact equality.
    for (int i = 3; i < 9; ++i) EXPECT_EQ(endVb[i], vb[i]);
}

TEST(ImuPreIntegrator, ElapsedTimeIsAccumulatedInSinglePrecision) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    integrator->reset(somePose(), someVelocityBias());
    for (int i = 0; i < 10; ++i) integrator->propagate(0.01, kMovingSample);
    aft::RelativeLinearImuFactor relative;
    aft::NonLinearRecoveredImuFactor recovered;
    integrator->evaluateFactorAt(relative);
    integrator->evaluateFactor(recovered);
    // Ten float additions of 0.01 end one rounding error short of 0.1. Summing in double and
    // narrowing at the end would give 0.1f and fail, so the accumulation type is part of the
    // contract.
    EXPECT_EQ(relative.dt, 0.099999994f);
    EXPECT_EQ(recovered.dt, 0.099999994f);
}

TEST(ImuPreIntegrator, UnnormalisedOrientationScalesTheSpecificForce) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    ImuPose start;
    start.orientation = {0, 0, 0, 1.1};
    integrator->reset(start, VelocityBias{});
    const double dt = 0.01;
    integrator->propagate(dt, sample(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0)));
    const Eigen::VectorXd m = integrator->mean();
    // The force is rotated by a formula quadratic in q, so |q|^2 = 1.21 scales the unit force and
    // the velocity becomes 0.0121 after 0.01 s. Gravity is added in the world frame and is not
    // scaled, as the z entry shows.
    EXPECT_NEAR(m[7], 1.21 * dt, 1e-14);
    EXPECT_NEAR(m[8], 0.0, 1e-14);
    EXPECT_NEAR(m[9], -static_cast<double>(static_cast<float>(kGravity)) * dt, 1e-14);
    // With a zero rate the quaternion must come through as stored; normalising it would turn 1.1
    // into 1.
    EXPECT_NEAR(m[6], 1.1, 1e-15);
}

TEST(ImuPreIntegrator, BuiltFactorVanishesAtTheIntegratedMotion) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    const ImuPose start = somePose();
    const VelocityBias vb = someVelocityBias();
    integrator->reset(start, vb);
    for (int i = 0; i < 20; ++i) integrator->propagate(0.005, kMovingSample);
    ImuPose end;
    VelocityBias endVb;
    integrator->predict(end, endVb);

    aft::LinearImuFactor f;
    ASSERT_TRUE(integrator->buildFactor(f));
    EXPECT_EQ(f.linOrientation1, start.orientation);
    EXPECT_EQ(f.linOrientation2, end.orientation);
    const Eigen::Map<const Eigen::Matrix<double, 15, 30>> J(f.jacobian.data());
    // The columns of the end state form a lower triangular matrix with a positive diagonal, as an
    // inverse Cholesky factor does. The transition test solves with this block and depends on that
    // shape.
    for (int c = 0; c < 15; ++c) {
        EXPECT_GT(J(c, 15 + c), 0.0);
        for (int r = 0; r < c; ++r) EXPECT_EQ(J(r, 15 + c), 0.0);
    }

    // Zero (to rounding) at the start and predicted end, in every form.
    imutest::TwoStates at;
    // The residual is whitened, so it is zero only if the blocks hold precisely the start given to
    // reset and the end from predict.
    at.blocks[0].assign(start.position.begin(), start.position.end());
    at.blocks[1].assign(start.orientation.begin(), start.orientation.end());
    at.blocks[2].assign(vb.begin(), vb.end());
    at.blocks[3].assign(end.position.begin(), end.position.end());
    at.blocks[4].assign(end.orientation.begin(), end.orientation.end());
    at.blocks[5].assign(endVb.begin(), endVb.end());
    const auto p = at.pointers();
    // Rounding errors in the states are multiplied by the factor's weights, so the allowed
    // residual grows with the largest jacobian entry.
    double scale = J.cwiseAbs().maxCoeff();
    aft::RelativeLinearImuFactor relative;
    aft::NonLinearRecoveredImuFactor recovered;
    ASSERT_TRUE(integrator->evaluateFactorAt(relative));
    ASSERT_TRUE(integrator->evaluateFactor(recovered));
    double r[15];
    f.evaluate(p.data(), r, nullptr);
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12 * scale);
    relative.evaluate(p.data(), r, nullptr);
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12 * scale);
    recovered.evaluateDouble(p.data(), r, nullptr);
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12 * scale);
}

// d(end coordinates) / d(start coordinates) read from the factor, T2 Phi T1 =
// -J_end^-1 J_start, against central differences of the integrated motion.
TEST(ImuPreIntegrator, TransitionProductMatchesDifferencesOfTheMotion) {
    constexpr double kStep = 1e-6;
    constexpr double kTolerance = 1e-6;
    // The step Jacobian takes the derivative of q (x) Exp(dt w) with respect to
    // w to first order in dt |w| (here 0.005 per step), so the gyroscope-bias
    // columns carry an error of that relative order.
    constexpr double kGyroscopeBiasTolerance = 2e-3;
    const slam::NoiseParameters noise = noiseRecord({});
    const ImuPose start = somePose();
    const VelocityBias vb = someVelocityBias();
    std::vector<ImuSample> samples;
    for (int i = 0; i < 30; ++i)
        samples.push_back(sample(Eigen::Vector3d(0.3 + 0.02 * i, -0.1, 0.5 - 0.01 * i), Eigen::Vector3d(0.5, 0.2 * i, 9.7)));
    const double dt = 0.01;

    // End coordinates (position, rotation coordinate against `reference`, velocity and biases).
    auto endCoordinates = [&](const ImuPose &s, const VelocityBias &v, const Q4 &reference) {
        // A new integrator for each run, so the plus and minus runs share nothing but the noise
        // record and the samples.
        auto integrator = ImuPreIntegrator::create(noise);
        integrator->reset(s, v);
        for (const ImuSample &x : samples) integrator->propagate(dt, x);
        ImuPose e;
        VelocityBias ev;
        integrator->predict(e, ev);
        Eigen::Matrix<double, 15, 1> c;
        // The end rotation is expressed against a fixed reference, so the 4-entry quaternion
        // becomes three small coordinates that can be subtracted.
        c << e.position[0], e.position[1], e.position[2],
            aft::relativeRotationVector<double>(imutest::toQ4(e.orientation), reference),
            Eigen::Map<const Eigen::Matrix<double, 9, 1>>(ev.data());
        return c;
    };

    auto integrator = ImuPreIntegrator::create(noise);
    integrator->reset(start, vb);
    for (const ImuSample &x : samples) integrator->propagate(dt, x);
    aft::LinearImuFactor f;
    ASSERT_TRUE(integrator->buildFactor(f));
    const Eigen::Map<const Eigen::Matrix<double, 15, 30>> J(f.jacobian.data());
    // On the zero set of the factor, J_end times the end change plus J_start times the start
    // change is zero. Solving for the end change by forward substitution cancels the whitening, so
    // the result does not depend on the noise levels.
    const Eigen::Matrix<double, 15, 15> analytic =
        -J.rightCols<15>().triangularView<Eigen::Lower>().solve(J.leftCols<15>());
    const Q4 endOrientation = imutest::toQ4(f.linOrientation2);

    // Columns 0-2 are position, 3-5 rotation, 6-8 velocity, 9-11 gyroscope bias and 12-14
    // accelerometer bias of the start.
    for (int c = 0; c < 15; ++c) {
        ImuPose sp = start, sm = start;
        VelocityBias vp = vb, vm = vb;
        if (c < 3) {
            sp.position[c] += kStep;
            sm.position[c] -= kStep;
        } else if (c < 6) {
            // rotation coordinate delta: q = Q (x) Exp(2 delta)
            Eigen::Vector3d d = Eigen::Vector3d::Zero();
            // The coordinate is half the rotation angle, so a coordinate step of 1e-6 is a turn of
            // 2e-6 rad. The division by 2 * kStep below is therefore the same as for the other
            // columns.
            d[c - 3] = 2 * kStep;
            sp.orientation = imutest::toArray(imutest::mul(imutest::toQ4(start.orientation), imutest::expRotation(d)));
            sm.orientation = imutest::toArray(imutest::mul(imutest::toQ4(start.orientation), imutest::expRotation(-d)));
        } else {
            // Index c - 6 walks the nine entries of velocity and biases, for example c = 9 is the
            // first gyroscope bias.
            vp[c - 6] += kStep;
            vm[c - 6] -= kStep;
        }
        const Eigen::Matrix<double, 15, 1> numeric =
            (endCoordinates(sp, vp, endOrientation) - endCoordinates(sm, vm, endOrientation)) / (2 * kStep);
        // The error bound is absolute for entries up to 1 and relative above that.
        for (int r = 0; r < 15; ++r)
            EXPECT_NEAR(analytic(r, c), numeric[r],
                (c >= 9 && c < 12 ? kGyroscopeBiasTolerance : kTolerance) * std::max(1.0, std::abs(numeric[r])))
                << "row " << r << ", column " << c;
    }
}

TEST(ImuPreIntegrator, NoFactorWithoutIntegratedMotion) {
    auto integrator = ImuPreIntegrator::create(noiseRecord({}));
    integrator->reset(somePose(), someVelocityBias());
    aft::LinearImuFactor linear;
    aft::NonLinearRecoveredImuFactor recovered;
    // Filled with a value that is not zero, so the zeros checked below have to be written by the
    // failing call. A caller that ignores the return value then adds a factor without effect.
    linear.jacobian.fill(3.0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(integrator->buildFactor(linear));
    EXPECT_FALSE(integrator->evaluateFactor(recovered));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro WARN: IMU pre-integration: no covariance to build a factor from"), std::string::npos);
    for (double v : linear.jacobian) EXPECT_EQ(v, 0.0);
    for (double v : recovered.jacobian) EXPECT_EQ(v, 0.0);
    for (double v : recovered.offset) EXPECT_EQ(v, 0.0);
}

TEST(ImuPreIntegrator, ZeroBiasWalkGivesARegularisedFiniteFactor) {
    NoiseLevels n;
    n.gyroscopeWalk = 0.0;
    n.accelerometerWalk = 0.0;
    auto integrator = ImuPreIntegrator::create(noiseRecord(n));
    integrator->reset(somePose(), someVelocityBias());
    for (int i = 0; i < 50; ++i) integrator->propagate(0.01, kMovingSample);
    const Eigen::MatrixXd P = integrator->covariance();
    // Without walk the six bias rows carry no variance at all, so the covariance is singular and
    // cannot be factorised as it stands.
    EXPECT_EQ(P.bottomRows(6), Eigen::MatrixXd::Zero(6, 16));

    testing::internal::CaptureStderr();
    aft::LinearImuFactor linear;
    aft::NonLinearRecoveredImuFactor recovered;
    EXPECT_TRUE(integrator->buildFactor(linear));
    EXPECT_TRUE(integrator->evaluateFactor(recovered));
    const std::string err = testing::internal::GetCapturedStderr();
    // Two factors are built from the same covariance, yet the exact text holds a single line, so
    // the second call must stay quiet.
    EXPECT_EQ(err, "Kelvaro WARN: IMU pre-integration: factor covariance is not positive definite; regularised\n");
    for (double v : linear.jacobian) ASSERT_TRUE(std::isfinite(v));
    for (double v : recovered.jacobian) ASSERT_TRUE(std::isfinite(v));
    for (double v : recovered.offset) ASSERT_TRUE(std::isfinite(v));
    // The deterministic bias difference is held by a large finite weight.
    const Eigen::Map<const Eigen::Matrix<double, 15, 30>> J(linear.jacobian.data());
    // Row 9, column 24 is the weight of the first gyroscope bias at the end state, and row 0,
    // column 15 that of the first position entry.
    EXPECT_GT(J(9, 24), 1e3 * J(0, 15));
}

// With the configured defaults a keyframe interval gives a factor at once,
// without the regularisation path.
TEST(ImuPreIntegrator, DefaultConfigurationGivesAPositiveDefiniteFactor) {
    const odometry::Parameters parameters;
    auto integrator = ImuPreIntegrator::create(slam::NoiseParameters(parameters));
    integrator->reset(somePose(), someVelocityBias());
    integrator->propagate(0.005, kMovingSample);
    integrator->propagate(0.005, kMovingSample);
    EXPECT_TRUE(integrator->hasCovariance());
    testing::internal::CaptureStderr();
    aft::NonLinearRecoveredImuFactor recovered;
    EXPECT_TRUE(integrator->evaluateFactor(recovered));
    // Silence shows that neither the missing-covariance warning nor the regularisation warning was
    // raised.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (double v : recovered.jacobian) ASSERT_TRUE(std::isfinite(v));
}

// Noisy readings of an analytic motion: the prediction lies within the
// propagated uncertainty of the truth, and the recovered factor evaluated at
// the true states is a whitened residual of ordinary size.
TEST(ImuPreIntegrator, FactorOfASimulatedStretchMatchesTheTruth) {
    // The true biases stay constant here: keep the bias walk small. The
    // readings are those of a 200 Hz sensor's noise density at 10 kHz.
    NoiseLevels n;
    n.gyroscopeWalk = 1e-7;
    n.accelerometerWalk = 1e-7;
    auto integrator = ImuPreIntegrator::create(noiseRecord(n));
    // 5000 steps of 0.1 ms cover half a second. The fine step keeps the integration error small
    // beside the noise that the test measures.
    const double t0 = 0.3, dt = 1e-4;
    const int steps = 5000;
    const Eigen::Vector3d bg(0.01, -0.02, 0.015), ba(0.05, -0.03, 0.02);
    const imutraj::TrajectoryState first = imutraj::trajectoryAt(t0);
    const imutraj::TrajectoryState last = imutraj::trajectoryAt(t0 + steps * dt);
    const ImuPose start = imutraj::poseOf(first), trueEnd = imutraj::poseOf(last);
    const VelocityBias startVb = imutraj::velocityBiasOf(first, bg, ba), trueEndVb = imutraj::velocityBiasOf(last, bg, ba);
    integrator->reset(start, startVb);

    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    // Averaging more samples reduces noise, so per-sample noise has to grow with the rate to keep
    // the same density. At 10 kHz the factor is sqrt(1 / (200 * 1e-4)) = sqrt(50), about 7.07, and
    // an accelerometer level of 0.2 becomes about 1.41.
    const double perStep = std::sqrt(1.0 / (200.0 * dt));
    for (int k = 0; k < steps; ++k) {
        ImuSample s = imutraj::sampleAt(t0 + (k + 0.5) * dt, kGravity, bg, ba);
        for (int i = 0; i < 3; ++i) {
            s.angularVelocity[i] += static_cast<float>(perStep * n.gyroscope * normal(rng));
            s.specificForce[i] += static_cast<float>(perStep * n.accelerometer * normal(rng));
        }
        integrator->propagate(dt, s);
    }

    ImuPose end;
    VelocityBias endVb;
    integrator->predict(end, endVb);
    aft::LinearImuFactor linear;
    ASSERT_TRUE(integrator->buildFactor(linear));
    const Eigen::MatrixXd P = integrator->covariance();
    // Velocity sits at index 7 of the 16-entry state, after three position and four quaternion
    // entries. Four standard deviations leave room for an ordinary random draw.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(end.position[i], trueEnd.position[i], 4 * std::sqrt(P(i, i))) << "position " << i;
        EXPECT_NEAR(endVb[i], trueEndVb[i], 4 * std::sqrt(P(7 + i, 7 + i))) << "velocity " << i;
    }
    const Eigen::Vector3d rotationError =
        aft::relativeRotationVector<double>(imutest::toQ4(trueEnd.orientation), imutest::toQ4(end.orientation));
    // Rotation coordinate covariance, as the factor whitens it.
    const Eigen::Matrix4d L = aft::quaternionLeftProductXyzw<double>(imutest::toQ4(end.orientation));
    // The first three rows of L^T map a quaternion change to the vector part of q_end^-1 (x) q,
    // which is the rotation coordinate. Applying them on both sides reduces the 4x4 quaternion
    // covariance to 3x3.
    const Eigen::Matrix3d rotationCovariance = (L.transpose().topRows<3>() * P.block<4, 4>(3, 3) * L.topRows<4>().transpose().leftCols<3>());
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(rotationError[i]), 4 * std::sqrt(rotationCovariance(i, i))) << "rotation " << i;

    aft::NonLinearRecoveredImuFactor recovered;
    ASSERT_TRUE(integrator->evaluateFactor(recovered));
    // The start blocks are the same values that were given to reset, so the residual measures only
    // the error accumulated over the stretch.
    imutest::TwoStates truth;
    truth.blocks[0].assign(start.position.begin(), start.position.end());
    truth.blocks[1].assign(start.orientation.begin(), start.orientation.end());
    truth.blocks[2].assign(startVb.begin(), startVb.end());
    truth.blocks[3].assign(trueEnd.position.begin(), trueEnd.position.end());
    truth.blocks[4].assign(trueEnd.orientation.begin(), trueEnd.orientation.end());
    truth.blocks[5].assign(trueEndVb.begin(), trueEndVb.end());
    Eigen::Matrix<double, 15, 1> r;
    const auto p = truth.pointers();
    recovered.evaluateDouble(p.data(), r.data(), nullptr);
    // 99.9 % quantile of chi-square with 15 degrees of freedom.
    EXPECT_LT(r.squaredNorm(), 37.7);
    // The lower bound catches a factor whose weights are far too small, which would pass the upper
    // bound easily.
    EXPECT_GT(r.squaredNorm(), 1.0);
}

// The position, rotation and velocity variances that the pre-integrator
// propagates against the spread of end states over many noisy runs of the
// same motion (white noise on every reading, random-walking biases).
TEST(ImuPreIntegrator, CovarianceMatchesMonteCarlo) {
    const NoiseLevels n;
    const slam::NoiseParameters noise = noiseRecord(n);
    const double t0 = 1.0, dt = 0.005;
    // The step equals one period of the 200 Hz reference, so noise levels apply without rescaling.
    // With 3000 runs a sampled variance scatters by about sqrt(2 / 3000) = 2.6 %, which makes the
    // 10 % tolerance nearly four standard deviations.
    const int steps = 100, runs = 3000;
    const Eigen::Vector3d bg(0.01, -0.02, 0.015), ba(0.05, -0.03, 0.02);
    const imutraj::TrajectoryState first = imutraj::trajectoryAt(t0);
    const ImuPose start = imutraj::poseOf(first);
    const VelocityBias startVb = imutraj::velocityBiasOf(first, bg, ba);
    std::vector<ImuSample> nominal;
    // The noise-free readings are computed once and reused, so the runs differ only in their noise
    // and bias drift.
    for (int k = 0; k < steps; ++k) nominal.push_back(imutraj::sampleAt(t0 + (k + 0.5) * dt, kGravity, bg, ba));

    auto integrator = ImuPreIntegrator::create(noise);
    integrator->reset(start, startVb);
    for (const ImuSample &s : nominal) integrator->propagate(dt, s);
    ImuPose nominalEnd;
    VelocityBias nominalVb;
    integrator->predict(nominalEnd, nominalVb);
    const Eigen::MatrixXd P = integrator->covariance();
    const Q4 qe = imutest::toQ4(nominalEnd.orientation);
    const Eigen::Matrix4d L = aft::quaternionLeftProductXyzw<double>(qe);
    const Eigen::Matrix<double, 3, 4> toRotation = L.transpose().topRows<3>();
    Eigen::Matrix<double, 9, 1> predicted;
    // The position regularisation is not motion noise: its share, steps dt^2 V,
    // is taken out of the propagated position variance.
    const double regularisation = steps * dt * dt / (static_cast<double>(noise.imuPositionWeight) * noise.imuPositionWeight);
    for (int i = 0; i < 3; ++i) {
        predicted[i] = P(i, i) - regularisation;
        predicted[6 + i] = P(7 + i, 7 + i);
    }
    predicted.segment<3>(3) = (toRotation * P.block<4, 4>(3, 3) * toRotation.transpose()).diagonal();

    std::mt19937 rng(2024);
    std::normal_distribution<double> normal;
    Eigen::Matrix<double, 9, 1> sum = Eigen::Matrix<double, 9, 1>::Zero();
    // Read back from the record, so the simulation uses the same float-rounded levels as the
    // propagated covariance.
    const double gyroWalk = noise.gyroscopeBiasWalk, accWalk = noise.accelerometerBiasWalk;
    const double gyroNoise = 1.0 / noise.imuRotationWeight, accNoise = 1.0 / noise.imuVelocityWeight;
    for (int run = 0; run < runs; ++run) {
        // Reset returns the shared integrator to the same start, so a run does not inherit the
        // motion of the one before.
        integrator->reset(start, startVb);
        Eigen::Vector3d gyroDrift = Eigen::Vector3d::Zero(), accDrift = Eigen::Vector3d::Zero();
        for (const ImuSample &s0 : nominal) {
            ImuSample s = s0;
            for (int i = 0; i < 3; ++i) {
                // Drift is added to the reading while the integrator keeps its starting bias, so
                // the growing bias error acts on the motion as it would with a real sensor.
                s.angularVelocity[i] = static_cast<float>(s.angularVelocity[i] + gyroNoise * normal(rng) + gyroDrift[i]);
                s.specificForce[i] = static_cast<float>(s.specificForce[i] + accNoise * normal(rng) + accDrift[i]);
            }
            integrator->propagate(dt, s);
            // The walk advances after the step, so the first sample sees no drift and the noise of
            // step k first acts in step k + 1.
            for (int i = 0; i < 3; ++i) {
                gyroDrift[i] += gyroWalk * normal(rng);
                accDrift[i] += accWalk * normal(rng);
            }
        }
        ImuPose e;
        VelocityBias v;
        integrator->predict(e, v);
        Eigen::Matrix<double, 9, 1> d;
        for (int i = 0; i < 3; ++i) {
            d[i] = e.position[i] - nominalEnd.position[i];
            d[6 + i] = v[i] - nominalVb[i];
        }
        // Measured against the nominal end orientation, the same reference used to project the
        // predicted covariance.
        d.segment<3>(3) = aft::relativeRotationVector<double>(imutest::toQ4(e.orientation), qe);
        sum += d.cwiseAbs2();
    }
    // Mean square about the nominal end, not about the sample mean. The divisor is therefore the
    // full number of runs, and a systematic shift between noisy and nominal runs would also raise
    // the ratio.
    const Eigen::Matrix<double, 9, 1> sampled = sum / runs;
    const char *names[3] = {"position", "rotation", "velocity"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(sampled[i] / predicted[i], 1.0, 0.1) << names[i / 3] << " " << i % 3 << ": sampled " << sampled[i]
                                                          << ", propagated " << predicted[i];
    }
}

} // namespace preintegrator_test
} // namespace kelvaro
