// The helpers that keep a culled keyframe's information: two IMU links merge
// into the link of the whole stretch, the oldest keyframe becomes a dense
// prior on its successor, and a prior that is not sound never reaches the map.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "aft_imu/imu_trajectory.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/map_culling_helpers.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace culling_helpers_test {

// Checks the helpers on a map of three linked keyframes with true trajectory states. The factor
// merger removes the middle keyframe and its link is compared with one integrated over the whole
// second; the simple marginaliser removes the oldest and leaves a dense prior on the next. The
// last test takes the prior record alone and runs its conversion to square-root form on a small
// system that can be worked by hand. Failing input gets as much attention as good input: a refused
// removal or conversion must leave what was there before.
constexpr double kGravity = 9.819;
// Cost of the merged link against the whole-stretch link at a perturbed
// state, relative: both are linearisations of the same measurements.
constexpr double kMergedCostTolerance = 0.05;
// Samples, integrator start and keyframe states share these biases; with different ones the true
// states would no longer fit the links, and the costs at the truth would mean nothing.
const Eigen::Vector3d kGyroBias(0.004, -0.003, 0.002), kAccBias(0.03, -0.02, 0.05);

odometry::Parameters helperParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.odometry.gravityMagnitude = kGravity;
    return parameters;
}

// Starts from the true state at t0 and feeds 5 ms samples up to t1, so a half-second link takes
// 100 steps and the whole second 200. The result depends only on the parameters and the two times,
// so a reference link can be made without a map.
aft::NonLinearRecoveredImuFactor integrate(const odometry::Parameters &parameters, double t0, double t1) {
    auto integrator = aft::ImuPreIntegrator::create(slam::NoiseParameters(parameters));
    const imutraj::TrajectoryState start = imutraj::trajectoryAt(t0);
    integrator->reset(imutraj::poseOf(start), imutraj::velocityBiasOf(start, kGyroBias, kAccBias));
    const double dt = 0.005;
    // Each step uses the sample at its start. The 1e-9 margin keeps accumulated rounding in t from
    // adding one step too many at the end.
    for (double t = t0; t < t1 - 1e-9; t += dt) integrator->propagate(dt, imutraj::sampleAt(t, kGravity, kGyroBias, kAccBias));
    aft::NonLinearRecoveredImuFactor factor;
    EXPECT_TRUE(integrator->evaluateFactor(factor));
    return factor;
}

// Keyframe `id` at trajectory time t, true state, chained to the newest one.
void addKeyFrame(slam::Map &map, std::int32_t id, double t) {
    const imutraj::TrajectoryState s = imutraj::trajectoryAt(t);
    // The newest id has to be read before the new keyframe is added, or the keyframe could be
    // found as its own predecessor. An empty map gives -1, which leaves the first keyframe without
    // one.
    const std::int32_t previous = map.keyFrameCount() > 0 ? static_cast<std::int32_t>(map.keyFramesNewestFirst().begin()->second.id) : -1;
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = t;
    keyFrame.pose = util::SE3(s.position, s.orientation);
    keyFrame.vioPose = keyFrame.pose;
    map.addVelocityAndBiases(id).values = imutraj::velocityBiasOf(s, kGyroBias, kAccBias);
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
}

// The stretch to integrate comes from the stored times of the two keyframes, so both must already
// be in the map.
void addImuLink(slam::Map &map, const odometry::Parameters &parameters, std::int32_t from, std::int32_t to) {
    slam::KeyFrameLink link =
        slam::makeKeyFrameLinkKind3(integrate(parameters, map.keyFrame(from, true).time, map.keyFrame(to, true).time));
    slam::swapKeyFrameLink(link, map.addLink(from, to));
}

