/*
 * Checks the map optimiser from its factory to its verdicts: which back end a kind and the
 * own-solver flag select, which settings are refused, and how priors, observations and links enter
 * a solve. A typical test builds a small Map, picks variables into a MapSlice through the slice
 * builder or passes an empty slice, runs optimize, and then reads the poses back or asks the same
 * optimizer about outliers and links. Those queries follow optimize on the same optimizer object.
 * Tests that sit close to a threshold read it from Parameters, so their data moves with the
 * defaults. The weight helpers at the end are checked through algebraic identities rather than
 * stored matrices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace map_optimizer_test {

using slam::Map;
using slam::MapOptimizerBackEnd;
using slam::OptimizationStatus;
using test::errorText;

// Kind 0 follows useOwnSolver. Kind 1 gives Ceres even with the flag on, and kinds 2 and 3 give
// the own Schur solver even with it off, so the flag matters only for kind 0 among the rows here.
TEST(MapOptimizer, BackEndByRequestedKind) {
    struct Case {
        int kind;
        bool ownSolver;
        // Compared only in rows that build; rows with an error carry Ceres merely to fill the
        // field.
        MapOptimizerBackEnd backEnd;
        std::string error; // empty: built
    };
    const std::vector<Case> cases = {
        {0, false, MapOptimizerBackEnd::Ceres, ""},
        {0, true, MapOptimizerBackEnd::OwnSchur, ""},
        {1, true, MapOptimizerBackEnd::Ceres, ""},
        {2, false, MapOptimizerBackEnd::OwnSchur, ""},
        {3, false, MapOptimizerBackEnd::OwnSchur, ""},
        // The optimiser factory refuses the second solver type.
        {4, false, MapOptimizerBackEnd::Ceres, "Kelvaro error: x:131"},
        {5, false, MapOptimizerBackEnd::Ceres, "Kelvaro error: built without support 5"},
        {-1, false, MapOptimizerBackEnd::Ceres, "Kelvaro error: built without support -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        odometry::Parameters parameters;
        parameters.slam.useOwnSolver = c.ownSolver;
        // A refused kind throws inside the factory, so there is no object to ask for its back end;
        // the message is compared instead and the row ends here.
        if (!c.error.empty()) {
            EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { slam::makeMapOptimizer(parameters, c.kind); }));
            continue;
        }
        EXPECT_EQ(c.backEnd, slam::makeMapOptimizer(parameters, c.kind)->backEndKind());
    }
}

TEST(MapOptimizer, VioPriorWarningOncePerOptimizer) {
    const std::string line =
        "Kelvaro WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n";
    // Builds one optimizer of kind 0 and one of kind 1 and counts the exact warning line in what
    // they print. A count of 2 therefore means one warning each, and 1 would mean that a
    // process-wide "already warned" state had crept in.
    const auto warnings = [&](const odometry::Parameters &parameters) {
        ::testing::internal::CaptureStderr();
        auto first = slam::makeMapOptimizer(parameters, 0);
        auto second = slam::makeMapOptimizer(parameters, 1);
        const std::string text = ::testing::internal::GetCapturedStderr();
        int count = 0;
        // Restarting one character after each hit finds the next occurrence and ends at npos.
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    odometry::Parameters parameters;
    EXPECT_EQ(0, warnings(parameters));
    parameters.slam.useAbsolutePosePrior = true;
    EXPECT_EQ(2, warnings(parameters));
    // Switched off again so that the next count comes from useLandmarks alone; either option has
    // to be enough to trigger the warning.
    parameters.slam.useAbsolutePosePrior = false;
    parameters.slam.useLandmarks = true;
    EXPECT_EQ(2, warnings(parameters));
    // With the prior already off there is nothing to disable, so the warning stays away although
    // useLandmarks is still on.
    parameters.slam.useVioAbsolutePrior = false;
    EXPECT_EQ(0, warnings(parameters));
}

// The refusal must come from makeMapOptimizer itself, before a map is involved. The second half
// changes one setting at a time to show that both the own solver and the camera model are needed
// for it.
TEST(MapOptimizer, IntrinsicsOnTheOwnSolverAreRefusedWhenBuilt) {
    odometry::Parameters parameters;
    parameters.slam.useOwnSolver = true;
    parameters.slam.optimizeCameras = true;
    parameters.slam.slamMultiCamera = true;
    parameters.slam.slamCameraModel = 1;
    const std::string text = errorText<std::runtime_error>([&] { slam::makeMapOptimizer(parameters, 0); });
    // Position 0 demands that the message starts with the prefix, not just that it contains it.
    EXPECT_EQ(0u, text.find("Kelvaro error: ")) << text;
    // Only the setting names are required, so the rest of the wording can change without breaking
    // the test.
    for (const char *setting : {"optimizeCameras", "slamMultiCamera", "useOwnSolver"}) {
        EXPECT_NE(std::string::npos, text.find(setting)) << text;
    }
    // Ceres Solver takes them; without intrinsics to free the own one does.
    parameters.slam.useOwnSolver = false;
    EXPECT_NO_THROW(slam::makeMapOptimizer(parameters, 0));
    parameters.slam.useOwnSolver = true;
    parameters.slam.slamCameraModel = 0;
    EXPECT_NO_THROW(slam::makeMapOptimizer(parameters, 0));
}

// Optimising cameras whose model has no intrinsics adds no intrinsics prior
// (one of size zero would be refused).
TEST(MapOptimizer, OptimizingCamerasWithoutIntrinsics) {
    // Goes through the bundle adjuster instead of the bare optimizer. The cameras' orientation is
    // freed, which leaves them something to optimise when the model has no intrinsics.
    odometry::Parameters parameters = ba_test::noiseMatchedParameters();
    parameters.slam.optimizeCameras = true;
    parameters.slam.slamMultiCamera = true;
    parameters.slam.optimizeCameraOrientation = true;
    auto map = test::renderedMap(ba_test::stereoSettings(10));
    ba_test::perturb(*map, 1, 0.01, 0.5, 0.01);
    auto adjuster = slam::makeBundleAdjuster(parameters);
    // Demands Optimized, which is stricter than the "not a numerical failure" used in several
    // other tests here.
    EXPECT_EQ(OptimizationStatus::Optimized, adjuster->globalBA(*map));
}

// With `useLandmarks` the default gravity prior holds a keyframe to the
// odometry's vertical only until markers place the map: then they give it
// its vertical (the odometry's is tilted by its accelerometer bias).
TEST(MapOptimizer, GravityPriorOnlyUntilMarkersPlaceTheMap) {
    // Both runs start from the same 5 degree tilt and differ only in the landmark, so a different
    // final angle can come only from how the landmark affects the prior.
    for (bool withLandmark : {false, true}) {
        SCOPED_TRACE(withLandmark ? "a marker in the map" : "no marker yet");
        odometry::Parameters parameters;
        parameters.slam.useLandmarks = true;
        // The VIO absolute prior is turned off explicitly, which leaves gravity as the prior under
        // test and avoids the warning that useLandmarks would otherwise print.
        parameters.slam.useVioAbsolutePrior = false;
        // Without a positive default deviation the premise of the test is gone, so it stops here
        // instead of failing later with a puzzling angle.
        ASSERT_GT(parameters.slam.gravityPriorStd, 0.0f);
        auto map = Map::create();
        map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
        slam::KeyFrame &keyFrame = slam_test::appendKeyFrame(*map, 1);
        // The map pose tilted 5 degrees from the odometry's.
        const Eigen::Quaterniond tilt(Eigen::AngleAxisd(5 * M_PI / 180, Eigen::Vector3d::UnitX()));
        // Multiplying by the tilt makes the angular distance between the two poses exactly the
        // tilt angle, 5 degrees, which is the figure measured after the solve.
        keyFrame.pose.quaternion() = tilt * keyFrame.vioPose.quaternion();
        if (withLandmark) map->addLandmark(3).id = 3;
        auto optimizer = slam::makeMapOptimizer(parameters, 0);
        // An empty slice does not freeze the map: in the run without a marker this very call has
        // to turn the keyframe back. The status is only barred from being a numerical failure,
        // since with the marker the pose is expected to stay put.
        ASSERT_NE(OptimizationStatus::NumericalFailure, optimizer->optimize(*map, slam::MapSlice()));
        const double degrees =
            keyFrame.pose.quaternion().angularDistance(keyFrame.vioPose.quaternion()) * 180 / M_PI;
        if (withLandmark) {
            // Nothing may pull the pose towards the odometry once the marker is there, hence the
            // tight tolerance around the starting angle.
            EXPECT_NEAR(5.0, degrees, 1e-6);
        } else {
            EXPECT_LT(degrees, 0.5);
        }
    }
}

// The factory accepts the default parameters and the error appears only in optimize, where the
// map's priors are read. The message carries the numeric kind, 7.
TEST(MapOptimizer, UnknownPriorKind) {
    auto map = Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    slam_test::appendKeyFrame(*map, 1);
    map->addPrior(1).kind = static_cast<slam::KeyFramePrior::Kind>(7);
    auto optimizer = slam::makeMapOptimizer(odometry::Parameters(), 0);
    EXPECT_EQ("Kelvaro error: unsupported 7",
        errorText<std::runtime_error>([&] { optimizer->optimize(*map, slam::MapSlice()); }));
}

// One fixed keyframe seeing one fixed point: the weighted residual is set
// by the observation alone.
TEST(MapOptimizer, ReprojectionOutlierNeedsAMeanSquareAboveTheThreshold) {
    odometry::Parameters parameters;
    // Huber loss is quadratic up to its threshold and linear beyond. Raising it to 1000 keeps
    // residuals near t in the quadratic part, as long as t itself lies below 1000.
    parameters.slam.huberLossThreshold = 1000;
    const float sigma = parameters.slam.slamVisualNoise;
    const float t = parameters.slam.slamOutlierThreshold;
    // Two components of k sigma each: outlier when k > t.
    for (float k : {0.98f * t, 1.02f * t}) {
        SCOPED_TRACE(k);
        auto map = Map::create();
        map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
        slam_test::appendKeyFrame(*map, 1);
        map->addMapPoint(5).position = Eigen::Vector3d(0.1, 0, 2.0);
        // The two offsets have opposite signs, so a check that summed the components without
        // squaring them would see zero and miss the outlier.
        map->addObservation(1, 5).pixels.push_back({0, 0.0f - k * sigma, 0.0f + k * sigma});
        // The point projects to (0, 0) from the keyframe at (0.1, 0, 0).
        auto builder = slam::makeMapSliceBuilder();
        // The builder is bound to the map by reset before anything is added, and build then fills
        // the slice. The other tests that use a builder keep this order.
        builder->reset(*map);
        builder->addAllCameras(true);
        // With the keyframe and the point both fixed, optimize cannot reduce the residual, so the
        // verdict reflects the pixel offset set above.
        builder->addFixedKeyFrame(1);
        builder->addAllMapPoints({true, 0, 0});
        slam::MapSlice slice;
        builder->build(slice);
        auto optimizer = slam::makeMapOptimizer(parameters, 0);
        EXPECT_NE(OptimizationStatus::NumericalFailure, optimizer->optimize(*map, slice));
        int calls = 0;
        optimizer->reprojectionOutliers(*map, [&](std::int32_t keyFrame, std::int32_t point, std::int32_t camera,
                                                  bool outlier) {
            ++calls;
            EXPECT_EQ(1, keyFrame);
            EXPECT_EQ(5, point);
            EXPECT_EQ(0, camera);
            EXPECT_EQ(k > t, outlier);
        });
        // Guards the expectations inside the callback, which would pass unnoticed if it were never
        // invoked.
        EXPECT_EQ(1, calls);
        // A removed observation is no longer reported.
        map->removeObservation(1, 5);
        // Runs without a new optimize, so the removal has to be noticed from the map passed in.
        // The counter is carried over: staying at 1 means that this pass reported nothing.
        optimizer->reprojectionOutliers(*map, [&](std::int32_t, std::int32_t, std::int32_t, bool) { ++calls; });
        EXPECT_EQ(1, calls);
    }
}

// The same scene under keyframe ids close together and ids far apart (which
// the set-up cannot index by a table) gives the same problem, and a point on
// one observer's image plane sits out in both.
TEST(MapOptimizer, ProblemDoesNotDependOnHowFarApartKeyFrameIdsAre) {
    odometry::Parameters parameters;
    // What is compared between the two runs. Observations store the keyframe's index in the id
    // list rather than its id, because ids 3 and 200001 would differ even for identical problems.
    struct Outcome {
        double cost = 0;
        Eigen::VectorXd residuals;
        std::vector<std::pair<std::int32_t, std::int32_t>> observations;
    };
    // Builds the scene for one id list, evaluates it, optimises it and collects the reported
    // observations. Geometry and pixels depend on the index k and never on the id, so the runs
    // differ in ids alone.
    const auto evaluate = [&](const std::vector<std::int32_t> &ids) {
        auto map = Map::create();
        map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
        const Eigen::Vector3d points[] = {{0.1, 0, 2.0}, {0.3, 0.1, 3.0}, {0.5, -0.2, 0.0}};
        for (std::size_t k = 0; k < ids.size(); ++k) {
            slam::KeyFrame &keyFrame = slam_test::appendKeyFrame(*map, ids[k]);
            // For k = 0 this is the identity pose, which is why the third point, with z = 0, has
            // depth zero from the first keyframe.
            keyFrame.pose = slam_test::makePose(Eigen::Vector3d(0.2 * k, 0.05 * k, 0), Eigen::Vector3d::UnitY(), 0.02 * k);
            keyFrame.vioPose = keyFrame.pose;
        }
        for (std::size_t p = 0; p < 3; ++p) {
            const std::int32_t pointId = static_cast<std::int32_t>(5 + p);
            map->addMapPoint(pointId).position = points[p];
            for (std::size_t k = 0; k < ids.size(); ++k) {
                // Gives each observation a small error of its own size order: point 6 (p = 1) seen
                // from the third keyframe (k = 2) is shifted by 0.004. This keeps the cost above
                // zero, as checked below.
                const float offset = 0.001f * static_cast<float>(1 + k + p);
                map->addObservation(ids[k], pointId).pixels.push_back({0, 0.1f + offset, -0.05f + offset});
            }
        }
        // Point 7 lies on the first keyframe's image plane (depth zero).
        auto builder = slam::makeMapSliceBuilder();
        builder->reset(*map);
        builder->addAllCameras(true);
        // Holding the first keyframe still anchors the scene, so the others cannot drift together
        // with the points.
        builder->addFixedKeyFrame(ids[0]);
        for (std::size_t k = 1; k < ids.size(); ++k) builder->addKeyFrame(ids[k]);
        builder->addAllMapPoints({false, 0, 0});
        slam::MapSlice slice;
        builder->build(slice);
        auto optimizer = slam::makeMapOptimizer(parameters, 2);
        Outcome outcome;
        // Evaluated before optimize, because the solve moves poses and points in the map and would
        // change the cost and residuals being compared. Outputs that are not needed are passed as
        // null.
        outcome.cost = optimizer->evaluate(*map, slice, nullptr, &outcome.residuals, nullptr, nullptr);
        EXPECT_NE(OptimizationStatus::NumericalFailure, optimizer->optimize(*map, slice));
        optimizer->reprojectionOutliers(*map, [&](std::int32_t keyFrame, std::int32_t point, std::int32_t, bool) {
            const auto at = std::find(ids.begin(), ids.end(), keyFrame);
            outcome.observations.push_back({static_cast<std::int32_t>(at - ids.begin()), point});
        });
        return outcome;
    };
    const Outcome near = evaluate({1, 2, 3});
    const Outcome far = evaluate({1, 2, 200001});
    EXPECT_GT(near.cost, 0.0);
    // Exact equality is intended. It holds only if terms are built and summed in the same order in
    // both runs, so a reordering that depends on id spacing shows up even at rounding level.
    EXPECT_EQ(near.cost, far.cost);
    ASSERT_EQ(near.residuals.size(), far.residuals.size());
    EXPECT_EQ(near.residuals, far.residuals);
    // Points 5 and 6, each seen by the three keyframes; point 7 by none.
    const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
        {0, 5}, {1, 5}, {2, 5}, {0, 6}, {1, 6}, {2, 6}};
    // The order counts too: point by point, and by keyframe within a point. Point 7 is missing for
    // all three keyframes although only the first has it at depth zero.
    EXPECT_EQ(expected, near.observations);
    EXPECT_EQ(expected, far.observations);
}

// Two fixed keyframes at the same place whose link claims a shift d along
// x, weighted to the identity: valid while d² is at most the threshold.
TEST(MapOptimizer, OdometryLinkValidity) {
    odometry::Parameters parameters;
    const float threshold = parameters.slam.mapOptimizerOutlierThreshold;
    // Squaring gives 0.9604 and 1.0404 times the threshold, one shift on each side of the limit.
    for (double d : {0.98 * std::sqrt(threshold), 1.02 * std::sqrt(threshold)}) {
        SCOPED_TRACE(d);
        auto map = Map::create();
        map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
        slam_test::appendKeyFrame(*map, 1);
        slam_test::appendKeyFrame(*map, 2);
        // Equal poses make the actual relative motion zero, so the link's residual is just the
        // shift d it claims.
        map->keyFrame(2, false).pose = map->keyFrame(1, false).pose;
        slam::LinkStatistics statistics{};
        const float alpha = parameters.slam.keyframeLinkNoiseScale;
        const float beta = parameters.slam.keyframeLinkIsotropicScale;
        // Entries 0, 4 and 8 are the diagonal of the first 3x3 block. Its norm is sqrt(3) * beta²
        // / sqrt(3) = beta², which divided by beta² gives weight 1 for orientation. Entries 9, 13
        // and 17 hold alpha², which divided by alpha² gives 1 for position. SquareRootInformation
        // below checks the same scaling.
        for (int i : {0, 4, 8}) statistics[i] = beta * beta / std::sqrt(3.0f);
        for (int i : {9, 13, 17}) statistics[i] = alpha * alpha;
        slam::KeyFrameLink link =
            slam::makeKeyFrameLinkKind1(util::SE3(Eigen::Vector3d(d, 0, 0), Eigen::Quaterniond::Identity()), statistics);
        slam::swapKeyFrameLink(link, map->addLink(1, 2));
        auto builder = slam::makeMapSliceBuilder();
        builder->reset(*map);
        builder->addAllCameras(true);
        builder->addFixedKeyFrame(1);
        builder->addFixedKeyFrame(2);
        slam::MapSlice slice;
        builder->build(slice);
        auto optimizer = slam::makeMapOptimizer(parameters, 0);
        optimizer->optimize(*map, slice);
        int calls = 0;
        optimizer->odometryLinkValidity(*map, [&](std::int32_t from, std::int32_t to, bool valid) {
            ++calls;
            EXPECT_EQ(1, from);
            EXPECT_EQ(2, to);
            EXPECT_EQ(d * d <= threshold, valid);
        });
        EXPECT_EQ(1, calls);
    }
}

// An absolute pose sample is weighted by its inverse covariance; one
// without orientation carries none (its orientation covariance is infinite).
TEST(MapOptimizer, AbsolutePosePriorsWeighByTheirInverseCovariance) {
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.mapOptimizerIterations = 20;
    auto map = Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    slam_test::appendKeyFrame(*map, 1);
    const Eigen::Vector3d a(1, 2, 3), b(2, 0, 3);
    // The first sample is a hundred times more certain than the second, so the fused position must
    // land close to it.
    const double varianceA = 1e-4, varianceB = 1e-2;
    for (const auto &sample : {std::make_pair(a, varianceA), std::make_pair(b, varianceB)}) {
        slam::AbsolutePoseSample pose;
        pose.position = sample.first;
        pose.positionCovariance = sample.second * Eigen::Matrix3d::Identity();
        pose.orientationCovariance = std::numeric_limits<double>::infinity() * Eigen::Matrix3d::Identity();
        // Both samples go to keyframe 1. The second addPrior has to add to the first and not
        // replace it, or the weighted mean below could not come out.
        map->addPrior(1) = slam::makeKeyFramePriorKind1(pose);
    }
    ::testing::internal::CaptureStderr();
    // Building with useAbsolutePosePrior prints the VIO prior warning, which is captured here to
    // keep it out of the test output.
    auto optimizer = slam::makeMapOptimizer(parameters, 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(OptimizationStatus::Optimized, optimizer->optimize(*map, slam::MapSlice()));
    // The weights are 10000 and 100, so x = (1 * 10000 + 2 * 100) / 10100 = 1.0099 and y = 20000 /
    // 10100 = 1.9802, while z stays at 3.
    const Eigen::Vector3d expected = (a / varianceA + b / varianceB) / (1 / varianceA + 1 / varianceB);
    EXPECT_LT((map->keyFrame(1, false).pose.translation() - expected).norm(), 1e-3);
    // An infinite covariance carried into the arithmetic would typically surface as NaN in the
    // rotation, which the position check alone could miss.
    EXPECT_TRUE(map->keyFrame(1, false).pose.quaternion().coeffs().allFinite());
}

// The list takes packed variable ids, which can also encode map points. A point is refused with an
// exception, while a keyframe yields a prior of 6 by 6, the size of a single pose.
TEST(MapOptimizer, MarginalizationListsHoldOnlyKeyFrames) {
    auto map = test::renderedMap(ba_test::stereoSettings(3, 0.0));
    auto optimizer = slam::makeMapOptimizer(odometry::Parameters(), 2);
    slam::DensePriorRecord prior;
    EXPECT_EQ("Kelvaro error: x:1073", errorText<std::runtime_error>([&] {
        optimizer->marginalize(*map, slam::MapSlice(), {slam::VariableId::mapPoint(1).packed()}, 1e-8f, prior);
    }));
    ASSERT_TRUE(
        optimizer->marginalize(*map, slam::MapSlice(), {slam::VariableId::keyFrame(1).packed()}, 1e-8f, prior));
    EXPECT_EQ(6, prior.matrix.rows());
    EXPECT_EQ(6, prior.matrix.cols());
}

// The residual weight W of an information matrix M must give WᵀW = M, also
// when M is singular (then without non-finite entries).
TEST(MapOptimizerWeights, SquareRootInformation) {
    using slam::map_optimizer_weights::squareRootInformation;
    struct Case {
        const char *name;
        Eigen::Matrix3f orientation;
        Eigen::Matrix3f position;
    };
    Eigen::Matrix3f spd;
    // Filled row by row. It is symmetric and has off-diagonal terms, so a weight that used only
    // the diagonal of the position block would fail.
    spd << 4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2;
    // The last two rows are singular: a constant matrix has rank one and the zero matrix rank
    // zero, where a plain Cholesky factor can break down.
    const std::vector<Case> cases = {
        {"diagonal", Eigen::Matrix3f::Identity() * 0.02f, Eigen::Matrix3f::Identity() * 0.5f},
        {"full position block", Eigen::Matrix3f::Identity(), spd},
        {"every statistic equal", Eigen::Matrix3f::Constant(1e-4f), Eigen::Matrix3f::Constant(1e-4f)},
        {"zero", Eigen::Matrix3f::Zero(), Eigen::Matrix3f::Zero()},
    };
    const float alpha = 0.25f, beta = 0.1f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected information. The position block keeps its full shape, scaled by 1 / alpha²
        // = 16, while orientation is reduced to its norm on the diagonal. In the first case that
        // gives 0.5 * 16 = 8 for position and 0.02 * sqrt(3) / 0.01 = 3.464 for orientation.
        Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
        m.topLeftCorner<3, 3>() = c.position.cast<double>() / (alpha * alpha);
        m.bottomRightCorner<3, 3>().diagonal().setConstant(c.orientation.cast<double>().norm() / (beta * beta));
        const Eigen::Matrix<double, 6, 6> w = squareRootInformation(c.orientation, c.position, alpha, beta).cast<double>();
        ASSERT_TRUE(w.allFinite());
        // Compares the product because W is not unique: multiplying it from the left by a rotation
        // gives the same WᵀW. The added 1 keeps the tolerance above zero when M is zero.
        EXPECT_LT((w.transpose() * w - m).norm(), 1e-5 * (1 + m.norm()));
    }
}

// The inputs to upDirectionBasis are unit vectors, two of them coordinate axes, where a basis
// formed by a cross product with a fixed axis could collapse. Only orthonormality is required, not
// a particular choice of basis.
TEST(MapOptimizerWeights, UpDirectionBasisAndBearingFrame) {
    for (const Eigen::Vector3f &v : {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0.6f, 0, 0.8f),
             Eigen::Vector3f(-0.48f, 0.6f, 0.64f), Eigen::Vector3f(1, 0, 0)}) {
        const auto basis = slam::map_optimizer_weights::upDirectionBasis(v);
        EXPECT_NEAR(1.0f, basis.first.norm(), 1e-6f);
        EXPECT_NEAR(1.0f, basis.second.norm(), 1e-6f);
        EXPECT_NEAR(0.0f, basis.first.dot(v), 1e-6f);
        EXPECT_NEAR(0.0f, basis.second.dot(v), 1e-6f);
        EXPECT_NEAR(0.0f, basis.first.dot(basis.second), 1e-6f);
    }
    for (const Eigen::Vector2d &point : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(0, 0), Eigen::Vector2d(-1, 2)}) {
        const auto frame = slam::map_optimizer_weights::bearingFrame(point, 2.0f, 0.001f);
        const Eigen::Vector3f ray = Eigen::Vector3d(point.x(), point.y(), 1).normalized().cast<float>();
        // The rotation must take the ray through (x, y, 1) to the optical axis. The point (0, 0)
        // is the case in which the ray already lies there.
        EXPECT_LT((frame.first * ray - Eigen::Vector3f::UnitZ()).norm(), 1e-5f);
        // The second value is the reciprocal of the second argument: 1 / 2 = 0.5. The negative
        // argument further down falls back to the third one, giving 1 / 0.001 = 1000.
        EXPECT_FLOAT_EQ(0.5f, frame.second);
    }
    EXPECT_FLOAT_EQ(1000.0f, slam::map_optimizer_weights::bearingFrame(Eigen::Vector2d(0, 0), -1.0f, 0.001f).second);
}

} // namespace map_optimizer_test
} // namespace kelvaro
