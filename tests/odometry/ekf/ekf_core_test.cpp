/*
 * Exercises the filter's state bookkeeping directly, without predictions or measurement updates in
 * the test bodies: construction, checked access, and the edits that shift or move the pose trail.
 * The mean holds position at 0, velocity at 3, orientation (w first) at 6 and the two biases at 10
 * and 13; the trail starts at `cam` with seven values per slot, position then quaternion. Slot -1
 * means the current pose and slot 0 the newest stored one, and the list of times follows the same
 * order with the current time in front. Augmenting needs a clock, so `setTime` comes first. Tests
 * build their own filters and share nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "ekf_test_util.hpp"
#include "odometry/math/quaternion.hpp"

namespace {

using namespace ekf_test;
using kelvaro::odometry::quaternionConjugate;
using kelvaro::odometry::quaternionMultiply;

TEST(EkfConstruction, DefaultMeanAndCovariance) {
    auto ekf = EKF::build(Parameters());
    // The default size is 20 values before the trail plus 20 slots of 7: 20 + 140 = 160.
    ASSERT_EQ(160, ekf->stateDimension());
    const auto &index = ekf->stateIndex();
    ASSERT_EQ(20, index.cam);

    VectorXd expectedMean = VectorXd::Zero(160);
    expectedMean.segment<4>(6) << 1, 0, 0, 0;
    expectedMean.segment<3>(16).setOnes();
    VectorXd expectedVariance(160);
    // The segments follow the state order and must fill all 160 entries: 3 + 3 + 4 + 3 + 3 + 3 + 1
    // + 140. The trailing zeros only reserve room for the trail, which the loop below fills.
    expectedVariance << Vector3d::Constant(1e-10), Vector3d::Constant(0.01), Vector4d::Ones(),
        Vector3d::Constant(0.005 * 0.005), Vector3d::Constant(0.05 * 0.05), Vector3d::Constant(1e-10), 1e-10,
        VectorXd::Zero(140);
    // Unused trail slots start as identity rotations with a wide variance, 10000 for positions and
    // about 10 for quaternion parts. Slot 1, for example, has its position at 27 and its
    // quaternion at 30.
    for (int k = 0; k < 20; ++k) {
        expectedMean.segment<4>(20 + 7 * k + 3) << 1, 0, 0, 0;
        expectedVariance.segment<3>(20 + 7 * k).setConstant(10000);
        expectedVariance.segment<4>(20 + 7 * k + 3).setConstant(3.16227766 * 3.16227766);
    }
    EXPECT_EQ(expectedMean, ekf->meanRef());
    const MatrixXd &p = ekf->covarianceRef();
    // The stored covariance carries the common factor SCALE, so plain variances must be multiplied
    // by it before comparing.
    EXPECT_LT(maxAbs(p.diagonal() - SCALE * expectedVariance), 1e-9);
    // Exact equality with its own diagonal proves that no correlation exists at the start.
    EXPECT_TRUE(MatrixXd(p.diagonal().asDiagonal()) == p);

    EXPECT_EQ(20, ekf->poseTrailSize());
    EXPECT_EQ(1, ekf->timestampCount());
    double t = 0;
    // The time list already has one entry, yet no current time is reported until one has been set.
    EXPECT_FALSE(ekf->currentTime(t));
    EXPECT_EQ(Vector3d::Zero(), ekf->magnetometerBias());
    EXPECT_EQ(Vector3d::Zero(), ekf->magnetometerBiasVariance());
    EXPECT_EQ(0.0, ekf->timeShift());
}

// An initial vector is taken only when it has three values; any other length tried here leaves the
// earlier value in place. The gyroscope gets two and keeps its calibration bias, the accelerometer
// gets three and replaces its own, and the transform gets four and stays at ones.
TEST(EkfConstruction, InitialVectorsNeedExactlyThreeValues) {
    Parameters p = smallParameters(1);
    p.gyroscopeAdditiveBias = Vector3d(0.1, 0.2, 0.3);
    p.accelerometerAdditiveBias = Vector3d(-0.1, -0.2, -0.3);
    p.odometry.initialGyroscopeBias = {1, 2};
    p.odometry.initialAccelerometerBias = {4, 5, 6};
    p.odometry.initialPosition = {7, 8, 9};
    p.odometry.initialVectorB = {0.5, 0.25, 0.125};
    p.odometry.initialMagnetometerBias = {1, 1, 2};
    p.odometry.initialAccelerometerTransform = {1, 2, 3, 4};
    auto ekf = EKF::build(p);
    EXPECT_EQ(Vector3d(0.1, 0.2, 0.3), ekf->gyroscopeBias()); // two values: calibration kept
    EXPECT_EQ(Vector3d(4, 5, 6), ekf->accelerometerBias());
    EXPECT_EQ(Vector3d(7, 8, 9), ekf->position());
    EXPECT_EQ(Vector3d(0.5, 0.25, 0.125), ekf->velocity());
    EXPECT_EQ(Vector3d(1, 1, 2), ekf->magnetometerBias()); // reported without a BMA block
    EXPECT_EQ(Vector3d::Ones(), ekf->accelerometerTransform());

    // A standard deviation of 0.5 brings the magnetometer bias into the state itself, with
    // variance 0.5 * 0.5 = 0.25 before scaling.
    p.odometry.initialMagnetometerBiasStd = 0.5;
    p.odometry.initialAccelerometerTransform = {1, 2, 3};
    auto withBlocks = EKF::build(p);
    EXPECT_EQ(Vector3d(1, 1, 2), withBlocks->meanRef().segment<3>(withBlocks->stateIndex().bma));
    EXPECT_EQ(Vector3d(1, 2, 3), withBlocks->accelerometerTransform());
    EXPECT_NEAR(0.25 * SCALE, withBlocks->magnetometerBiasVariance()(2), 1e-9);
}

// Without its block in the state the transform still has to be readable: a neutral factor of one,
// with zero variance because nothing estimates it.
TEST(EkfConstruction, AccelerometerTransformAbsentGivesFixedValues) {
    auto ekf = EKF::build(parametersWith({false, false, false}, 1));
    EXPECT_EQ(Vector3d::Ones(), ekf->accelerometerTransform());
    EXPECT_EQ(Vector3d::Zero(), ekf->accelerometerTransformVariance());
}

TEST(EkfConstruction, RejectsNegativeCounts) {
    Parameters p;
    p.odometry.cameraTrailLength = -1;
    EXPECT_EQ("Kelvaro error: Invalid camera trail length -1.", runtimeErrorText([&] { EKF::build(p); }));
    // The trail length is made valid again so that the second message can come only from the
    // feature point count.
    p.odometry.cameraTrailLength = 2;
    p.odometry.stateFeaturePointCount = -3;
    EXPECT_EQ("Kelvaro error: Invalid state feature point count -3.", runtimeErrorText([&] { EKF::build(p); }));
}

TEST(EkfAccessors, TrailSlotsAndTimesAreChecked) {
    auto ekf = EKF::build(smallParameters(3));
    // Asking for the current time before the clock is set has an error of its own, while a slot
    // that was never filled is an ordinary range error.
    EXPECT_EQ("Kelvaro error: x:881", runtimeErrorText([&] { ekf->trailTimestamp(-1); }));
    EXPECT_THROW(ekf->trailTimestamp(0), std::out_of_range);
    // With three slots the valid range is -1 to 2, so 3 and -2 are the nearest values outside it
    // on either side.
    for (int slot : {3, -2}) {
        EXPECT_EQ("Kelvaro error: x:5101", runtimeErrorText([&] { ekf->trailPosition(slot); }));
        EXPECT_EQ("Kelvaro error: x:5101", runtimeErrorText([&] { ekf->trailOrientation(slot); }));
        EXPECT_EQ("Kelvaro error: x:5101",
            runtimeErrorText([&] { ekf->setPose(Vector3d::Zero(), Vector4d(1, 0, 0, 0), slot); }));
    }
    ekf->setTime(4.5);
    EXPECT_EQ(4.5, ekf->trailTimestamp(-1));
    // Augmenting stores the current time for slot 0 and keeps it as the current time too. The list
    // then has two entries, so slot 1 is still out of range although the state has room for it.
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(4.5, ekf->trailTimestamp(0));
    EXPECT_THROW(ekf->trailTimestamp(1), std::out_of_range);
    EXPECT_THROW(ekf->trailTimestamp(-2), std::out_of_range);
}

TEST(EkfAccessors, SettersCheckSizes) {
    auto ekf = EKF::build(smallParameters(2));
    const int n = ekf->stateDimension();
    EXPECT_EQ("Kelvaro error: x:5102", runtimeErrorText([&] { ekf->setMean(VectorXd::Zero(n + 1)); }));
    EXPECT_EQ("Kelvaro error: x:5103", runtimeErrorText([&] { ekf->setCovariance(MatrixXd::Zero(n, n - 1)); }));
    EXPECT_EQ("Kelvaro error: x:5105",
        runtimeErrorText([&] { ekf->setInertialState(VectorXd::Zero(5), MatrixXd::Zero(30, 30)); }));
    // A refused mean must not have resized the state before the check failed.
    EXPECT_EQ(n, ekf->meanRef().size());
}

TEST(EkfTrail, AugmentationRequiresARunningClockAndAValidSlot) {
    auto ekf = EKF::build(smallParameters(3));
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    EXPECT_EQ("Kelvaro error: x:1376", runtimeErrorText([&] { ekf->augmentPoseTrail(-1); }));
    // With the clock running, the slot is the only reason left for the calls below to fail.
    ekf->setTime(1.0);
    for (int slot : {3, -2}) {
        try {
            ekf->augmentPoseTrail(slot);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ("invalid vector subscript", e.what());
        }
    }
    // Neither failure touched the state.
    EXPECT_EQ(x, ekf->meanRef());
    EXPECT_EQ(p, ekf->covarianceRef());
    // Setting the time overwrites the front entry rather than adding one, so the count is still 1.
    EXPECT_EQ(1, ekf->timestampCount());
}

TEST(EkfTrail, AugmentationCopiesTheCurrentPoseWithItsCorrelations) {
    for (int dropped : {0, 1, 2}) {
        SCOPED_TRACE(dropped);
        auto ekf = randomFilter(20 + dropped, parametersWith({true, true, true}, 3, 1));
        const VectorXd x = ekf->meanRef();
        const MatrixXd p = ekf->covarianceCopy();
        const int n = ekf->stateDimension();
        const int cam = ekf->stateIndex().cam;

        // The expected map: slot 0 from the current pose, slots before the
        // dropped one shift by one, everything else stays.
        MatrixXd a = MatrixXd::Zero(n, n);
        // With slot 1 dropped, rows of slot 0 stay empty here, rows of slot 1 read from slot 0,
        // and slot 2 and whatever lies behind the trail keep their own values. With slot 0 dropped
        // nothing shifts, and only slot 0 is overwritten.
        for (int i = 0; i < n; ++i) {
            if (i < cam || i >= cam + 7 * (dropped + 1)) a(i, i) = 1;
            else if (i >= cam + 7) a(i, i - 7) = 1;
        }
        for (int k = 0; k < 3; ++k) a(cam + k, k) = 1;
        for (int k = 0; k < 4; ++k) a(cam + 3 + k, 6 + k) = 1;
        // Compared only when the last slot is dropped, and read before the call below, so it
        // cannot be a product of that augmentation.
        if (dropped == 2) EXPECT_EQ(a, ekf->lastAugmentationMatrix());

        ekf->augmentPoseTrail(dropped);
        MatrixXd expectedP = a * p * a.transpose();
        // An exact copy has the same covariance rows as the current pose, which makes the matrix
        // singular; the new slot therefore gets a tiny extra variance on its diagonal.
        expectedP.block(cam, cam, 7, 7).diagonal().array() += 1e-12 * SCALE;
        // The map only selects entries, so the mean must match bit for bit; renormalising the
        // copied quaternion could break this.
        EXPECT_EQ(a * x, ekf->meanRef());
        EXPECT_LT(maxAbs(ekf->covarianceRef() - expectedP), 1e-12);
        EXPECT_EQ(ekf->position(), ekf->trailPosition(0));
        EXPECT_EQ(ekf->orientation(), ekf->trailOrientation(0));
    }
}

TEST(EkfTrail, FullTrailKeepsItsTimeListLength) {
    auto ekf = EKF::build(smallParameters(3));
    for (int i = 0; i < 5; ++i) {
        ekf->setTime(i);
        ekf->augmentPoseTrail(-1);
        // The count includes the current time: it goes 2, 3, 4 and then stays at 4, because on a
        // full trail -1 drops the oldest slot.
        EXPECT_EQ(std::min(i + 1, 3) + 1, ekf->timestampCount());
    }
    EXPECT_EQ(4, ekf->trailTimestamp(0));
    EXPECT_EQ(3, ekf->trailTimestamp(1));
    EXPECT_EQ(2, ekf->trailTimestamp(2));
    // Dropping a middle slot removes its time.
    ekf->setTime(5);
    // The times before this call are 4, 3, 2. Removing slot 1 takes out 3, and the new 5 goes in
    // front.
    ekf->augmentPoseTrail(1);
    EXPECT_EQ(5, ekf->trailTimestamp(0));
    EXPECT_EQ(4, ekf->trailTimestamp(1));
    EXPECT_EQ(2, ekf->trailTimestamp(2));
}

TEST(EkfTrail, ReplacingTheNewestPoseShiftsTheTrail) {
    auto ekf = randomFilter(30, smallParameters(3));
    ekf->augmentPoseTrail(-1);
    ekf->setTime(2);
    ekf->augmentPoseTrail(-1);
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    const int cam = ekf->stateIndex().cam;
    const int n = ekf->stateDimension();

    // The newest slot is discarded and the two older ones move forward with their covariances and
    // their correlations to the inertial part. The freed last slot becomes all zeros, its
    // quaternion included, so it holds no valid rotation until it is filled again.
    ekf->replaceNewestTrailPose();
    EXPECT_EQ(x.segment(cam + 7, 14), ekf->meanRef().segment(cam, 14));
    EXPECT_TRUE(ekf->meanRef().tail(7).isZero(0));
    EXPECT_TRUE(ekf->covarianceRef().bottomRows(7).isZero(0));
    EXPECT_TRUE(ekf->covarianceRef().rightCols(7).isZero(0));
    EXPECT_EQ(p.block(cam + 7, cam + 7, 14, 14), ekf->covarianceRef().block(cam, cam, 14, 14));
    EXPECT_EQ(p.topLeftCorner(cam, cam), ekf->covarianceRef().topLeftCorner(cam, cam));
    EXPECT_EQ(p.block(0, cam + 7, cam, 14), ekf->covarianceRef().block(0, cam, cam, 14));
    // Three times become two: the current one and that of the pose now in slot 0.
    EXPECT_EQ(2, ekf->timestampCount());
    EXPECT_EQ(1, ekf->trailTimestamp(0));
    EXPECT_EQ(n, ekf->stateDimension());
}

TEST(EkfTrail, SetPoseMovesTheStateRigidly) {
    for (int slot : {-1, 0, 2}) {
        SCOPED_TRACE(slot);
        auto ekf = randomFilter(40, parametersWith({false, true, true}, 3, 0));
        const VectorXd x = ekf->meanRef();
        const Vector3d p0 = ekf->trailPosition(0), p2 = ekf->trailPosition(2);
        const Vector4d q0 = ekf->trailOrientation(0), q2 = ekf->trailOrientation(2);

        const Vector3d newPosition(5, -3, 2);
        const Vector4d newOrientation = axisAngle(Vector3d(1, -2, 0.5), 2.1);
        ekf->setPose(newPosition, newOrientation, slot);
        EXPECT_LT((ekf->trailPosition(slot) - newPosition).norm(), 1e-12);
        // The quaternions are compared without allowing for a flipped sign, so `setPose` must give
        // back the sign it was handed.
        EXPECT_LT((ekf->trailOrientation(slot) - newOrientation).norm(), 1e-12);
        // Distances and relative rotations between poses are kept: every
        // quaternion turns by the same d on the right, so q_a q_b* stays.
        EXPECT_NEAR((p2 - p0).norm(), (ekf->trailPosition(2) - ekf->trailPosition(0)).norm(), 1e-12);
        const Vector4d before = quaternionMultiply(q0, quaternionConjugate(q2));
        const Vector4d after = quaternionMultiply(ekf->trailOrientation(0), quaternionConjugate(ekf->trailOrientation(2)));
        EXPECT_LT((before - after).norm(), 1e-12);
        // Speed is kept, biases are untouched.
        EXPECT_NEAR(x.segment<3>(3).norm(), ekf->speed(), 1e-12);
        EXPECT_EQ(x.segment(10, 6), ekf->meanRef().segment(10, 6));
    }
}

TEST(EkfTrail, SetPoseToTheCurrentPoseChangesNothing) {
    auto ekf = randomFilter(41);
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    ekf->setPose(ekf->position(), ekf->orientation(), -1);
    EXPECT_LT(maxAbs(ekf->meanRef() - x), 1e-14);
    // The covariance bound is looser than that of the mean because even an identity move may pass
    // through matrix products that round.
    EXPECT_LT(maxAbs(ekf->covarianceRef() - p), 1e-10);
    ekf->translatePositions(ekf->position());
    EXPECT_LT(maxAbs(ekf->meanRef() - x), 1e-14);
}

TEST(EkfTrail, TranslatePositionsMovesEveryPositionOnly) {
    auto ekf = randomFilter(42);
    const VectorXd x = ekf->meanRef();
    const MatrixXd p = ekf->covarianceCopy();
    const Vector3d offset(1, 2, -3);
    // The argument is the target for the current position, not an offset. The same difference is
    // then added to the stored positions at 20 and 27, and the covariance stays identical because
    // a known shift adds no uncertainty.
    ekf->translatePositions(ekf->position() + offset);
    VectorXd expected = x;
    for (int offsetIndex : {0, 20, 27}) expected.segment<3>(offsetIndex) += offset;
    EXPECT_LT(maxAbs(ekf->meanRef() - expected), 1e-15);
    EXPECT_EQ(p, ekf->covarianceRef());
}

TEST(EkfTrail, SetInertialStateUsesTheInertialPrefixAndClearsTimes) {
    auto ekf = EKF::build(smallParameters(2));
    ekf->setTime(1);
    ekf->augmentPoseTrail(-1);
    const int cam = ekf->stateIndex().cam;
    const VectorXd x = ekf->meanRef();
    // Both inputs are five entries too long on purpose: only the first `cam` may be used, and the
    // trail's mean must survive.
    const VectorXd longer = VectorXd::LinSpaced(cam + 5, 1, cam + 5);
    const MatrixXd s = MatrixXd::Constant(cam + 5, cam + 5, 2.0);
    ekf->setInertialState(longer, s);
    EXPECT_EQ(longer.head(cam), ekf->meanRef().head(cam));
    EXPECT_EQ(x.tail(14), ekf->meanRef().tail(14));
    EXPECT_TRUE((ekf->covarianceRef().topLeftCorner(cam, cam).array() == 2.0).all());
    // The augmentation had made it two times; replacing the inertial state leaves one, so the
    // stored pose no longer has a time although its mean is still there.
    EXPECT_EQ(1, ekf->timestampCount());

    VectorXd inertialMean;
    MatrixXd inertialCovariance;
    ekf->inertialState(inertialMean, inertialCovariance);
    EXPECT_EQ(longer.head(cam), inertialMean);
    EXPECT_EQ(cam, inertialCovariance.rows());
}

} // namespace
