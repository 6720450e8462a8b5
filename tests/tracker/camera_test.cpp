/*
 * Tests the camera models through the public interface of Camera: pixels become rays and return,
 * projections and their derivatives are held against OpenCV and numeric differences, and refused
 * parameters are matched with exact error texts. A table of model cases, differing in distortion,
 * field of view and rotation, feeds the general tests; one helper builds the camera for a row and
 * another supplies pixels reaching to the image border. The other tests build their own cameras to
 * pin edge cases such as folding distortion, field-of-view limits, border rounding and non-finite
 * input. The shared tables are constant, so the tests do not depend on the order they run in.
 */
#include "tracker/camera.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace kelvaro {
namespace tracker {
namespace {

// Image size given to each camera built here. The border cases below, such as 639.49 and 479.5,
// are written out for this size and must change with it.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
// Pixel error allowed after pixel -> ray -> pixel; the inversions stop at
// steps of 1e-5 normalised units, well below this after quadratic convergence.
constexpr double ROUND_TRIP_PIXEL_TOLERANCE = 1e-4;
// Length of the difference between two unit rays, so nearly an angle in radians; 1e-7 is about
// 4e-5 pixels at a focal length of 400.
constexpr double ROUND_TRIP_RAY_TOLERANCE = 1e-7;
// Analytic against central-difference derivatives, relative to the entry size.
constexpr double DERIVATIVE_TOLERANCE = 1e-5;
// Tighter than the round-trip limit because this comparison only projects forward and no iterative
// inversion adds to the error.
constexpr double OPENCV_PIXEL_TOLERANCE = 1e-6;

// Fills the parameters a Camera is built from. The field of view is the full angle in degrees, so
// the default 180 allows rays up to 90 degrees from the axis. Nothing is checked here: the error
// tests pass model numbers outside the enum, and these must reach Camera::build unchanged.
CameraModelParameters makeParameters(CameraModel model, double fx, double fy, double cx, double cy,
    std::vector<double> coefficients, float fieldOfView = 180.0f) {
    CameraModelParameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = cx;
    p.principalPointY = cy;
    p.model = static_cast<int>(model);
    p.distortionCoefficients = std::move(coefficients);
    p.fieldOfView = fieldOfView;
    return p;
}

// Turns a column vector about x first, then y, then z, since the rightmost factor acts first.
// Angles are in radians.
Eigen::Matrix3d rotationXyz(double ax, double ay, double az) {
    return (Eigen::AngleAxisd(az, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ay, Eigen::Vector3d::UnitY()) *
               Eigen::AngleAxisd(ax, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// One row of the table that the general tests loop over. The name goes into SCOPED_TRACE, so a
// failure tells which camera it came from.
struct ModelCase {
    const char *name;
    CameraModelParameters parameters;
    // Makes buildCase pass its fixed rotation. The tests that assume the optical axis is +z must
    // skip such rows.
    bool rotated;
    // Field-of-view edge: rays just inside project, rays just outside do not.
    bool hasAngleLimit;
    // Half the field of view in radians, measured as azimuth for the cylindrical model. Read only
    // when hasAngleLimit is true; the other rows hold 0.
    double thetaMax;
};

// Eighteen values, the longest list the Kannala-Brandt model takes. The values after the first
// four are mostly non-zero, so the terms beyond the plain radial ones take part in the round trips
// and derivatives.
const std::vector<double> FULL_KB_COEFFICIENTS = {0.01, -0.005, 0.001, 0.0, 0.002, 0.001, 0.0, 0.001, 0.0, 0.0005,
    0.3, 0.2, 0.1, -0.1, 0.2, -0.1, 0.05, 0.1};
// Fourteen values in OpenCV's order: the comparison test hands the same list to both sides without
// rearranging it.
const std::vector<double> BC14_COEFFICIENTS = {-0.25, 0.06, 0.001, -0.0005, 0.0, 0.01, 0.0, 0.0, 0.001, -0.0005,
    0.0008, 0.0002, 0.01, -0.02};

// Each thetaMax has to be half the field of view given in the same row: 170 degrees goes with 85,
// the default 180 with 90, and 200 with 100. Change one and the edge test probes the wrong angle.
// The edge test builds its rays around the unrotated z axis, so rotated rows leave hasAngleLimit
// false.
std::vector<ModelCase> modelCases() {
    const double deg = M_PI / 180.0;
    return {
        {"pinhole", makeParameters(CameraModel::PINHOLE, 400, 410, 319.5, 239.5, {}), false, false, 0},
        {"pinhole radial", makeParameters(CameraModel::PINHOLE, 400, 400, 321, 238, {-0.28, 0.07, -0.005}), false,
            false, 0},
        {"pinhole rotated", makeParameters(CameraModel::PINHOLE, 400, 400, 319.5, 239.5, {-0.1, 0.01, 0.0}), true,
            false, 0},
        {"kannala-brandt 0", makeParameters(CameraModel::KANNALA_BRANDT, 280, 280, 320, 240, {}, 170.0f), false, true,
            85 * deg},
        {"kannala-brandt 4",
            makeParameters(CameraModel::KANNALA_BRANDT, 280, 285, 318, 242, {0.02, -0.01, 0.003, -0.0005}), false, true,
            90 * deg},
        {"kannala-brandt 18", makeParameters(CameraModel::KANNALA_BRANDT, 500, 505, 320, 240, FULL_KB_COEFFICIENTS,
                                  120.0f),
            false, true, 60 * deg},
        {"brown-conrady 8",
            makeParameters(CameraModel::BROWN_CONRADY, 400, 400, 319.5, 239.5,
                {-0.25, 0.06, 0.001, -0.0005, 0.0, 0.01, 0.0, 0.0}, 120.0f),
            false, true, 60 * deg},
        {"brown-conrady 14",
            makeParameters(CameraModel::BROWN_CONRADY, 400, 405, 322, 236, BC14_COEFFICIENTS, 120.0f), false, true,
            60 * deg},
        {"cylindrical", makeParameters(CameraModel::CYLINDRICAL, 266, 300, 319.5, 239.5, {}, 150.0f), false, true,
            75 * deg},
        {"cylindrical rotated", makeParameters(CameraModel::CYLINDRICAL, 266, 300, 319.5, 239.5, {}), true, false, 0},
        {"omnidir", makeParameters(CameraModel::OMNIDIR, 350, 352, 320, 240, {-0.1, 0.02, 0.5, 0.8, 0.0005, -0.0003},
                        200.0f),
            false, true, 100 * deg},
    };
}

// Builds the camera of a row, with a null rotation pointer meaning none. R ends with this function
// while the camera lives on, so Camera must not hold on to the pointer.
std::unique_ptr<Camera> buildCase(const ModelCase &c) {
    const Eigen::Matrix3d R = rotationXyz(0.05, -0.1, 0.2);
    return Camera::build(c.parameters, WIDTH, HEIGHT, c.rotated ? &R : nullptr);
}

std::vector<Eigen::Vector2d> imageGrid() {
    std::vector<Eigen::Vector2d> pixels;
    for (int i = 0; i <= 8; ++i)
        for (int j = 0; j <= 8; ++j)
            pixels.emplace_back(i * (WIDTH - 1) / 8.0, j * (HEIGHT - 1) / 8.0);
    // The outermost pixel centres and corner points.
    pixels.emplace_back(-0.49, -0.49);
    // 640 - 0.51 = 639.49 still rounds to the last column, 639, and -0.49 rounds to 0. A further
    // 0.01 outwards would make these pixels invalid.
    pixels.emplace_back(WIDTH - 0.51, HEIGHT - 0.51);
    pixels.emplace_back(-0.49, HEIGHT - 0.51);
    pixels.emplace_back(WIDTH - 0.51, -0.49);
    return pixels;
}

// Returns the message of the exception Camera::build throws, so a test can compare whole texts. An
// accepted camera gives a marker text that matches no expected message and so fails the
// comparison. Exceptions not derived from std::runtime_error pass through and fail the test.
std::string errorText(const CameraModelParameters &p, const Eigen::Matrix3d *rotation = nullptr) {
    try {
        Camera::build(p, WIDTH, HEIGHT, rotation);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// Needs cameras whose field of view covers the whole image, corners included. For the
// Kannala-Brandt row without distortion the corner lies 400 pixels from the centre, 400 / 280 =
// 1.43 rad or 82 degrees, just within its limit of 85. A shorter focal length or a smaller field
// of view in the table would break this test.
TEST(Camera, PixelRayPixelRoundTripOverTheImage) {
    for (const auto &c : modelCases()) {
        SCOPED_TRACE(c.name);
        auto camera = buildCase(c);
        for (const auto &pixel : imageGrid()) {
            SCOPED_TRACE(::testing::Message() << pixel.transpose());
            EXPECT_TRUE(camera->isValidPixel(pixel));
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera->pixelToRay(pixel, ray));
            // Rays come back with unit length; the angle checks further down, such as acos of z,
            // depend on it.
            EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
            Eigen::Vector2d back;
            ASSERT_TRUE(camera->rayToPixel(ray, back));
            EXPECT_LT((back - pixel).norm(), ROUND_TRIP_PIXEL_TOLERANCE);
            // Ray length does not matter for projection.
            Eigen::Vector2d scaled;
            ASSERT_TRUE(camera->rayToPixel(3.5 * ray, scaled));
            EXPECT_LT((scaled - back).norm(), 1e-9);
        }
    }
}

// Starts from rays, where the previous test starts from pixels, so it can place them exactly on
// either side of the field-of-view limit.
TEST(Camera, RayPixelRayRoundTripUpToTheFieldOfViewEdge) {
    for (const auto &c : modelCases()) {
        if (!c.hasAngleLimit) continue;
        SCOPED_TRACE(c.name);
        auto camera = buildCase(c);
        const bool cylindrical = c.parameters.model == static_cast<int>(CameraModel::CYLINDRICAL);
        for (int k = 0; k < 8; ++k) {
            // Eight directions 45 degrees apart. The offset of 0.1 rad keeps them off the x and y
            // axes, so both image coordinates take part in each check.
            const double phi = k * M_PI / 4 + 0.1;
            // Two angles well inside, one 1e-4 rad inside the limit and one 1e-3 rad outside. For
            // a limit of 60 degrees (1.0472 rad) these are 0.314, 0.838, 1.0471 and 1.0482.
            for (double angle : {0.3 * c.thetaMax, 0.8 * c.thetaMax, c.thetaMax - 1e-4, c.thetaMax + 1e-3}) {
                SCOPED_TRACE(::testing::Message() << "phi " << phi << " angle " << angle);
                // Cylindrical cameras limit the azimuth; the others the angle from the axis.
                const Eigen::Vector3d ray = cylindrical
                    ? Eigen::Vector3d(std::sin(angle), 0.2 * std::sin(phi), std::cos(angle)).normalized()
                    : Eigen::Vector3d(std::sin(angle) * std::cos(phi), std::sin(angle) * std::sin(phi), std::cos(angle));
                Eigen::Vector2d pixel;
                const bool projected = camera->rayToPixel(ray, pixel);
                Eigen::Vector3d back;
                if (angle > c.thetaMax) {
                    if (cylindrical) {
                        // Projection has no azimuth test; the way back has.
                        ASSERT_TRUE(projected);
                        EXPECT_FALSE(camera->pixelToRay(pixel, back));
                    } else {
                        // For the other models the limit already applies to projection, so there
                        // is no pixel to turn back into a ray.
                        EXPECT_FALSE(projected);
                    }
                    continue;
                }
                ASSERT_TRUE(projected);
                // The pixel may lie outside the image here. At 75 degrees the cylindrical case
                // lands on column 319.5 + 266 * 1.309 = 667.7, beyond the last column 639, and
                // must still give its ray.
                ASSERT_TRUE(camera->pixelToRay(pixel, back));
                EXPECT_LT((back - ray).norm(), ROUND_TRIP_RAY_TOLERANCE);
            }
        }
    }
}

// Perturbs one ray component at a time and compares the pixel change with the analytic 2 by 3
// matrix, whose columns follow x, y and z of the ray. The rays are not normalised, so the
// derivative has to be taken with respect to the components as passed, including the effect of ray
// length.
TEST(Camera, ProjectionDerivativeMatchesNumericDifferentiation) {
    const std::vector<Eigen::Vector3d> rays = {
        {0.1, -0.05, 1.0}, {-0.4, 0.3, 0.9}, {0.6, 0.5, 1.2}, {0.02, 0.7, 1.5}, {-0.3, -0.25, 0.8}};
    for (const auto &c : modelCases()) {
        SCOPED_TRACE(c.name);
        auto camera = buildCase(c);
        for (const auto &ray : rays) {
            SCOPED_TRACE(::testing::Message() << ray.transpose());
            Eigen::Vector2d pixel;
            Camera::PixelDerivative analytic;
            ASSERT_TRUE(camera->rayToPixel(ray, pixel, &analytic));
            Camera::PixelDerivative numeric;
            for (int axis = 0; axis < 3; ++axis) {
                // Small enough for the error of the central difference, which shrinks with h
                // squared, and large enough that rounding in pixel values of a few hundred stays
                // far below the tolerance.
                const double h = 1e-6;
                Eigen::Vector3d plus = ray, minus = ray;
                plus(axis) += h;
                minus(axis) -= h;
                Eigen::Vector2d pp, pm;
                ASSERT_TRUE(camera->rayToPixel(plus, pp));
                ASSERT_TRUE(camera->rayToPixel(minus, pm));
                numeric.col(axis) = (pp - pm) / (2 * h);
            }
            // Entries grow with focal length over depth: about 400 for a 400 pixel focal length at
            // z = 1, which allows an error of 0.004. The floor of 1 keeps a matrix of small
            // entries from being judged against almost nothing.
            const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
            EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff() / scale, DERIVATIVE_TOLERANCE)
                << "analytic\n" << analytic << "\nnumeric\n" << numeric;
        }
    }
}

// On the axis the distance from it is zero, and the general fisheye formula divides by that
// distance. The value must be the limit, focal length over z: 280 / 2 = 140 and 285 / 2 = 142.5 on
// the diagonal.
TEST(Camera, FisheyeDerivativeOnTheAxisIsTheLimit) {
    auto camera = Camera::build(
        makeParameters(CameraModel::KANNALA_BRANDT, 280, 285, 318, 242, {0.02, -0.01, 0.003, -0.0005}), WIDTH, HEIGHT);
    Eigen::Vector2d pixel;
    Camera::PixelDerivative onAxis, nearAxis;
    // A depth of 2 makes a lost division by z visible; at z = 1 it would go unnoticed.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 2), pixel, &onAxis));
    // Far enough from zero for the general formula to work, yet so close that the derivative has
    // hardly changed from its value on the axis.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(1e-7, 1e-7, 2), pixel, &nearAxis));
    EXPECT_LT((onAxis - nearAxis).cwiseAbs().maxCoeff(), 1e-4);
}

// Points in front of the camera, spread over a wide cone.
cv::Mat objectPoints() {
    // Starts with no rows but with the column count and type set, so that push_back can append
    // matching 1 by 3 rows of doubles.
    cv::Mat points(0, 3, CV_64F);
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            // The depth runs from 1.0 at i = j = -3 to 2.2 at i = j = 3, so z stays positive. The
            // widest point is (-0.75, -0.6, 1.0), about 44 degrees off the axis.
            cv::Mat row = (cv::Mat_<double>(1, 3) << 0.25 * i, 0.2 * j, 1.0 + 0.1 * (i + j + 6));
            points.push_back(row);
        }
    return points;
}

// Projects each row of points and compares it with OpenCV's pixel of the same index. The sizes are
// checked first because the loop indexes expected by row. A failed ASSERT leaves only this helper;
// the calling test goes on with its next camera.
void expectMatchesOpenCv(const Camera &camera, const cv::Mat &points, const std::vector<cv::Point2d> &expected) {
    ASSERT_EQ(static_cast<int>(expected.size()), points.rows);
    for (int i = 0; i < points.rows; ++i) {
        const Eigen::Vector3d ray(points.at<double>(i, 0), points.at<double>(i, 1), points.at<double>(i, 2));
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera.rayToPixel(ray, pixel)) << i;
        EXPECT_NEAR(pixel.x(), expected[i].x, OPENCV_PIXEL_TOLERANCE) << i;
        EXPECT_NEAR(pixel.y(), expected[i].y, OPENCV_PIXEL_TOLERANCE) << i;
    }
}

TEST(Camera, ProjectionAgreesWithOpenCv) {
    const cv::Mat points = objectPoints();
    // Serves as both rotation vector and translation, so OpenCV's camera frame is the frame the
    // points are given in.
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    // The two focal lengths differ, as do the two principal point coordinates, so a mix-up of x
    // and y shows up as a pixel error.
    const cv::Matx33d K(400, 0, 321, 0, 405, 238, 0, 0, 1);
    // Takes the intrinsics from K, so both sides of the comparison project with the same numbers.
    auto parameters = [&](CameraModel model, std::vector<double> coefficients) {
        return makeParameters(model, K(0, 0), K(1, 1), K(0, 2), K(1, 2), std::move(coefficients));
    };

    struct Case {
        const char *name;
        CameraModel model;
        std::vector<double> coefficients;
        // OpenCV puts two tangential terms between the second and third radial ones. The pinhole
        // list {-0.28, 0.07, -0.005} therefore becomes {-0.28, 0.07, 0, 0, -0.005}, while the
        // Brown-Conrady lists already have this order.
        std::vector<double> openCvCoefficients;
    };
    const std::vector<Case> perspective = {
        {"pinhole", CameraModel::PINHOLE, {}, {0, 0, 0, 0, 0}},
        {"pinhole radial", CameraModel::PINHOLE, {-0.28, 0.07, -0.005}, {-0.28, 0.07, 0, 0, -0.005}},
        {"brown-conrady 8", CameraModel::BROWN_CONRADY, {-0.25, 0.06, 0.001, -0.0005, 0.002, 0.01, 0.003, 0.001},
            {-0.25, 0.06, 0.001, -0.0005, 0.002, 0.01, 0.003, 0.001}},
        {"brown-conrady 14", CameraModel::BROWN_CONRADY, BC14_COEFFICIENTS, BC14_COEFFICIENTS},
    };
    for (const auto &c : perspective) {
        SCOPED_TRACE(c.name);
        auto camera = Camera::build(parameters(c.model, c.coefficients), WIDTH, HEIGHT);
        std::vector<cv::Point2d> expected;
        cv::projectPoints(points, zero, zero, K, c.openCvCoefficients, expected);
        expectMatchesOpenCv(*camera, points, expected);
    }

    const std::vector<double> fisheye = {0.02, -0.01, 0.003, -0.0005};
    // The four radial terms followed by fourteen zeros. The long form has to reduce to the
    // four-term fisheye, so both lists are compared with the same OpenCV result.
    std::vector<double> fullWithRadialOnly(18, 0.0);
    std::copy(fisheye.begin(), fisheye.end(), fullWithRadialOnly.begin());
    // Views the same memory as one column of three-channel points, the layout the fisheye function
    // is given. Nothing is copied: points must outlive this view, and its rows must lie in memory
    // without gaps.
    cv::Mat points3(points.rows, 1, CV_64FC3, points.data);
    std::vector<cv::Point2d> expected;
    cv::fisheye::projectPoints(points3, expected, zero, zero, K, fisheye);
    for (const auto &coefficients : {fisheye, fullWithRadialOnly}) {
        SCOPED_TRACE(coefficients.size());
        auto camera = Camera::build(parameters(CameraModel::KANNALA_BRANDT, coefficients), WIDTH, HEIGHT);
        expectMatchesOpenCv(*camera, points, expected);
    }
}

// Pins the whole message for each refused parameter set, so rewording an error in the library
// means changing it here too. The rows with a rotation have valid coefficients, which leaves the
// rotation as the only thing to refuse.
TEST(Camera, ConstructionErrors) {
    const Eigen::Matrix3d R = rotationXyz(0.1, 0, 0);
    // The coefficient at index 3 is xi, which may be zero but not negative: -0.1 is refused for
    // its sign, NaN already by the check for finite values.
    auto omnidir = [](std::vector<double> c) {
        return makeParameters(CameraModel::OMNIDIR, 300, 300, 320, 240, std::move(c));
    };
    struct Case {
        CameraModelParameters parameters;
        const Eigen::Matrix3d *rotation;
        const char *text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {makeParameters(static_cast<CameraModel>(5), 300, 300, 320, 240, {}), nullptr,
            "Kelvaro error: unrecognized camera model 5"},
        {makeParameters(static_cast<CameraModel>(-1), 300, 300, 320, 240, {}), nullptr,
            "Kelvaro error: unrecognized camera model -1"},
        {makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {0.1, 0.2}), nullptr,
            "Kelvaro error: Number of distortion coefficients in the pinhole camera model must be 0 or 3."},
        // A NaN coefficient is refused as such before the count is looked at.
        {makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {nan}), nullptr,
            "Kelvaro error: Invalid camera distortion coefficient 0 (nan)."},
        {makeParameters(CameraModel::KANNALA_BRANDT, 300, 300, 320, 240, {0.1, 0.2, 0.3, 0.4, 0.5}), nullptr,
            "Kelvaro error: Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18"},
        {makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, {0.1, 0.2, 0.3, 0.4, 0.5}), nullptr,
            "Kelvaro error: Number of distortion coefficients (5) in the Brown-Conrady camera model must be 8 or 14."},
        {makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, {}), nullptr,
            "Kelvaro error: Number of distortion coefficients (0) in the Brown-Conrady camera model must be 8 or 14."},
        {omnidir({0.1, 0.2, 0.0, 0.5, 0.0}), nullptr,
            "Kelvaro error: Number of distortion coefficients in the omnidir camera model must be 6."},
        {omnidir({0.1, 0.2, 0.0, -0.1, 0.0, 0.0}), nullptr,
            "Kelvaro error: The xi coeffient of omnidir camera model must be greater than or equal to 0."},
        {omnidir({0.1, 0.2, 0.0, nan, 0.0, 0.0}), nullptr,
            "Kelvaro error: Invalid camera distortion coefficient 3 (nan)."},
        {makeParameters(CameraModel::KANNALA_BRANDT, 300, 300, 320, 240, {}), &R, "Kelvaro error: x:530"},
        {makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, std::vector<double>(8, 0.0)), &R,
            "Kelvaro error: x:214"},
        {omnidir({0.1, 0.2, 0.0, 0.5, 0.0, 0.0}), &R, "Kelvaro error: x:166"},
    };
    for (const auto &c : cases) EXPECT_EQ(errorText(c.parameters, c.rotation), c.text);
}

