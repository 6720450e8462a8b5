/*
 * Checks the EKF's sensor updates by comparing a filter that runs a specific update with an
 * identically seeded twin that gets the generic update, with H, residual and noise written out by
 * hand. Updates that must be skipped are checked by taking a snapshot first and requiring
 * bit-for-bit equality afterwards. Covariances inside the filter are held multiplied by SCALE,
 * while the sensor updates take noise in true units, so the hand-written noise carries the factor
 * itself. Later tests cover pose trail updates, absolute and between slots, and the zero-velocity
 * pseudo measurement with its time window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ekf_test_util.hpp"
#include "odometry/math/quaternion.hpp"

namespace {

using namespace ekf_test;
using Eigen::Matrix2d;
using Eigen::Matrix3d;
using Eigen::Vector2d;
using kelvaro::odometry::TrailPoseMeasurement;

// Owns copies of both matrices, so later updates of the filter cannot change what it is compared
// with.
struct Snapshot {
    VectorXd mean;
    MatrixXd covariance;
};

Snapshot snapshot(const EKF &ekf) { return {ekf.meanRef(), ekf.covarianceCopy()}; }

// Exact comparison on purpose: a skipped update must not touch the state at all, not even by
// rounding or by normalizing a quaternion.
bool unchanged(const EKF &ekf, const Snapshot &s) {
    return ekf.meanRef() == s.mean && ekf.covarianceRef() == s.covariance;
}

bool exactlySymmetric(const MatrixXd &p) { return p == p.transpose(); }

// Both filters start from seed 1, so any difference comes from the update alone. The tolerance on
// the covariance is wider than on the mean because its entries carry SCALE.
TEST(EkfSensorUpdates, PlainUpdatesMeasureTheirBlocks) {
    // Each update against the generic update with the H, R and z it stands for.
    struct Case {
        const char *name;
        std::function<void(EKF &)> apply;
        // Slot -1 is the current pose at column 0, and trail slot k starts at 20 + 7k with three
        // position entries before four of orientation. Trail slot 1 therefore gives 27, and the
        // altitude of slot 0 gives 20 + 2 = 22.
        int column; // first measured state entry
        int rows;
        VectorXd z;
        // Altitude and vertical velocity take a standard deviation, so 0.3 becomes 0.09 and 0.2
        // becomes 0.04 here. The other updates take the variance directly.
        double variance; // true units, R = c variance I
        // Set for the updates that leave an exactly symmetric covariance. The generic update does
        // not promise that, so the twin is symmetrized explicitly before the comparison.
        bool symmetrized;
    };
    const Vector3d v(0.5, -0.2, 0.1);
    const std::vector<Case> cases = {
        {"velocity", [&](EKF &e) { e.updateVelocity(v, 0.01 * Matrix3d::Identity()); }, 3, 3, v, 0.01, false},
        {"zero velocity", [](EKF &e) { e.updateZeroVelocity(0.02); }, 3, 3, Vector3d::Zero(), 0.02, false},
        {"gyroscope bias", [&](EKF &e) { e.updateGyroscopeBias(v, 0.03); }, 10, 3, v, 0.03, false},
        {"position", [&](EKF &e) { e.updatePosition(v, 0.04 * Matrix3d::Identity(), -1); }, 0, 3, v, 0.04, true},
        {"trail position", [&](EKF &e) { e.updatePosition(v, 0.05, 1); }, 27, 3, v, 0.05, true},
        {"horizontal position", [&](EKF &e) { e.updateHorizontalPosition(v.head<2>(), 0.06 * Matrix2d::Identity(), 0); },
            20, 2, v.head<2>(), 0.06, true},
        {"altitude", [](EKF &e) { e.updateAltitude(2.5f, 0.3, 0); }, 22, 1, VectorXd::Constant(1, 2.5), 0.09, true},
        {"vertical velocity", [](EKF &e) { e.updateVerticalVelocity(-0.5f, 0.2); }, 5, 1, VectorXd::Constant(1, -0.5),
            0.04, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = randomFilter(1);
        auto generic = randomFilter(1);
        c.apply(*sensor);
        // H covers only the leading state entries up to the measured block, and the generic update
        // accepts this narrower matrix. For the altitude it is 1 x 23 with a single one in column
        // 22.
        MatrixXd h = MatrixXd::Zero(c.rows, c.column + c.rows);
        h.rightCols(c.rows).setIdentity();
        generic->update(c.z, h, c.variance * SCALE * MatrixXd::Identity(c.rows, c.rows));
        if (c.symmetrized) generic->symmetrizeCovariance();
        EXPECT_LT(maxAbs(sensor->meanRef() - generic->meanRef()), 1e-14);
        EXPECT_LT(maxAbs(sensor->covarianceRef() - generic->covarianceRef()), 1e-9);
        if (c.symmetrized) EXPECT_TRUE(exactlySymmetric(sensor->covarianceRef()));
    }
}

TEST(EkfSensorUpdates, SpeedUpdateSkipsStandstillAndMovesAlongTheGain) {
    auto ekf = randomFilter(2);
    VectorXd x = ekf->meanRef();
    // The derivative of |v| is v / |v|, which has no usable direction near zero, so a speed of
    // 1e-7 must leave the filter as it is.
    x.segment<3>(3) = Vector3d(1e-7, 0, 0);
    ekf->setMean(x);
    const Snapshot s = snapshot(*ekf);
    ekf->updateSpeed(1.0, 0.01);
    EXPECT_TRUE(unchanged(*ekf, s));

    // The length is exactly 1 (0.36 + 0.64), so v itself is the unit direction that H needs, and
    // the predicted speed in the innovation below is 1.0.
    const Vector3d v(0.6, 0.8, 0.0);
    x.segment<3>(3) = v;
    ekf->setMean(x);
    // Prior covariance, taken before the update because both the gain and the expected posterior
    // are computed from it.
    const MatrixXd p = ekf->covarianceCopy();
    MatrixXd h = MatrixXd::Zero(1, ekf->stateDimension());
    h.block<1, 3>(0, 3) = v.transpose();
    const VectorXd gain = p * h.transpose() / ((h * p * h.transpose())(0, 0) + 0.01 * SCALE);
    ekf->updateSpeed(2.0, 0.01);
    VectorXd expected = x + (2.0 - 1.0) * gain;
    // The gain also moves the orientation through its correlation with velocity, and the update
    // renormalizes the current quaternion at entries 6 to 9. Without this step the expected mean
    // would differ.
    expected.segment<4>(6).normalize();
    EXPECT_LT(maxAbs(ekf->meanRef() - expected), 1e-14);
    EXPECT_LT(maxAbs(ekf->covarianceRef() - (p - gain * h * p)), 1e-9);

    // Horizontal speed ignores the vertical component.
    auto horizontal = randomFilter(3);
    x = horizontal->meanRef();
    // The total speed is 5 but the horizontal part is zero, so the standstill rule has to look at
    // x and y only.
    x.segment<3>(3) = Vector3d(0, 0, 5);
    horizontal->setMean(x);
    const Snapshot h0 = snapshot(*horizontal);
    horizontal->updateHorizontalSpeed(1.0, 0.01);
    EXPECT_TRUE(unchanged(*horizontal, h0));
}

TEST(EkfSensorUpdates, DirectionUpdateSkipsAndApplies) {
    // Level filter facing north: the IMU x axis points north in the world.
    Parameters p = smallParameters(1);
    p.imuForward = Vector3d(1, 0, 0);
    // The rotation matrix takes world vectors to the IMU frame, so its transpose takes the IMU x
    // axis to the world. World y is north and x is east, which the assertion below confirms before
    // any heading is tested.
    const Vector4d facingNorth = axisAngle(Vector3d::UnitZ(), -M_PI / 2);
    const auto makeFilter = [&]() {
        auto ekf = EKF::build(p);
        ekf->initializePose(Vector3d::Zero(), facingNorth, true);
        return ekf;
    };
    {
        auto ekf = makeFilter();
        const Vector3d worldForward = kelvaro::odometry::quaternionToRotationMatrix(facingNorth).transpose() * Vector3d(1, 0, 0);
        ASSERT_LT((worldForward - Vector3d(0, 1, 0)).norm(), 1e-12);
        const Snapshot s = snapshot(*ekf);
        ekf->updateHeading(180.0f, 1e-4, -1); // reference south: more than 90 degrees away
        EXPECT_TRUE(unchanged(*ekf, s));
        ekf->updateDirection(0, Vector3d(0, 0, 1), 1e-4, -1, -1, false); // vertical vector
        EXPECT_TRUE(unchanged(*ekf, s));
        // The two calls above changed nothing, so the filter still faces north and the angle to
        // the reference is still 90 degrees.
        ekf->updateHeading(90.0f, 1e-4, -1); // exactly 90 degrees: updates
        EXPECT_FALSE(unchanged(*ekf, s));
    }
    {
        // A heading 10 degrees east of north turns the filter toward it.
        auto ekf = makeFilter();
        ekf->updateHeading(10.0f, 1e-6, -1);
        const Vector3d forward =
            kelvaro::odometry::quaternionToRotationMatrix(ekf->orientation()).transpose() * Vector3d(1, 0, 0);
        const double heading = std::atan2(forward.x(), forward.y()) * 180 / M_PI;
        // The measurement variance is tiny, so most of the 10 degrees is taken up. The range
        // leaves room because one linearized step followed by normalization does not land exactly
        // on the reference.
        EXPECT_GT(heading, 5.0);
        EXPECT_LT(heading, 10.5);
    }
    {
        // A tight gate rejects a 30-degree correction, a loose one lets it through.
        auto gated = makeFilter();
        const Snapshot s = snapshot(*gated);
        // The fifth argument is the gate. A rejected call leaves the state alone, so the second
        // call meets the same innovation and only the gate differs.
        gated->updateDirection(30.0, Vector3d(1, 0, 0), 1e-10, -1, 1.0, false);
        EXPECT_TRUE(unchanged(*gated, s));
        gated->updateDirection(30.0, Vector3d(1, 0, 0), 1e-10, -1, 1e12, false);
        EXPECT_FALSE(unchanged(*gated, s));
    }
}

TEST(EkfSensorUpdates, DirectionUpdateIsTheGenericUpdateAcrossTheReference) {
    // The direction update against the residual form with the measurement
    // written out: the predicted horizontal direction d of R(q)^T u, its
    // derivative by the slot quaternion and the magnetometer bias, a noise of
    // 1e5 along the reference direction and `variance` across it.
    struct Case {
        const char *name;
        int slot;
        // Both offsets stay below 90 degrees, otherwise the update would be skipped and there
        // would be nothing to compare.
        double offsetDegrees; // reference angle minus the predicted compass angle
        bool withBias;
    };
    const Case cases[] = {
        {"current pose", -1, 40.0, false},
        {"trail slot with bias", 1, -20.0, true},
    };
    Parameters p = smallParameters(2);
    p.odometry.initialMagnetometerBiasStd = 0.1;
    const Vector3d u(0.3, 0.4, -0.2);
    const double variance = 1e-3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = randomFilter(21, p);
        auto generic = randomFilter(21, p);
        const auto &index = generic->stateIndex();
        // First column of the quaternion being measured: the current orientation, or the one that
        // follows the three position entries of a trail slot.
        const int o = c.slot < 0 ? index.ori : index.cam + 7 * c.slot + 3;
        const Vector4d q = generic->trailOrientation(c.slot);

        Matrix3d r;
        std::array<Matrix3d, 4> dR;
        kelvaro::odometry::quaternionRotationMatrix(q, r, dR);
        const Vector2d w = (r.transpose() * u).head<2>();
        const Vector2d d = w / w.norm();
        // Derivative of w / |w| by w. It removes the part along d, since changing the length of w
        // does not turn its direction.
        const Matrix2d across = (Matrix2d::Identity() - d * d.transpose()) / w.norm();
        // Wide enough for whichever block ends last. The current pose without bias needs 6 + 4 =
        // 10 columns.
        MatrixXd h = MatrixXd::Zero(2, std::max(o + 4, c.withBias ? index.bma + 3 : 0));
        for (int j = 0; j < 4; ++j) h.col(o + j) = across * (dR[j].transpose() * u).head<2>();
        // The vector u stands for field minus bias, so the bias enters the predicted direction
        // with a minus sign.
        if (c.withBias) h.block(0, index.bma, 2, 3) = -across * r.transpose().topRows<2>();
        const double angleDegrees = std::atan2(d.x(), d.y()) * 180 / M_PI + c.offsetDegrees;
        // Compass angles run clockwise from north, while theta runs counterclockwise from east: 0
        // degrees gives (0, 1) and 90 degrees gives (1, 0).
        const double theta = M_PI / 2 - angleDegrees * M_PI / 180;
        const Vector2d reference(std::cos(theta), std::sin(theta));
        Matrix2d rotation;
        rotation << std::cos(theta), -std::sin(theta), std::sin(theta), std::cos(theta);
        // The first column of the rotation is the reference direction, so 1e5 falls along it. With
        // a 40-degree offset the residual is about 0.23 along the reference, which is practically
        // ignored, and 0.64 across it, which drives the correction.
        const Matrix2d noise = SCALE * rotation * Vector2d(1e5, variance).asDiagonal() * rotation.transpose();

        sensor->updateDirection(angleDegrees, u, variance, c.slot, -1, c.withBias);
        generic->updateWithResidual(reference - d, h, noise);
        EXPECT_LT(maxAbs(sensor->meanRef() - generic->meanRef()), 1e-12);
        EXPECT_LT(maxAbs(sensor->covarianceRef() - generic->covarianceRef()), 1e-6);
    }
}

TEST(EkfSensorUpdates, MagnetometerSubtractsTheBias) {
    Parameters p = smallParameters(1);
    p.odometry.initialMagnetometerBias = {0.1, -0.05, 0.02};
    auto magnetometer = EKF::build(p);
    auto direction = EKF::build(p);
    const Vector3d field(0.2, 0.3, -0.4);
    // The raw field goes in here, while the direction update below gets the field with the bias
    // already subtracted. Exact equality then shows that the subtraction is the only difference.
    magnetometer->updateMagnetometer(field, 15.0, 1e-3, -1);
    direction->updateDirection(15.0, field - Vector3d(0.1, -0.05, 0.02), 1e-3, -1, -1, false);
    EXPECT_EQ(direction->meanRef(), magnetometer->meanRef());
    EXPECT_EQ(direction->covarianceRef(), magnetometer->covarianceRef());

    // With a BMA block the bias state is corrected too.
    p.odometry.initialMagnetometerBiasStd = 0.1;
    auto withBias = EKF::build(p);
    // Held by value, so it keeps the bias from before the update.
    const Vector3d biasBefore = withBias->magnetometerBias();
    withBias->updateMagnetometer(field, 15.0, 1e-3, -1);
    EXPECT_NE(biasBefore, withBias->magnetometerBias());
}

TEST(EkfSensorUpdates, OrientationUpdateIsSignInvariant) {
    auto positive = randomFilter(4);
    auto negative = randomFilter(4);
    const Vector4d q = axisAngle(Vector3d(1, 0, 1), 0.3);
    positive->updateOrientation(q, 1e-3, 0);
    // q and -q describe the same rotation, so the update has to pick the sign that fits the state.
    // A plain difference would otherwise be about 2 long for a matching orientation.
    negative->updateOrientation(-q, 1e-3, 0);
    EXPECT_EQ(positive->meanRef(), negative->meanRef());
    EXPECT_TRUE(exactlySymmetric(positive->covarianceRef()));

    // A measurement equal to the state (either sign) has no innovation.
    auto same = randomFilter(5);
    const Vector4d current = same->trailOrientation(1);
    const VectorXd x = same->meanRef();
    same->updateOrientation(-current, 1e-3, 1);
    EXPECT_LT(maxAbs(same->meanRef() - x), 1e-15);
}

TEST(EkfPoseTrailUpdates, AbsoluteUpdates) {
    auto ekf = randomFilter(6);
    const Snapshot s = snapshot(*ekf);
    ekf->updatePoseTrail({}, 1e-3, true);
    EXPECT_TRUE(unchanged(*ekf, s));

    // Without orientation, orientations move only through correlation.
    MatrixXd p = ekf->covarianceCopy();
    for (int slot = 0; slot < 2; ++slot) {
        const int position = 20 + 7 * slot;
        // Clearing the rows and columns also wipes the diagonal block, so the identity has to be
        // written afterwards. This leaves both slot positions uncorrelated with everything else,
        // and a position measurement cannot move an orientation.
        p.block(position, 0, 3, p.cols()).setZero();
        p.block(0, position, p.rows(), 3).setZero();
        p.block<3, 3>(position, position) = SCALE * Matrix3d::Identity();
    }
    ekf->setCovariance(p);
    TrailPoseMeasurement pose;
    pose.position = Vector3d(1, 2, 3);
    pose.trailIndex = 1;
    const VectorXd x = ekf->meanRef();
    ekf->updatePoseTrail({pose}, 1e-3, false);
    // The prior variance of 1 in true units is large against 1e-3, so the position ends up almost
    // on the measurement.
    EXPECT_LT((ekf->trailPosition(1) - pose.position).norm(), 1e-2);
    EXPECT_LT((x.segment<4>(30) - ekf->trailOrientation(1)).norm(), 1e-15);
    EXPECT_TRUE(exactlySymmetric(ekf->covarianceRef()));
}

TEST(EkfPoseTrailUpdates, RelativeUpdates) {
    auto ekf = randomFilter(7);
    const Snapshot s = snapshot(*ekf);
    TrailPoseMeasurement a, b;
    a.trailIndex = 0;
    b.trailIndex = 1;
    // One pose forms no pair, so there is no relative measurement to apply.
    ekf->updatePoseTrailRelative({a}, 1e-3, true);
    EXPECT_TRUE(unchanged(*ekf, s));

    // Poses equal to the state: zero innovation (sign of the quaternions free).
    a.position = ekf->trailPosition(0);
    a.orientation = -ekf->trailOrientation(0);
    b.position = ekf->trailPosition(1);
    b.orientation = ekf->trailOrientation(1);
    // Done before x is read, so that rescaling a quaternion during the update does not show up as
    // a change of the mean.
    ekf->normalizeQuaternions(false);
    const VectorXd x = ekf->meanRef();
    ekf->updatePoseTrailRelative({a, b}, 1e-3, true);
    EXPECT_LT(maxAbs(ekf->meanRef() - x), 1e-12);
    EXPECT_TRUE(exactlySymmetric(ekf->covarianceRef()));

    // A pair naming one slot twice measures nothing: the slot is not pulled
    // toward the origin.
    auto twice = randomFilter(8);
    twice->normalizeQuaternions(false);
    const Vector3d before = twice->trailPosition(0);
    TrailPoseMeasurement c = a;
    c.position = Vector3d(5, 5, 5);
    // Measured and predicted differences are both zero, and the H entries of the two poses fall on
    // the same columns, where they must cancel. If one replaced the other, the slot's own position
    // would be measured as zero.
    twice->updatePoseTrailRelative({c, c}, 1e-6, false);
    EXPECT_LT((twice->trailPosition(0) - before).norm(), 1e-12);
}

TEST(EkfPseudoVelocity, WindowIntervalAndEnd) {
    Parameters p = smallParameters(1);
    const auto velocityVariance = [](const EKF &e) { return e.velocityCovariance()(0, 0); };
    auto ekf = EKF::build(p);
    // Zero rotation and an acceleration that only balances gravity keep the filter at rest. The
    // first argument is an absolute time, not a step.
    ekf->predict(0, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    double last = velocityVariance(*ekf);
    ekf->updateVelocityPseudoMeasurement(); // first call at t = 0 updates
    EXPECT_LT(velocityVariance(*ekf), last);
    last = velocityVariance(*ekf);
    ekf->predict(0.05, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    last = velocityVariance(*ekf);
    ekf->updateVelocityPseudoMeasurement(); // 0.05 s after the previous one: skipped
    EXPECT_EQ(last, velocityVariance(*ekf));
    ekf->predict(2.0, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    // Read again after the prediction, which changes the variance too. Only the effect of the
    // pseudo measurement may be compared.
    last = velocityVariance(*ekf);
    ekf->updateVelocityPseudoMeasurement(); // t = T_max exactly still updates
    EXPECT_LT(velocityVariance(*ekf), last);
    {
        // The measurement variance grows as sigma0^2 exp(2 t / tau), here at t = 1.
        auto pseudo = EKF::build(p);
        auto generic = EKF::build(p);
        for (EKF *e : {pseudo.get(), generic.get()}) {
            e->predict(0, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
            e->predict(1.0, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
        }
        pseudo->updateVelocityPseudoMeasurement();
        MatrixXd h = MatrixXd::Zero(3, 6);
        h.rightCols(3).setIdentity();
        // With sigma0^2 = 1e-4 and tau = 4, the variance at t = 1 is 1e-4 * exp(0.5), about
        // 1.65e-4.
        generic->update(VectorXd::Zero(3), h, SCALE * 1e-4 * std::exp(2 * 1.0 / 4.0) * MatrixXd::Identity(3, 3));
        EXPECT_LT(maxAbs(pseudo->covarianceRef() - generic->covarianceRef()), 1e-9);
        EXPECT_LT(maxAbs(pseudo->meanRef() - generic->meanRef()), 1e-14);
    }
    ekf->predict(2.0001, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    const Snapshot s = snapshot(*ekf);
    ekf->updateVelocityPseudoMeasurement(); // beyond the window
    EXPECT_TRUE(unchanged(*ekf, s));

    auto stopped = EKF::build(p);
    stopped->predict(0, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
    // At t = 0 the pseudo measurement would normally run, as the start of this test shows. A zero
    // velocity update just before it makes it do nothing, so the snapshot is taken between the
    // two.
    stopped->updateZeroVelocity(1e-4);
    const Snapshot t = snapshot(*stopped);
    stopped->updateVelocityPseudoMeasurement();
    EXPECT_TRUE(unchanged(*stopped, t));
}

} // namespace