// Keyframes 1, 2, 3 at 0, 0.5 and 1 s, linked by IMU factors; keyframe 1
// carries the first keyframe's prior.
std::unique_ptr<slam::Map> threeKeyFrames(const odometry::Parameters &parameters) {
    auto map = slam::Map::create();
    // The order of these calls forms the chain, since each keyframe is attached to the newest one
    // present: 2 to 1, then 3 to 2.
    addKeyFrame(*map, 1, 0.0);
    addKeyFrame(*map, 2, 0.5);
    addKeyFrame(*map, 3, 1.0);
    // The two links meet at 0.5 s without gap or overlap, so together they cover the same samples
    // as one integration from 0 to 1 s.
    addImuLink(*map, parameters, 1, 2);
    addImuLink(*map, parameters, 2, 3);
    map->addPrior(1) = slam::makeKeyFramePriorKind4();
    return map;
}

// Returns the squared length of the 15 residuals and adds no weighting of its own. Two factors can
// therefore be compared by evaluating both at the same states.
double linkCost(const aft::NonLinearRecoveredImuFactor &factor, const aft::ImuPose &a, const aft::VelocityBias &va,
    const aft::ImuPose &b, const aft::VelocityBias &vb) {
    // The factor takes bare pointers, so only this order tells it which block is which: position,
    // orientation, then velocity and biases, first for the earlier state and then for the later
    // one.
    const double *blocks[6] = {a.position.data(), a.orientation.data(), va.data(), b.position.data(),
        b.orientation.data(), vb.data()};
    Eigen::Matrix<double, 15, 1> r;
    // The null last argument asks for the residuals without Jacobians.
    factor.evaluateDouble(blocks, r.data(), nullptr);
    return r.squaredNorm();
}

TEST(FactorMerger, TwoImuLinksMergeIntoTheLinkOfTheWholeStretch) {
    const odometry::Parameters parameters = helperParameters();
    auto map = threeKeyFrames(parameters);
    auto merger = aft::mapCullingHelpers::makeFactorMerger(parameters);
    ASSERT_TRUE(merger->removeKeyFrame(*map, map->keyFrame(2, false), 3));

    EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
    // Removing the middle keyframe must close the chain, so 3 now points straight at 1.
    EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
    EXPECT_FALSE(map->hasLink(1, 2));
    EXPECT_FALSE(map->hasLink(2, 3));
    ASSERT_TRUE(map->hasLink(1, 3));
    const slam::KeyFrameLink &link = map->link(1, 3);
    ASSERT_EQ(link.kind, slam::KeyFrameLink::Kind::RecoveredImuFactor);

    // The reference is integrated in one go over the same second and never passes through the
    // merger.
    const aft::NonLinearRecoveredImuFactor whole = integrate(parameters, 0.0, 1.0);
    const imutraj::TrajectoryState s0 = imutraj::trajectoryAt(0.0), s1 = imutraj::trajectoryAt(1.0);
    const aft::ImuPose a = imutraj::poseOf(s0);
    const aft::VelocityBias va = imutraj::velocityBiasOf(s0, kGyroBias, kAccBias);
    aft::ImuPose b = imutraj::poseOf(s1);
    aft::VelocityBias vb = imutraj::velocityBiasOf(s1, kGyroBias, kAccBias);
    // At the true states (where only the integration error of the
    // sampling shows) and away from them, both weigh the states alike.
    const double atTruth = linkCost(whole, a, va, b, vb);
    // The added 1 keeps the bound usable when the cost at the truth is close to zero: at a cost of
    // 0 the allowed difference is still 0.05.
    EXPECT_NEAR(linkCost(link.recoveredImuFactor, a, va, b, vb), atTruth, kMergedCostTolerance * (1.0 + atTruth));
    // Only the later state is moved, by 2 cm and 1 cm in position and by 0.05 in one entry of the
    // velocity and bias block.
    b.position[0] += 0.02;
    b.position[2] -= 0.01;
    vb[1] += 0.05;
    const double merged = linkCost(link.recoveredImuFactor, a, va, b, vb);
    const double single = linkCost(whole, a, va, b, vb);
    // Makes sure the shift really costs something, or the relative check below would say little.
    // With a cost of 0.2 at the truth, the shifted one must exceed 12.
    EXPECT_GT(single, 10.0 * (1.0 + atTruth));
    // Here the bound is purely relative: a cost of 1000 allows a difference of 50.
    EXPECT_NEAR(merged, single, kMergedCostTolerance * single);
}