// Pins what getParameters gives back, which is not always what went in. Lists are brought to the
// form the model works with: an empty Kannala-Brandt list is reported as four zeros, and eight
// Brown-Conrady values as fourteen.
TEST(Camera, ReportedParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        CameraModelParameters input;
        std::vector<double> reported;
    };
    std::vector<double> bc8 = {-0.25, 0.06, 0.001, -0.0005, 0.0, 0.01, 0.0, 0.0};
    std::vector<double> bc8as14 = bc8;
    bc8as14.resize(14, 0.0);
    // The first row has five zeros, a count the pinhole model refuses for other values; an
    // all-zero list counts as no distortion and is reported empty. The cylindrical row shows that
    // its coefficients are accepted but not reported.
    const std::vector<Case> cases = {
        {makeParameters(CameraModel::PINHOLE, 300, 310, 320, 240, {0.0, 0.0, 0.0, 0.0, 0.0}, 120.0f), {}},
        {makeParameters(CameraModel::PINHOLE, 300, 310, 320, 240, {0.1, 0.0, 0.0}), {0.1, 0.0, 0.0}},
        {makeParameters(CameraModel::KANNALA_BRANDT, 300, 310, 320, 240, {}, 120.0f), {0, 0, 0, 0}},
        {makeParameters(CameraModel::KANNALA_BRANDT, 300, 310, 320, 240, {0.1, 0.2, 0.3, 0.4}), {0.1, 0.2, 0.3, 0.4}},
        {makeParameters(CameraModel::KANNALA_BRANDT, 300, 310, 320, 240, FULL_KB_COEFFICIENTS), FULL_KB_COEFFICIENTS},
        {makeParameters(CameraModel::BROWN_CONRADY, 300, 310, 320, 240, bc8), bc8as14},
        {makeParameters(CameraModel::BROWN_CONRADY, 300, 310, 320, 240, bc8as14), bc8as14},
        {makeParameters(CameraModel::CYLINDRICAL, 300, 310, 320, 240, {1.0, 2.0}), {}},
        {makeParameters(CameraModel::OMNIDIR, 300, 310, 320, 240, {0.1, 0.2, 0.7, 0.5, 0.01, 0.02}, 120.0f),
            {0.1, 0.2, 0.7, 0.5, 0.01, 0.02}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.model);
        auto camera = Camera::build(c.input, WIDTH, HEIGHT);
        const CameraModelParameters p = camera->getParameters();
        EXPECT_EQ(p.focalLengthX, 300);
        EXPECT_EQ(p.focalLengthY, 310);
        EXPECT_EQ(p.principalPointX, 320);
        EXPECT_EQ(p.principalPointY, 240);
        EXPECT_EQ(p.model, c.input.model);
        EXPECT_EQ(p.distortionCoefficients, c.reported);
        // Reported as 180 even for the rows built with 120, so a camera rebuilt from these
        // parameters does not get its narrower limit back.
        EXPECT_EQ(p.fieldOfView, 180.0f);
        // The single focal length is the mean of the two: (300 + 310) / 2 = 305.
        EXPECT_EQ(camera->getFocalLength(), 305);
        int w = 0, h = 0;
        camera->getImageSize(w, h);
        EXPECT_EQ(w, WIDTH);
        EXPECT_EQ(h, HEIGHT);
    }
    // NaN is not zero: it is not dropped as an all-zero list would be, but
    // refused.
    EXPECT_THROW(
        Camera::build(makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {0.0, nan, 0.0}), WIDTH, HEIGHT),
        std::runtime_error);
}

