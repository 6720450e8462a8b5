#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "calibration/camera_model_table.hpp"
#include "camcalib/calibration_types.hpp"
#include "camcalib/optimization/linearize.hpp"

namespace calib_camera_models_test {

using namespace camcalib;
using calib_test_table::allModelCameras;
using calib_test_table::testPoints;

// Central differences of pixels (hundreds of pixels) with steps of 1e-6:
// truncation and rounding stay well below this, a wrong derivative does not.
constexpr double kJacobianTolerance = 2e-5;
constexpr double kRayTolerance = 1e-7;

double relativeError(double analytic, double numeric) {
    return std::abs(analytic - numeric) / std::max(1.0, std::abs(numeric));
}

TEST(CalibrationCameraModels, JacobiansMatchCentralDifferences) {
    for (const GenericCamera &camera : allModelCameras()) {
        SCOPED_TRACE(GenericCamera::getName(camera));
        std::visit(
            [&](const auto &model) {
                using Model = std::decay_t<decltype(model)>;
                for (const Eigen::Vector4d &p : testPoints()) {
                    Eigen::Vector2d proj;
                    typename Model::Mat24 dp;
                    typename Model::Mat2N dk;
                    ASSERT_TRUE(model.project(p, proj, &dp, &dk));
                    Eigen::Vector2d plain;
                    ASSERT_TRUE(model.project(p, plain));
                    EXPECT_EQ(proj, plain);
                    EXPECT_TRUE(dp.col(3).isZero(0.0));
                    for (int j = 0; j < 3; ++j) {
                        const double h = 1e-6;
                        Eigen::Vector4d a = p, b = p;
                        a[j] += h;
                        b[j] -= h;
                        Eigen::Vector2d pa, pb;
                        model.project(a, pa);
                        model.project(b, pb);
                        const Eigen::Vector2d numeric = (pa - pb) / (2 * h);
                        for (int r = 0; r < 2; ++r)
                            EXPECT_LT(relativeError(dp(r, j), numeric[r]), kJacobianTolerance)
                                << "point column " << j << " row " << r;
                    }
                    for (int j = 0; j < Model::N; ++j) {
                        const double h = 1e-6 * std::max(1.0, std::abs(model.getParam()[j]));
                        typename Model::VecN pa = model.getParam(), pb = model.getParam();
                        pa[j] += h;
                        pb[j] -= h;
                        Eigen::Vector2d qa, qb;
                        Model(pa).project(p, qa);
                        Model(pb).project(p, qb);
                        const Eigen::Vector2d numeric = (qa - qb) / (2 * h);
                        for (int r = 0; r < 2; ++r)
                            EXPECT_LT(relativeError(dk(r, j), numeric[r]), kJacobianTolerance)
                                << "parameter column " << j << " row " << r;
                    }
                }
            },
            camera.model);
    }
}

TEST(CalibrationCameraModels, UnprojectRecoversTheDirection) {
    for (const GenericCamera &camera : allModelCameras()) {
        SCOPED_TRACE(GenericCamera::getName(camera));
        for (const Eigen::Vector4d &p : testPoints()) {
            Eigen::Vector2d pixel;
            std::vector<bool> flags;
            std::vector<Eigen::Vector2d> pixels;
            GenericCamera::projectPoints(camera, Eigen::Matrix4d::Identity(), {p}, pixels,
                                         flags);
            ASSERT_TRUE(flags[0]);
            Eigen::Vector4d ray;
            ASSERT_TRUE(GenericCamera::unproject(camera, pixels[0], ray));
            EXPECT_EQ(ray[3], 0.0);
            const Eigen::Vector3d expected = p.head<3>().normalized();
            EXPECT_LT((ray.head<3>() - expected).norm(), kRayTolerance);
        }
        // The principal point is the optical axis for every model.
        const Eigen::VectorXd k = GenericCamera::intrinsicsVector(camera);
        Eigen::Vector4d ray;
        ASSERT_TRUE(GenericCamera::unproject(camera, Eigen::Vector2d(k[2], k[3]), ray));
        EXPECT_LT((ray - Eigen::Vector4d(0, 0, 1, 0)).norm(), 1e-12);
    }
}

TEST(CalibrationCameraModels, AgreeWithOpenCvModels) {
    const std::vector<GenericCamera> cameras = allModelCameras();
    std::vector<cv::Point3d> objectPoints;
    for (const Eigen::Vector4d &p : testPoints()) objectPoints.emplace_back(p[0], p[1], p[2]);
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);

