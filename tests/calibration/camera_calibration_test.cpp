// The camera calibration end to end: rendered recordings of a checkerboard
// seen through a radial-tangential lens and of an AprilTag grid seen through
// a fisheye lens, calibrated from the driver down, against the renderer's
// true lens and rig.

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camcalib/camera/kannala_brandt_camera4.hpp"
#include "camcalib/camera/pinhole_radtan8_camera.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace camera_calibration_test {

using namespace kelvaro::test;

// About 9 px of barrel distortion in the image corners at fx = 500.
const std::vector<double> MILD_RADTAN = {-0.04, 0.01, 2e-4, -1e-4, 0.0, 0.0, 0.0, 0.0};

// Shared settings of the recordings: 640 x 480 at 4 images per second for 30 s, so about 120
// images per camera. The tests adjust the returned options before they generate the recording.
SampleRecordingOptions calibrationRecording(SampleTarget target, SampleLens lens, SampleCameras cameras) {
    SampleRecordingOptions o;
    o.cameras = cameras;
    o.lens = lens;
    o.target = target;
    o.width = 640;
    o.height = 480;
    // The fisheye keeps the focal length and distortion that the options start with; the test
    // compares it with 250 px and the four coefficients written out there, so the two must agree.
    if (lens == SampleLens::radialTangential) {
        o.focalLength = 500;
        o.distortion = MILD_RADTAN;
    }
    o.targetWander = lens == SampleLens::fisheye ? 0.6 : 0.42;
    o.lossless = true;
    o.frameRate = 4;
    o.duration = 30;
    o.supersampling = 2;
    o.imageNoise = 1.0;
    return o;
}

// A visual-only run's arguments for a recording folder.
kelvaro::calibration::Args visualArgs(const std::string &folder, const char *patternType = "checkerboard-7x10",
    float tagSize = 0.03f) {
    // The camera model is not set here, so a test that doesn't choose one runs with the default of
    // Args. The tag size is passed for the checkerboard too.
    kelvaro::calibration::Args args;
    args.dataset_path = folder;
    args.pattern_type = patternType;
    args.tag_size = tagSize;
    args.visual_only = true;
    return args;
}

// Runs the calibration with its progress captured into `out`.
std::string runCapturing(kelvaro::calibration::Args &args, std::string &out) {
    // The arguments are taken by reference because run changes them: the cache test reads back the
    // completed cache_path.
    testing::internal::CaptureStdout();
    std::string text;
    try {
        text = kelvaro::calibration::run(args);
    } catch (...) {
        // The capture must be closed on this path as well; left open, the next CaptureStdout would
        // abort the test program. The exception then goes on to the caller.
        out = testing::internal::GetCapturedStdout();
        throw;
    }
    out = testing::internal::GetCapturedStdout();
    return text;
}

// A lens has two names here: camModel is what the arguments take, expectedModel is what the
// resulting JSON calls it. The coefficient count excludes the four pinhole values.
struct CalibrationCase {
    const char *name;
    SampleTarget target;
    SampleLens lens;
    const char *patternType;
    float tagSize;
    const char *camModel;
    const char *expectedModel;
    std::size_t coefficients;
};

// The pixel with the lens's distortion taken out: the ray through it
// imaged by the ideal lens of the same focal lengths and principal point
// (perspective for the radial-tangential lens, equidistant for the fisheye,
// whose rays reach beyond 90° where perspective has none).
Eigen::Vector2d undistortedPixel(const Eigen::Vector4d &ray, const Eigen::Vector4d &k, bool fisheye) {
    // For the fisheye this value is replaced below, so a ray with z = 0 does no harm there.
    Eigen::Vector2d m(ray.x() / ray.z(), ray.y() / ray.z());
    if (fisheye) {
        const double r = std::hypot(ray.x(), ray.y());
        // With atan2 the angle goes on past 90° when z turns negative. The ray (1, 0, 0) has theta
        // = 1.571 and, with a focal length of 250 px, lands 393 px from the principal point, where
        // x / z would be infinite.
        const double theta = std::atan2(r, ray.z());
        // On the axis r is 0 and the direction would be 0 / 0, so the centre is set directly.
        m = r > 0 ? Eigen::Vector2d(theta * ray.x() / r, theta * ray.y() / r) : Eigen::Vector2d(0, 0);
    }
    return Eigen::Vector2d(k[0] * m.x() + k[2], k[1] * m.y() + k[3]);
}