// Compares with exact equality and no tolerance, so the short list has to pass through the same
// arithmetic as the one padded with zeros.
TEST(Camera, EightAndFourteenBrownConradyCoefficientsAreTheSameCamera) {
    std::vector<double> bc8 = {-0.25, 0.06, 0.001, -0.0005, 0.002, 0.01, 0.0, 0.0};
    std::vector<double> bc14 = bc8;
    bc14.resize(14, 0.0);
    auto a = Camera::build(makeParameters(CameraModel::BROWN_CONRADY, 400, 400, 320, 240, bc8), WIDTH, HEIGHT);
    auto b = Camera::build(makeParameters(CameraModel::BROWN_CONRADY, 400, 400, 320, 240, bc14), WIDTH, HEIGHT);
    for (const auto &pixel : imageGrid()) {
        Eigen::Vector3d ra, rb;
        ASSERT_EQ(a->pixelToRay(pixel, ra), b->pixelToRay(pixel, rb));
        EXPECT_EQ(ra, rb);
    }
}

TEST(Camera, PrincipalPointLooksAlongTheAxis) {
    for (const auto &c : modelCases()) {
        // With a rotation the principal point looks along the third column of the matrix instead
        // of (0, 0, 1).
        if (c.rotated) continue;
        SCOPED_TRACE(c.name);
        auto camera = buildCase(c);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(c.parameters.principalPointX, c.parameters.principalPointY), ray));
        EXPECT_LT((ray - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);
        // The normalised pixel is the ray divided by its z, so a ray along the axis has to give
        // (0, 0).
        Eigen::Vector2d normalized;
        ASSERT_TRUE(Camera::normalizePixel(
            *camera, Eigen::Vector2d(c.parameters.principalPointX, c.parameters.principalPointY), normalized));
        EXPECT_LT(normalized.norm(), 1e-12);
    }
}

