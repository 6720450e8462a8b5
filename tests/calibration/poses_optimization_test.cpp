// The camera phase's optimiser and state: the damping schedule, rejected
// steps, a synthetic rig solved from a perturbed start, initial poses and
// intrinsics from exact corners, and the state's refusals.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blank_dataset.hpp"
#include "synthetic_rig.hpp"
#include "camcalib/calibration/cam_calib_state.hpp"
#include "camcalib/calibration/initial_intrinsics.hpp"
#include "camcalib/calibration/initial_poses.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "error_text.hpp"

namespace poses_optimization_test {

using camcalib::SE3d;
using camcalib::SO3d;

// The three accepted cases fit the factor max(1/3, 1 - (2q - 1)^3): q = 1 gives 1/3, q = 0.5 gives
// 1 and q = 0 gives 2. The floor case would reach 2e-12 / 3 and is lifted to 1e-12; the capped one
// goes 20, 80 and then 100 instead of 640.
TEST(CalibrationDamping, Schedule) {
    struct Case {
        const char *name;
        double lambda;
        std::vector<double> qualities; // NaN: a rejected step
        double expected;
    };
    const double rejected = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"q = 1 divides by 3", 0.3, {1.0}, 0.1},
        {"q = 0.5 keeps it", 0.3, {0.5}, 0.3},
        {"q = 0 multiplies by 2", 0.3, {0.0}, 0.6},
        {"never below 1e-12", 2e-12, {1.0}, 1e-12},
        {"rejections grow by 2, 4, 8", 1e-3, {rejected, rejected, rejected}, 1e-3 * 2 * 4 * 8},
        {"capped at 100", 10, {rejected, rejected, rejected}, 100},
        {"an acceptance resets the growth", 1e-3, {rejected, rejected, 0.5, rejected}, 1e-3 * 2 * 4 * 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, because the growth factor of consecutive rejections is state
        // too and would carry over.
        camcalib::Damping damping;
        damping.lambda = c.lambda;
        for (double q : c.qualities) {
            // NaN compares unequal to everything, itself included, so the marker can only be found
            // with isnan.
            if (std::isnan(q)) {
                damping.reject();
            } else {
                damping.accept(q);
            }
        }
        EXPECT_NEAR(damping.lambda, c.expected, 1e-12 * c.expected);
    }
}

TEST(CalibrationPosesOptimization, SolvesAPerturbedRig) {
    const calibration_test::SyntheticRig rig(2);
    camcalib::PosesOptimization opt = calibration_test::loadedOptimizer(rig);
    // A reference into the optimiser's own record: the disturbances below become its starting
    // point, and the same name shows the solution afterwards.
    camcalib::Calibration<double> &calibration = *opt.calibration;
    camcalib::GenericCamera::addIncrement(calibration.intrinsics[0], Eigen::Vector4d(8, -6, 3, -2));
    camcalib::GenericCamera::addIncrement(calibration.intrinsics[1], Eigen::Vector4d(-5, 4, -2, 3));
    // Only camera 1's transform is disturbed. Camera 0's gets no increment from the solver, so an
    // offset there would still be present at the end.
    camcalib::incrementRight(calibration.T_i_c[1], (camcalib::Vector6d() << 0.004, -0.003, 0.002, 0.01, -0.01, 0.005).finished());
    for (auto &entry : opt.poses) {
        camcalib::incrementRight(entry.second, (camcalib::Vector6d() << 0.01, -0.01, 0.005, 0.02, 0.01, -0.02).finished());
    }
    bool converged = false;
    double error = 0, reprojection = 0;
    int points = 0;
    // Each call makes one step from the current state. The limit of 50 turns a solve that does not
    // settle into a failed expectation instead of an endless loop.
    for (int i = 0; i < 50 && !converged; ++i) {
        converged = opt.levenbergMarquardtStep(true, true, 4.0, 1e-10, error, points, reprojection, false);
    }
    EXPECT_TRUE(converged);
    // 8 body poses x 2 cameras x 70 corners = 1120, so no detection was dropped on the way.
    EXPECT_EQ(points, 8 * 2 * 70);
    EXPECT_LT(reprojection / points, 1e-6);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_LT((camcalib::GenericCamera::intrinsicsVector(calibration.intrinsics[c]) - rig.intrinsics).norm(), 1e-5);
    }
    // Camera 0 receives no increment: it is the body frame.
    EXPECT_EQ(calibration.T_i_c[0].translation(), Eigen::Vector3d::Zero());
    // Compared with the rig's true transform, not just with a low error: the views have to
    // determine camera 1's position as well as explain the corners.
    EXPECT_LT((calibration.T_i_c[1].translation() - rig.cameraToBody[1].translation()).norm(), 1e-7);
}

