// Calibration as the frame inputs see it: frame-to-camera maps, scaled and
// rotated widths, intrinsics completion and the checks with their texts.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "../error_text.hpp"
#include "api/calibration_access.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace test {
namespace calibration_access {

// Turns lists of camera calibrations and a set of parameters into an api::Calibration and checks
// what frames then get from it. The tests start from camera(), alter something and pass the result
// through build(); errors are read from the exception text, warnings from captured stderr.
// Parameters travel both ways: they steer the build, and the build writes a time shift and an
// output transform back into them. camera() makes its two focal lengths differ by one pixel and
// moves the extrinsics by 0.1, so that swapped axes or a lost translation show.
api::CameraCalibration camera(double focal = 500, int width = 1280, int height = 720) {
    api::CameraCalibration c;
    c.imuToCamera = Eigen::Matrix4d::Identity();
    c.imuToCamera(0, 3) = 0.1;
    c.cameraModel.focalLengthX = focal;
    c.cameraModel.focalLengthY = focal + 1;
    c.cameraModel.principalPointX = 640;
    c.cameraModel.principalPointY = 360;
    c.imageWidth = width;
    c.imageHeight = height;
    return c;
}

// `p` is not const because the build also writes to it. Without scales, each camera in the list
// gets the factor 1.0.
std::unique_ptr<api::Calibration> build(const api::CameraCalibrationList &cameras, odometry::Parameters &p,
    std::vector<double> scales = {}) {
    if (scales.empty()) scales.assign(cameras.size(), 1.0);
    return api::buildCalibration(cameras, scales, p);
}

TEST(CalibrationAccess, FrameToCameraMapAndItsErrors) {
    odometry::Parameters p;
    api::CameraCalibrationList two = {camera(400), camera(600)};
    EXPECT_EQ(build(two, p)->getFrameToCamera(), (std::vector<std::uint64_t>{0, 1}));

    p.odometry.frameToCameraInd = {1, 0};
    auto swapped = build(two, p);
    // Entry i of the map names the camera of frame i, so frame 0 now gets camera 1 with its focal
    // length of 600.
    EXPECT_DOUBLE_EQ(swapped->getCamera(0).cameraModel.focalLengthX, 600);
    EXPECT_EQ(errorText([&] { swapped->getCamera(2); }), "Kelvaro error: Cannot get camera for frame 2 / 2.");
    EXPECT_EQ(errorText([&] { swapped->getExtrinsics(5); }), "Kelvaro error: Cannot get extrinsics for frame 5 / 2.");

    p.odometry.frameToCameraInd = {2};
    EXPECT_EQ(errorText([&] { build(two, p); }),
        "Kelvaro error: Invalid index 2 in `frameToCameraInd`. Calibration has 2 cameras.");
}

TEST(CalibrationAccess, CamerasWithoutIntrinsicsFail) {
    odometry::Parameters p;
    // camera(-1) also sets focalLengthY to -1 + 1 = 0, yet the expected text names focalLengthX:
    // the horizontal value is reported first.
    api::CameraCalibrationList cameras = {camera(-1)};
    EXPECT_EQ(errorText([&] { build(cameras, p); }), "Kelvaro error: Camera 0 has invalid focalLengthX (-1.000000)");
}

// Non-finite intrinsics or extrinsics passed the positivity test (infinity)
// or reached the cameras (NaN distortion, NaN extrinsics) and silently gave
// nothing to track; the second camera is the one named.
TEST(CalibrationAccess, NonFiniteCalibrationsFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::function<void(api::CameraCalibration &)> breakIt;
        const char *text;
    };
    // The lambdas capture `nan` and `inf` by reference, which holds because both outlive the
    // table. The distortion case puts a valid 0.1 first, so the text has to name coefficient 1.
    const Case cases[] = {
        {"infinite focal length", [&](api::CameraCalibration &c) { c.cameraModel.focalLengthY = inf; },
            "Kelvaro error: Camera 1 has invalid focalLengthY (inf)"},
        {"NaN principal point", [&](api::CameraCalibration &c) { c.cameraModel.principalPointX = nan; },
            "Kelvaro error: Camera 1 has invalid principalPointX (nan)"},
        {"NaN distortion", [&](api::CameraCalibration &c) { c.cameraModel.distortionCoefficients = {0.1, nan}; },
            "Kelvaro error: Camera 1 has invalid distortion coefficient 1 (nan)"},
        {"NaN extrinsics", [&](api::CameraCalibration &c) { c.imuToCamera(1, 3) = nan; },
            "Kelvaro error: Camera 1 has invalid imuToCamera (non-finite values)"},
    };
    for (const Case &c : cases) {
        odometry::Parameters p;
        api::CameraCalibrationList cameras = {camera(400), camera(600)};
        // Camera 0 stays valid, so the index 1 in the texts shows that the checks go on past the
        // first camera.
        c.breakIt(cameras[1]);
        EXPECT_EQ(errorText([&] { build(cameras, p); }), c.text) << c.name;
    }
}