TEST(Camera, PinholeRotationWithinToleranceOfIdentityIsIgnored) {
    const auto p = makeParameters(CameraModel::PINHOLE, 400, 400, 320, 240, {});
    Eigen::Matrix3d nearIdentity = Eigen::Matrix3d::Identity();
    // A single entry 5e-9 away from identity. The rotation reported below must be exactly the
    // identity, not merely close to it.
    nearIdentity(0, 1) = 5e-9;
    auto camera = Camera::build(p, WIDTH, HEIGHT, &nearIdentity);
    EXPECT_EQ(camera->getRotation(), Eigen::Matrix3d::Identity());

    const Eigen::Matrix3d R = rotationXyz(0.0, 0.2, 0.0);
    auto rotated = Camera::build(p, WIDTH, HEIGHT, &R);
    EXPECT_TRUE(rotated->getRotation().isApprox(R));
    Eigen::Vector3d ray;
    ASSERT_TRUE(rotated->pixelToRay(Eigen::Vector2d(320, 240), ray));
    // The rotation takes directions of the camera model to the frame of the returned rays, so the
    // model's axis (0, 0, 1) comes out as the third column, here (sin 0.2, 0, cos 0.2) = (0.199,
    // 0, 0.980).
    EXPECT_LT((ray - R.col(2)).norm(), 1e-12);
    // Model-frame z <= 0 after undoing the rotation.
    Eigen::Vector2d pixel;
    EXPECT_FALSE(rotated->rayToPixel(-R.col(2), pixel));
}

