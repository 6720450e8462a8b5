/*
 * Checks the filter operations that rewrite the mean or covariance outside prediction:
 * initialization, conditioning on the oldest pose, symmetrizing, decorrelating, quaternion
 * normalization and feature point resets. Most tests build a filter, overwrite its state through
 * setMean or setCovariance, call one operation and compare the resulting blocks with values worked
 * out here. Hard-coded offsets depend on the layout chosen by the parameters, so a change of block
 * order or size breaks them. Two free functions, the chi-squared gate and the horizontal direction
 * with its Jacobian, are tested without a filter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ekf_test_util.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "odometry/math/quaternion.hpp"

namespace {

using namespace ekf_test;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector2d;

constexpr double ORIENTATION_VARIANCE = 0.0316227766 * 0.0316227766 * SCALE;

TEST(EkfInitialize, OrientationCovarianceShape) {
    auto aligned = EKF::build(smallParameters(2));
    const Vector4d q = axisAngle(Vector3d(1, 2, 3), 0.8);
    aligned->initialize(Vector3d(1, 2, 3), q, Vector3d(0.1, 0, 0), true, -1);
    // With the flag true, the four quaternion components get the same variance and no correlation.
    EXPECT_LT(maxAbs(aligned->covarianceRef().block<4, 4>(6, 6) - ORIENTATION_VARIANCE * Matrix4d::Identity()),
        1e-12 * ORIENTATION_VARIANCE);
    EXPECT_LT((aligned->position() - Vector3d(1, 2, 3)).norm(), 1e-14);
    EXPECT_EQ(q, aligned->orientation());
    // The trail is filled with the new orientation too, not just the current pose.
    EXPECT_EQ(q, aligned->trailOrientation(1));
    EXPECT_EQ(Vector3d(0.1, 0, 0), aligned->velocity());

    auto relative = EKF::build(smallParameters(2));
    relative->initialize(Vector3d::Zero(), Vector4d(1, 0, 0, 0), Vector3d::Zero(), false, -1);
    // At the identity quaternion, a small change of w alters only the length and z is a turn about
    // the vertical. These two get a millionth of the variance, while x and y, the tilt, keep it in
    // full.
    const Vector4d d(1e-6, 1, 1, 1e-6);
    EXPECT_LT(maxAbs(relative->covarianceRef().block<4, 4>(6, 6) - ORIENTATION_VARIANCE * Matrix4d(d.asDiagonal())),
        1e-12 * ORIENTATION_VARIANCE);
}

TEST(EkfInitialize, VelocityVarianceIsScaledLikeEveryBlock) {
    auto ekf = EKF::build(smallParameters(1));
    const Matrix3d before = ekf->velocityCovariance();
    // Setting only the pose must leave the velocity and its covariance as they were.
    ekf->initializePose(Vector3d(1, 0, 0), Vector4d(1, 0, 0, 0), false);
    EXPECT_EQ(before, ekf->velocityCovariance());
    EXPECT_EQ(Vector3d::Zero(), ekf->velocity());
    // The last argument is a standard deviation: 0.5 squared gives 0.25, then times SCALE.
    ekf->initialize(Vector3d::Zero(), Vector4d(1, 0, 0, 0), Vector3d(1, 2, 3), false, 0.5);
    EXPECT_EQ(Matrix3d(0.25 * SCALE * Matrix3d::Identity()), ekf->velocityCovariance());
    // A NaN deviation means no new variance, so the 0.25 from the call before must survive.
    ekf->initialize(Vector3d::Zero(), Vector4d(1, 0, 0, 0), Vector3d(1, 2, 3), false, std::nan(""));
    EXPECT_EQ(Matrix3d(0.25 * SCALE * Matrix3d::Identity()), ekf->velocityCovariance());
}

TEST(EkfGateQuantile, TableThenApproximation) {
    using kelvaro::odometry::chiSquared95Gate;
    EXPECT_EQ(0.0, chiSquared95Gate(0));
    EXPECT_DOUBLE_EQ(3.841458820694124, chiSquared95Gate(1));
    // 200 is compared to double precision and 201 only within 0.01, which pins where the table
    // hands over to the approximation.
    EXPECT_DOUBLE_EQ(233.9942688923248, chiSquared95Gate(200));
    // Exact quantiles for comparison: 235.0765096, 341.3951121, 1074.679449.
    EXPECT_NEAR(235.0765096, chiSquared95Gate(201), 0.01);
    EXPECT_NEAR(341.3951121, chiSquared95Gate(300), 0.01);
    EXPECT_NEAR(1074.679449, chiSquared95Gate(1000), 0.01);
}

TEST(EkfConditionOnLastPose, NeedsAFullTrail) {
    auto ekf = EKF::build(smallParameters(2));
    const MatrixXd p = ekf->covarianceCopy();
    testing::internal::CaptureStderr();
    ekf->conditionOnLastPose();
    EXPECT_EQ("Kelvaro WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(p, ekf->covarianceRef());
    // A new filter holds one timestamp, fewer than its two trail poses, so the call must warn and
    // change nothing.
    EXPECT_EQ(1, ekf->timestampCount());
}

TEST(EkfConditionOnLastPose, GivesTheConditionalCovariance) {
    auto ekf = randomFilter(3, parametersWith({false, true, true}, 3, 1));
    // Fills the timestamps, as otherwise the call under test would be skipped with a warning.
    for (int i = 0; i < 3; ++i) ekf->augmentPoseTrail(-1);
    const MatrixXd p = ekf->covarianceCopy();
    const VectorXd x = ekf->meanRef();
    const int n = ekf->stateDimension();
    // The oldest pose (3 position and 4 orientation values) sits just before the single 3-value
    // feature point. Here n = 20 + 3 * 7 + 3 = 44, so b = 34 and the pose covers 34 to 40.
    const int b = n - 3 - 7;

    // The rest given the oldest pose: P_aa - P_ab P_bb^-1 P_ba.
    std::vector<int> rest;
    for (int i = 0; i < n; ++i)
        if (i < b || i >= b + 7) rest.push_back(i);
    MatrixXd pab(rest.size(), 7), paa(rest.size(), rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        pab.row(i) = p.block(rest[i], b, 1, 7);
        for (std::size_t j = 0; j < rest.size(); ++j) paa(i, j) = p(rest[i], rest[j]);
    }
    const MatrixXd expected = paa - pab * p.block(b, b, 7, 7).inverse() * pab.transpose();

    ekf->conditionOnLastPose();
    const MatrixXd &q = ekf->covarianceRef();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        for (std::size_t j = 0; j < rest.size(); ++j) {
            EXPECT_NEAR(expected(i, j), q(rest[i], rest[j]), 1e-9 * SCALE) << rest[i] << "," << rest[j];
        }
    }
    // The freed pose slot must be exactly uncorrelated with the states before it and, in the next
    // check, with the feature point after it.
    EXPECT_TRUE(q.block(0, b, n, 7).block(0, 0, b, 7).isZero(0));
    EXPECT_TRUE(q.block(b + 7, b, 3, 7).isZero(0));
    // The slot gets a wide prior with deviation 100, so nothing of the old pose's certainty
    // remains.
    EXPECT_EQ(MatrixXd(100.0 * 100.0 * SCALE * MatrixXd::Identity(7, 7)), q.block(b, b, 7, 7));
    // Conditioning on a pose at its own mean has zero innovation, so only the covariance changes.
    EXPECT_EQ(x, ekf->meanRef());
    EXPECT_EQ(3, ekf->timestampCount());
}

TEST(EkfCovarianceChecks, PositiveSemiDefiniteness) {
    auto ekf = EKF::build(smallParameters(1));
    const int n = ekf->stateDimension();
    VectorXd diagonal = VectorXd::Ones(n);
    // A zero variance is still semi-definite, but the check has no tolerance below zero: -1e-18
    // must already fail.
    diagonal(5) = 0;
    ekf->setCovariance(diagonal.asDiagonal());
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    diagonal(5) = -1e-18;
    ekf->setCovariance(diagonal.asDiagonal());
    EXPECT_FALSE(ekf->isPositiveSemiDefinite());
}

TEST(EkfCovarianceChecks, DecorrelateAndSymmetrize) {
    auto ekf = randomFilter(4, parametersWith({true, true, true}, 1));
    const auto &index = ekf->stateIndex();
    MatrixXd p = ekf->covarianceCopy();
    p(0, 1) += 1.0; // asymmetric
    ekf->setCovariance(p);
    ekf->symmetrizeCovariance();
    const MatrixXd &s = ekf->covarianceRef();
    EXPECT_EQ(s, MatrixXd(s.transpose()));
    // Both mirrored entries become their average: if they started equal at a, the added 1.0 leaves
    // each at a + 0.5.
    EXPECT_EQ((p(0, 1) + p(1, 0)) * 0.5, s(0, 1));

    ekf->decorrelateBiases();
    MatrixXd expected = s;
    for (int offset : {index.bga, index.baa, index.bat}) {
        // Whole rows and columns are expected to be zero, the blocks' own variances included. The
        // magnetometer bias is not in the list and must keep positive variances.
        expected.middleRows(offset, 3).setZero();
        expected.middleCols(offset, 3).setZero();
    }
    EXPECT_EQ(expected, ekf->covarianceRef());
    EXPECT_GT(ekf->magnetometerBiasVariance().minCoeff(), 0);
}

TEST(EkfQuaternions, NormalizeCurrentOnlyOrAll) {
    auto ekf = EKF::build(smallParameters(2));
    VectorXd x = ekf->meanRef();
    x.segment<4>(6) *= 3;
    // The trail starts at 20 and each pose is 3 position plus 4 orientation values, so the trail
    // quaternions start at 23 and 30.
    x.segment<4>(23) *= 2;
    x.segment<4>(30).setZero();
    ekf->setMean(x);
    ekf->normalizeQuaternions(true);
    EXPECT_EQ(Vector4d(1, 0, 0, 0), ekf->orientation());
    EXPECT_EQ(2.0, ekf->trailOrientation(0).norm());
    ekf->normalizeQuaternions(false);
    EXPECT_EQ(Vector4d(1, 0, 0, 0), ekf->trailOrientation(0));
    // A zero quaternion has no direction to restore; it must stay zero and not turn into NaN
    // through a division by its length.
    EXPECT_EQ(Vector4d::Zero(), ekf->trailOrientation(1));
}

TEST(EkfFeaturePoints, ResetAndIndexing) {
    auto ekf = randomFilter(5, parametersWith({false, true, true}, 2, 2));
    // 16 fixed values, 3 for the accelerometer transform, 1 for the time shift and 2 * 7 for the
    // trail give 34; the next point is 3 further on.
    EXPECT_EQ(34, ekf->featurePointIndex(0));
    EXPECT_EQ(37, ekf->featurePointIndex(1));
    // The index lookup passes -1 through, while reading the point at -1 throws, as do the other
    // out-of-range indices.
    EXPECT_EQ(-1, ekf->featurePointIndex(-1));
    for (int bad : {2, -2}) {
        EXPECT_EQ("Kelvaro error: x:5106", runtimeErrorText([&] { ekf->featurePointIndex(bad); }));
    }
    EXPECT_EQ("Kelvaro error: x:5106", runtimeErrorText([&] { ekf->featurePoint(-1); }));

    ekf->resetFeaturePoint(1, Vector3d(1, 2, 3));
    EXPECT_EQ(Vector3d(1, 2, 3), ekf->featurePoint(1));
    const MatrixXd &p = ekf->covarianceRef();
    // Resetting point 1 must clear its correlations with the 37 states before it, since the old
    // ones describe a different point.
    EXPECT_TRUE(p.block(0, 37, 37, 3).isZero(0));
    EXPECT_TRUE(p.block(37, 0, 3, 37).isZero(0));
    EXPECT_EQ(Matrix3d(100.0 * 100.0 * SCALE * Matrix3d::Identity()), Matrix3d(p.block(37, 37, 3, 3)));
}

// Central differences of a unit-direction function with components O(1).
constexpr double DIRECTION_STEP = 1e-6;
// With this step the truncation error is near 1e-12 and the rounding error near 1e-10, so 1e-8
// leaves room for both.
constexpr double DIRECTION_TOLERANCE = 1e-8;

TEST(HorizontalDirection, JacobianMatchesFiniteDifferences) {
    using kelvaro::odometry::horizontalDirection;
    // The length 1.1 is deliberate: the derivative must also hold for quaternions that are not
    // normalized, as the perturbed ones below are not.
    const Vector4d q = 1.1 * axisAngle(Vector3d(0.3, -0.2, 1), 0.9);
    const Vector3d field(0.3, 0.1, -0.4);
    const Vector3d bias(0.05, -0.02, 0.01);
    Vector2d n;
    MatrixXd j;
    ASSERT_TRUE(horizontalDirection(field - bias, q, n, 6, &j, 16));
    ASSERT_EQ(2, j.rows());
    // The orientation columns start at 6 and the bias columns at 16, so the width is 16 + 3 = 19.
    ASSERT_EQ(19, j.cols());
    EXPECT_NEAR(1.0, n.norm(), 1e-15);
    for (int u = 0; u < 4; ++u) {
        Vector2d plus, minus;
        const Vector4d e = DIRECTION_STEP * Vector4d::Unit(u);
        horizontalDirection(field - bias, q + e, plus, 6, nullptr, -1);
        horizontalDirection(field - bias, q - e, minus, 6, nullptr, -1);
        EXPECT_LT(((plus - minus) / (2 * DIRECTION_STEP) - j.col(6 + u)).norm(), DIRECTION_TOLERANCE) << u;
    }
    for (int k = 0; k < 3; ++k) {
        Vector2d plus, minus;
        const Vector3d e = DIRECTION_STEP * Vector3d::Unit(k);
        // The bias is subtracted from the field, so raising it lowers the input vector; the
        // columns at 16 are derivatives by the bias and carry that sign.
        horizontalDirection(field - (bias + e), q, plus, 6, nullptr, -1);
        horizontalDirection(field - (bias - e), q, minus, 6, nullptr, -1);
        EXPECT_LT(((plus - minus) / (2 * DIRECTION_STEP) - j.col(16 + k)).norm(), DIRECTION_TOLERANCE) << k;
    }
    EXPECT_TRUE(j.leftCols(6).isZero(0));

    // A vector along the world vertical has no horizontal direction.
    const Vector3d up = kelvaro::odometry::quaternionToRotationMatrix(q) * Vector3d(0, 0, 1);
    // The sevens show that a failed call leaves its output unwritten.
    Vector2d untouched(7, 7);
    EXPECT_FALSE(horizontalDirection(up, q, untouched, 6, nullptr, -1));
    EXPECT_EQ(Vector2d(7, 7), untouched);
}

} // namespace