// Judges the estimate in three ways: the pinhole values against the true ones, the distortion by
// comparing rays over a grid of pixels, and the reprojection errors the run reports.
TEST(CameraCalibration, RenderedRecordings) {
    const std::vector<CalibrationCase> cases = {
        {"checkerboard radtan", SampleTarget::checkerboard, SampleLens::radialTangential, "checkerboard-7x10", 0.03f,
            "pinhole-radtan8", "brown-conrady", 8},
        {"aprilgrid fisheye", SampleTarget::aprilgrid, SampleLens::fisheye, "aprilgrid-6x6", 0.05f, "kb4",
            "kannala-brandt4", 4},
    };
    for (const CalibrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the two recordings apart.
        kelvaro_test::TempDir dir;
        const SampleRecordingOptions o = calibrationRecording(c.target, c.lens, SampleCameras::mono);
        generateSampleRecording(dir.path(), o);

        kelvaro::calibration::Args args = visualArgs(dir.path(), c.patternType, c.tagSize);
        args.cam_model = c.camModel;
        std::string out;
        const std::string text = runCapturing(args, out);
        // An empty result would make the JSON parser throw; stopping here shows the captured
        // progress instead.
        ASSERT_FALSE(text.empty()) << out;
        const nlohmann::json result = nlohmann::json::parse(text);
        const nlohmann::json &camera = result["calibration"]["cameras"].at(0);
        EXPECT_EQ(camera["model"], c.expectedModel);
        // This has to stop the test, not just note a failure: the maps below read 8 or 12 values
        // straight from the vector and would run past its end if coefficients were missing.
        ASSERT_EQ(camera["distortionCoefficients"].size(), c.coefficients);

        const bool fisheye = c.lens == SampleLens::fisheye;
        const double f = fisheye ? 250.0 : 500.0;
        // The tolerance is relative: 1 px at 500 and 0.5 px at 250.
        EXPECT_NEAR(camera["focalLengthX"].get<double>(), f, 0.002 * f);
        EXPECT_NEAR(camera["focalLengthY"].get<double>(), f, 0.002 * f);
        // Pixel centres lie at whole numbers, so the middle of 640 columns is 639 / 2 = 319.5.
        EXPECT_NEAR(camera["principalPointX"].get<double>(), 319.5, 1.0);
        EXPECT_NEAR(camera["principalPointY"].get<double>(), 239.5, 1.0);

        // The order fx, fy, cx, cy and then the coefficients is the parameter order of the camera
        // models, which lets the vector be mapped onto them without rearranging.
        std::vector<double> estimated = {camera["focalLengthX"], camera["focalLengthY"], camera["principalPointX"],
            camera["principalPointY"]};
        for (const auto &k : camera["distortionCoefficients"]) estimated.push_back(k.get<double>());
        double worst = 0;
        // Across the image but for a 16-pixel rim: no detector finds a corner
        // there (its refinement window would leave the image), so the rim is
        // extrapolation on any recording.
        constexpr double RIM = 16;
        // Nine rows from 16 to 463 in steps of 55.875, and nine columns from 16 to 623 in steps of
        // 75.875. The 1e-9 keeps the last row and column when the added steps round slightly
        // upwards.
        for (double y = RIM; y <= 479 - RIM + 1e-9; y += (479 - 2 * RIM) / 8) {
            for (double x = RIM; x <= 639 - RIM + 1e-9; x += (639 - 2 * RIM) / 8) {
                Eigen::Vector4d trueRay, estimatedRay;
                bool ok;
                if (fisheye) {
                    // The true lens of the recording, written out a second time; it has to change
                    // together with the recording's settings.
                    const camcalib::KannalaBrandtCamera4<double> truth(
                        (Eigen::Matrix<double, 8, 1>() << 250, 250, 319.5, 239.5, 0.05, -0.01, 0.002, 0.0).finished());
                    const camcalib::KannalaBrandtCamera4<double> model(Eigen::Map<Eigen::Matrix<double, 8, 1>>(estimated.data()));
                    ok = truth.unproject({x, y}, trueRay) && model.unproject({x, y}, estimatedRay);
                } else {
                    Eigen::Matrix<double, 12, 1> p;
                    p << 500, 500, 319.5, 239.5, MILD_RADTAN[0], MILD_RADTAN[1], MILD_RADTAN[2], MILD_RADTAN[3], 0, 0, 0, 0;
                    const camcalib::PinholeRadtan8Camera<double> truth(p);
                    const camcalib::PinholeRadtan8Camera<double> model(Eigen::Map<Eigen::Matrix<double, 12, 1>>(estimated.data()));
                    ok = truth.unproject({x, y}, trueRay) && model.unproject({x, y}, estimatedRay);
                }
                // A failed unprojection may leave a ray unset, so the rays must not be used after
                // it.
                ASSERT_TRUE(ok) << x << ", " << y;
                // Each ray is imaged with the focal lengths and principal point of its own model.
                // Without distortion both would return the starting pixel whatever those values
                // are, so the distance measures the distortion, while the pinhole values have
                // their own checks above.
                const Eigen::Vector4d trueK(f, f, 319.5, 239.5);
                const Eigen::Vector4d estimatedK(estimated[0], estimated[1], estimated[2], estimated[3]);
                const double d =
                    (undistortedPixel(trueRay, trueK, fisheye) - undistortedPixel(estimatedRay, estimatedK, fisheye)).norm();
                worst = std::max(worst, d);
            }
        }
        EXPECT_LT(worst, 0.3) << camera.dump();

        // The mean is over single corners, so an image with many corners weighs more than one with
        // few.
        double sum = 0;
        std::size_t count = 0;
        for (const auto &element : result["report"]["data"]) {
            for (const auto &e : element["error_cam"]) {
                sum += e.get<double>();
                ++count;
            }
        }
        // Besides asking for enough detections, this keeps the division below from running on a
        // count of zero.
        ASSERT_GT(count, 1000u);
        EXPECT_LT(sum / double(count), 0.3);
        // Progress: the phase, then one console line rewritten per iteration.
        for (const char *line : {"\n--- Camera calibration phase\n", "\nInitialized optimization.\n",
                 "\rIteration 1/70. Mean reprojection error: ", "\nSkipping IMU-camera extrinsics calibration.\n",
                 "\nCalibration result:\n"}) {
            // Each text is searched for on its own, so their order in the output is not checked.
            EXPECT_NE(out.find(line), std::string::npos) << line;
        }
    }
}