TEST(Camera, RaysBehindTheCameraDoNotProject) {
    // One ray clearly behind, one exactly in the image plane with z = 0, and one just behind it.
    // The last two lie at about 90 degrees from the axis.
    const Eigen::Vector3d behind[] = {{0.1, 0.1, -1.0}, {1.0, 0.0, 0.0}, {0.3, -0.2, -1e-9}};
    // Half of 200 or 220 degrees is 100 or 110, so the field of view alone would admit the two
    // rays near 90 degrees. They must fail because z is not positive.
    const CameraModelParameters wide[] = {
        makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {}, 200.0f),
        makeParameters(CameraModel::KANNALA_BRANDT, 300, 300, 320, 240, {0.01, 0.0, 0.0, 0.0}, 220.0f),
        makeParameters(CameraModel::KANNALA_BRANDT, 300, 300, 320, 240, FULL_KB_COEFFICIENTS, 220.0f),
        makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, std::vector<double>(8, 0.0), 220.0f),
    };
    for (const auto &p : wide) {
        auto camera = Camera::build(p, WIDTH, HEIGHT);
        for (const auto &ray : behind) {
            Eigen::Vector2d pixel;
            EXPECT_FALSE(camera->rayToPixel(ray, pixel)) << p.model << " " << ray.transpose();
        }
    }
}