TEST(CalibrationAccess, ScaledAndRotatedWidthsCheckTheFrameResolution) {
    odometry::Parameters p;
    api::CameraCalibrationList cameras = {camera()};
    auto half = build(cameras, p, {0.5});
    EXPECT_NO_THROW(half->checkFrameResolution(0, 640, 360));
    EXPECT_EQ(errorText([&] { half->checkFrameResolution(0, 1280, 720); }),
        "Kelvaro error: Camera #0 frame resolution 1280x720 does not match scaled calibration.json inputWidth: 640.");
    EXPECT_DOUBLE_EQ(half->getCamera(0).cameraModel.focalLengthX, 250);
    // Frames beyond the map are not checked.
    EXPECT_NO_THROW(half->checkFrameResolution(3, 1, 1));

    // A quarter turn makes the image height the expected width, and rotates
    // the extrinsics about the optical axis.
    p.tracker.cameraRotation = {1};
    auto turned = build(cameras, p, {0.5});
    EXPECT_NO_THROW(turned->checkFrameResolution(0, 360, 640));
    EXPECT_THROW(turned->checkFrameResolution(0, 640, 360), std::runtime_error);
    const Eigen::Matrix4d e = turned->getExtrinsics(0);
    // The turn multiplies from the left: the new first row is the old second one negated, (0, -1,
    // 0, 0), and the new second row is the old first, (1, 0, 0, 0.1).
    EXPECT_DOUBLE_EQ(e(0, 1), -1);
    EXPECT_DOUBLE_EQ(e(1, 0), 1);
    EXPECT_DOUBLE_EQ(e(1, 3), 0.1); // the old first row, translation included
}

TEST(CalibrationAccess, CameraTimeShiftsAverageOnlyWhenNoneIsConfigured) {
    api::CameraCalibrationList cameras = {camera(), camera()};
    cameras[0].imuToCameraShiftSeconds = 0.01;
    cameras[1].imuToCameraShiftSeconds = 0.03;
    odometry::Parameters p;
    build(cameras, p);
    EXPECT_DOUBLE_EQ(p.odometry.imuToCameraTimeShift, 0.02);
    odometry::Parameters configured;
    // A shift set beforehand wins over the cameras' own values, which would still average to 0.02
    // here.
    configured.odometry.imuToCameraTimeShift = 0.5;
    build(cameras, configured);
    EXPECT_DOUBLE_EQ(configured.odometry.imuToCameraTimeShift, 0.5);
}

TEST(CalibrationAccess, OutputInFirstCameraTakesItsTransform) {
    odometry::Parameters p;
    p.odometry.outputInFirstCamera = true;
    api::CameraCalibrationList cameras = {camera()};
    build(cameras, p);
    EXPECT_TRUE(p.imuToOutput.isApprox(cameras[0].imuToCamera));
}

