// The checks a calibration run makes before it trusts its data and its
// result: views per camera model, image coverage, and each phase's solution.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/calibration_checks.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "error_text.hpp"

namespace calibration_checks_test {

using namespace camcalib;

// `views` images of a 4 x 4 grid of corners, detected exactly where the
// solution reprojects them but for `offset` pixels along x.
struct CheckScene {
    // One pinhole camera with focal length 400 px and principal point (320, 240), for 640x480
    // images: values that pass the plausibility checks until a test changes them.
    Calibration<double> calibration;
    std::vector<CornerFrameData> measurements;
    // Keyed by timestamp and camera 0, matching the measurements one to one. It does not depend on
    // the offset, so the reprojections of one scene fit the measurements of another with as many
    // views.
    ProjectedCornerMap reprojected;

    // Points are 150 px apart in x and 130 px in y, and each view shifts them 5 px to the right.
    // In view 9, id 15 lands at (535, 430), still inside the image. Each corner's error is exactly
    // the offset, so expected means can be worked out by hand.
    CheckScene(std::size_t views, double offset) {
        GenericCamera camera = parseCameraType("pinhole");
        GenericCamera::setPinholeIntrinsics(camera, Eigen::Vector4d(400, 400, 320, 240));
        calibration.intrinsics = {camera};
        calibration.T_i_c = {SE3d()};
        calibration.resolution = {{640, 480}};
        for (std::size_t v = 0; v < views; ++v) {
            CornerFrameData frame;
            frame.timestamp_ns = int64_t(v) * 100'000'000;
            ProjectedCorners projected;
            for (int id = 0; id < 16; ++id) {
                const Eigen::Vector2d p(40.0 + 150 * (id % 4) + 5 * double(v), 40.0 + 130 * (id / 4));
                projected.points.push_back(p);
                projected.valid.push_back(true);
                frame.corners.push_back(p + Eigen::Vector2d(offset, 0));
                frame.corner_ids.push_back(id);
            }
            reprojected[FrameCameraKey{frame.timestamp_ns, 0}] = projected;
            measurements.push_back(frame);
        }
    }
};

// Returns the error text of a check, or "<no exception>" if it passes, and keeps whatever it
// prints to stderr out of the test log.
std::string checkFailure(const std::function<void()> &check) {
    testing::internal::CaptureStderr();
    const std::string error = kelvaro::test::errorText(check);
    testing::internal::GetCapturedStderr();
    return error;
}

TEST(CalibrationChecks, SolutionsThatFailAreNamedWithTheirFigures) {
    const struct {
        const char *name;
        std::function<void(CheckScene &)> spoil;
        const char *error; // part of the error text; "" : the solution passes
    } cases[] = {
        {"a good solution", [](CheckScene &) {}, ""},
        {"reprojections 50 px off",
            [](CheckScene &s) {
                // Adds to the 0.5 px the scene already has, so every corner is 50.5 px off and the
                // mean equals the percentile. Ten images of 16 corners make the 160 in the
                // message.
                for (CornerFrameData &f : s.measurements) {
                    for (Eigen::Vector2d &c : f.corners) c.x() += 50;
                }
            },
            "camera #0 reprojection error mean 50.5 px, 95th percentile 50.5 px (limits 3 and 10 px) over 160 corners in "
            "10 images"},
        {"a few wild corners",
            [](CheckScene &s) {
                // Spoils 16 of 160 corners. Each is then about 20 px off, so the mean is (16 * 20
                // + 144 * 0.5) / 160 = 2.45 px, under its limit of 3. The 95th percentile falls
                // among the spoiled tenth and exceeds its limit of 10, so it alone catches this.
                for (Eigen::Vector2d &c : s.measurements[0].corners) c.y() += 20;
            },
            "mean 2.45 px, 95th percentile 20 px"},
        {"corners the solution cannot project",
            [](CheckScene &s) {
                for (auto &entry : s.reprojected) entry.second.valid.assign(16, false);
            },
            "160 not projectable"},
        {"a focal length of a few pixels",
            [](CheckScene &s) {
                // Only the calibration changes; the stored reprojections still fit to 0.5 px. The
                // figures themselves must be refused however small the error is.
                GenericCamera::setPinholeIntrinsics(s.calibration.intrinsics[0], Eigen::Vector4d(4.6, 1.6, 320, 240));
            },
            "camera #0 focal length 4.6 x 1.6 px is implausible for a 640x480 image (64 to 12800 px)"},
        {"a principal point at the border",
            [](CheckScene &s) {
                // The middle 60 % of 640 px runs from 128 to 512, so 620 is outside although still
                // within the image.
                GenericCamera::setPinholeIntrinsics(s.calibration.intrinsics[0], Eigen::Vector4d(400, 400, 620, 240));
            },
            "principal point (620.0, 240.0) px lies outside the middle 60 % of the 640x480 image"},
        {"no image reprojected", [](CheckScene &s) { s.reprojected.clear(); }, "has no image the solution reprojects"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene per case, since spoil changes it in place.
        CheckScene scene(10, 0.5);
        c.spoil(scene);
        const std::string error =
            checkFailure([&] { checkSolution("camera", scene.calibration, scene.measurements, scene.reprojected); });
        // The continue matters: searching for an empty string succeeds in any text, so a passing
        // case would otherwise prove nothing.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "<no exception>");
            continue;
        }
        EXPECT_EQ(error.find("Kelvaro Calibration check failed after the camera phase: "), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("The result is not written."), std::string::npos) << error;
    }

    // Biases of 14 m/s^2 are no accelerometer's.
    Calibration<double> imu;
    // A default record has to pass, which shows that the failure below comes from the bias alone.
    EXPECT_EQ(checkFailure([&] { checkImuSolution(imu); }), "<no exception>");
    imu.calib_accel_bias.param.head<3>() = Eigen::Vector3d(14, 0, 0);
    EXPECT_NE(checkFailure([&] { checkImuSolution(imu); }).find("IMU biases of 14 m/s^2"), std::string::npos);
}

TEST(CalibrationChecks, EachModelNeedsItsViews) {
    const struct {
        const char *model;
        std::size_t views;
    } needs[] = {{"pinhole", 3}, {"ucm", 4}, {"eucm", 4}, {"ds", 4}, {"kb2", 4}, {"kb4", 5}, {"pinhole-radtan4", 5},
        {"pinhole-radtan8", 7}, {"kb18", 12}};
    // Tries both sides of each limit: exactly the minimum passes and one view fewer fails. A
    // changed minimum therefore has to be changed in this table too.
    for (const auto &n : needs) {
        const GenericCamera camera = parseCameraType(n.model);
        EXPECT_EQ(minimumViews(camera), n.views) << n.model;
        EXPECT_EQ(checkFailure([&] { checkViewCounts({camera}, CheckScene(n.views, 0).measurements); }),
            "<no exception>")
            << n.model;
        EXPECT_NE(checkFailure([&] { checkViewCounts({camera}, CheckScene(n.views - 1, 0).measurements); })
                      .find("Too few views for camera #0: " + std::to_string(n.views - 1) + " images with the pattern"),
            std::string::npos)
            << n.model;
    }
    // Views of four corners leave too few coordinates for their poses.
    CheckScene sparse(20, 0);
    // Twenty views are plenty for a pinhole, so the view count cannot be what fails. Four corners
    // give 8 coordinates against the 6 unknowns of a pose, leaving 2 per view for the lens. Points
    // and ids are cut together to keep the lists equally long.
    for (CornerFrameData &f : sparse.measurements) {
        f.corners.resize(4);
        f.corner_ids.resize(4);
    }
    EXPECT_NE(checkFailure([&] { checkViewCounts({parseCameraType("pinhole")}, sparse.measurements); })
                  .find("Too few corners for camera #0: 80 corners in 20 images"),
        std::string::npos);
}

// The camera-IMU solution against the camera phase's 0.2 px: a little worse
// passes, far worse means IMU data that does not agree with the images.
TEST(CalibrationChecks, CameraImuSolutionsFarWorseThanTheCameraPhaseFail) {
    // Measurements 0.2 px off paired with reprojections from a second scene, which are the same
    // for any offset, give a mean of 0.2 px for camera 0.
    const std::vector<ReprojectionFigures> cameraPhase = {
        reprojectionFigures(CheckScene(10, 0.2).measurements, CheckScene(10, 0).reprojected, 0)};
    // The limit here is 0.7 px, so 0.6 passes and 0.8 fails. Both failing values are below the 3
    // px mean limit of the single-phase check, so only the comparison with the camera phase finds
    // them. The flag selects the advice: optimising the time offset is suggested only when that
    // has not been done.
    const struct {
        double offset; // of the camera-IMU reprojections, pixels
        bool timeOffsetOptimized;
        const char *error; // part of the error text; "": the solution passes
    } cases[] = {
        {0.2, false, ""},
        {0.6, false, ""},
        {0.8, false,
            "camera-IMU phase: camera #0 reprojection error mean 0.8 px against 0.2 px after the camera phase (limit "
            "0.7 px): the IMU data does not agree with the images. If the camera and IMU clocks are not synchronised, "
            "use --opt_cam_time_offset"},
        {1.8, true, "mean 1.8 px against 0.2 px after the camera phase (limit 0.7 px): the IMU data does not agree with "
                    "the images. Check that the IMU data and the frames are of the same rig and time, that the IMU "
                    "samples are in rad/s and m/s^2 and that the pattern size is in metres."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        CheckScene scene(10, c.offset);
        const std::string error = checkFailure([&] {
            // Takes the earlier figures first, then the scene of the later phase they are compared
            // with.
            checkImuAgreement(
                cameraPhase, scene.calibration, scene.measurements, scene.reprojected, c.timeOffsetOptimized);
        });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "<no exception>");
            continue;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("The result is not written."), std::string::npos) << error;
    }
}