TEST(Camera, FisheyeBeyondMaximumRadiusWritesTheEdgeRay) {
    for (const auto &coefficients : {std::vector<double>{}, std::vector<double>{0.02, -0.01, 0.003, -0.0005}}) {
        // 100 degrees full field of view; the image reaches further.
        auto camera = Camera::build(
            makeParameters(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240, coefficients, 100.0f), WIDTH, HEIGHT);
        const Eigen::Vector2d pixel(630, 250);
        // Not a unit ray on purpose: if the call left it untouched, acos(9) would be NaN and the
        // check below would fail.
        Eigen::Vector3d ray(9, 9, 9);
        EXPECT_FALSE(camera->pixelToRay(pixel, ray));
        // For this model validity follows the field of view as well as the image bounds; this
        // pixel is inside the image.
        EXPECT_FALSE(camera->isValidPixel(pixel));
        const double thetaMax = 50.0 * M_PI / 180.0;
        EXPECT_NEAR(std::acos(ray.z()), thetaMax, 1e-12);
        EXPECT_NEAR(std::atan2(ray.y(), ray.x()), std::atan2(10.0, 310.0), 1e-12);
    }
}

TEST(Camera, BrownConradyOutsideFieldOfViewWritesTheRay) {
    auto camera = Camera::build(
        makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, std::vector<double>(8, 0.0), 60.0f), WIDTH,
        HEIGHT);
    const Eigen::Vector2d pixel(620, 240); // 45 degrees off axis, limit 30
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    EXPECT_FALSE(camera->pixelToRay(pixel, ray));
    // The ray written on failure is the true one at 45 degrees, not one pulled back to the 30
    // degree limit as the fisheye model does.
    EXPECT_LT((ray - Eigen::Vector3d(1, 0, 1).normalized()).norm(), 1e-9);
    EXPECT_TRUE(camera->isValidPixel(pixel)) << "validity is the bounds test only";
}