    for (int index : {2, 6}) {
        const Eigen::VectorXd k = GenericCamera::intrinsicsVector(cameras[index]);
        const cv::Matx33d K(k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
        std::vector<cv::Point2d> expected;
        if (index == 2) {
            cv::fisheye::projectPoints(objectPoints, expected, zero, zero, K,
                                       cv::Vec4d(k[4], k[5], k[6], k[7]));
        } else {
            std::vector<double> dist(k.data() + 4, k.data() + 12);
            cv::projectPoints(objectPoints, zero, zero, K, dist, expected);
        }
        std::vector<Eigen::Vector2d> pixels;
        std::vector<bool> flags;
        GenericCamera::projectPoints(cameras[index], Eigen::Matrix4d::Identity(), testPoints(),
                                     pixels, flags);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            EXPECT_TRUE(flags[i]);
            EXPECT_NEAR(pixels[i].x(), expected[i].x, 1e-9) << GenericCamera::getName(cameras[index]);
            EXPECT_NEAR(pixels[i].y(), expected[i].y, 1e-9) << GenericCamera::getName(cameras[index]);
        }
    }
}

struct ValidityCase {
    int model;
    Eigen::Vector4d point;
    bool valid;
    const char *what;
};

TEST(CalibrationCameraModels, ValidityEdges) {
    std::vector<GenericCamera> cameras = allModelCameras();
    const double eps = 1e-5;
    const double below = std::nextafter(eps, 0.0);
    // UCM alpha 0.6: w = 2/3; EUCM alpha 0.6, beta 1.1: w = 2/3 on rho.
    const double w = 0.4 / 0.6;
    const double s = std::sqrt(1.0 - w * w); // (s, 0, -w) is a unit vector on the UCM bound
    const double rhoXY = 1.0, rhoBound = w * std::sqrt(1.1) / std::sqrt(1.0 - w * w);
    const std::vector<ValidityCase> cases = {
        {5, {0.1, 0.1, eps, 1}, true, "pinhole at the depth limit"},
        {5, {0.1, 0.1, below, 1}, false, "pinhole below the depth limit"},
        {6, {1e-6, 1e-6, eps, 1}, true, "radtan at the depth limit"},
        {6, {1e-6, 1e-6, below, 1}, false, "radtan below the depth limit"},
        {2, {0, 0, 1, 1}, true, "kb4 on the axis"},
        {2, {0.5, 0.2, -1, 1}, true, "kb4 behind the camera, off axis"},
        {2, {0, 0, -1, 1}, false, "kb4 behind the camera, on the axis"},
        {4, {s * 1.0001, 0, -w, 1}, true, "ucm inside its bound"},
        {4, {s * 0.9999, 0, -w, 1}, false, "ucm outside its bound"},
        {0, {rhoXY, 0, -rhoBound * 0.999, 1}, true, "eucm inside its bound"},
        {0, {rhoXY, 0, -rhoBound * 1.001, 1}, false, "eucm outside its bound"},
        {3, {0.1, 0.1, 0, 1}, false, "kb18 at zero depth"},
        {3, {0.1, 0.1, 0.5 * eps, 1}, false, "kb18 below the depth limit"},
        {3, {0.1, 0.1, eps, 1}, true, "kb18 at the depth limit"},
    };
    // alpha exactly 0.5 uses w = 1: ucm accepts exactly z > -d.
    std::get<4>(cameras[4].model) = UnifiedCamera<double>(
        (Eigen::Matrix<double, 5, 1>() << 400, 399, 370, 250, 0.5).finished());
    for (const ValidityCase &c : std::vector<ValidityCase>{
             {4, {1e-3, 0, -1, 1}, true, "ucm alpha 0.5 just off the back axis"},
             {4, {0, 0, -1, 1}, false, "ucm alpha 0.5 on the back axis"}}) {
        Eigen::Vector2d pixel;
        EXPECT_EQ(std::get<4>(cameras[4].model).project(c.point, pixel), c.valid) << c.what;
    }
    cameras = allModelCameras();
    for (const ValidityCase &c : cases) {
        Eigen::Vector2d pixel(-7, -7);
        std::vector<bool> flags;
        std::vector<Eigen::Vector2d> pixels;
        GenericCamera::projectPoints(cameras[c.model], Eigen::Matrix4d::Identity(), {c.point},
                                     pixels, flags);
        EXPECT_EQ(flags[0], c.valid) << c.what;
    }

    // Pinhole-type models still write the pixel of an invalid point; kb18
    // leaves it alone behind the camera and writes it at tiny depth.
    Eigen::Vector2d pixel(-7, -7);
    EXPECT_FALSE(std::get<5>(cameras[5].model).project(Eigen::Vector4d(0.1, 0, below, 1), pixel));
    EXPECT_NE(pixel, Eigen::Vector2d(-7, -7));
    pixel = Eigen::Vector2d(-7, -7);
    const auto &kb18 = std::get<3>(cameras[3].model);
    EXPECT_FALSE(kb18.project(Eigen::Vector4d(0.1, 0.1, -1, 1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(-7, -7));
    EXPECT_FALSE(kb18.project(Eigen::Vector4d(0.1, 0.1, 0.5 * eps, 1), pixel));
    EXPECT_NE(pixel, Eigen::Vector2d(-7, -7));

    // Near the axis kb18 and kb4 are plain perspective; the kb4 distortion
    // columns vanish there.
    const Eigen::Vector4d nearAxis(1e-8, -1e-8, 1.0, 1.0);
    EXPECT_TRUE(kb18.project(nearAxis, pixel));
    EXPECT_NEAR(pixel.x(), 380 * 1e-8 + 370, 1e-12);
    const auto &kb4 = std::get<2>(cameras[2].model);
    Eigen::Matrix<double, 2, 4> dp;
    Eigen::Matrix<double, 2, 8> dk;
    EXPECT_TRUE(kb4.project(Eigen::Vector4d(0, 0, 2, 1), pixel, &dp, &dk));
    EXPECT_EQ(pixel, Eigen::Vector2d(370, 250));
    EXPECT_TRUE(dk.rightCols<4>().isZero(0.0));

    // pinhole-radtan8 radius limit: r^2 = rpmax^2 valid, just beyond not.
    auto radtan = std::get<6>(cameras[6].model);
    radtan.setRpmax(0.5);
    EXPECT_TRUE(radtan.project(Eigen::Vector4d(0.3, 0.4, 1, 1), pixel));
    EXPECT_FALSE(radtan.project(Eigen::Vector4d(0.3, 0.4001, 1, 1), pixel));
    radtan.setRpmax(0.0);
    EXPECT_TRUE(radtan.project(Eigen::Vector4d(30, 40, 1, 1), pixel));
}

TEST(CalibrationCameraModels, MissingJacobianOutputThrowsInsteadOfAborting) {
    const auto cameras = allModelCameras();
    const auto &pinhole = std::get<5>(cameras[5].model);
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> dp;
    Eigen::Matrix<double, 2, 4> dk;
    testing::internal::CaptureStderr();
    EXPECT_THROW(pinhole.project(Eigen::Vector4d(0, 0, 1, 1), pixel, &dp, nullptr),
                 std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("***** Assertion (d_proj_d_param) failed in "), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_THROW(pinhole.project(Eigen::Vector4d(0, 0, 1, 1), pixel, nullptr, &dk),
                 std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(d_proj_d_p3d)"), std::string::npos);
    const auto &radtan = std::get<6>(cameras[6].model);
    Eigen::Vector2d distorted;
    testing::internal::CaptureStderr();
    EXPECT_THROW(radtan.distort(Eigen::Vector2d(0.1, 0.2), distorted, nullptr), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(d_dist_d_undist)"), std::string::npos);
}

TEST(CalibrationCameraModels, UnprojectionValidityEdges) {
    auto cameras = allModelCameras();
    Eigen::Vector4d ray;
    // ds and eucm with alpha 0.6 have an image circle (normalised radius
    // sqrt(5) and sqrt(1 / 0.22)); beyond it unprojection fails.
    EXPECT_TRUE(GenericCamera::unproject(cameras[0], Eigen::Vector2d(370 + 460 * 2.0, 250), ray));
    EXPECT_TRUE(GenericCamera::unproject(cameras[1], Eigen::Vector2d(370 + 350 * 2.0, 250), ray));
    EXPECT_FALSE(GenericCamera::unproject(cameras[0], Eigen::Vector2d(370 + 460 * 3.0, 250), ray));
    EXPECT_FALSE(GenericCamera::unproject(cameras[1], Eigen::Vector2d(370 + 350 * 3.0, 250), ray));
    // With alpha <= 0.5 there is no circle.
    GenericCamera ds = cameras[1];
    std::get<1>(ds.model) = DoubleSphereCamera<double>(
        (Eigen::Matrix<double, 6, 1>() << 350, 349, 370, 250, -0.2, 0.5).finished());
    EXPECT_TRUE(GenericCamera::unproject(ds, Eigen::Vector2d(370 + 350 * 50, 250), ray));

    // ucm alpha 0.6: the circle is r^2 < 1/(2 alpha - 1) = 5 in normalised
    // units. Between the scaled radius (1 - alpha) r and that bound the ray
    // does not exist: it must be reported invalid, never as NaN.
    for (double r : {0.5, 2.0, 2.2, 3.0}) {
        const bool valid =
            GenericCamera::unproject(cameras[4], Eigen::Vector2d(370 + 400 * r, 250), ray);
        EXPECT_EQ(valid, r * r < 5.0) << r;
        if (valid) EXPECT_TRUE(ray.allFinite());
    }
    // kb4 very close to the principal point: (mx, my, 1), not normalised.
    EXPECT_TRUE(GenericCamera::unproject(cameras[2], Eigen::Vector2d(370 + 380 * 5e-6, 250), ray));
    EXPECT_NEAR(ray[0], 5e-6, 1e-15);
    EXPECT_EQ(ray.tail<3>(), Eigen::Vector3d(0, 1, 0));

    // pinhole-radtan8: with a limit, a pixel beyond it is invalid.
    auto radtan = std::get<6>(cameras[6].model);
    radtan.setRpmax(0.2);
    EXPECT_TRUE(radtan.unproject(Eigen::Vector2d(370 + 400 * 0.1, 250), ray));
    EXPECT_FALSE(radtan.unproject(Eigen::Vector2d(370 + 400 * 0.3, 250), ray));
    // Parameters that make the iteration blow up give no ray, never NaN flagged valid.
    PinholeRadtan8Camera<double> broken(
        (Eigen::Matrix<double, 12, 1>() << 0, 400, 370, 250, 0, 0, 0, 0, 0, 0, 0, 0).finished());
    EXPECT_FALSE(broken.unproject(Eigen::Vector2d(400, 250), ray));

    // kb18 with rho(theta) = theta - 0.5 theta^3: the radial derivative
    // vanishes at theta0 = sqrt(2/3); a start point there has a singular
    // Jacobian, and radii beyond the peak of rho have no ray.
    Eigen::Matrix<double, 22, 1> fold = Eigen::Matrix<double, 22, 1>::Zero();
    fold.head<5>() << 400, 400, 370, 250, -0.5;
    const KannalaBrandtCamera18<double> kb18(fold);
    const double s0 = std::sin(std::sqrt(2.0 / 3.0));
    EXPECT_FALSE(kb18.unproject(Eigen::Vector2d(370 + 400 * s0, 250), ray));
    EXPECT_FALSE(kb18.unproject(Eigen::Vector2d(370 + 400 * 0.7, 250), ray));
    EXPECT_TRUE(kb18.unproject(Eigen::Vector2d(370 + 400 * 0.3, 250), ray));
}

TEST(CalibrationCameraModels, RadtanRadiusLimit) {
    // Without distortion the image radius grows without bound: no limit.
    PinholeRadtan8Camera<double> plain(
        (Eigen::Matrix<double, 12, 1>() << 400, 400, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0).finished());
    EXPECT_EQ(plain.computeRpmax(), 0.0);
    // Strong barrel distortion folds over: r(1 - 0.3 r^2) peaks at r^2 = 1/0.9.
    PinholeRadtan8Camera<double> barrel(
        (Eigen::Matrix<double, 12, 1>() << 400, 400, 320, 240, -0.3, 0, 0, 0, 0, 0, 0, 0).finished());
    const double rpmax = barrel.computeRpmax();
    EXPECT_GT(rpmax, 0.0);
    EXPECT_NEAR(rpmax / 0.85, std::sqrt(1.0 / 0.9), 0.02);

    // An increment stores the recomputed limit; the vector keeps 12 values.
    GenericCamera camera;
    camera.model = barrel;
    GenericCamera::addIncrement(camera, Eigen::VectorXd::Zero(12));
    EXPECT_EQ(std::get<6>(camera.model).getRpmax(), rpmax);
    EXPECT_EQ(GenericCamera::intrinsicsVector(camera).size(), 12);

    // Parameters without a usable start point: a warning and no limit, no abort.
    PinholeRadtan8Camera<double> broken(
        (Eigen::Matrix<double, 12, 1>() << 0, 0, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0).finished());
    testing::internal::CaptureStderr();
    EXPECT_EQ(broken.computeRpmax(), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Kelvaro WARN: ", 0), 0u);
}

TEST(CalibrationCameraModels, IncrementLimits) {
    struct Case {
        int model;
        std::vector<double> increment;
        std::vector<double> expectedTail;
    };
    auto cameras = allModelCameras();
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0.7, -1.3}, {1.0, 1e-5}},   // eucm alpha 1.3, beta -0.2
        {0, {0, 0, 0, 0, -0.1, -0.6}, {0.5, 0.5}},   // beta 0.5 kept
        {1, {0, 0, 0, 0, -1.5, -0.7}, {-1.0, 0.0}},  // ds xi -1.7, alpha -0.1
        {4, {0, 0, 0, 0, 0.5}, {1.0}},               // ucm alpha 1.1
        {5, {-900, 0, 0, 0}, {-500, 399, 370, 250}}, // pinhole unclamped
    };
    for (const Case &c : cases) {
        GenericCamera camera = cameras[c.model];
        GenericCamera::addIncrement(
            camera, Eigen::Map<const Eigen::VectorXd>(c.increment.data(), c.increment.size()));
        const Eigen::VectorXd k = GenericCamera::intrinsicsVector(camera);
        const Eigen::VectorXd tail = k.tail(c.expectedTail.size());
        for (std::size_t i = 0; i < c.expectedTail.size(); ++i)
            EXPECT_NEAR(tail[i], c.expectedTail[i], 1e-12) << c.model << " " << i;
    }
    GenericCamera camera = cameras[2];
    testing::internal::CaptureStderr();
    EXPECT_THROW(GenericCamera::addIncrement(camera, Eigen::VectorXd::Zero(7)), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("increment.size()"), std::string::npos);
}

// Every model at the edges of its ranges gives a finite, correct result or a
// refusal, never a NaN reported as valid: non-finite points, non-finite
// increments (which std::clamp would pass), a zero Huber threshold (the
// default record's) on an exact corner, and the clamp bounds ucm alpha = 1
// and ds xi = -1 with alpha = 0.5 (where the formulas had 0/0 or infinite
// terms).
TEST(CalibrationCameraModels, RangeEdgesGiveFiniteResultsOrRefusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto cameras = allModelCameras();
    Eigen::Matrix<double, 5, 1> ucmEdge;
    ucmEdge << 400, 399, 370, 250, 1.0;
    cameras.emplace_back();
    cameras.back().model = UnifiedCamera<double>(ucmEdge);
    Eigen::Matrix<double, 6, 1> dsEdge;
    dsEdge << 350, 349, 370, 250, -1.0, 0.5;
    cameras.emplace_back();
    cameras.back().model = DoubleSphereCamera<double>(dsEdge);

    const std::vector<Eigen::Vector4d> badPoints = {Eigen::Vector4d(nan, 0, 1, 1), Eigen::Vector4d(0, inf, 1, 1),
        Eigen::Vector4d(0.1, 0.1, -inf, 1), Eigen::Vector4d(nan, nan, nan, 1)};
    for (std::size_t m = 0; m < cameras.size(); ++m) {
        const GenericCamera &camera = cameras[m];
        SCOPED_TRACE(GenericCamera::getName(camera) + " #" + std::to_string(m));
        std::visit(
            [&](const auto &model) {
                using Model = std::decay_t<decltype(model)>;
                for (const Eigen::Vector4d &p : badPoints) {
                    Eigen::Vector2d proj;
                    typename Model::Mat24 dp;
                    typename Model::Mat2N dk;
                    EXPECT_FALSE(model.project(p, proj)) << p.transpose();
                    EXPECT_FALSE(model.project(p, proj, &dp, &dk)) << p.transpose();
                }
                // Valid projections come back as their own direction, and a
                // refused unprojection is the only other answer.
                for (const Eigen::Vector4d &p : testPoints()) {
                    Eigen::Vector2d proj;
                    if (!model.project(p, proj)) continue;
                    EXPECT_TRUE(proj.allFinite());
                    Eigen::Vector4d ray;
                    ASSERT_TRUE(model.unproject(proj, ray)) << p.transpose();
                    EXPECT_NEAR((ray.head<3>() - p.head<3>().normalized()).norm(), 0.0, kRayTolerance);
                }
            },
            camera.model);

        // A zero Huber threshold is plain least squares: finite, and 0 for a
        // detection exactly at the projection.
        LinearizeBase<double> base;
        const std::vector<Eigen::Vector4d> corners = {testPoints()[0]};
        base.common_data.calib_corner_pos_3d = &corners;
        base.common_data.huber_threshold = 0.0;
        std::vector<bool> flags;
        Vec2dList pixels;
        GenericCamera::projectPoints(camera, Eigen::Matrix4d::Identity(), corners, pixels, flags);
        ASSERT_TRUE(flags[0]);
        std::visit(
            [&](const auto &model) {
                using Model = std::decay_t<decltype(model)>;
                for (const double offset : {0.0, 3.0}) {
                    typename LinearizeBase<double>::template PoseCalibH<Model::N> block;
                    double error = 0, distance = 0;
                    int count = 0;
                    base.linearize_point(pixels[0] + Eigen::Vector2d(offset, 0), 0, Eigen::Matrix4d::Identity(),
                        model, &block, error, count, distance);
                    EXPECT_EQ(count, 1);
                    EXPECT_NEAR(error, offset * offset, 1e-9);
                    EXPECT_TRUE(block.H_ii.allFinite() && block.b_i.allFinite());
                    EXPECT_FALSE(block.H_p.isZero(0.0));
                }
            },
            camera.model);

        // Non-finite increments are refused; the model stays as it was.
        GenericCamera changed = camera;
        const Eigen::VectorXd before = GenericCamera::intrinsicsVector(changed);
        for (const double bad : {nan, inf}) {
            Eigen::VectorXd increment = Eigen::VectorXd::Zero(GenericCamera::paramCount(changed));
            increment[increment.size() - 1] = bad;
            EXPECT_FALSE(GenericCamera::addIncrement(changed, increment));
            EXPECT_EQ(GenericCamera::intrinsicsVector(changed), before);
        }
        EXPECT_TRUE(GenericCamera::addIncrement(changed, Eigen::VectorXd::Zero(GenericCamera::paramCount(changed))));
    }

    // ucm at alpha = 1: the principal point is the optical axis, and points
    // up to 90 degrees off the axis image (the unit sphere seen from its
    // centre).
    Eigen::Vector4d ray;
    ASSERT_TRUE(GenericCamera::unproject(cameras[7], Eigen::Vector2d(370, 250), ray));
    EXPECT_NEAR((ray - Eigen::Vector4d(0, 0, 1, 0)).norm(), 0.0, kRayTolerance);
    Eigen::Vector2d proj;
    const UnifiedCamera<double> &ucm = std::get<4>(cameras[7].model);
    EXPECT_TRUE(ucm.project(Eigen::Vector4d(1, 0, 0.01, 1), proj));
    EXPECT_FALSE(ucm.project(Eigen::Vector4d(1, 0, -0.01, 1), proj));
    EXPECT_FALSE(ucm.unproject(Eigen::Vector2d(370 + 400, 250), ray)); // the rim: 90 degrees

    // ds at xi = -1, alpha = 0.5: the optical axis itself has no pixel (0/0)
    // and the pixels inside the axis' image circle (radius 2 f) have no ray;
    // every other point images and comes back.
    const DoubleSphereCamera<double> &ds = std::get<1>(cameras[8].model);
    EXPECT_FALSE(ds.project(Eigen::Vector4d(0, 0, 1, 1), proj));
    EXPECT_FALSE(ds.unproject(Eigen::Vector2d(370, 250), ray));
    EXPECT_FALSE(ds.unproject(Eigen::Vector2d(370 + 350, 250), ray));
    for (const Eigen::Vector4d &p : {Eigen::Vector4d(0.3, 0.1, 1, 1), Eigen::Vector4d(-2, 1, -0.5, 1)}) {
        ASSERT_TRUE(ds.project(p, proj)) << p.transpose();
        ASSERT_TRUE(ds.unproject(proj, ray)) << p.transpose();
        EXPECT_NEAR((ray.head<3>() - p.head<3>().normalized()).norm(), 0.0, 1e-6) << p.transpose();
    }
}

TEST(CalibrationCameraModels, DispatchNamesCountsDefaultsAndLists) {
    const std::vector<int> counts = {6, 6, 8, 22, 5, 4, 12};
    auto cameras = allModelCameras();
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_EQ(GenericCamera::getName(cameras[i]), kCameraModelNames[i]);
        EXPECT_EQ(GenericCamera::paramCount(cameras[i]), counts[i]);
        EXPECT_EQ(GenericCamera::intrinsicsVector(cameras[i]).size(), counts[i]);
        GenericCamera::setPinholeIntrinsics(cameras[i], Eigen::Vector4d(1, 2, 3, 4));
        const Eigen::VectorXd k = GenericCamera::intrinsicsVector(cameras[i]);
        EXPECT_EQ(k.head<4>(), Eigen::Vector4d(1, 2, 3, 4));
    }
    EXPECT_EQ(GenericCamera::intrinsicsVector(cameras[0]).tail<2>(), Eigen::Vector2d(0.5, 1.0));
    EXPECT_EQ(GenericCamera::intrinsicsVector(cameras[1]).tail<2>(), Eigen::Vector2d(0.0, 0.5));
    EXPECT_TRUE(GenericCamera::intrinsicsVector(cameras[2]).tail<4>().isZero(0.0));
    EXPECT_TRUE((GenericCamera::intrinsicsVector(cameras[3]).tail<18>().array() == 0.01).all());
    EXPECT_EQ(GenericCamera::intrinsicsVector(cameras[4])[4], 0.5);
    EXPECT_TRUE(GenericCamera::intrinsicsVector(cameras[6]).tail<8>().isZero(0.0));

    // A transform applies to every point; angles are (polar, atan2(x, y)).
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(2, 3) = 1.0;
    std::vector<Eigen::Vector2d> pixels, angles;
    std::vector<bool> flags;
    GenericCamera::projectPointsWithAngles(
        cameras[5], shift, {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(1, 0, 0, 1),
                            Eigen::Vector4d(0, 0, -2, 1)},
        pixels, flags, angles);
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_EQ(flags, std::vector<bool>({true, true, false}));
    EXPECT_EQ(angles[0], Eigen::Vector2d(0, 0));
    EXPECT_NEAR(angles[1].x(), M_PI / 4, 1e-12);
    EXPECT_NEAR(angles[1].y(), M_PI / 2, 1e-12);
    GenericCamera::projectPointsWithAngles(cameras[5], shift, {}, pixels, flags, angles);
    EXPECT_TRUE(pixels.empty() && flags.empty() && angles.empty());

    // Copies keep every stored value, the radius limit included.
    GenericCamera radtan = allModelCameras()[6];
    std::get<6>(radtan.model).setRpmax(0.7);
    radtan.opt_param_count = 8;
    const GenericCamera copy = radtan;
    EXPECT_EQ(std::get<6>(copy.model).getRpmax(), 0.7);
    EXPECT_EQ(copy.opt_param_count, 8);
}

TEST(CalibrationCameraModels, Kb18DistortionEdges) {
    const auto cameras = allModelCameras();
    const auto &kb18 = std::get<3>(cameras[3].model);
    Eigen::Vector2d d(5, 5);
    EXPECT_TRUE(kb18.distort(Eigen::Vector2d(5e-7, -5e-7), d));
    EXPECT_EQ(d, Eigen::Vector2d(5e-7, -5e-7));
    d = Eigen::Vector2d(5, 5);
    EXPECT_FALSE(kb18.distort(Eigen::Vector2d(0.8, 0.6000001), d));
    EXPECT_EQ(d, Eigen::Vector2d(5, 5));
    // The distortion Jacobian by (bx, by) against central differences.
    const Eigen::Vector2d b(0.3, -0.4);
    Eigen::Matrix2d j;
    ASSERT_TRUE(kb18.distort(b, d, &j));
    for (int c = 0; c < 2; ++c) {
        Eigen::Vector2d da, db;
        kb18.distort(b + 1e-7 * Eigen::Vector2d::Unit(c), da);
        kb18.distort(b - 1e-7 * Eigen::Vector2d::Unit(c), db);
        EXPECT_LT(((da - db) / 2e-7 - j.col(c)).norm(), 1e-7);
    }
}

} // namespace calib_camera_models_test