// Base intrinsics are where the camera phase starts: ones that cannot be a
// lens for the recording's images are named before anything runs.
TEST(CalibrationChecks, ImplausibleBaseIntrinsicsAreNamed) {
    // A starting value is held to less than a result: principal point (10, 470) is accepted
    // because it is inside the image, though far from its middle. The second and third failing
    // cases spoil one axis each, so both components must be checked.
    const struct {
        Eigen::Vector4d intrinsics;
        const char *error; // part of the error text; "": accepted
    } cases[] = {
        {{400, 400, 320, 240}, ""},
        {{4000, 4000, 10, 470}, ""},
        {{1e300, 1e300, 320, 240}, "Base calibration: camera #0 focal length 1e+300 x 1e+300 px is implausible for the "
                                   "640x480 images of the recording (64 to 12800 px)"},
        {{400, 1e-300, 320, 240}, "camera #0 focal length 400 x 1e-300 px is implausible"},
        {{400, 400, -1e12, 240}, "Base calibration: camera #0 principal point (-1e+12, 240) px lies outside the 640x480 "
                                 "images of the recording"},
        {{400, 400, 320, 4800}, "principal point (320, 4800) px lies outside"},
    };
    // These cases have no name, so the expected text labels a failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        CheckScene scene(1, 0);
        // Replaces the plausible intrinsics of the scene; the 640x480 size is passed to the check
        // separately, as the recording's.
        GenericCamera::setPinholeIntrinsics(scene.calibration.intrinsics[0], c.intrinsics);
        const std::string error = checkFailure([&] { checkBaseIntrinsics(scene.calibration, 640, 480); });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "<no exception>");
            continue;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The message must also tell the user how to go on without the base calibration.
        EXPECT_NE(error.find("without --use_base_calibration"), std::string::npos) << error;
    }
}