TEST(Camera, CylindricalValidityFollowsRowsAndAzimuth) {
    // 1 radian per 200 columns; field of view 120 degrees (azimuth up to 1.047).
    auto camera =
        Camera::build(makeParameters(CameraModel::CYLINDRICAL, 200, 300, 320, 240, {}, 120.0f), WIDTH, HEIGHT);
    struct Case {
        double u, v;
        bool valid;
    };
    // Columns are judged by azimuth and rows by rounding. Column 320 - 212 = 108 lies well inside
    // the image but at -1.06 rad, beyond 1.047, so it is invalid. Row -0.4 rounds to 0 and is
    // valid, while 479.6 rounds to 480, one past the last row.
    const Case cases[] = {
        {320 + 200 * 1.0, 240, true},   // column 520, azimuth 1.0
        {320 + 200 * 1.04, 100, true},  // column 528, still inside
        {320 - 200 * 1.06, 240, false}, // azimuth beyond the limit
        {-10, 240, false},              // azimuth -1.65
        {320, -0.6, false},
        {320, -0.4, true},
        {320, 479.4, true},
        {320, 479.6, false},
    };
    for (const auto &c : cases) EXPECT_EQ(camera->isValidPixel(Eigen::Vector2d(c.u, c.v)), c.valid) << c.u << "," << c.v;

    // A wider field of view accepts columns outside the image.
    auto wide = Camera::build(makeParameters(CameraModel::CYLINDRICAL, 200, 300, 320, 240, {}, 300.0f), WIDTH, HEIGHT);
    // Column -100 is at azimuth -420 / 200 = -2.1 rad and column 700 at 1.9, both within the limit
    // of 150 degrees or 2.618 rad.
    EXPECT_TRUE(wide->isValidPixel(Eigen::Vector2d(-100, 240)));
    EXPECT_TRUE(wide->isValidPixel(Eigen::Vector2d(700, 240)));
}

TEST(Camera, BoundsTestRoundsHalfAwayFromZero) {
    auto camera = Camera::build(makeParameters(CameraModel::PINHOLE, 400, 400, 320, 240, {}), WIDTH, HEIGHT);
    struct Case {
        double u, v;
        bool valid;
    };
    // -0.5 must round to -1 and so be outside; rounding by adding one half and taking the floor
    // would give 0 and accept it. 639.5 rounds to 640, one past the last column. 1e300 does not
    // fit an integer, so it has to be refused without relying on a plain conversion to int.
    const Case cases[] = {{-0.49, 0, true}, {-0.5, 0, false}, {639.49, 0, true}, {639.5, 0, false},
        {0, 479.49, true}, {0, 479.5, false}, {1e300, 0, false}};
    for (const auto &c : cases) EXPECT_EQ(camera->isValidPixel(Eigen::Vector2d(c.u, c.v)), c.valid) << c.u << "," << c.v;
}

// Comparisons with NaN are false, so a test written to refuse bad values, such as z <= 0, lets NaN
// through. The NaN and infinity are placed in different components to reach the separate checks of
// each model.
TEST(Camera, NonFiniteInputsFailEverywhere) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector2d pixels[] = {{nan, 100}, {100, nan}, {inf, 100}, {-inf, -inf}};
    const Eigen::Vector3d rays[] = {{nan, 0, 1}, {0, 0, nan}, {inf, 0, 1}, {0, inf, 1}};
    for (const auto &c : modelCases()) {
        SCOPED_TRACE(c.name);
        auto camera = buildCase(c);
        for (const auto &pixel : pixels) {
            Eigen::Vector3d ray;
            EXPECT_FALSE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
            EXPECT_FALSE(camera->isValidPixel(pixel)) << pixel.transpose();
        }
        for (const auto &ray : rays) {
            Eigen::Vector2d pixel;
            EXPECT_FALSE(camera->rayToPixel(ray, pixel)) << ray.transpose();
        }
    }
}

// A NaN or infinite intrinsic, or a focal length that is not positive, used
// to build a camera that projected nothing (black undistorted images, no
// tracks) without any error; every model refuses it when built.
TEST(Camera, NonFiniteOrNonPositiveIntrinsicsAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Matrix3d badRotation = Eigen::Matrix3d::Constant(nan);
    struct Case {
        CameraModelParameters parameters;
        const Eigen::Matrix3d *rotation;
        const char *text;
    };
    // Each row has one bad quantity and is otherwise a camera that could be built, so the message
    // must name that quantity. Coefficients are counted from 0: the infinity in third place is
    // reported as coefficient 2.
    const Case cases[] = {
        {makeParameters(CameraModel::PINHOLE, nan, 400, 320, 240, {}), nullptr,
            "Kelvaro error: Invalid camera focalLengthX (nan)."},
        {makeParameters(CameraModel::PINHOLE, 0, 400, 320, 240, {}), nullptr,
            "Kelvaro error: Invalid camera focalLengthX (0)."},
        {makeParameters(CameraModel::KANNALA_BRANDT, 400, -400, 320, 240, {}), nullptr,
            "Kelvaro error: Invalid camera focalLengthY (-400)."},
        {makeParameters(CameraModel::BROWN_CONRADY, 400, inf, 320, 240, std::vector<double>(8, 0.0)), nullptr,
            "Kelvaro error: Invalid camera focalLengthY (inf)."},
        {makeParameters(CameraModel::CYLINDRICAL, 400, 400, nan, 240, {}), nullptr,
            "Kelvaro error: Invalid camera principalPointX (nan)."},
        {makeParameters(CameraModel::OMNIDIR, 400, 400, 320, -inf, {0.1, 0.2, 0.0, 0.5, 0.0, 0.0}), nullptr,
            "Kelvaro error: Invalid camera principalPointY (-inf)."},
        {makeParameters(CameraModel::PINHOLE, 400, 400, 320, 240, {0.1, nan, 0.0}), nullptr,
            "Kelvaro error: Invalid camera distortion coefficient 1 (nan)."},
        {makeParameters(CameraModel::KANNALA_BRANDT, 400, 400, 320, 240, {0.1, 0.0, inf, 0.0}), nullptr,
            "Kelvaro error: Invalid camera distortion coefficient 2 (inf)."},
        {makeParameters(CameraModel::PINHOLE, 400, 400, 320, 240, {}), &badRotation,
            "Kelvaro error: Invalid camera rotation (non-finite)."},
    };
    for (const auto &c : cases) EXPECT_EQ(errorText(c.parameters, c.rotation), c.text) << c.parameters.model;
    // A principal point outside the image is a camera still (shifted rectified
    // cameras have one).
    EXPECT_NO_THROW(Camera::build(makeParameters(CameraModel::PINHOLE, 400, 400, -20, 900, {}), WIDTH, HEIGHT));
}