TEST(CalibrationPosesOptimization, EmptyProblemStepIsAcceptedButNotConverged) {
    camcalib::PosesOptimization opt;
    opt.resetCalib(1, {"pinhole"});
    opt.computeOffsets();
    // Starting at -1 shows that the call writes its outputs even when there is nothing to sum; a
    // start at 0 would hide a missing assignment.
    double error = -1, reprojection = -1;
    int points = -1;
    // False although the error is already 0: a caller that loops until convergence needs its own
    // limit on the number of steps when no measurements are loaded.
    EXPECT_FALSE(opt.levenbergMarquardtStep(true, true, 4.0, 1e-8, error, points, reprojection, false));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(points, 0);
    EXPECT_EQ(opt.rejected_steps, 0u);
    EXPECT_EQ(camcalib::GenericCamera::intrinsicsVector(opt.calibration->intrinsics[0]), Eigen::Vector4d::Zero());
}

// A detection so far off that its normal equations overflow: every attempt
// gives a non-finite increment, is rejected with everything restored, and
// the tenth ends the call as converged instead of writing NaN everywhere.
TEST(CalibrationPosesOptimization, NonFiniteStepsAreRejected) {
    const calibration_test::SyntheticRig rig(1);
    camcalib::PosesOptimization opt = calibration_test::loadedOptimizer(rig);
    // The square of 1e306 is far beyond the largest double, about 1.8e308, so the sums become
    // infinite while the detection itself is still a finite number.
    opt.measurements[0].corners[0] = Eigen::Vector2d(1e306, -1e306);
    // A copy, since the step works on the stored pose. The comparison below is exact: a rejected
    // step must put back the saved values, as undoing an increment by its inverse could leave
    // rounding behind.
    const SE3d before = opt.poses.at(0);
    double error = 0, reprojection = 0;
    int points = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(opt.levenbergMarquardtStep(true, true, 0.0, 1e-8, error, points, reprojection, true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(opt.rejected_steps, 10u);
    EXPECT_NE(out.find("[CONVERGED]"), std::string::npos);
    EXPECT_EQ(out.find("[ACCEPTED]"), std::string::npos) << out;
    EXPECT_EQ(opt.poses.at(0).translation(), before.translation());
    EXPECT_TRUE(camcalib::GenericCamera::intrinsicsVector(opt.calibration->intrinsics[0]).allFinite());
    // Ten rejections in a row multiply by 2 * 4 * ... * 1024 = 2^55, about 3.6e16. Even from the
    // floor of 1e-12 that passes 100, so lambda must end exactly at the cap.
    EXPECT_EQ(opt.damping.lambda, 100.0);
}

TEST(CalibrationInitialPoses, ExactCornersGiveTheTruePose) {
    const calibration_test::SyntheticRig rig(1);
    const camcalib::CalibrationPattern pattern(
        R"({"kind": "checkerboard", "targetCols": 7, "targetRows": 10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})");
    camcalib::Calibration<double> calibration;
    calibration.intrinsics.push_back(rig.camera());
    camcalib::CornerMap corners;
    corners[{1, 0}] = rig.detect(2, 0);
    camcalib::DetectedCorners few = rig.detect(3, 0);
    // Cut to 8 corners, one below the 9 passed to computeInitialPoses. Corners, ids and radii are
    // parallel lists and have to be shortened together.
    few.corners.resize(8);
    few.corner_ids.resize(8);
    few.corner_radii.resize(8);
    corners[{2, 0}] = few;

    camcalib::InitialPoseMap poses;
    camcalib::computeInitialPoses(calibration, pattern, corners, poses, 9);
    // The image with too few corners still gets an entry. Users of the map must look at
    // inlier_count, not at whether the key exists.
    ASSERT_EQ(poses.size(), 2u);
    const camcalib::InitialCameraPose &good = poses.at({1, 0});
    EXPECT_EQ(good.inlier_count, 70u);
    // Camera 0 is the body frame, so the camera pose in the pattern can be compared with the body
    // pose directly. The index is 2 because the detection came from that pose; the 1 in the key is
    // only the timestamp it was stored under.
    EXPECT_LT((good.pattern_from_camera.translation() - rig.bodyPoses[2].translation()).norm(), 1e-6);
    EXPECT_EQ(good.reprojected_points.size(), 70u);
    EXPECT_LT((good.reprojected_points[5] - corners[{1, 0}].corners[5]).norm(), 1e-4);
    // Too few corners: not tried.
    const camcalib::InitialCameraPose &skipped = poses.at({2, 0});
    EXPECT_EQ(skipped.inlier_count, 0u);
    EXPECT_TRUE(skipped.reprojected_points.empty());
    EXPECT_EQ(skipped.pattern_from_camera.translation(), Eigen::Vector3d::Zero());

    // Straight lines (no distortion) give the line estimate nothing to fit:
    // it fails and leaves the intrinsics alone, and the homographies of the
    // views find the focal length.
    Eigen::Vector4d fromLines(1, 2, 3, 4);
    // The arguments 1, 2, 3, 4 act as a marker: a partial write before the failure would show in
    // the comparison that follows.
    EXPECT_FALSE(camcalib::estimateFocalFromLines(
        corners[{1, 0}].corners, corners[{1, 0}].corner_ids, pattern, 640, 480, fromLines, 9));
    EXPECT_EQ(fromLines, Eigen::Vector4d(1, 2, 3, 4));
    std::vector<camcalib::DetectedCorners> views;
    // All views are added before references to them are taken, since a growing vector may move its
    // elements and leave the references dangling.
    for (int k = 0; k < 8; ++k) views.push_back(rig.detect(k, 0));
    std::vector<std::reference_wrapper<const camcalib::DetectedCorners>> refs(views.begin(), views.end());
    Eigen::Vector4d fromHomographies;
    // The result is uninitialised until this call succeeds, so a failure has to stop the test
    // before the values are read.
    ASSERT_TRUE(camcalib::initPinholeFromHomographies(refs, pattern, 640, 480, fromHomographies));
    // The call empties the list on success and, as seen below, on failure. It has to be filled
    // again before each use.
    EXPECT_TRUE(refs.empty());
    EXPECT_NEAR(fromHomographies[0], 500, 1);
    EXPECT_NEAR(fromHomographies[1], 500, 1);
    // The principal point is the image centre with pixel centres at whole numbers: 640 / 2 - 0.5 =
    // 319.5 and 480 / 2 - 0.5 = 239.5. It follows from the size alone, so it is exact, while the
    // focal length is an estimate with a tolerance.
    EXPECT_EQ(fromHomographies[2], 319.5);
    EXPECT_EQ(fromHomographies[3], 239.5);
    // A view without a homography fails the whole estimate.
    views[3].corners.resize(3);
    views[3].corner_ids.resize(3);
    refs.assign(views.begin(), views.end());
    EXPECT_FALSE(camcalib::initPinholeFromHomographies(refs, pattern, 640, 480, fromHomographies));
    EXPECT_TRUE(refs.empty());
}

// Noisy corners with a few wrong ones: RANSAC's samples decide the pose to
// the last bit, so the same image must give the same pose on every call
// (one run of a calibration then repeats the next).
TEST(CalibrationInitialPoses, TheSameImageGivesTheSamePoseOnEveryCall) {
    const calibration_test::SyntheticRig rig(1);
    const camcalib::CalibrationPattern pattern(
        R"({"kind": "checkerboard", "targetCols": 7, "targetRows": 10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})");
    camcalib::DetectedCorners detected = rig.detect(2, 0);
    for (std::size_t i = 0; i < detected.corners.size(); ++i) {
        // Sine and cosine of the index give scattered shifts of at most 0.3 pixels per axis
        // without a random generator, so the input itself is the same in each run.
        detected.corners[i] += 0.3 * Eigen::Vector2d(std::sin(7.0 * i), std::cos(11.0 * i));
    }
    for (std::size_t i : {3u, 17u, 40u}) detected.corners[i] += Eigen::Vector2d(25.0, -30.0);
    SE3d first, again;
    const uint64_t inliers =
        camcalib::estimatePoseRansac(rig.camera(), detected.corners, detected.corner_ids, pattern, first);
    // With three of the 70 corners wrong, well over 50 should agree. The check keeps failed
    // estimates, which would also equal each other, from passing the loop below.
    ASSERT_GT(inliers, 50u);
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        // Exact comparison of count, translation and rotation: random samples that continued from
        // one call to the next could change the last bits.
        EXPECT_EQ(inliers,
            camcalib::estimatePoseRansac(rig.camera(), detected.corners, detected.corner_ids, pattern, again));
        EXPECT_EQ(first.translation(), again.translation());
        EXPECT_EQ(first.so3().matrix(), again.so3().matrix());
    }
}

// 7 x 10 = 70 corners, the count expected from the synthetic rig above. Each call gives a new
// object, so no two states share a pattern.
std::shared_ptr<camcalib::CalibrationPattern> checkerboard() {
    return std::make_shared<camcalib::CalibrationPattern>(
        R"({"kind": "checkerboard", "targetCols": 7, "targetRows": 10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})");
}

TEST(CalibrationState, Refusals) {
    // A dataset without an image size is refused before any camera is set up.
    camcalib::CamCalibState noSize(false, 5, "", checkerboard(), "pinhole");
    // Width 0 with a valid height: one bad dimension is enough for the refusal, and the message
    // repeats both.
    noSize.setDataset(std::make_shared<calibration_test::BlankDataset>(3, 1, -1, 0, 48));
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>([&] { noSize.initCamIntrinsics(); }),
        "Kelvaro Image size 0x48 is not positive.");
    testing::internal::GetCapturedStderr();

    // No image with a good initial pose.
    camcalib::CamCalibState state(false, 5, "", checkerboard(), "pinhole");
    auto dataset = std::make_shared<calibration_test::BlankDataset>(3, 2, -1, 640, 480);
    state.setDataset(dataset);
    state.poses_opt->resetCalib(2, {"pinhole", "pinhole"});
    for (int64_t t : dataset->frameTimestamps()) {
        // Camera 0 has corners but no initial pose, and camera 1 has a pose with only 4 inliers.
        // Neither offers a start for any of the timestamps, so no frame is left to optimise.
        state.corners[{t, 0}] = {};
        state.initial_poses[{t, 1}].inlier_count = 4;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>([&] { state.initPosesOptimization(); }),
        "Kelvaro Initializing optimization failed: Only invalid frames.");
    testing::internal::GetCapturedStderr();
    // Without an optimiser a step is a converged no-op.
    state.poses_opt.reset();
    // True ends a loop that steps until convergence; false would keep it running with nothing to
    // work on.
    EXPECT_TRUE(state.optimizePosesStep(camcalib::CamOptArgs(), false, ""));
}