TEST(CalibrationAccess, IntrinsicsForFrameFillAndRotate) {
    odometry::Parameters p;
    api::CameraCalibrationList cameras = {camera()};
    auto calibration = build(cameras, p);

    api::CameraParameters given;
    // One field comes with the frame and the rest from the calibration: the given 300 replaces the
    // calibrated 500, while 501 and 640 are filled in.
    given.focalLengthX = 300;
    tracker::CameraModelParameters k = api::intrinsicsForFrame(*calibration, p, given, 1280, 720, 0);
    EXPECT_DOUBLE_EQ(k.focalLengthX, 300);
    EXPECT_DOUBLE_EQ(k.focalLengthY, 501);
    EXPECT_DOUBLE_EQ(k.principalPointX, 640);

    // The calibration was built before the turn was set, so the rotation has to take effect in
    // intrinsicsForFrame and not at the build.
    p.tracker.cameraRotation = {1};
    k = api::intrinsicsForFrame(*calibration, p, api::CameraParameters(), 720, 1280, 0);
    // A quarter turn sends pixel (x, y) to (720 - y, x), 720 being the height before the turn, so
    // (640, 360) becomes (360, 640). The axes swap as well, which is why the focal lengths trade
    // places.
    EXPECT_DOUBLE_EQ(k.principalPointX, 720 - 360);
    EXPECT_DOUBLE_EQ(k.principalPointY, 640);
    EXPECT_DOUBLE_EQ(k.focalLengthX, 501);
    EXPECT_DOUBLE_EQ(k.focalLengthY, 500);
}

// `useFisheyeModel` makes every frame camera Kannala-Brandt (the lens then
// maps angle, not its tangent, to the image), except an omnidirectional one,
// whose coefficients belong to its own model.
TEST(CalibrationAccess, FisheyeSwitchBuildsKannalaBrandtCameras) {
    // `model` is what the calibration says and `expected` what the frame gets. With the switch on,
    // 0, 1 and 2 end as 1, while 4 keeps its number.
    struct Case {
        int model;
        std::vector<double> coefficients;
        bool fisheye;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, {}, false, 0},
        {0, {}, true, 1},
        {0, {0, 0, 0, 0}, true, 1},
        {1, {0.01, 0, 0, 0}, true, 1},
        {2, {0, 0, 0, 0}, true, 1},
        {4, {0.5, 0, 0, 0, 0}, true, 4},
    };
    for (const Case &c : cases) {
        odometry::Parameters p;
        p.tracker.useFisheyeModel = c.fisheye;
        api::CameraCalibrationList cameras = {camera()};
        cameras[0].cameraModel.model = c.model;
        cameras[0].cameraModel.distortionCoefficients = c.coefficients;
        auto calibration = build(cameras, p);
        const tracker::CameraModelParameters k =
            api::intrinsicsForFrame(*calibration, p, api::CameraParameters(), 1280, 720, 0);
        EXPECT_EQ(k.model, c.expected) << c.model << " " << c.fisheye;
        EXPECT_EQ(k.distortionCoefficients, c.coefficients);
        // The projection check needs a lens without distortion, so it runs for the two cases of
        // model 0 with an empty list, one with the switch and one without.
        if (c.model != 0 || !c.coefficients.empty()) continue;
        // A ray 45 degrees off the axis: f tan(45°) from the centre through a
        // pinhole, f π/4 through an equidistant fisheye.
        const std::shared_ptr<const tracker::Camera> built = tracker::Camera::build(k, 1280, 720);
        Eigen::Vector2d pixel;
        // The ray has x / z = 1, the tangent of 45 degrees: 500 pixels from the centre through the
        // pinhole, 500 * 0.7854 = 392.7 through the fisheye. Even the larger offset stays inside
        // the image, at 640 + 500 = 1140 of 1280.
        ASSERT_TRUE(built->rayToPixel(Eigen::Vector3d(1, 0, 1), pixel));
        EXPECT_NEAR(pixel.x() - k.principalPointX, k.focalLengthX * (c.fisheye ? M_PI / 4 : 1.0), 1e-6);
    }
}