// Reads a matrix stored as a list of rows. A missing row or column, or an entry that is not a
// number, throws instead of leaving a value unset.
Eigen::Matrix4d matrixOf(const nlohmann::json &rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows.at(std::size_t(r)).at(std::size_t(c)).get<double>();
    }
    return m;
}

// Camera 0 is the rig's reference: its matrix is the identity and the
// second camera's is the transform from the first camera's frame into its own.
TEST(CameraCalibration, StereoRig) {
    kelvaro_test::TempDir dir;
    SampleRecordingOptions o =
        calibrationRecording(SampleTarget::checkerboard, SampleLens::radialTangential, SampleCameras::stereo);
    // Must be set before the recording is generated, and the truth must be built from the same
    // options, or the two would describe different setups.
    o.targetWander = 0.3;
    generateSampleRecording(dir.path(), o);
    const SampleCalibrationTruth truth(o);

    kelvaro::calibration::Args args = visualArgs(dir.path());
    std::string out;
    const std::string text = runCapturing(args, out);
    ASSERT_FALSE(text.empty()) << out;
    const nlohmann::json cameras = nlohmann::json::parse(text)["calibration"]["cameras"];
    ASSERT_EQ(cameras.size(), 2u);
    // So tight a limit means that camera 0 is held fixed, not estimated close to the identity.
    EXPECT_TRUE(matrixOf(cameras[0]["imuToCamera"]).isApprox(Eigen::Matrix4d::Identity(), 1e-12));

    // Camera 1 from IMU times IMU from camera 0: the IMU cancels out and camera 1 from camera 0
    // remains. That is what the imuToCamera field holds in a visual-only run.
    const Eigen::Matrix4d expected = truth.imuToCamera(1) * truth.imuToCamera(0).inverse();
    const Eigen::Matrix4d estimated = matrixOf(cameras[1]["imuToCamera"]);
    // The identity if both agree, so its translation and its rotation are the errors themselves.
    const Eigen::Matrix4d error = expected.inverse() * estimated;
    const double offset = error.topRightCorner<3, 1>().norm();
    EXPECT_LT(offset, 0.001) << estimated;
    // The angle of the axis-angle form gives the whole rotation error as one number, whichever
    // axis it is about.
    const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(error.topLeftCorner<3, 3>())).angle();
    EXPECT_LT(angle * 180 / M_PI, 0.1) << estimated;
}