// Ten images of the pattern: a camera standing still, turning only about its
// optical axis or trembling gives one view; tilts 10 degrees apart give ten.
TEST(CalibrationChecks, ViewsCountByTheirTilts) {
    // Trembling by 0.017 rad keeps any two normals within 2 degrees, below the 5 that separate
    // tilts. In the last case 0.1745 rad is 10 degrees, so k from 0 to 9 runs from -45 to 45
    // degrees and each image counts.
    const struct {
        const char *name;
        std::function<SO3d(int)> rotation; // pattern from camera, of image k
        std::size_t tilts;
    } cases[] = {
        {"standing still", [](int) { return SO3d::exp(Eigen::Vector3d(0.2, 0.1, 0)); }, 1},
        {"turning about the optical axis", [](int k) { return SO3d::exp(Eigen::Vector3d(0, 0, 0.3 * k)); }, 1},
        {"trembling by a degree", [](int k) { return SO3d::exp(0.017 * Eigen::Vector3d(std::sin(k), std::cos(k), 0)); },
            1},
        {"tilting by 10 degrees", [](int k) { return SO3d::exp(Eigen::Vector3d(0.1745 * (k - 4.5), 0, 0)); }, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CheckScene scene(10, 0);
        InitialPoseMap poses;
        std::vector<Eigen::Vector3d> normals;
        for (int k = 0; k < 10; ++k) {
            // The pose goes under the timestamp of the matching measurement, so the check can pair
            // each image with its tilt.
            InitialCameraPose &pose = poses[FrameCameraKey{scene.measurements[k].timestamp_ns, 0}];
            pose.pattern_from_camera = SE3d(c.rotation(k), Eigen::Vector3d(0, 0, -1));
            // The position is the same for all images, leaving rotation as the only difference
            // between views.
            pose.inlier_count = 16;
            // The inverse takes the pattern's z axis into camera coordinates. A turn about the
            // optical axis leaves it at (0, 0, 1) for every k, so ten images count as one tilt.
            normals.push_back(c.rotation(k).inverse() * Eigen::Vector3d::UnitZ());
        }
        EXPECT_EQ(distinctTilts(normals), c.tilts);
        const GenericCamera pinhole = parseCameraType("pinhole"), radtan = parseCameraType("pinhole-radtan8");
        // The same views are judged for a model that needs 3 tilts and for one that needs 7, so
        // the limit must follow the model.
        const std::string pinholeError = checkFailure([&] { checkViewVariety({pinhole}, scene.measurements, poses); });
        const std::string radtanError = checkFailure([&] { checkViewVariety({radtan}, scene.measurements, poses); });
        // 7 is the larger of the two needs, so above it both models pass. Below it both are
        // expected to fail with "only 1 tilt"; a new case with 2 to 6 tilts would need a branch of
        // its own.
        if (c.tilts >= 7) {
            EXPECT_EQ(pinholeError, "<no exception>");
            EXPECT_EQ(radtanError, "<no exception>");
            continue;
        }
        EXPECT_EQ(pinholeError.find("Kelvaro Too few different views for camera #0: its 10 images show the pattern at "
                                    "only 1 tilt (normals 5 degrees apart), but the pinhole model needs at least 3."),
            0u)
            << pinholeError;
        EXPECT_NE(radtanError.find("the pinhole-radtan8 model needs at least 7"), std::string::npos) << radtanError;
    }
}

TEST(CalibrationChecks, UncoveredImagePartsAreNamed) {
    CheckScene scene(5, 0);
    // Poor coverage is a warning, not an error, so the test reads stderr instead of catching an
    // exception. The grid columns start at x = 40, 190, 340 and 490 and the rows at y = 40, 170,
    // 300 and 430, one in each 160 x 120 px cell, so nothing may be printed.
    testing::internal::CaptureStderr();
    warnUncoveredImage(scene.measurements, 1, 640, 480);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the left half of the image saw the pattern.
    for (CornerFrameData &f : scene.measurements) {
        // The largest x is 490 + 4 * 5 = 510, which shrinks to 229.5. That is left of the centre
        // at 320 but past 160, so both left columns stay covered and the two right ones, 8 cells,
        // are empty.
        for (Eigen::Vector2d &c : f.corners) c.x() *= 0.45;
    }
    testing::internal::CaptureStderr();
    warnUncoveredImage(scene.measurements, 1, 640, 480);
    const std::string warning = testing::internal::GetCapturedStderr();
    // The names run row by row from the top, and within a row from left to right; only the start
    // of the list is compared.
    EXPECT_NE(warning.find("Kelvaro WARN: Camera #0: the pattern never reached 8 of the 16 cells of a 4x4 grid over "
                           "the image (top centre-right, top right, upper middle centre-right"),
        std::string::npos)
        << warning;
}

} // namespace calibration_checks_test
