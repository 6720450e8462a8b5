#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "ekf_test_util.hpp"
#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_settings.hpp"
#include "odometry/math/quaternion.hpp"

#include <unsupported/Eigen/MatrixFunctions>

namespace {

using namespace ekf_test;

// Central-difference step on the state and the largest accepted difference
// between an analytic and a numeric Jacobian entry (entries are O(0.1..1)).
constexpr double DIFF_STEP = 1e-6;
constexpr double JACOBIAN_TOLERANCE = 1e-7;

const Blocks ALL_LAYOUTS[] = {
    {false, false, false}, {false, false, true}, {true, false, false}, {false, true, false},
    {true, false, true}, {false, true, true}, {true, true, false}, {true, true, true},
};

std::string layoutName(const Blocks &b) {
    return std::string("BMA ") + (b.magnetometerBias ? "1" : "0") + " BAT " + (b.accelerometerTransform ? "1" : "0")
        + " SFT " + (b.timeShift ? "1" : "0");
}

const Vector3d GYRO(0.3, -0.7, 0.45);
const Vector3d ACC(0.8, -0.4, 9.6);
constexpr double DT = 0.01;

// Mean after one prediction of DT from the given mean.
VectorXd propagatedMean(EKF &ekf, const VectorXd &x, const Vector3d &gyro = GYRO, const Vector3d &acc = ACC) {
    ekf.setMean(x);
    ekf.setTime(1.0);
    ekf.predict(1.0 + DT, gyro, acc);
    return ekf.meanRef();
}

TEST(EkfPropagation, MeanStepAgainstDirectIntegration) {
    // One step from a moving, rotating state with non-trivial biases and
    // accelerometer scales, against the step written out with a general
    // matrix exponential: the orientation advances first, the velocity uses
    // the advanced orientation, the position the old velocity, and only the
    // biases with a positive drift decay.
    for (const Blocks &blocks : ALL_LAYOUTS) {
        SCOPED_TRACE(layoutName(blocks));
        Parameters p = parametersWith(blocks, 1, 1);
        p.odometry.accelerometerBiasMeanReversion = 30.0;
        p.odometry.gyroscopeBiasMeanReversion = 20.0;
        p.odometry.magnetometerBiasMeanReversion = 10.0;
        p.odometry.magnetometerBiasRandomWalk = 0.0; // BMA mean must not decay
        auto ekf = randomFilter(17, p);
        const auto &index = ekf->stateIndex();
        const VectorXd x = ekf->meanRef();

        const Vector3d w = GYRO - x.segment<3>(index.bga);
        Eigen::Matrix4d omega;
        omega << 0, -w.x(), -w.y(), -w.z(), w.x(), 0, -w.z(), w.y(), w.y(), w.z(), 0, -w.x(), w.z(), -w.y(), w.x(), 0;
        const Eigen::Matrix4d exponent = -0.5 * DT * omega;
        const Vector4d qNext = exponent.exp() * x.segment<4>(index.ori);
        const Eigen::Matrix3d worldToImu = kelvaro::odometry::quaternionToRotationMatrix(qNext);
        Vector3d force = ACC;
        if (index.bat >= 0) force = force.cwiseProduct(x.segment<3>(index.bat));
        force -= x.segment<3>(index.baa);

        VectorXd expected = x;
        expected.segment<3>(index.pos) += DT * x.segment<3>(index.vel);
        expected.segment<3>(index.vel) += DT * (worldToImu.transpose() * force - Vector3d(0, 0, GRAVITY));
        expected.segment<4>(index.ori) = qNext;
        expected.segment<3>(index.baa) *= std::exp(-30.0 * DT);
        expected.segment<3>(index.bga) *= std::exp(-20.0 * DT);

        EXPECT_LT(maxAbs(propagatedMean(*ekf, x) - expected), 1e-13);
    }
}

TEST(EkfPropagation, TransitionMatrixMatchesFiniteDifferences) {
    for (const Blocks &blocks : ALL_LAYOUTS) {
        SCOPED_TRACE(layoutName(blocks));
        Parameters p = parametersWith(blocks, 2, 1);
        // Without reversion the bias means do not decay, so F is exact there too.
        p.odometry.gyroscopeBiasMeanReversion = 0;
        auto ekf = randomFilter(7, p);
        const VectorXd x = ekf->meanRef();
        const MatrixXd covariance = ekf->covarianceCopy();
        propagatedMean(*ekf, x);
        const MatrixXd f = ekf->lastTransitionMatrix();
        const int n = ekf->stateDimension();
        ASSERT_EQ(n, f.rows());

        MatrixXd numeric(n, n);
        for (int j = 0; j < n; ++j) {
            VectorXd plus = x, minus = x;
            plus(j) += DIFF_STEP;
            minus(j) -= DIFF_STEP;
            ekf->setCovariance(covariance);
            numeric.col(j) = (propagatedMean(*ekf, plus) - propagatedMean(*ekf, minus)) / (2 * DIFF_STEP);
        }
        EXPECT_LT(maxAbs(numeric - f), JACOBIAN_TOLERANCE);
        // The test would be vacuous without coupling terms.
        EXPECT_GT(maxAbs(f.block(3, 6, 3, 4)), 0.01);
    }
}

// Heading about gravity is not observable: a step from a state turned about
// the vertical must be the turned step, so the transition carries the
// turn of the whole state (current pose, velocity, trail) into the turn at
// the propagated state and does not make heading look known.
TEST(EkfPropagation, TransitionCarriesATurnAboutGravityToTheTurnAfterTheStep) {
    Parameters p = parametersWith({false, true, true}, 2, 0);
    auto ekf = randomFilter(11, p);
    const auto &index = ekf->stateIndex();
    const Vector3d up(0, 0, 1);
    const auto turn = [&](const VectorXd &x) {
        VectorXd u = VectorXd::Zero(x.size());
        const auto pose = [&](int position, int orientation) {
            u.segment<3>(position) = up.cross(Vector3d(x.segment<3>(position)));
            // q rotates world into IMU: the world turned by a about z is q (x) (cos a/2, 0, 0, -sin a/2).
            u.segment<4>(orientation) = kelvaro::odometry::quaternionMultiply(x.segment<4>(orientation),
                Vector4d(0, 0, 0, -0.5));
        };
        pose(index.pos, index.ori);
        for (int k = 0; k < ekf->poseTrailSize(); ++k) pose(index.cam + 7 * k, index.cam + 7 * k + 3);
        u.segment<3>(index.vel) = up.cross(Vector3d(x.segment<3>(index.vel)));
        return u;
    };
    const VectorXd x = ekf->meanRef();
    const VectorXd after = propagatedMean(*ekf, x);
    const VectorXd carried = ekf->lastTransitionMatrix() * turn(x);
    EXPECT_LT(maxAbs(carried - turn(after)), 1e-12 * (1 + maxAbs(turn(after))));
}

TEST(EkfPropagation, ProcessNoiseEntersThroughTheInputJacobian) {
    // With a zero covariance and no bias drift, P+ = G Q G^T, and G is the
    // derivative of the mean by the accelerometer and gyroscope readings; the
    // noise settings are densities, so a reading's variance is sigma^2 / dt.
    for (const Blocks &blocks : ALL_LAYOUTS) {
        SCOPED_TRACE(layoutName(blocks));
        Parameters p = parametersWith(blocks, 1, 0);
        p.odometry.accelerometerBiasRandomWalk = 0;
        p.odometry.gyroscopeBiasRandomWalk = 0;
        auto ekf = randomFilter(8, p);
        VectorXd x = ekf->meanRef();
        if (ekf->stateIndex().bat >= 0) x.segment<3>(ekf->stateIndex().bat).setOnes();
        const int n = ekf->stateDimension();

        MatrixXd inputJacobian(n, 6);
        for (int j = 0; j < 6; ++j) {
            Vector3d accPlus = ACC, accMinus = ACC, gyroPlus = GYRO, gyroMinus = GYRO;
            (j < 3 ? accPlus : gyroPlus)(j % 3) += DIFF_STEP;
            (j < 3 ? accMinus : gyroMinus)(j % 3) -= DIFF_STEP;
            inputJacobian.col(j) = (propagatedMean(*ekf, x, gyroPlus, accPlus)
                                       - propagatedMean(*ekf, x, gyroMinus, accMinus)) / (2 * DIFF_STEP);
        }
        Eigen::VectorXd q(6);
        q << Vector3d::Constant(p.odometry.accelerometerNoise * p.odometry.accelerometerNoise / DT),
            Vector3d::Constant(p.odometry.gyroscopeNoise * p.odometry.gyroscopeNoise / DT);
        const MatrixXd expected = SCALE * inputJacobian * q.asDiagonal() * inputJacobian.transpose();

        ekf->setCovariance(MatrixXd::Zero(n, n));
        propagatedMean(*ekf, x);
        EXPECT_LT(maxAbs(ekf->covarianceRef() - expected), 1e-6 * maxAbs(expected));
        EXPECT_GT(maxAbs(expected), 0);
    }
}

TEST(EkfPropagation, CovarianceIsTransitionedAndTrailBlockKept) {
    auto ekf = randomFilter(9, parametersWith({true, true, true}, 3, 2));
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    const int n = ekf->stateDimension();
    const int inertialSize = ekf->stateIndex().cam;

    // G Q G^T from a zero covariance with the same mean.
    ekf->setCovariance(MatrixXd::Zero(n, n));
    propagatedMean(*ekf, x);
    const MatrixXd noise = ekf->covarianceCopy();

    ekf->setCovariance(p);
    propagatedMean(*ekf, x);
    const MatrixXd f = ekf->lastTransitionMatrix();
    const MatrixXd expected = f * p * f.transpose() + noise;
    EXPECT_LT(maxAbs(ekf->covarianceRef() - expected), 1e-12 * SCALE);
    const int rest = n - inertialSize;
    EXPECT_EQ(p.bottomRightCorner(rest, rest), ekf->covarianceRef().bottomRightCorner(rest, rest));
}

TEST(EkfPropagation, OnlyTheSixInertialSizesExist) {
    const kelvaro::odometry::EkfSettings settings;
    for (int size : {16, 17, 19, 20, 22, 23}) {
        EXPECT_NE(nullptr, kelvaro::odometry::createEkfInertial(size, settings, MatrixXd::Zero(size, size)));
    }
    for (int size : {15, 18, 21, 24}) {
        EXPECT_EQ("Kelvaro error: EKFInertial support not compiled for size " + std::to_string(size) + ".",
            runtimeErrorText([&] { kelvaro::odometry::createEkfInertial(size, settings, MatrixXd::Zero(size, size)); }));
    }
}

TEST(EkfPropagation, TransitionBeforeFirstPredictionHasZeroInertialBlock) {
    auto ekf = EKF::build(smallParameters(2));
    const MatrixXd f = ekf->lastTransitionMatrix();
    const int n = ekf->stateDimension();
    const int inertialSize = ekf->stateIndex().cam;
    EXPECT_TRUE(f.topLeftCorner(inertialSize, inertialSize).isZero(0));
    EXPECT_TRUE(f.bottomRightCorner(n - inertialSize, n - inertialSize).isIdentity(0));
}

TEST(EkfPropagation, StaticDeviceKeepsVelocityAndOrientation) {
    Parameters p;
    p.odometry.gyroscopeBiasMeanReversion = 0; // keep the bias the IMU reads
    auto ekf = EKF::build(p);
    const Vector4d q = axisAngle(Vector3d(1, 2, 0), 0.4);
    ekf->initializePose(Vector3d(1, 2, 3), q, false);
    const Vector3d bias(0.01, -0.02, 0.005);
    VectorXd x = ekf->meanRef();
    x.segment<3>(ekf->stateIndex().bga) = bias;
    ekf->setMean(x);
    // A resting IMU reads the reaction to gravity in its own frame, plus bias.
    const Vector3d acc = kelvaro::odometry::quaternionToRotationMatrix(q) * Vector3d(0, 0, GRAVITY);
    for (int i = 0; i <= 1000; ++i) {
        ekf->predict(0.01 * i, bias, acc);
        ekf->normalizeQuaternions(true);
    }
    EXPECT_LT(ekf->velocity().norm(), 1e-9);
    EXPECT_LT((ekf->position() - Vector3d(1, 2, 3)).norm(), 1e-8);
    EXPECT_LT((ekf->orientation() - q).norm(), 1e-9);
    // Uncertainty grows with time.
    EXPECT_GT(ekf->velocityCovariance()(0, 0), 0.01 * SCALE);
}

TEST(EkfPropagation, FrozenStationaryStepKeepsMeanBitIdentical) {
    auto ekf = EKF::build(smallParameters(2));
    std::mt19937 rng(10);
    randomizeState(*ekf, rng, 0.0);
    ekf->setStationary(true);
    ekf->predict(0.01, GYRO, ACC); // the period starts: pseudo-updates run
    const VectorXd meanBefore = ekf->meanRef();
    const MatrixXd covarianceBefore = ekf->covarianceCopy();
    ekf->predict(0.02, GYRO, ACC);

    EXPECT_EQ(0, (ekf->meanRef() - meanBefore).cwiseAbs().maxCoeff());
    const int n = ekf->stateDimension();
    EXPECT_TRUE(ekf->lastTransitionMatrix().isIdentity(0));
    // Only the bias variances grow.
    MatrixXd grown = ekf->covarianceRef() - covarianceBefore;
    const auto &index = ekf->stateIndex();
    for (int offset : {index.bga, index.baa}) {
        EXPECT_GT(grown.block(offset, offset, 3, 3).diagonal().minCoeff(), 0);
        grown.block(offset, offset, 3, 3).setZero();
    }
    EXPECT_TRUE(grown.isZero(0)) << maxAbs(grown);
    EXPECT_EQ(n, ekf->covarianceRef().rows());
}

TEST(EkfPropagation, BiasNoiseFollowsDriftAndReversion) {
    Parameters p = smallParameters(1);
    p.odometry.imuStationaryAveraging = false;
    p.odometry.imuStationaryGyroBiasVariance = 0;
    // Small priors, so that the tiny increments keep their digits.
    p.odometry.initialGyroscopeBiasStd = 1e-4;
    p.odometry.initialAccelerometerBiasStd = 1e-4;
    auto ekf = EKF::build(p);
    ekf->setTime(0);
    ekf->setStationary(true);
    ekf->predict(0.001, Vector3d::Zero(), Vector3d(0, 0, GRAVITY)); // start-of-period update
    const auto variances = [&]() {
        return std::make_pair(ekf->accelerometerBiasVariance()(0), ekf->gyroscopeBiasVariance()(0));
    };
    const auto [acc0, gyro0] = variances();
    ekf->predict(0.002, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    ekf->predict(0.003, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    const auto [acc1, gyro1] = variances();
    ekf->predict(0.005, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    const auto [acc2, gyro2] = variances();

    const double sigmaA = p.odometry.accelerometerBiasRandomWalk;
    const double sigmaG = p.odometry.gyroscopeBiasRandomWalk;
    const double theta = p.odometry.gyroscopeBiasMeanReversion;
    // No reversion: a random walk, sigma^2 c dt, so two short steps add what
    // one step of their length adds.
    EXPECT_NEAR(0.002 * sigmaA * sigmaA * SCALE, acc1 - acc0, 1e-15);
    EXPECT_NEAR(0.002 * sigmaA * sigmaA * SCALE, acc2 - acc1, 1e-15);
    // With reversion: the Gauss-Markov variance over dt.
    const auto markov = [&](double dt) { return sigmaG * sigmaG * SCALE * (1 - std::exp(-2 * theta * dt)) / (2 * theta); };
    EXPECT_NEAR(2 * markov(0.001), gyro1 - gyro0, 1e-17);
    EXPECT_NEAR(markov(0.002), gyro2 - gyro1, 1e-17);
}

// The noise settings are densities: one second of IMU-only propagation from
// the same state, with the same settings and the same motion, gives the same
// covariance whatever the IMU rate (within discretisation). Read per sample,
// the 400 Hz run would end with a quarter of the 100 Hz run's white-noise
// variance.
TEST(EkfPropagation, OneSecondOfPropagationDoesNotDependOnTheImuRate) {
    Parameters p = smallParameters(1);
    p.odometry.gyroscopeNoise = 1.7e-4;
    p.odometry.accelerometerNoise = 2.0e-3;
    p.odometry.gyroscopeBiasRandomWalk = 2.0e-5;
    p.odometry.accelerometerBiasRandomWalk = 3.0e-4;
    p.odometry.accelerometerBiasMeanReversion = 0;
    const auto propagate = [&](double rate) {
        auto ekf = EKF::build(p);
        VectorXd x = ekf->meanRef();
        x.segment<3>(3) << 0.4, -0.2, 0.1;
        x.segment<4>(6) = axisAngle(Vector3d(1, 2, 3), 0.4);
        ekf->setMean(x);
        // Small enough that the noise added over the second dominates.
        MatrixXd start = MatrixXd::Zero(ekf->stateDimension(), ekf->stateDimension());
        start.diagonal().setConstant(1e-12 * SCALE);
        ekf->setCovariance(start);
        ekf->setTime(0);
        const int steps = static_cast<int>(rate);
        for (int k = 1; k <= steps; ++k) {
            const double t = k / rate;
            // A smooth turn and a changing push, the same function of time at both rates.
            const Vector3d gyro(0.5 * std::sin(2 * t), 0.3, -0.4 * std::cos(3 * t));
            const Vector3d acc(0.6 * std::cos(t), -0.3 + 0.2 * t, 9.7);
            ekf->predict(t, gyro, acc);
            ekf->normalizeQuaternions(true);
        }
        const int inertial = ekf->stateIndex().cam;
        return MatrixXd(ekf->covarianceRef().topLeftCorner(inertial, inertial));
    };
    const MatrixXd slow = propagate(100);
    const MatrixXd fast = propagate(400);
    const double RATE_TOLERANCE = 0.05; // relative, on every variance and on the matrix as a whole
    for (int i = 0; i < slow.rows(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(slow(i, i), fast(i, i), RATE_TOLERANCE * slow(i, i));
    }
    EXPECT_LT((slow - fast).norm(), RATE_TOLERANCE * slow.norm());
    // The noise is what grew: far above the starting variances.
    for (int i : {0, 3, 7, 10, 13}) EXPECT_GT(slow(i, i), 100 * 1e-12 * SCALE) << i;
}

TEST(EkfPropagation, UnitAccelerometerTransformPropagatesLikeNone) {
    auto withTransform = EKF::build(parametersWith({false, true, false}, 0));
    auto without = EKF::build(parametersWith({false, false, false}, 0));
    VectorXd x = without->meanRef();
    x.segment<3>(3) << 0.1, 0.2, -0.1;
    x.segment<4>(6) = axisAngle(Vector3d(0, 1, 1), 0.3);
    x.segment<3>(10) << 0.01, 0.02, 0.03;
    x.segment<3>(13) << -0.1, 0.05, 0.02;
    VectorXd y = withTransform->meanRef();
    y.head(16) = x;
    y.segment<3>(16).setOnes();
    without->setMean(x);
    withTransform->setMean(y);
    for (int i = 0; i < 50; ++i) {
        without->predict(0.01 * i, GYRO, ACC);
        withTransform->predict(0.01 * i, GYRO, ACC);
    }
    EXPECT_EQ(without->meanRef(), withTransform->meanRef().head(16));
    // The covariance differs through the transform's column.
    EXPECT_GT(withTransform->covarianceRef().block(3, 16, 3, 3).cwiseAbs().maxCoeff(), 0);
}

// Velocity variance (true units) after 0.2 s at 200 Hz of a moving filter
// whose accelerometer reads ACC, except `count` readings from 0.1 s that
// read ACC + jump.
double velocityVarianceAfterReadings(const Vector3d &jump, int count, bool stationary = false) {
    auto ekf = EKF::build(Parameters());
    ekf->initializePose(Vector3d::Zero(), Vector4d(1, 0, 0, 0), false);
    ekf->setStationary(stationary);
    for (int i = 0; i <= 40; ++i) {
        const bool jumped = i >= 20 && i < 20 + count;
        ekf->predict(0.005 * i, GYRO, jumped ? Vector3d(ACC + jump) : ACC);
    }
    return ekf->velocityCovariance()(0, 0) / SCALE;
}

TEST(EkfPropagation, JumpedAccelerometerReadingsAddTheirVelocityChangeToTheUncertainty) {
    // A reading far from the one before changes the velocity by more than
    // the noise model allows for: its whole velocity change, (jump · dt)²,
    // becomes velocity variance. Small changes are motion; readings that
    // stay off for longer than 0.1 s are motion too, so a lasting change adds
    // only its first 0.1 s.
    const double steady = velocityVarianceAfterReadings(Vector3d::Zero(), 0);
    struct Case {
        const char *name;
        Vector3d jump;
        int count;
        double added; // (m/s)^2
    };
    const Case cases[] = {
        {"one reading 200 m/s^2 off", Vector3d(200, 0, 0), 1, std::pow(200 * 0.005, 2)},
        {"three readings 200 m/s^2 off", Vector3d(0, 120, 160), 3, std::pow(200 * 0.015, 2)},
        {"a 20 m/s^2 step", Vector3d(20, 0, 0), 1, 0.0},
        {"200 m/s^2 off for good", Vector3d(200, 0, 0), 100, std::pow(200 * 0.1, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double added = velocityVarianceAfterReadings(c.jump, c.count) - steady;
        // The readings also reach the variance through the attitude (about
        // 1e-4 here); counting the 20 m/s^2 step would add 1e-2.
        EXPECT_NEAR(added, c.added, 0.01 * c.added + 1e-3);
    }
    // A device at rest is held by its zero-velocity updates instead.
    EXPECT_NEAR(velocityVarianceAfterReadings(Vector3d(200, 0, 0), 1, true),
        velocityVarianceAfterReadings(Vector3d::Zero(), 0, true), 1e-3);
}

// A moving filter after 0.2 s at 200 Hz whose gyroscope reads GYRO, except
// `count` readings from 0.1 s that read GYRO + jump.
std::unique_ptr<EKF> filterAfterRates(const Vector3d &jump, int count) {
    auto ekf = EKF::build(Parameters());
    ekf->initializePose(Vector3d::Zero(), Vector4d(1, 0, 0, 0), false);
    for (int i = 0; i <= 40; ++i) {
        const bool jumped = i >= 20 && i < 20 + count;
        ekf->predict(0.005 * i, jumped ? Vector3d(GYRO + jump) : GYRO, ACC);
    }
    return ekf;
}

TEST(EkfPropagation, JumpedGyroscopeReadingsTurnTheAttitudeUncertaintyNotTheAttitude) {
    // A rate far from the one before turns the device by more than any
    // sampled motion does, and a wrong turn of degrees could not be undone
    // by the tracks: the attitude goes on at the rate before, and the turn
    // the readings claim, |jump| dt count, becomes attitude variance (its
    // three rotation columns, each half a unit long in the quaternion, give
    // the block a trace of 3/4 of it). A smaller step is motion.
    const auto clean = filterAfterRates(Vector3d::Zero(), 0);
    const int ori = clean->stateIndex().ori;
    const MatrixXd cleanBlock = clean->covarianceRef().block(ori, ori, 4, 4);
    struct Case {
        const char *name;
        Vector3d jump;
        int count;
        double turn; // rad the mean turns away from the clean run
        double added; // rad^2 the readings add
    };
    const Case cases[] = {
        {"one reading 50 rad/s off", Vector3d(50, 0, 0), 1, 0.0, std::pow(50 * 0.005, 2)},
        {"three readings 50 rad/s off", Vector3d(0, 30, 40), 3, 0.0, std::pow(50 * 0.015, 2)},
        {"a 5 rad/s step", Vector3d(5, 0, 0), 1, 5 * 0.005, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto ekf = filterAfterRates(c.jump, c.count);
        const Vector4d between = quaternionMultiply(quaternionConjugate(clean->orientation()), ekf->orientation());
        const double turn = 2 * std::atan2(between.tail<3>().norm(), std::abs(between[0]));
        EXPECT_NEAR(turn, c.turn, 1e-3);
        const double added = (ekf->covarianceRef().block(ori, ori, 4, 4) - cleanBlock).trace() / SCALE;
        EXPECT_NEAR(added, 0.75 * c.added, 0.01 * c.added + 1e-4);
    }
}

TEST(EkfClock, FirstSampleOnlyStartsTheClock) {
    auto ekf = EKF::build(smallParameters(2));
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    double t = 0;
    EXPECT_FALSE(ekf->currentTime(t));
    ekf->predict(5.0, GYRO, ACC);
    EXPECT_TRUE(ekf->currentTime(t));
    EXPECT_EQ(5.0, t);
    EXPECT_EQ(x, ekf->meanRef());
    EXPECT_EQ(p, ekf->covarianceRef());
    // The same time again changes nothing.
    ekf->predict(5.0, GYRO, ACC);
    EXPECT_EQ(x, ekf->meanRef());
    EXPECT_EQ(p, ekf->covarianceRef());
}

TEST(EkfClock, SampleFromThePastIsDroppedWithoutMovingTheClock) {
    auto glitched = EKF::build(smallParameters(2));
    auto clean = EKF::build(smallParameters(2));
    for (EKF *ekf : {glitched.get(), clean.get()}) {
        ekf->predict(1.0, GYRO, ACC);
        ekf->predict(2.0, GYRO, ACC);
    }
    testing::internal::CaptureStderr();
    glitched->predict(1.5, GYRO, ACC);
    glitched->predict(1.6, GYRO, ACC);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // One warning per run of dropped samples.
    EXPECT_EQ(0u, warnings.find("Kelvaro WARN: Dropping IMU sample at 1.500000 s"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), '\n'));
    double t = 0;
    glitched->currentTime(t);
    EXPECT_EQ(2.0, t);
    // The next good sample is a normal 10 ms step, not one across the glitch.
    glitched->predict(2.01, GYRO, ACC);
    clean->predict(2.01, GYRO, ACC);
    EXPECT_EQ(clean->meanRef(), glitched->meanRef());
    EXPECT_EQ(clean->covarianceRef(), glitched->covarianceRef());
}

TEST(EkfClock, NonFiniteSamplesAreNotIntegrated) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    const struct {
        double t;
        Vector3d gyro, acc;
    } cases[] = {
        {2.0, Vector3d(nan, 0, 0), ACC},
        {2.0, GYRO, Vector3d(0, inf, 0)},
        {nan, GYRO, ACC},
        {inf, GYRO, ACC},
    };
    for (const auto &c : cases) {
        auto ekf = EKF::build(smallParameters(1));
        ekf->predict(1.0, GYRO, ACC);
        const VectorXd x = ekf->meanRef();
        const MatrixXd p = ekf->covarianceCopy();
        testing::internal::CaptureStderr();
        ekf->predict(c.t, c.gyro, c.acc);
        EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("Kelvaro WARN: Dropping IMU sample"));
        EXPECT_EQ(x, ekf->meanRef());
        EXPECT_EQ(p, ekf->covarianceRef());
        double t = 0;
        ekf->currentTime(t);
        EXPECT_EQ(1.0, t);
    }
}

TEST(EkfStationary, AveragingRequiresFrozenPropagation) {
    Parameters p = smallParameters(1);
    p.odometry.imuStationaryPropagation = false;
    auto ekf = EKF::build(p);
    ekf->predict(0, GYRO, ACC);
    ekf->setStationary(true);
    EXPECT_EQ("Kelvaro error: x:686", runtimeErrorText([&] { ekf->predict(0.01, GYRO, ACC); }));
    // Without averaging the unfrozen stationary step propagates like any other.
    p.odometry.imuStationaryAveraging = false;
    auto moving = EKF::build(p);
    moving->predict(0, GYRO, ACC);
    moving->setStationary(true);
    const VectorXd before = moving->meanRef();
    moving->predict(0.01, GYRO, ACC);
    EXPECT_GT((moving->position() - before.head<3>()).norm() + (moving->orientation() - before.segment<4>(6)).norm(), 0);
}

// Velocity variance and gyroscope bias of a filter that goes through one
// stationary sample and then moves again.
struct StationaryRun {
    double velocityVarianceAfterStart, velocityVarianceAfterEnd, gyroBiasAfterStart;
    Vector4d orientationAfterEnd;
};

StationaryRun runStationaryPeriod(Parameters p, const Vector3d &acc) {
    auto ekf = EKF::build(p);
    ekf->predict(0, Vector3d::Zero(), acc);
    ekf->setStationary(true);
    ekf->predict(0.01, Vector3d(0.002, 0, 0), acc);
    StationaryRun run;
    run.velocityVarianceAfterStart = ekf->velocityCovariance()(0, 0);
    run.gyroBiasAfterStart = ekf->gyroscopeBias()(0);
    ekf->setStationary(false);
    ekf->predict(0.02, Vector3d(0.002, 0, 0), acc);
    run.velocityVarianceAfterEnd = ekf->velocityCovariance()(0, 0);
    run.orientationAfterEnd = ekf->orientation();
    return run;
}

TEST(EkfStationary, StartAndEndOfAPeriodApplyThePseudoMeasurements) {
    const Vector3d level(0, 0, GRAVITY);
    const Parameters defaults = smallParameters(1);
    const StationaryRun run = runStationaryPeriod(defaults, level);
    // Zero-velocity update at the start; gyroscope bias pulled toward the sample.
    EXPECT_LT(run.velocityVarianceAfterStart, 1e-3 * SCALE);
    EXPECT_GT(run.gyroBiasAfterStart, 1e-5);

    Parameters noAveraging = defaults;
    noAveraging.odometry.imuStationaryAveraging = false;
    const StationaryRun plain = runStationaryPeriod(noAveraging, level);
    EXPECT_EQ(run.velocityVarianceAfterStart, plain.velocityVarianceAfterStart);
    // Only with averaging does the end of the period update again.
    EXPECT_LT(run.velocityVarianceAfterEnd, plain.velocityVarianceAfterEnd);

    Parameters noGyroUpdate = defaults;
    noGyroUpdate.odometry.imuStationaryGyroBiasVariance = 0;
    EXPECT_EQ(0, runStationaryPeriod(noGyroUpdate, level).gyroBiasAfterStart);
}

TEST(EkfStationary, AveragedAccelerometerLevelsTheOrientation) {
    // The device rests tilted about x while the filter believes it is level;
    // the update at the end of the period turns the filter toward the tilt.
    const Vector4d tilt = axisAngle(Vector3d::UnitX(), 0.05);
    const Vector3d acc = kelvaro::odometry::quaternionToRotationMatrix(tilt) * Vector3d(0, 0, GRAVITY);
    Parameters p = smallParameters(1);
    Parameters noAveraging = p;
    noAveraging.odometry.imuStationaryAveraging = false;
    const auto tiltError = [&](const Vector4d &q) {
        return (kelvaro::odometry::quaternionToRotationMatrix(q) * Vector3d(0, 0, GRAVITY) - acc).norm();
    };
    const double withUpdate = tiltError(runStationaryPeriod(p, acc).orientationAfterEnd);
    const double without = tiltError(runStationaryPeriod(noAveraging, acc).orientationAfterEnd);
    EXPECT_LT(withUpdate, 0.5 * without);
}

TEST(EkfStationary, AccelerometerUpdateJacobianMatchesFiniteDifferences) {
    // Two filters share a one-sample stationary period. At its end the one
    // with averaging applies its own updates; the other gets the same updates
    // by hand, the accelerometer one with a numerically differentiated model
    // h(x) = b_a - T o a - R(q) gravity.
    Parameters p = smallParameters(1);
    // Uncertain enough that every column of the model matters.
    p.odometry.initialAccelerometerBiasStd = 0.05;
    p.odometry.initialAccelerometerTransformStd = 0.05;
    Parameters manualParameters = p;
    manualParameters.odometry.imuStationaryAveraging = false;
    auto automatic = EKF::build(p);
    auto manual = EKF::build(manualParameters);
    const Vector3d acc = kelvaro::odometry::quaternionToRotationMatrix(axisAngle(Vector3d(1, 1, 0), 0.1))
        * Vector3d(0.1, -0.2, GRAVITY);
    const Vector3d gyro(0.002, -0.001, 0.003);
    for (EKF *ekf : {automatic.get(), manual.get()}) {
        ekf->initializePose(Vector3d::Zero(), Vector4d(1, 0, 0, 0), true);
        VectorXd x = ekf->meanRef();
        x.segment<3>(ekf->stateIndex().bat) << 1.01, 0.99, 1.02;
        x.segment<3>(ekf->stateIndex().baa) << 0.01, -0.02, 0.03;
        ekf->setMean(x);
        ekf->predict(0, gyro, acc);
        ekf->setStationary(true);
        ekf->predict(0.01, gyro, acc);
    }
    const auto &index = manual->stateIndex();
    const auto model = [&](const VectorXd &x) -> Vector3d {
        const Vector3d corrected = acc.cwiseProduct(x.segment<3>(index.bat));
        return x.segment<3>(index.baa) - corrected
            - kelvaro::odometry::quaternionToRotationMatrix(x.segment<4>(index.ori)) * Vector3d(0, 0, -GRAVITY);
    };
    const VectorXd x = manual->meanRef();
    const int k = index.cam;
    MatrixXd h(3, k);
    for (int j = 0; j < k; ++j) {
        VectorXd plus = x, minus = x;
        plus(j) += DIFF_STEP;
        minus(j) -= DIFF_STEP;
        h.col(j) = (model(plus) - model(minus)) / (2 * DIFF_STEP);
    }
    const double rZeroVelocity = p.odometry.imuStationaryVelocityVariance;
    manual->updateWithResidual(-model(x), h, SCALE * rZeroVelocity * MatrixXd::Identity(3, 3));
    manual->updateGyroscopeBias(gyro, p.odometry.imuStationaryGyroBiasVariance);
    manual->updateZeroVelocity(rZeroVelocity);
    manual->normalizeQuaternions(false);

    for (EKF *ekf : {automatic.get(), manual.get()}) {
        ekf->setStationary(false);
        ekf->predict(0.02, gyro, acc);
    }
    EXPECT_LT(maxAbs(automatic->meanRef() - manual->meanRef()), JACOBIAN_TOLERANCE);
    EXPECT_LT(maxAbs(automatic->covarianceRef() - manual->covarianceRef()), JACOBIAN_TOLERANCE * SCALE);
    // The update did something: the accelerometer bias moved.
    EXPECT_GT((automatic->accelerometerBias() - Vector3d(0.01, -0.02, 0.03)).norm(), 1e-3);
    EXPECT_GT((automatic->accelerometerTransform() - Vector3d(1.01, 0.99, 1.02)).norm(), 1e-4);
}

} // namespace