TEST(FactorMerger, MissingLinkRemovesPlainlyAndOtherLinkKindsAreRefused) {
    const odometry::Parameters parameters = helperParameters();
    auto merger = aft::mapCullingHelpers::makeFactorMerger(parameters);
    {
        auto map = threeKeyFrames(parameters);
        // Only the link 1-2 is left around keyframe 2, so there is no pair to merge. The removal
        // still succeeds, and no link 1-3 is made from half the stretch.
        map->removeLink(2, 3);
        ASSERT_TRUE(merger->removeKeyFrame(*map, map->keyFrame(2, false), 3));
        EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
        EXPECT_FALSE(map->hasLink(1, 3));
    }
    {
        // A relative-pose link beside an IMU link cannot merge with it.
        auto map = threeKeyFrames(parameters);
        slam::KeyFrameLink pose = slam::makeKeyFrameLinkKind1(util::SE3(), slam::LinkStatistics{});
        // The swap puts the relative-pose link into the map in place of the IMU link; the link 1-2
        // keeps its IMU factor, which gives the mixed pair.
        slam::swapKeyFrameLink(pose, map->link(2, 3));
        // The refusal is an error, not a false return, and its whole text is compared. The checks
        // after it show that keyframe 2 and the link 1-2 are still there.
        EXPECT_EQ(test::errorText([&] { merger->removeKeyFrame(*map, map->keyFrame(2, false), 3); }),
            "Kelvaro error: x:97");
        EXPECT_NE(map->findKeyFrame(2, false), nullptr);
        EXPECT_TRUE(map->hasLink(1, 2));
    }
}

TEST(SimpleMarginalizer, OldestKeyFrameBecomesADensePriorOnItsSuccessor) {
    const odometry::Parameters parameters = helperParameters();
    auto map = threeKeyFrames(parameters);
    auto marginalizer = aft::mapCullingHelpers::makeSimpleMarginalizer(parameters);
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(1, false), 2));
    EXPECT_EQ(map->findKeyFrame(1, true), nullptr);
    // Keyframe 2 is now the oldest, so its pointer to the removed keyframe must have been cleared.
    EXPECT_EQ(map->keyFrame(2, false).previous, nullptr);
    ASSERT_TRUE(map->hasDensePrior());
    ASSERT_EQ(map->densePriorVariables().size(), 1u);
    EXPECT_EQ(map->densePriorVariables()[0], slam::VariableId::keyFrame(2));
    const slam::DensePriorRecord &prior = map->densePrior();
    EXPECT_EQ(prior.state, 1u);
    // Position, orientation tangent, velocity and biases of keyframe 2.
    ASSERT_EQ(prior.matrix.rows(), 15);
    ASSERT_EQ(prior.matrix.cols(), 15);
    EXPECT_TRUE(prior.matrix.allFinite());
    // Everything below the diagonal must be exactly zero, as in an upper triangular factor; even a
    // tiny rounding remainder would fail.
    EXPECT_EQ(Eigen::MatrixXd(prior.matrix.triangularView<Eigen::StrictlyLower>()).cwiseAbs().maxCoeff(), 0.0);

    // The next removal folds the prior on keyframe 2 into one on keyframe 3.
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3));
    // The count stays at one: the old prior is absorbed into the new one, and keyframe 2 does not
    // stay among its variables.
    ASSERT_EQ(map->densePriorVariables().size(), 1u);
    EXPECT_EQ(map->densePriorVariables()[0], slam::VariableId::keyFrame(3));
}

