// First-estimate marginalisation: the prior is linearised where each
// keyframe stood when it joined, the live map carries a copy of it, a failed
// marginalisation changes neither map, and a received prior is taken over.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "aft_imu/imu_trajectory.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "odometry/factor_graph/first_estimate_marginalizer.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace fej_test {

// Builds a short chain of keyframes with known true states and removes keyframes from it through
// the full marginaliser, checking two maps after each step: the live map handed in and the
// first-estimate map the marginaliser keeps. One set of parameters goes both to chain, which
// builds the live map, and to the marginaliser. The marginaliser carries its map from one call to
// the next, so what a removal finds depends on the calls before it. Priors and ids are compared
// exactly, with no tolerance, because the live prior has to be a copy.
constexpr double kGravity = 9.819;
// The same biases enter the simulated samples, the integrator's start state and the keyframe
// states, so the true states agree with the IMU links up to integration error.
const Eigen::Vector3d kGyroBias(0.004, -0.003, 0.002), kAccBias(0.03, -0.02, 0.05);

odometry::Parameters fejParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useFullMarginalization = true;
    // chain passes the same constant to sampleAt, so the configured gravity agrees with the
    // simulated measurements.
    parameters.odometry.gravityMagnitude = kGravity;
    return parameters;
}

// Keyframes 1..n every 0.4 s of the test trajectory, true states, IMU links,
// the first with the anchor prior; one map point seen by keyframes 2 and 3.
std::unique_ptr<slam::Map> chain(const odometry::Parameters &parameters, int n) {
    auto map = slam::Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    for (std::int32_t id = 1; id <= n; ++id) {
        // The ids start at 1 and the time at 0, so with n = 5 the keyframes stand at 0, 0.4, 0.8,
        // 1.2 and 1.6 s.
        const double t = 0.4 * (id - 1);
        const imutraj::TrajectoryState s = imutraj::trajectoryAt(t);
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = t;
        keyFrame.frameNumber = id;
        keyFrame.pose = util::SE3(s.position, s.orientation);
        keyFrame.vioPose = keyFrame.pose;
        map->addVelocityAndBiases(id).values = imutraj::velocityBiasOf(s, kGyroBias, kAccBias);
        if (id == 1) {
            // Keyframe 1 has no predecessor, so the loop goes on before the link code; five
            // keyframes get four links, 1-2 up to 4-5.
            map->addPrior(id) = slam::makeKeyFramePriorKind4();
            continue;
        }
        map->setPreviousKeyFrame(id, id - 1);
        auto integrator = aft::ImuPreIntegrator::create(slam::NoiseParameters(parameters));
        // The 0.4 has to match the keyframe spacing above, or the link would cover another stretch
        // than the one between its two keyframes.
        const imutraj::TrajectoryState start = imutraj::trajectoryAt(t - 0.4);
        integrator->reset(imutraj::poseOf(start), imutraj::velocityBiasOf(start, kGyroBias, kAccBias));
        // An interval takes 0.4 / 0.005 = 80 steps. Adding 0.005 repeatedly gathers rounding
        // error, and the 1e-9 margin stops u that lands a hair below t from adding an 81st sample.
        for (double u = t - 0.4; u < t - 1e-9; u += 0.005) {
            integrator->propagate(0.005, imutraj::sampleAt(u, kGravity, kGyroBias, kAccBias));
        }
        aft::NonLinearRecoveredImuFactor factor;
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // the map, hence EXPECT.
        EXPECT_TRUE(integrator->evaluateFactor(factor));
        slam::KeyFrameLink link = slam::makeKeyFrameLinkKind3(factor);
        slam::swapKeyFrameLink(link, map->addLink(id - 1, id));
    }
    // A point in front of keyframe 2, seen where it projects.
    const util::SE3 &pose = map->keyFrame(2, false).pose;
    // The offset is given in keyframe 2's own frame, so keyframe 2 sees the point at about (0.033,
    // -0.067), from 0.1 / 3 and -0.2 / 3. Keyframes 2 and 3 are both read here, so n must be at
    // least 3.
    map->addMapPoint(1).position = pose.transformPoint(Eigen::Vector3d(0.1, -0.2, 3.0));
    for (std::int32_t id : {2, 3}) {
        const Eigen::Vector3d c = map->keyFrame(id, false).pose.inverse().transformPoint(map->mapPoint(1).position);
        // The pixel is the exact projection x/z, y/z up to float rounding, so at the true poses
        // the observations agree with the point.
        map->addObservation(id, 1).pixels.push_back({0, float(c.x() / c.z()), float(c.y() / c.z())});
    }
    return map;
}

