/*
 * Checks the filter's measurement updates and outlier gates against dense Kalman formulas and
 * against each other. Random Jacobians, noises and measurements come from seeded generators, and
 * filters built from one seed start in the same state, so two code paths can be run side by side
 * and their means and covariances compared. Gates answer 0 for accepted, 2 for rejected by the rms
 * limit and 3 for rejected by the chi-square test or impossible to judge. Covariances and noises
 * carry the factor SCALE, so covariance tolerances are multiples of it while mean tolerances are
 * plain numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ekf_test_util.hpp"

namespace {

using namespace ekf_test;

// The small layout, with the Joseph-form covariance update or the plain one.
Parameters covarianceUpdateForm(bool joseph) {
    // Two trail poses of 7 entries each after the first 20 entries give the 34-entry state that
    // the fixed offsets in these tests rely on.
    Parameters p = smallParameters(2);
    p.odometry.alternativeCovarianceUpdate = joseph;
    return p;
}

// Entries are drawn column by column from the caller's generator, so the result depends on the
// seed and on all draws made before it. Reordering calls in a test changes its data.
MatrixXd randomMatrix(int rows, int cols, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    MatrixXd m(rows, cols);
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) m(i, j) = normal(rng);
    return m;
}

// Measurement on the position and velocity only, so that the quaternion
// renormalisation does not enter the comparison with the textbook formulas.
struct Measurement {
    // Six columns: position in 0 to 2 and velocity in 3 to 5. The update treats the missing
    // columns as zero.
    MatrixXd H;
    // Includes the factor SCALE, like the filter's covariance.
    MatrixXd R;
    // The measured value itself, not the residual; update() subtracts H x.
    VectorXd z;
};

Measurement positionVelocityMeasurement(std::mt19937 &rng, int rows = 4) {
    Measurement m;
    m.H = randomMatrix(rows, 6, rng);
    // Eigenvalues lie between 0.0001 and 0.0011 times SCALE, a tenth of the range randomizeState
    // gives the state covariance, so the measurements pull clearly on the state without making S
    // nearly singular.
    m.R = randomCovariance(rows, rng, 0.001 * SCALE);
    m.z = randomMatrix(rows, 1, rng);
    return m;
}

TEST(EkfUpdate, MatchesTheTextbookKalmanUpdate) {
    for (bool joseph : {false, true}) {
        SCOPED_TRACE(joseph);
        auto ekf = randomFilter(1, covarianceUpdateForm(joseph));
        std::mt19937 rng(2);
        const Measurement m = positionVelocityMeasurement(rng);
        // Mean and covariance are copied before the update, because the expected values must come
        // from the prior state.
        const VectorXd x = ekf->meanRef();
        const MatrixXd p = ekf->covarianceCopy();
        const int n = ekf->stateDimension();
        MatrixXd h = MatrixXd::Zero(m.H.rows(), n);
        h.leftCols(6) = m.H;
        // S is inverted explicitly here, which is acceptable for a 4 x 4 matrix and keeps the
        // reference independent of the way the filter solves for its gain.
        const MatrixXd k = p * h.transpose() * (h * p * h.transpose() + m.R).inverse();
        VectorXd expectedX = x + k * (m.z - h * x);
        // H has no orientation columns, yet the gain still moves entries 6 to 9 through their
        // correlation with position and velocity, so the expected quaternion needs the same
        // normalisation.
        expectedX.segment<4>(6).normalize(); // the update renormalises the current quaternion
        const MatrixXd expectedP = (MatrixXd::Identity(n, n) - k * h) * p;

        ekf->update(m.z, m.H, m.R);
        EXPECT_LT(maxAbs(ekf->meanRef() - expectedX), 1e-10);
        EXPECT_LT(maxAbs(ekf->covarianceRef() - expectedP), 1e-9 * SCALE);
        if (joseph) EXPECT_LT(maxAbs(ekf->covarianceRef() - ekf->covarianceRef().transpose()), 1e-12 * SCALE);
    }
}

TEST(EkfUpdate, JosephAndPlainFormsAgreeOverASequence) {
    // The same seed gives both filters the same mean and covariance; only the form of the
    // covariance update differs, so any gap at the end comes from rounding built up over five
    // updates.
    auto plain = randomFilter(21, covarianceUpdateForm(false));
    auto joseph = randomFilter(21, covarianceUpdateForm(true));
    std::mt19937 rng(22);
    for (int i = 0; i < 5; ++i) {
        // Only z and R are taken from this measurement. Its H is replaced by h, whose width runs
        // through 20, 27, 34, 20 and 27 columns: no trail pose, one pose, then the full state.
        Measurement m = positionVelocityMeasurement(rng, 3);
        // Wider Jacobians reach the orientation and the trail as well.
        MatrixXd h = randomMatrix(3, 20 + 7 * (i % 3), rng);
        plain->update(m.z, h, m.R);
        joseph->update(m.z, h, m.R);
    }
    EXPECT_LT(maxAbs(plain->meanRef() - joseph->meanRef()), 1e-9);
    EXPECT_LT(maxAbs(plain->covarianceRef() - joseph->covarianceRef()), 1e-9 * SCALE);
    const MatrixXd &p = joseph->covarianceRef();
    EXPECT_LT(maxAbs(p - p.transpose()), 1e-12 * SCALE);
}

TEST(EkfUpdate, NarrowJacobianEqualsZeroPaddedJacobian) {
    auto narrow = randomFilter(3);
    auto padded = randomFilter(3);
    std::mt19937 rng(4);
    const Measurement m = positionVelocityMeasurement(rng);
    MatrixXd h = MatrixXd::Zero(m.H.rows(), narrow->stateDimension());
    h.leftCols(6) = m.H;
    narrow->update(m.z, m.H, m.R);
    padded->update(m.z, h, m.R);
    EXPECT_LT(maxAbs(narrow->meanRef() - padded->meanRef()), 1e-12);
    EXPECT_LT(maxAbs(narrow->covarianceRef() - padded->covarianceRef()), 1e-12 * SCALE);
}

TEST(EkfUpdate, ResidualFormEqualsMeasurementForm) {
    auto a = randomFilter(5);
    auto b = randomFilter(5);
    std::mt19937 rng(6);
    const Measurement m = positionVelocityMeasurement(rng);
    a->update(m.z, m.H, m.R);
    // The residual uses the first six mean entries to match the six columns of H. The covariance
    // does not depend on the residual, so it must match exactly below, while the mean may differ
    // by rounding.
    b->updateWithResidual(m.z - m.H * b->meanRef().head(6), m.H, m.R);
    EXPECT_LT(maxAbs(a->meanRef() - b->meanRef()), 1e-14);
    EXPECT_EQ(a->covarianceRef(), b->covarianceRef());
}

TEST(EkfUpdate, PerfectMeasurementKeepsMeanAndShrinksVariance) {
    auto ekf = randomFilter(7);
    MatrixXd h = MatrixXd::Zero(3, 6);
    // Columns 3 to 5 become the identity, so H picks out the velocity. With z equal to the current
    // velocity the innovation is zero and only the covariance can change.
    h.rightCols(3).setIdentity();
    const VectorXd z = ekf->velocity();
    const VectorXd x = ekf->meanRef();
    const Eigen::Matrix3d before = ekf->velocityCovariance();
    ekf->update(z, h, 0.001 * SCALE * MatrixXd::Identity(3, 3));
    EXPECT_LT(maxAbs(ekf->meanRef() - x), 1e-15);
    EXPECT_TRUE((ekf->velocityCovariance().diagonal().array() < before.diagonal().array()).all());
}

TEST(EkfUpdate, RenormalisesOnlyTheCurrentQuaternion) {
    auto ekf = randomFilter(8);
    VectorXd x = ekf->meanRef();
    // Both quaternions are put off unit length by different factors, so the norms afterwards show
    // which of them the update normalised.
    x.segment<4>(6) *= 1.5;
    x.segment<4>(23) *= 2.0; // trail slot 0 quaternion
    ekf->setMean(x);
    std::mt19937 rng(9);
    const Measurement m = positionVelocityMeasurement(rng);
    ekf->update(m.z, m.H, m.R);
    EXPECT_NEAR(1.0, ekf->orientation().norm(), 1e-15);
    EXPECT_NE(2.0, ekf->trailOrientation(0).norm()); // moved by correlation, not normalised
    EXPECT_GT(ekf->trailOrientation(0).norm(), 1.5);

    // An all-zero quaternion stays zero.
    x = ekf->meanRef();
    x.segment<4>(6).setZero();
    ekf->setMean(x);
    MatrixXd p = ekf->covarianceCopy();
    // With the quaternion's rows and columns of P zero, its rows of the gain P H^T S^-1 are zero
    // too. The update then adds nothing to it, and the exact zero check tests the normalisation
    // alone.
    p.middleRows(6, 4).setZero();
    p.middleCols(6, 4).setZero();
    ekf->setCovariance(p);
    ekf->update(m.z, m.H, m.R);
    EXPECT_TRUE(ekf->orientation().isZero(0));
}

TEST(EkfUpdate, UnusableUpdatesLeaveTheStateAlone) {
    const double nan = std::nan("");
    std::mt19937 rng(10);
    const Measurement good = positionVelocityMeasurement(rng);
    struct Case {
        const char *name;
        Measurement m;
        const char *warning;
    };
    std::vector<Case> cases;
    cases.push_back({"indefinite noise", good, "not positive definite"});
    // The negative noise far outweighs H P H^T, which makes S negative definite, so it has no
    // Cholesky factor.
    cases.back().m.R = -1e6 * SCALE * MatrixXd::Identity(4, 4);
    cases.push_back({"NaN measurement", good, "innovation is not finite"});
    cases.back().m.z(1) = nan;
    // A NaN in H also reaches the innovation through H x, so the expected text is the shorter one,
    // which matches whichever finiteness check reports first.
    cases.push_back({"NaN Jacobian", good, "not finite"});
    cases.back().m.H(0, 0) = nan;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto ekf = randomFilter(11);
        const VectorXd x = ekf->meanRef();
        const MatrixXd p = ekf->covarianceCopy();
        testing::internal::CaptureStderr();
        ekf->update(c.m.z, c.m.H, c.m.R);
        const std::string text = testing::internal::GetCapturedStderr();
        // Position 0 means that the warning is the first thing written to stderr, not just
        // somewhere in it.
        EXPECT_EQ(0u, text.find("Kelvaro WARN: Skipping a filter update")) << text;
        EXPECT_NE(std::string::npos, text.find(c.warning)) << text;
        EXPECT_EQ(x, ekf->meanRef());
        EXPECT_EQ(p, ekf->covarianceRef());
        // A gate cannot accept what it cannot judge.
        testing::internal::CaptureStderr();
        // The case with NaN in z is left out of the gate check. Stderr is captured around the call
        // to keep gate warnings out of the test log.
        if (c.m.z.allFinite()) EXPECT_EQ(3, ekf->mahalanobisTest(c.m.z, c.m.H, c.m.R));
        testing::internal::GetCapturedStderr();
    }
}

TEST(EkfUpdate, MismatchedSizesAreAnInternalError) {
    auto ekf = randomFilter(12);
    const MatrixXd h = MatrixXd::Identity(3, 6);
    const MatrixXd r = MatrixXd::Identity(3, 3);
    EXPECT_EQ("Kelvaro error: x:5104", runtimeErrorText([&] { ekf->update(VectorXd::Zero(2), h, r); }));
    EXPECT_EQ("Kelvaro error: x:5104",
        runtimeErrorText([&] { ekf->update(VectorXd::Zero(3), h, MatrixXd::Identity(2, 2)); }));
    // 99 columns exceed the 34 state entries. A narrower H is legal, a wider one is not.
    EXPECT_EQ("Kelvaro error: x:5104",
        runtimeErrorText([&] { ekf->update(VectorXd::Zero(3), MatrixXd::Identity(3, 99), r); }));
    EXPECT_EQ("Kelvaro error: x:5104",
        runtimeErrorText([&] { ekf->mahalanobisTestTrack(h, VectorXd::Zero(3), VectorXd::Zero(2), 1, 1); }));
}

// With P = 0 on the measured entries, S = R and the squared distance is
// c r^T R^-1 r: the gate can be put exactly at its threshold.
TEST(EkfGate, ChiSquareThresholdsByDegreesOfFreedom) {
    auto ekf = EKF::build(smallParameters(1));
    MatrixXd p = ekf->covarianceCopy();
    p.topLeftCorner(3, 3).setZero();
    ekf->setCovariance(p);
    const struct {
        int rows;
        double quantile;
    } cases[] = {{1, 3.841458820694124}, {2, 5.991464547107981}, {3, 7.814727903251177}};
    for (const auto &c : cases) {
        const MatrixXd h = MatrixXd::Identity(c.rows, 3).topRows(c.rows);
        const MatrixXd r = SCALE * MatrixXd::Identity(c.rows, c.rows);
        VectorXd residual = VectorXd::Zero(c.rows);
        // R is SCALE times the identity, so SCALE cancels and d^2 is the squared residual. For one
        // row that is 3.841455, just under the 95 % quantile 3.841459; the factor 1.000001 below
        // puts it just over.
        residual(0) = std::sqrt(c.quantile * 0.999999);
        EXPECT_EQ(0, ekf->mahalanobisTest(residual, h, r)) << c.rows;
        residual(0) = std::sqrt(c.quantile * 1.000001);
        EXPECT_EQ(3, ekf->mahalanobisTest(residual, h, r)) << c.rows;
    }
    // A measurement without rows has nothing to reject and is accepted.
    EXPECT_EQ(0, ekf->mahalanobisTest(VectorXd(0), MatrixXd(0, 3), MatrixXd(0, 0)));
}

TEST(EkfGate, WorksBeyondTheQuantileTable) {
    // 201 rows of a 34-entry state: the quantile comes from the
    // Wilson-Hilferty approximation (exact value 235.0765).
    auto ekf = EKF::build(smallParameters(2));
    const int n = ekf->stateDimension();
    // With P and H both zero, S equals R and the single nonzero residual entry carries the whole
    // distance. The approximated quantile must therefore fall between about 235.053 and 235.100
    // for both checks to hold.
    ekf->setCovariance(MatrixXd::Zero(n, n));
    const int m = 201;
    const MatrixXd h = MatrixXd::Zero(m, n);
    const MatrixXd r = SCALE * MatrixXd::Identity(m, m);
    VectorXd residual = VectorXd::Zero(m);
    residual(0) = std::sqrt(235.0765 * 0.9999);
    EXPECT_EQ(0, ekf->mahalanobisTest(residual, h, r));
    residual(0) = std::sqrt(235.0765 * 1.0001);
    EXPECT_EQ(3, ekf->mahalanobisTest(residual, h, r));
    EXPECT_EQ(3, ekf->mahalanobisTestTrack(h, VectorXd::Zero(m), residual, 1.0, -1));
}

TEST(EkfGate, TrackGateOutcomes) {
    auto ekf = EKF::build(smallParameters(1));
    MatrixXd p = ekf->covarianceCopy();
    p.topLeftCorner(3, 3).setZero();
    ekf->setCovariance(p);
    const VectorXd x = ekf->meanRef();
    // Selects the first two position entries, whose covariance was zeroed above, so S is the noise
    // alone and the distances can be worked out by hand. In the last case |e|^2 = 5.78 becomes
    // 11.56 at half the variance.
    const MatrixXd h = MatrixXd::Identity(2, 3);
    const VectorXd prediction = VectorXd::Zero(2);
    // sigma 1: S = c I, d^2 = |e|^2.
    const struct {
        Eigen::Vector2d measurement;
        double sigma, rms;
        int expected;
    } cases[] = {
        {{100, 100}, -1, -1, 0},           // both tests off
        {{3, 4}, 1, 3.6, 3},               // rms sqrt(25 / 2) = 3.54 passes, d^2 = 25 > 5.99
        {{3, 4}, -1, 3.5, 2},              // rms 3.54 > 3.5: rejected before the chi-square test
        {{1.7, 1.7}, 1, -1, 0},            // d^2 = 5.78 <= 5.99
        {{1.74, 1.74}, 1, -1, 3},          // d^2 = 6.06 > 5.99
        {{1.7, 1.7}, 1.0 / std::sqrt(2.0), -1, 3}, // d^2 doubles with half the variance
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, ekf->mahalanobisTestTrack(h, prediction, c.measurement, c.sigma, c.rms))
            << c.measurement.transpose() << " " << c.sigma << " " << c.rms;
    }
    // Exact comparison: gating must not write to the mean or the covariance, whatever its outcome.
    EXPECT_EQ(x, ekf->meanRef());
    EXPECT_EQ(p, ekf->covarianceRef());
}

TEST(EkfGate, GatingBetweenUpdatesDoesNotChangeThem) {
    auto gated = randomFilter(13);
    auto plain = randomFilter(13);
    std::mt19937 rng(14);
    const Measurement a = positionVelocityMeasurement(rng);
    const Measurement b = positionVelocityMeasurement(rng, 2);
    gated->update(a.z, a.H, a.R);
    plain->update(a.z, a.H, a.R);
    // Both gates see the same H as the update that follows, the first with a different noise.
    // Anything they keep must not alter that update, so the results are compared exactly.
    gated->mahalanobisTestTrack(b.H, VectorXd::Zero(2), b.z, 0.1, 10);
    gated->mahalanobisTest(b.z, b.H, b.R);
    gated->update(b.z, b.H, b.R);
    plain->update(b.z, b.H, b.R);
    EXPECT_EQ(plain->meanRef(), gated->meanRef());
    EXPECT_EQ(plain->covarianceRef(), gated->covarianceRef());
}

TEST(EkfIsotropicUpdate, IsTheUpdateWithIsotropicNoise) {
    auto isotropic = randomFilter(15);
    auto general = randomFilter(15);
    std::mt19937 rng(16);
    const Measurement m = positionVelocityMeasurement(rng, 6);
    const VectorXd prediction = m.H * isotropic->meanRef().head(6);
    const double sigma = 0.2;
    isotropic->updateIsotropic(m.H, prediction, m.z, sigma);
    // With sigma 0.2 each diagonal entry is 0.04 * 250000 = 10000, the isotropic noise written out
    // as a full matrix.
    general->updateWithResidual(m.z - prediction, m.H, sigma * sigma * SCALE * MatrixXd::Identity(6, 6));
    // The general update normalises the current quaternion only, the isotropic one the trail's as
    // well; without this call the means would differ in the trail.
    general->normalizeQuaternions(false);
    EXPECT_LT(maxAbs(isotropic->meanRef() - general->meanRef()), 1e-14);
    // The isotropic update applies the downdate symmetrically: equal to rounding.
    EXPECT_LT(maxAbs(general->covarianceRef() - isotropic->covarianceRef()), 1e-12 * SCALE);
    // Every quaternion is renormalised.
    for (int slot : {-1, 0, 1}) EXPECT_NEAR(1.0, isotropic->trailOrientation(slot).norm(), 1e-15);
}

} // namespace