// Count of the lines of `text` that contain `part`.
std::size_t linesWith(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    // The search resumes behind the last match, so matches do not overlap, and two in one line
    // count as two. `part` must not be empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Calibrations made elsewhere whose intrinsics are numbers but no lens: a
// Kannala-Brandt curve that turns back inside the field of view, radial or
// Kannala-Brandt coefficients that squeeze the image into a sliver around
// the axis, focal lengths that make the image span thousands of degrees or
// a hundredth of one, focal lengths a hundredfold apart, a principal point
// off the image. Each session built with one ran and never tracked, without a word;
// the camera and the value are now named when the session is built.
TEST(CalibrationAccess, ImplausibleLensesAreNamedAtBuild) {
    struct Case {
        const char *name;
        std::function<void(api::CameraCalibration &, odometry::Parameters &)> change;
        const char *warning; // null: none
    };
    // `coefficients` is captured by value, as the inner lambda lives on in the table after this
    // call has returned.
    auto kannalaBrandt = [](std::vector<double> coefficients) {
        return [coefficients](api::CameraCalibration &c, odometry::Parameters &) {
            c.cameraModel.model = 1;
            c.cameraModel.distortionCoefficients = coefficients;
        };
    };
    // A Kannala-Brandt lens maps the angle t to t + k1 t^3 + ..., which turns back where 1 + 3 k1
    // t^2 = 0. For k1 -0.5 that is t = sqrt(1 / 1.5) = 0.816 rad or 46.8 degrees, for -2 it is
    // 0.408 rad or 23.4 degrees. The image corners lie at (640 / 500, 360 / 501), a radius of
    // 1.468, which read as an angle is 84.1 degrees. With k1 1e6 the angle shrinks to about the
    // cube root of 1.468e-6, 0.0114 rad or 0.65 degrees.
    const Case cases[] = {
        {"plausible pinhole", [](api::CameraCalibration &, odometry::Parameters &) {}, nullptr},
        {"fisheye k1 -0.5", kannalaBrandt({-0.5, 0, 0, 0}),
            "Camera #1: its Kannala-Brandt distortion coefficients turn the lens curve back at 46.8 degrees from the "
            "optical axis, inside the field of view of 140.0 degrees (cameraFieldOfView): much of the image gives no "
            "feature to track"},
        {"fisheye k1 -2", kannalaBrandt({-2, 0, 0, 0}),
            "turn the lens curve back at 23.4 degrees from the optical axis, inside the field of view of 140.0 degrees "
            "(cameraFieldOfView): no pixel of the image can be tracked"},
        {"18 coefficients, k1 -2", kannalaBrandt(std::vector<double>{-2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
            "turn the lens curve back at 23.4 degrees"},
        {"fisheye of a real lens", kannalaBrandt({-0.01, 0.05, -0.08, 0.02}), nullptr},
        {"fisheye k1 1e6", kannalaBrandt({1e6, 0, 0, 0}),
            "Camera #1: its Kannala-Brandt distortion coefficients draw the image corners in to at most 0.65 degrees "
            "from the optical axis, from 84.1 degrees without them"},
        {"fisheye k1 1e30", kannalaBrandt({1e30, 0, 0, 0}), "draw the image corners in to at most 6.5e-09 degrees"},
        {"18 coefficients, k4 1e6",
            kannalaBrandt(std::vector<double>{0, 0, 0, 1e6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
            "draw the image corners in to at most 13 degrees"},
        {"strong fisheye of a real lens", kannalaBrandt({0.5, 0.1, 0, 0}), nullptr},
        {"fisheye k1 -0.5 within a field of view of 90",
            [](api::CameraCalibration &c, odometry::Parameters &p) {
                c.cameraModel.model = 1;
                c.cameraModel.distortionCoefficients = {-0.5, 0, 0, 0};
                // A field of view of 90 reaches 45 degrees from the axis, just short of the
                // turning point at 46.8, so the coefficients that warn at 140 pass here.
                p.tracker.cameraFieldOfView = 90;
            },
            nullptr},
        {"forced fisheye, k1 -2",
            [](api::CameraCalibration &c, odometry::Parameters &p) {
                // The calibration keeps model 0 here. The 23.4 degrees of the Kannala-Brandt cases
                // come out because the lens is judged as the fisheye switch leaves it.
                c.cameraModel.distortionCoefficients = {-2, 0, 0, 0};
                p.tracker.useFisheyeModel = true;
            },
            "turn the lens curve back at 23.4 degrees"},
        {"pinhole k1 -0.5", [](api::CameraCalibration &c, odometry::Parameters &) {
                // The radial model bends r, the tangent of the angle, to r + k1 r^3. It turns back
                // at r = 0.816 too, but that is now atan(0.816) = 39.2 degrees, and the peak value
                // 0.544 falls short of the corner radius 1.468.
                c.cameraModel.distortionCoefficients = {-0.5, 0, 0};
            },
            "Camera #1: its radial distortion coefficients turn the lens curve back at 39.2 degrees from the optical "
            "axis, before the image corners"},
        {"pinhole of a real lens", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.distortionCoefficients = {-0.28, 0.07, 0};
            },
            nullptr},
        {"rational model of a real lens", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.model = 2;
                // In this model 2.5, 1.6 and 0.2 form a denominator that balances 2.1 and 0.9, so
                // large coefficients alone must not raise a warning.
                c.cameraModel.distortionCoefficients = {2.1, 0.9, 0.001, -0.0005, 0.03, 2.5, 1.6, 0.2};
            },
            nullptr},
        {"Brown-Conrady k1 -0.5", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.model = 2;
                // Zeros in the last three places make the denominator 1, so the result is the 39.2
                // degrees of the pinhole with the same k1.
                c.cameraModel.distortionCoefficients = {-0.5, 0, 0, 0, 0, 0, 0, 0};
            },
            "turn the lens curve back at 39.2 degrees"},
        {"Brown-Conrady k1 1e6", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.model = 2;
                // Here the undistorted corner radius 1.468 is a tangent, so the corner lies at
                // atan(1.468) = 55.7 degrees, not at the 84.1 of the fisheye cases.
                c.cameraModel.distortionCoefficients = {1e6, 0, 0, 0, 0, 0, 0, 0};
            },
            "Camera #1: its radial distortion coefficients draw the image corners in to at most 0.69 degrees from "
            "the optical axis, from 55.7 degrees without them"},
        {"pinhole k1 1e30", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.distortionCoefficients = {1e30, 0, 0};
            },
            "draw the image corners in to at most 0.057 degrees"},
        {"pinhole k1 200", [](api::CameraCalibration &c, odometry::Parameters &) {
                // The corner solves r + 200 r^3 = 1.468 near r = 0.186, about 10.5 degrees, in
                // line with the 11 in the text.
                c.cameraModel.distortionCoefficients = {200, 0, 0};
            },
            "draw the image corners in to at most 11 degrees"},
        {"strong pincushion of a real lens", [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.distortionCoefficients = {0.5, 0.1, 0};
            },
            nullptr},
        {"focal length 1", [](api::CameraCalibration &c, odometry::Parameters &) { c.cameraModel.focalLengthX = 1; },
            "Camera #1 has focalLengthX 1 pixels with imageWidth 1280: the image would span 7.33e+04 degrees"},
        {"focal length 0.01",
            [](api::CameraCalibration &c, odometry::Parameters &) {
                // The span is the image size over the focal length, read as an angle: 1280 / 1 rad
                // is 7.33e+04 degrees in the case above, and 1280 / 1e6 rad is 0.0733 degrees in
                // the one below. Both axes change here, and the text looked for is the vertical
                // one.
                c.cameraModel.focalLengthX = c.cameraModel.focalLengthY = 0.01;
            },
            "Camera #1 has focalLengthY 0.01 pixels with imageHeight 720"},
        {"focal length 1e6",
            [](api::CameraCalibration &c, odometry::Parameters &) {
                c.cameraModel.focalLengthX = c.cameraModel.focalLengthY = 1e6;
            },
            "Camera #1 has focalLengthX 1e+06 pixels with imageWidth 1280: the image would span 0.0733 degrees"},
        {"fx 4, fy 400",
            [](api::CameraCalibration &c, odometry::Parameters &) {
                // The ratio is 400 / 4 = 100, so a hundredfold difference is already enough to
                // warn.
                c.cameraModel.focalLengthX = 4;
                c.cameraModel.focalLengthY = 400;
            },
            "Camera #1 has focalLengthX 4 and focalLengthY 400 pixels: they differ by a factor of 100"},
        {"principal point right of the image",
            [](api::CameraCalibration &c, odometry::Parameters &) { c.cameraModel.principalPointX = 1500; },
            "Camera #1 has principalPointX 1500 outside its image of 1280x720 pixels"},
        {"principal point below the image",
            [](api::CameraCalibration &c, odometry::Parameters &) { c.cameraModel.principalPointY = 900; },
            "Camera #1 has principalPointY 900 outside its image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh parameters for each case, since the build writes into them and some cases set the
        // field of view or the fisheye switch.
        odometry::Parameters p;
        api::CameraCalibrationList cameras = {camera(), camera()};
        c.change(cameras[1], p);
        testing::internal::CaptureStderr();
        // An implausible lens is reported but does not stop the build, unlike the non-finite
        // values, which throw.
        EXPECT_NO_THROW(build(cameras, p));
        const std::string stderrText = testing::internal::GetCapturedStderr();
        if (c.warning) {
            // Camera 0 keeps its plausible lens, so a single match means that the altered camera
            // was reported and the warning was not repeated.
            EXPECT_EQ(linesWith(stderrText, c.warning), 1u) << stderrText;
        } else {
            EXPECT_EQ(stderrText.find("Kelvaro WARN"), std::string::npos) << stderrText;
        }
    }
}

// Only the width is held to the calibration: a 640x480 stream with a 640x400
// calibration ran with every feature row misplaced, without a word. Now one
// warning per camera names both sizes; rotations and scaling are followed.
TEST(CalibrationAccess, FrameHeightOtherThanCalibratedIsNamedOnce) {
    struct Case {
        const char *name;
        std::vector<int> rotation;
        double scale;
        cv::Size calibrated, frame;
        const char *warning; // null: none
    };
    // Scale and turn give the expected size: 1280x720 at 0.5 is 640x360, and 640x400 turned is
    // 400x640. As 721 * 0.5 = 360.5 can round either way, a height of 360 has to pass. The widths
    // match in all cases, because a wrong width throws instead of warning.
    const Case cases[] = {
        {"as calibrated", {}, 1.0, {640, 400}, {640, 400}, nullptr},
        {"taller frame", {}, 1.0, {640, 400}, {640, 480},
            "Camera #0 frame resolution 640x480 does not match the calibrated 640x400"},
        {"half scale", {}, 0.5, {1280, 720}, {640, 360}, nullptr},
        {"half scale of an odd height, rounded the other way", {}, 0.5, {1280, 721}, {640, 360}, nullptr},
        {"half scale, height of the full image", {}, 0.5, {1280, 720}, {640, 720},
            "Camera #0 frame resolution 640x720 does not match the calibrated 640x360"},
        {"quarter turn", {1}, 1.0, {640, 400}, {400, 640}, nullptr},
        {"quarter turn, height cropped", {1}, 1.0, {640, 400}, {400, 600},
            "Camera #0 frame resolution 400x600 does not match the calibrated 400x640"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.tracker.cameraRotation = c.rotation;
        api::CameraCalibrationList cameras = {camera(500, c.calibrated.width, c.calibrated.height)};
        // camera() puts the principal point at (640, 360), which is the very edge of an image 640
        // wide; moving it to the centre keeps the lens plausible.
        cameras[0].cameraModel.principalPointX = c.calibrated.width / 2.0;
        cameras[0].cameraModel.principalPointY = c.calibrated.height / 2.0;
        // The build comes before the capture starts, so what it prints itself is not counted
        // below.
        auto calibration = build(cameras, p, {c.scale});
        testing::internal::CaptureStderr();
        // Three frames of the same size arrive one after another: a warning given per frame would
        // be counted three times instead of once.
        for (int k = 0; k < 3; ++k) EXPECT_NO_THROW(calibration->checkFrameResolution(0, c.frame.width, c.frame.height));
        const std::string stderrText = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_EQ(linesWith(stderrText, c.warning), 1u) << stderrText;
        } else {
            EXPECT_EQ(stderrText.find("Kelvaro WARN"), std::string::npos) << stderrText;
        }
    }
}

} // namespace calibration_access
} // namespace test
} // namespace kelvaro