// The ids come in the map's iteration order, and the tests compare them with ascending lists, so
// both content and order are checked.
std::vector<std::int32_t> keyFrameIds(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
    return ids;
}

std::vector<std::int32_t> priorIds(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const slam::VariableId &v : map.densePriorVariables()) ids.push_back(v.id);
    return ids;
}

TEST(FirstEstimateMarginalizer, PriorStaysAtFirstEstimatesAndTheLiveMapCarriesItsCopy) {
    const odometry::Parameters parameters = fejParameters();
    auto map = chain(parameters, 5);
    auto marginalizer = aft::mapCullingHelpers::makeFullMarginalizer(parameters);
    // Keyframe 1 sees no map point; it is tied to the rest by its anchor prior and the link 1-2.
    // Both trailing ids name its successor, and the resulting prior covers keyframe 2 alone.
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(1, false), 2, 2));
    const slam::Map &fej = marginalizer->fejMap();
    EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{2, 3, 4, 5}));
    EXPECT_FALSE(map->hasLink(1, 2));
    EXPECT_EQ(keyFrameIds(fej), std::vector<std::int32_t>{2});
    EXPECT_EQ(priorIds(*map), std::vector<std::int32_t>{2});
    EXPECT_EQ(priorIds(fej), std::vector<std::int32_t>{2});
    // State 1 marks a prior in square-root form, the value a successful toSquareRootForm leaves.
    EXPECT_EQ(map->densePrior().state, 1u);
    EXPECT_EQ(map->densePrior().matrix, fej.densePrior().matrix);
    EXPECT_EQ(map->densePrior().vector, fej.densePrior().vector);

    // An optimisation moves keyframe 2 in the live map.
    map->keyFrame(2, false).pose.translation() += Eigen::Vector3d(0.05, 0, 0);
    // The live pose of keyframe 2 is now 5 cm away from its first estimate. The removal must still
    // go through and move the prior on to keyframe 3.
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3, 3));
    EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{3, 4, 5}));
    EXPECT_EQ(keyFrameIds(marginalizer->fejMap()), std::vector<std::int32_t>{3});
    EXPECT_EQ(priorIds(*map), std::vector<std::int32_t>{3});
    EXPECT_EQ(map->densePrior().matrix, marginalizer->fejMap().densePrior().matrix);
    // Keyframe 2's observation went with it; the point stays, seen by 3.
    EXPECT_TRUE(map->hasMapPoint(1));
    EXPECT_EQ(map->observerCount(1), 1u);
}

TEST(FirstEstimateMarginalizer, FirstEstimateIsFrozenWhenTheKeyFrameJoins) {
    const odometry::Parameters parameters = fejParameters();
    auto map = chain(parameters, 5);
    auto marginalizer = aft::mapCullingHelpers::makeFullMarginalizer(parameters);
    // Keyframe 3 joins as covisible (lastAdjacentId 3) with its state now.
    const Eigen::Vector3d atEntry = map->keyFrame(3, false).pose.translation();
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3, 3));
    // The check comes first because the pose is read through keyFrame() below, which expects the
    // keyframe to be there.
    ASSERT_NE(marginalizer->fejMap().findKeyFrame(3, false), nullptr);
    // atEntry holds its own copy of the translation, so this shift changes only the live map, and
    // the comparison shows whether the first estimate followed it.
    map->keyFrame(3, false).pose.translation() += Eigen::Vector3d(0, 0.1, 0);
    EXPECT_EQ(marginalizer->fejMap().keyFrame(3, false).pose.translation(), atEntry);
}