// A run from the recording's own calibration.json, and a second run that
// takes its corners and initial poses from the cache of the first.
TEST(CameraCalibration, BaseCalibrationAndCaches) {
    kelvaro_test::TempDir dir;
    SampleRecordingOptions o =
        calibrationRecording(SampleTarget::checkerboard, SampleLens::radialTangential, SampleCameras::mono);
    // Ten seconds are about 40 images, which keeps the four runs over this one recording short.
    o.duration = 10;
    generateSampleRecording(dir.path(), o);

    struct Case {
        const char *camModel;
        const char *intrinsicsLine;
    };
    // The recording's calibration has the radial-tangential model. Asking for the same model
    // copies its intrinsics; asking for kb4 drops them, yet the extrinsics are used in both cases.
    const Case cases[] = {
        {"pinhole-radtan8", "Camera #0: Copied base camera calibration.\n"},
        {"kb4", "Camera #0: Base camera calibration model `pinhole-radtan8` does not match `--cam_model kb4`, "
                "replacing intrinsics.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.camModel);
        kelvaro::calibration::Args args = visualArgs(dir.path());
        args.cam_model = c.camModel;
        args.use_base_calibration = true;
        std::string out;
        const std::string text = runCapturing(args, out);
        ASSERT_FALSE(text.empty()) << out;
        EXPECT_NE(out.find(c.intrinsicsLine), std::string::npos) << out;
        EXPECT_NE(out.find("Using initial extrinsics from base calibration.\n"), std::string::npos) << out;
        const nlohmann::json result = nlohmann::json::parse(text);
        // The report shows the calibration the run started from, so the model is brown-conrady for
        // the kb4 run too.
        EXPECT_EQ(result["report"]["base_calibration"]["cameras"][0]["model"], "brown-conrady");
        // One limit of 1 percent serves both models, wider than the 0.2 percent above.
        EXPECT_NEAR(result["calibration"]["cameras"][0]["focalLengthX"].get<double>(), 500, 5);
    }

    // The folder lies inside the temporary one, so the first run finds no cache. It is given
    // without a closing slash, which run is expected to add.
    const std::string cache = dir.path() + "/cache";
    std::string first;
    for (int run = 0; run < 2; ++run) {
        kelvaro::calibration::Args args = visualArgs(dir.path());
        args.cache_path = cache;
        std::string out;
        const std::string text = runCapturing(args, out);
        ASSERT_FALSE(text.empty()) << out;
        EXPECT_EQ(args.cache_path, cache + "/");
        // Compares two truth values: the line must be missing in the first run, which has nothing
        // to load, and present in the second.
        EXPECT_EQ(out.find("Loaded detected corners from: " + cache + "/detected_corners.cereal\n") != std::string::npos,
            run == 1) << out;
        EXPECT_EQ(out.find("Loaded initial poses from:    " + cache + "/init_poses.cereal\n") != std::string::npos,
            run == 1) << out;
        // The double slash is part of the expected text: the path already ends in a slash when the
        // output part is appended.
        EXPECT_NE(out.find("Calibration written to: " + cache + "//output/calibration.json"), std::string::npos) << out;
        const nlohmann::json calibration = nlohmann::json::parse(text)["calibration"];
        if (run == 0) {
            first = calibration.dump();
        } else {
            // The same corners and poses give the same solution.
            const nlohmann::json a = nlohmann::json::parse(first)["cameras"][0];
            // The focal length has to agree to a thousandth of a pixel, not bit for bit.
            EXPECT_NEAR(a["focalLengthX"].get<double>(), calibration["cameras"][0]["focalLengthX"].get<double>(), 1e-3);
        }
    }
}

} // namespace camera_calibration_test