// Cameras chain through the pair with the most shared inliers; a camera
// that shares no image is left at the identity with a warning.
TEST(CalibrationState, ExtrinsicsChain) {
    camcalib::CamCalibState state(false, 5, "", checkerboard(), "pinhole");
    auto dataset = std::make_shared<calibration_test::BlankDataset>(2, 3, -1, 640, 480);
    state.setDataset(dataset);
    state.poses_opt->resetCalib(3, {"pinhole", "pinhole", "pinhole"});
    const std::vector<int64_t> &t = dataset->frameTimestamps();
    const SE3d p0(SO3d(), Eigen::Vector3d(0.1, 0.2, -0.5));
    const SE3d p1(SO3d::exp(Eigen::Vector3d(0, 0.1, 0)), Eigen::Vector3d(0.2, 0.2, -0.5));
    // Cameras 0 and 1 meet in the first image, 1 and 2 in the second. Camera 2 could only be
    // reached through camera 1, and its 4 inliers rule that link out.
    state.initial_poses[{t[0], 0}] = {p0, 40, {}};
    state.initial_poses[{t[0], 1}] = {p1, 30, {}};
    state.initial_poses[{t[1], 1}] = {p1, 50, {}};
    state.initial_poses[{t[1], 2}] = {p0, 4, {}}; // below min_inliers: no pair
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    state.initCamExtrinsics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nEstimating initial extrinsics.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Camera #2 shares no image with the camera placed before it: its transform is not estimated.\n");
    const camcalib::Calibration<double> &calibration = *state.calibration();
    // Both poses map into the pattern frame, so the inverse of the first times the second cancels
    // the pattern and leaves camera 1 relative to camera 0, the body frame.
    const SE3d expected = p0.inverse() * p1;
    EXPECT_LT((calibration.T_i_c[1].translation() - expected.translation()).norm(), 1e-12);
    EXPECT_EQ(calibration.T_i_c[2].translation(), Eigen::Vector3d::Zero());
}

TEST(CalibrationState, RemoveInvalidPoses) {
    camcalib::InitialPoseMap poses;
    poses[{1, 0}].pattern_from_camera.translation() = Eigen::Vector3d(0.001, 0, 0);
    // Just above the limit and kept, while exactly 0.001 is removed, so the limit itself counts as
    // invalid.
    poses[{2, 0}].pattern_from_camera.translation() = Eigen::Vector3d(0.0010001, 0, 0);
    // Indexing alone inserts a default entry with zero translation, which is what
    // computeInitialPoses leaves for an image it did not try.
    poses[{3, 0}];
    testing::internal::CaptureStdout();
    camcalib::removeInvalidPoses(poses);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed 2/3 invalid poses.\n");
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses.begin()->first.timestamp_ns, 2);
}

} // namespace poses_optimization_test
