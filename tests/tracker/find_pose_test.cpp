/*
 * Runs FindPose on synthetic scenes whose true pose is known. makeScene draws a random
 * world-to-camera transform and derives matching world points, normalized image points and
 * camera-frame points from it. The tests spoil parts of that data, solve with a finder from
 * FindPose::create, and compare the pose, the inlier indices and the refinement flags with the
 * truth. Each test seeds its own generator, and the bounds were met with those draws, so an added
 * or moved draw changes the scene values that follow it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/find_pose.hpp"
#include "util/pose_test_util.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::util::FindPose;
using kelvaro::util::sac::FeatureCorrespondence2D3D;
using namespace kelvaro::test;

// A camera looking at points 2-8 m away; the correspondences listed in
// `outliers` get a random image point.
struct Scene {
    // Maps a world point w to the camera frame as R * w + t. The identity start supplies the
    // bottom row 0 0 0 1, since makeScene writes only the upper three rows.
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    std::vector<FeatureCorrespondence2D3D> correspondences;
    // Parallel to correspondences: entry i is the noise-free camera-frame position of the same
    // point, also for an outlier, where only the image point is replaced.
    std::vector<Eigen::Vector3d> cameraPoints;
    std::set<int> outliers;
};

// The noise is a deviation in normalized image coordinates, not pixels. A stride of 10 with 100
// points makes the ten indices 1, 11, ..., 91 outliers; a stride of 0 makes none, and neither does
// 1, because i % 1 is never 1.
Scene makeScene(std::mt19937 &rng, int count, double noise, int outlierStride) {
    Scene scene;
    const Eigen::Matrix3d R = randomRotation(rng);
    const Eigen::Vector3d t = randomVector(rng, -2, 2);
    scene.worldToCamera.topLeftCorner<3, 3>() = R;
    scene.worldToCamera.topRightCorner<3, 1>() = t;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d pc = randomPointInView(rng, 2, 8);
        FeatureCorrespondence2D3D c;
        // Inverts pc = R * w + t; the transpose is the inverse because R is a rotation.
        c.worldPoint = R.transpose() * (pc - t);
        c.feature = pc.hnormalized() + Eigen::Vector2d(gaussian(rng, noise), gaussian(rng, noise));
        if (outlierStride > 0 && i % outlierStride == 1) {
            c.feature = Eigen::Vector2d(uniform(rng, -1, 1), uniform(rng, -1, 1));
            scene.outliers.insert(i);
        }
        scene.correspondences.push_back(c);
        scene.cameraPoints.push_back(pc);
    }
    return scene;
}

// Adds an angle and a length, so the sum has no unit of its own. It serves as a bound near zero: a
// sum below 1e-9 keeps both parts below 1e-9.
double poseDistance(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
    return rotationAngle(a.topLeftCorner<3, 3>(), b.topLeftCorner<3, 3>())
        + (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}

Parameters refinements(bool dls, bool alignment) {
    Parameters parameters;
    parameters.odometry.ekfInitRefinePose = dls;
    parameters.odometry.ekfInitDistanceWeighting = alignment;
    return parameters;
}

// Pins which refinement runs for each pair of switches: DLS wins when both are on, and the 3D
// alignment runs only when DLS is off. With noise-free matches even the unrefined pose must be
// exact to 1e-9.
TEST(FindPose, RefinementChoice) {
    const struct {
        const char *name;
        bool dls, alignment;
        bool refinedByDls, refinedBy3d;
    } cases[] = {
        {"both", true, true, true, false},
        {"dls only", true, false, true, false},
        {"alignment only", false, true, false, true},
        {"none", false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(31);
        const Scene scene = makeScene(rng, 40, 0.0, 0);
        const Parameters parameters = refinements(c.dls, c.alignment);
        auto finder = FindPose::create(parameters, 10, false);
        FindPose::Result result;
        // A prior off the truth: the DLS choice must not need an exact one.
        Eigen::Matrix4d prior = scene.worldToCamera;
        // The offset is about 0.37 long, far above the 1e-9 accepted below, so a solver that just
        // handed back the prior would fail.
        prior.topRightCorner<3, 1>() += Eigen::Vector3d(0.3, -0.2, 0.1);
        ASSERT_TRUE(finder->solve(scene.correspondences, scene.cameraPoints, prior, result, false));
        EXPECT_EQ(c.refinedByDls, result.refinedByDls);
        EXPECT_EQ(c.refinedBy3d, result.refinedBy3d);
        EXPECT_LT(poseDistance(result.pose, scene.worldToCamera), 1e-9);
        EXPECT_EQ(40u, result.inliers.size());
        // The inverse poses are compared in single precision, hence the looser bound of 1e-4.
        const Eigen::Matrix4f inverse = scene.worldToCamera.inverse().cast<float>();
        EXPECT_LT((result.ransacPoseInverse - inverse).norm(), 1e-4);
        if (c.refinedBy3d) {
            EXPECT_LT((result.alignedPoseInverse - inverse).norm(), 1e-4);
        } else {
            // Identity is the sign that no alignment was run.
            EXPECT_TRUE(result.alignedPoseInverse.isIdentity());
        }
    }
}

TEST(FindPose, NoisyCorrespondencesWithOutliers) {
    std::mt19937 rng(32);
    const Parameters parameters;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        // About half a pixel at a focal length of 500; every tenth match wrong.
        const Scene scene = makeScene(rng, 100, 0.001, 10);
        // One generator serves the whole loop, so the ten trials see different scenes, while the
        // finder is created afresh each time.
        auto finder = FindPose::create(parameters, 10, false);
        FindPose::Result result;
        ASSERT_TRUE(finder->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, false));
        EXPECT_TRUE(result.refinedByDls);
        EXPECT_LT(rotationAngle(result.pose.topLeftCorner<3, 3>(), scene.worldToCamera.topLeftCorner<3, 3>()), 2e-3);
        EXPECT_LT((result.pose.topRightCorner<3, 1>() - scene.worldToCamera.topRightCorner<3, 1>()).norm(), 2e-2);
        for (int outlier : scene.outliers) {
            // A binary search is valid only if the solver returns the inlier indices in ascending
            // order.
            EXPECT_FALSE(std::binary_search(result.inliers.begin(), result.inliers.end(), outlier)) << outlier;
        }
        // Ninety of the 100 matches are good, so up to five of them may be lost to noise.
        EXPECT_GE(result.inliers.size(), 85u);
    }
}

TEST(FindPose, ProsacWithLooseRatio) {
    std::mt19937 rng(33);
    Scene scene = makeScene(rng, 200, 0.0, 0);
    // Best first: 16 good matches, then 184 wrong ones (8 % inliers).
    for (int i = 16; i < 200; ++i) {
        // Only the image points are replaced. The scene's outlier set stays empty, so it must not
        // be used to tell good from wrong here.
        scene.correspondences[i].feature = Eigen::Vector2d(uniform(rng, -1, 1), uniform(rng, -1, 1));
    }
    const Parameters parameters;
    // The two finders differ only in the last flag. The 16 good matches exceed the minimum of 15
    // given to both, so the count alone does not explain why the strict one fails.
    auto strict = FindPose::create(parameters, 15, false);
    auto loose = FindPose::create(parameters, 15, true);
    FindPose::Result result;
    EXPECT_FALSE(strict->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, true));
    ASSERT_TRUE(loose->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, true));
    EXPECT_LT(poseDistance(result.pose, scene.worldToCamera), 1e-9);
    // Demands exactly the indices 0 to 15 in ascending order. This leans on the seed: other draws
    // could put a random image point close enough to its projection to count as an inlier.
    std::vector<int> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(expected, result.inliers);
}

TEST(FindPose, TooFewCorrespondencesLeaveTheResultUntouched) {
    std::mt19937 rng(34);
    const Scene scene = makeScene(rng, 3, 0.0, 0);
    const Parameters parameters;
    auto finder = FindPose::create(parameters, 10, false);
    FindPose::Result result;
    // Marker values that show whether solve wrote to the result before giving up on 3 matches
    // where 10 are required.
    result.pose(0, 3) = 42;
    result.inliers = {7};
    result.refinedByDls = true;
    EXPECT_FALSE(finder->solve(scene.correspondences, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, false));
    EXPECT_EQ(42, result.pose(0, 3));
    EXPECT_EQ(std::vector<int>{7}, result.inliers);
    EXPECT_TRUE(result.refinedByDls);
}

TEST(FindPose, DlsWantedButTooFewInliers) {
    // Three correspondences: the sample fits all of them, DLS needs four.
    std::mt19937 rng(35);
    const Scene scene = makeScene(rng, 3, 0.0, 0);
    const Parameters parameters = refinements(true, false);
    auto finder = FindPose::create(parameters, 3, false);
    FindPose::Result result;
    // A failed solve may still fill the result: with the minimum of 3 met, the sampled pose and
    // its three inliers are stored before the refinement fails. Callers must go by the return
    // value.
    EXPECT_FALSE(finder->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, false));
    EXPECT_EQ(3u, result.inliers.size());
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_FALSE(result.ransacPoseInverse.isIdentity());

    // Two correspondences never give a pose, whatever the minimum.
    auto anyCount = FindPose::create(parameters, 0, false);
    // The result still holds three inliers from the solve above, so the checks below also show
    // that this failure clears it, unlike the one caused by the minimum count.
    const std::vector<FeatureCorrespondence2D3D> two(scene.correspondences.begin(), scene.correspondences.begin() + 2);
    EXPECT_FALSE(anyCount->solve(two, scene.cameraPoints, scene.worldToCamera, result, false));
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_TRUE(result.pose.isIdentity());
}

TEST(FindPose, AlignmentLeavesOutDistantPointsButKeepsThemAsInliers) {
    std::mt19937 rng(36);
    Scene scene = makeScene(rng, 30, 0.0, 0);
    // A bad camera-frame measurement far beyond twice the harmonic mean
    // distance would wreck the alignment if it were used.
    scene.cameraPoints[5] = Eigen::Vector3d(500, -300, 900);
    const Parameters parameters = refinements(false, true);
    auto finder = FindPose::create(parameters, 10, false);
    FindPose::Result result;
    // The false point lies about 1072 from the camera, against depths of 2 to 8 for the others.
    ASSERT_TRUE(finder->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, false));
    EXPECT_TRUE(result.refinedBy3d);
    EXPECT_LT(poseDistance(result.pose, scene.worldToCamera), 1e-9);
    // The world and image points of index 5 are intact, so it still agrees with the pose in the
    // image.
    EXPECT_TRUE(std::binary_search(result.inliers.begin(), result.inliers.end(), 5));
}

TEST(FindPose, MissingSecondPointsThrow) {
    std::mt19937 rng(37);
    const Scene scene = makeScene(rng, 20, 0.0, 0);
    const std::vector<Eigen::Vector3d> shortList(scene.cameraPoints.begin(), scene.cameraPoints.begin() + 10);
    // The list is too short for inlier indices from 10 on. The exception is expected with DLS on
    // as well, although the alignment is not the chosen refinement then.
    for (bool dls : {true, false}) {
        const Parameters parameters = refinements(dls, true);
        auto finder = FindPose::create(parameters, 10, false);
        FindPose::Result result;
        EXPECT_THROW(finder->solve(scene.correspondences, shortList, scene.worldToCamera, result, false),
            std::out_of_range)
            << dls;
    }
}

TEST(FindPose, SameSeedSameResult) {
    std::mt19937 rng(38);
    const Scene scene = makeScene(rng, 80, 0.002, 4);
    const Parameters parameters;
    FindPose::Result results[2];
    // A new finder for each run keeps state from an earlier solve out of the comparison. Inliers
    // and pose must then match without tolerance, with 20 of the 80 matches being outliers.
    for (FindPose::Result &result : results) {
        auto finder = FindPose::create(parameters, 10, false);
        ASSERT_TRUE(finder->solve(scene.correspondences, scene.cameraPoints, scene.worldToCamera, result, false));
    }
    EXPECT_EQ(results[0].inliers, results[1].inliers);
    EXPECT_EQ(results[0].pose, results[1].pose);
}

} // namespace