TEST(FirstEstimateMarginalizer, ForcedFailureLeavesTheLiveAndFirstEstimateMapsUnchanged) {
    const odometry::Parameters parameters = fejParameters();
    auto map = chain(parameters, 5);
    auto marginalizer = aft::mapCullingHelpers::makeFullMarginalizer(parameters);
    // A first removal that succeeds gives both maps a dense prior, so the failed one has something
    // it could damage.
    ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(1, false), 2, 2));
    // The record is copied; a reference would compare the live prior with itself later on.
    const slam::DensePriorRecord livePrior = map->densePrior();
    const std::vector<std::int32_t> fejKeyFrames = keyFrameIds(marginalizer->fejMap());
    const Eigen::MatrixXd fejPrior = marginalizer->fejMap().densePrior().matrix;

    // A state the marginal cannot be sound with.
    map->velocityAndBiases(3).values[2] = std::numeric_limits<double>::quiet_NaN();
    // The capture opens just before the failing call and ends with GetCapturedStderr. Only a
    // substring is looked for, so other output around the warning does no harm.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3, 3));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro WARN: unexpected permanent marginalization failure"),
        std::string::npos);
    EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{2, 3, 4, 5}));
    EXPECT_TRUE(map->hasLink(2, 3));
    // The chain is held by pointers, so this compares addresses: keyframe 3 must still point at
    // the very keyframe 2 object in the map.
    EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(2, false));
    EXPECT_TRUE(map->hasObservation(2, 1));
    EXPECT_TRUE(map->hasObservation(3, 1));
    EXPECT_EQ(priorIds(*map), std::vector<std::int32_t>{2});
    // NaN is not equal to itself, so this comparison would also fail if the poisoned state had
    // reached the prior.
    EXPECT_EQ(map->densePrior().matrix, livePrior.matrix);
    EXPECT_EQ(map->densePrior().vector, livePrior.vector);
    EXPECT_EQ(keyFrameIds(marginalizer->fejMap()), fejKeyFrames);
    EXPECT_EQ(marginalizer->fejMap().densePrior().matrix, fejPrior);

    // Once the state is sound again the same removal goes through.
    map->velocityAndBiases(3).values[2] = 0.0;
    // The value need not be the one chain stored, only finite. Success here also shows that the
    // failed attempt left nothing behind that blocks a retry.
    EXPECT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(2, false), 3, 3));
}

TEST(FirstEstimateMarginalizer, ResetTakesOverAReceivedPrior) {
    const odometry::Parameters parameters = fejParameters();
    auto marginalizer = aft::mapCullingHelpers::makeFullMarginalizer(parameters);
    {
        auto map = chain(parameters, 5);
        // chain sets only the anchor prior of keyframe 1 and no dense prior, so there is nothing
        // to take over: the first-estimate map is empty and the live map keeps its keyframes and
        // links.
        marginalizer->resetFejMap(*map);
        EXPECT_EQ(marginalizer->fejMap().keyFrameCount(), 0u);
        EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(map->hasLink(2, 3));
    }
    {
        auto map = chain(parameters, 5);
        slam::DensePriorRecord prior;
        // The matrix is given as a square-root factor R already; the identity is upper triangular
        // and stands for the information R^T R = I.
        prior.state = 1;
        // One keyframe takes 15 tangent dimensions: 3 for position, 3 for orientation and 9 for
        // velocity and biases.
        prior.matrix = Eigen::MatrixXd::Identity(15, 15);
        // A zero vector puts the prior's minimum at the linearisation point itself.
        prior.vector = Eigen::VectorXd::Zero(15);
        // Linearised where keyframe 3 stands: position, quaternion, state.
        const slam::KeyFrame &three = map->keyFrame(3, false);
        // The point has one entry more than the 15 columns, 3 + 4 + 9 = 16, since a quaternion
        // stores four numbers for three degrees of freedom. The size must be set before the comma
        // initialiser fills it.
        prior.linearizationPoint.resize(16);
        prior.linearizationPoint << three.pose.translation(), three.pose.quaternion().coeffs(),
            Eigen::Map<const Eigen::Matrix<double, 9, 1>>(map->velocityAndBiases(3).values.data());
        map->setDensePrior(prior, {slam::VariableId::keyFrame(3)});
        marginalizer->resetFejMap(*map);
        // Nothing older than the prior's newest keyframe survives but its own,
        // and no link ends at or before it.
        EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{3, 4, 5}));
        // The link 2-3 ends at the prior's keyframe 3 and goes, while 3-4 ends after it and stays.
        EXPECT_FALSE(map->hasLink(2, 3));
        EXPECT_TRUE(map->hasLink(3, 4));
        EXPECT_EQ(keyFrameIds(marginalizer->fejMap()), std::vector<std::int32_t>{3});
        EXPECT_EQ(priorIds(marginalizer->fejMap()), std::vector<std::int32_t>{3});
        // The next removal marginalises onto the received prior's keyframe.
        ASSERT_TRUE(marginalizer->removeKeyFrame(*map, map->keyFrame(3, false), 4, 4));
        EXPECT_EQ(priorIds(*map), std::vector<std::int32_t>{4});
    }
}

} // namespace fej_test
} // namespace kelvaro