TEST(SimpleMarginalizer, UnsoundMarginalLeavesTheFormerPriorInPlace) {
    const odometry::Parameters parameters = helperParameters();
    auto map = threeKeyFrames(parameters);
    auto marginalizer = aft::mapCullingHelpers::makeSimpleMarginalizer(parameters);
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(1, false), 2));
    // This is a copy, so the later comparison is against the values from before the failed call.
    const slam::DensePriorRecord before = map->densePrior();
    // The bad value sits in the keyframe being removed, so it enters the system as a state to be
    // eliminated.
    map->velocityAndBiases(2).values[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3));
    EXPECT_NE(map->findKeyFrame(2, false), nullptr);
    ASSERT_EQ(map->densePriorVariables().size(), 1u);
    EXPECT_EQ(map->densePriorVariables()[0], slam::VariableId::keyFrame(2));
    EXPECT_EQ(map->densePrior().matrix, before.matrix);
    EXPECT_EQ(map->densePrior().vector, before.vector);
}

TEST(DensePriorRecord, SquareRootFormRefusesUnsoundPriors) {
    // H = [4 2; 2 3], b = (1, -1): L = [2 0; 1 sqrt(2)].
    slam::DensePriorRecord good;
    good.matrix = (Eigen::MatrixXd(2, 2) << 4, 2, 2, 3).finished();
    good.vector = Eigen::Vector2d(1, -1);
    good.linearizationPoint = Eigen::Vector2d(5, 6);
    {
        slam::DensePriorRecord prior = good;
        // The conversion works in place, on a copy of good. By hand, R = L^T = [2 1; 0 sqrt(2)].
        // Solving R^T w = b gives w = (0.5, -1.061), and the stored vector is -w = (-0.5, 1.061).
        ASSERT_TRUE(prior.toSquareRootForm());
        EXPECT_EQ(prior.state, 1u);
        const Eigen::Matrix2d R = prior.matrix;
        EXPECT_LT((R.transpose() * R - good.matrix).norm(), 1e-12);
        EXPECT_EQ(R(1, 0), 0.0);
        // The same minimum: R^T (-vector) = b.
        EXPECT_LT((R.transpose() * -prior.vector - good.vector).norm(), 1e-12);
        // Only matrix and vector change form; the point they are linearised at stays (5, 6).
        EXPECT_EQ(prior.linearizationPoint, good.linearizationPoint);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        Eigen::Matrix2d matrix;
        Eigen::Vector2d vector;
    };
    // The numbers reach their limits after factoring: sqrt(1e42) = 1e21 is above 1e20, and 1e21 in
    // the vector becomes 5e20 when divided by the first pivot 2. [1 2; 2 1] has determinant -3 and
    // so a negative eigenvalue, and the zero matrix fails at its first pivot.
    const Case cases[] = {
        {"NaN in the vector", good.matrix, Eigen::Vector2d(nan, 1)},
        {"NaN in the matrix", (Eigen::Matrix2d() << 4, nan, nan, 3).finished(), good.vector},
        {"factor entry above 1e20", (Eigen::Matrix2d() << 1e42, 0, 0, 3).finished(), good.vector},
        {"vector entry above 1e20", good.matrix, Eigen::Vector2d(1e21, 0)},
        {"not positive definite", (Eigen::Matrix2d() << 1, 2, 2, 1).finished(), good.vector},
        {"zero matrix", Eigen::Matrix2d::Zero(), good.vector},
    };
    for (const Case &c : cases) {
        // Adds the case's name to a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.what);
        slam::DensePriorRecord prior = good;
        prior.matrix = c.matrix;
        prior.vector = c.vector;
        const slam::DensePriorRecord before = prior;
        EXPECT_FALSE(prior.toSquareRootForm());
        // A refused prior must not carry state 1, which would mark its matrix as a square-root
        // factor.
        EXPECT_EQ(prior.state, 0u);
        // The entries must be as they were before the call. A matrix with NaN can't pass that
        // comparison, as NaN never equals itself, so the second condition admits it.
        EXPECT_TRUE(prior.matrix.cwiseEqual(before.matrix).all() || prior.matrix.hasNaN());
    }
}

} // namespace culling_helpers_test
} // namespace kelvaro