// With distortions that fold back, some pixels have no ray. Whatever the
// model answers, a successful pixelToRay must give a ray that projects back
// onto the pixel.
TEST(Camera, SuccessMeansTheRayProjectsBack) {
    // Distortions strong enough that the image radius stops growing within the picture. For the
    // first camera r - 0.5 r^3 never exceeds 0.544, so pixels more than 0.544 * 300 = 163 away
    // from the principal point have no ray.
    const CameraModelParameters folding[] = {
        makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {-0.5, 0.0, 0.0}),
        makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {-1.2, 0.9, -0.3}),
        makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, {-0.6, 0.1, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0}),
        makeParameters(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, {0.0, 0.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0}),
        makeParameters(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240, {-1.0, 0.3, 0.0, 0.0}),
        makeParameters(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240, {-0.4, 0.05, 0.0, 0.0}),
        makeParameters(CameraModel::OMNIDIR, 200, 200, 320, 240, {-0.9, 0.1, 0.0, 0.9, 0.0, 0.0}, 220.0f),
    };
    for (const auto &p : folding) {
        SCOPED_TRACE(::testing::Message() << "model " << p.model << " k1 " << p.distortionCoefficients[0]);
        auto camera = Camera::build(p, WIDTH, HEIGHT);
        int failures = 0;
        // Steps of 12 give 54 columns and 40 rows, 2160 pixels for each camera.
        for (int u = 0; u < WIDTH; u += 12) {
            for (int v = 0; v < HEIGHT; v += 12) {
                const Eigen::Vector2d pixel(u, v);
                Eigen::Vector3d ray;
                ::testing::internal::CaptureStderr();
                // Anything the model prints to stderr for this pixel is captured and dropped. Only
                // one capture can be open at a time, so it has to be closed before the loop moves
                // on, also when the call fails.
                const bool ok = camera->pixelToRay(pixel, ray);
                ::testing::internal::GetCapturedStderr();
                if (!ok) {
                    ++failures;
                    continue;
                }
                Eigen::Vector2d back;
                if (ray.z() <= 0) continue; // beyond what these projections accept
                ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
                ASSERT_LT((back - pixel).norm(), 1e-3) << pixel.transpose();
            }
        }
        // Without this check the test would pass for a camera that never folds and so would prove
        // nothing about pixels without a ray.
        EXPECT_GT(failures, 0) << "each of these cameras folds inside the image";
    }
}

TEST(Camera, PinholeWithoutSolutionFails) {
    // f(r) r = r - 0.5 r^3 peaks at 0.544; the image corner is at radius 1.33.
    auto camera = Camera::build(makeParameters(CameraModel::PINHOLE, 300, 300, 320, 240, {-0.5, 0.0, 0.0}), WIDTH, HEIGHT);
    Eigen::Vector3d ray;
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(0, 0), ray));
    // This pixel is at radius sqrt(20^2 + 10^2) / 300 = 0.075, far below the peak, so the same
    // camera must still find its ray.
    EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(340, 250), ray));
}

TEST(Camera, NormalizePixelNeedsAForwardRay) {
    auto omnidir = Camera::build(
        makeParameters(CameraModel::OMNIDIR, 150, 150, 320, 240, {0.0, 0.0, 0.0, 1.0, 0.0, 0.0}, 300.0f), WIDTH, HEIGHT);
    // Normalised radius 2 on the plane lifts to a ray behind the image plane for xi = 1.
    const Eigen::Vector2d far(320 + 300, 240);
    Eigen::Vector3d ray;
    ASSERT_TRUE(omnidir->pixelToRay(far, ray));
    // With xi = 1 and radius 2 the lifting factor is 2 / (1 + 2^2) = 0.4, so the ray is (0.4 * 2,
    // 0, 0.4 - 1) = (0.8, 0, -0.6). That is 127 degrees off the axis, within the limit of 150,
    // which is why pixelToRay succeeds.
    EXPECT_LT(ray.z(), 0);
    Eigen::Vector2d normalized;
    // Dividing by a negative z would give a point that looks like one in front of the camera, so
    // the call has to report failure instead.
    EXPECT_FALSE(Camera::normalizePixel(*omnidir, far, normalized));

    auto pinhole = Camera::build(makeParameters(CameraModel::PINHOLE, 400, 200, 320, 240, {}), WIDTH, HEIGHT);
    ASSERT_TRUE(Camera::normalizePixel(*pinhole, Eigen::Vector2d(420, 140), normalized));
    // (420 - 320) / 400 = 0.25 and (140 - 240) / 200 = -0.5; the unequal focal lengths show that
    // each axis uses its own.
    EXPECT_LT((normalized - Eigen::Vector2d(0.25, -0.5)).norm(), 1e-12);
}

} // namespace
} // namespace tracker
} // namespace kelvaro
