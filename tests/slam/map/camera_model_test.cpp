/*
 * Checks how camera models convert between normalised image-plane points, bearings and pixels. The
 * type numbers 0, 1 and 2 select the normalised, pinhole and BAL models, which take 0, 4 and 3
 * parameters. A plain model carries its own intrinsics and works directly in image pixels; a
 * wrapped one works in normalised coordinates and reaches pixels through a tracker camera. The
 * helpers build both kinds, and the tests take them through projection and its inverse, error
 * cases, Jacobians, copying and the rolling-shutter row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/map/camera_model.hpp"
#include "support/camera_rig.hpp"
#include "tests/error_text.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace camera_model_test {

using Model = slam::Camera::Model;
using test::errorText;

// The vector ends with this call while the model lives on, so create must take over the values and
// not keep the pointer. The size goes along as the count that create checks against the type.
std::unique_ptr<Model> plain(int type, std::vector<double> parameters) {
    return Model::create(type, parameters.data(), static_cast<int>(parameters.size()));
}

// A lens with real distortion, so a wrapped model that skipped the tracker camera and treated
// pixels as linear would fail the conversion tests.
std::shared_ptr<const tracker::Camera> kannalaBrandt() {
    tracker::CameraModelParameters model;
    model.model = 1;
    model.focalLengthX = 410;
    model.focalLengthY = 405;
    model.principalPointX = 318;
    model.principalPointY = 202;
    model.distortionCoefficients = {0.05, -0.01, 0.002, 0};
    return tracker::Camera::build(model, 640, 400);
}

// An empty list keeps the parameters that wrap chose itself, which for the pinhole are 1, 1, 0, 0.
// The wrapped camera stays the same in either case.
std::unique_ptr<Model> wrapped(int kind, std::vector<double> parameters) {
    auto model = Model::wrap(kind, kannalaBrandt());
    if (!parameters.empty()) model->setParameters(parameters.data(), static_cast<int>(parameters.size()));
    return model;
}

// A camera that gives no ray for any pixel.
class BlindCamera : public tracker::Camera {
public:
    // The ray is left unwritten, so a caller that ignores the return value would compute with an
    // unset vector.
    bool pixelToRay(const Eigen::Vector2d &, Eigen::Vector3d &) const override { return false; }
    bool isValidPixel(const Eigen::Vector2d &) const override { return false; }
    bool rayToPixel(const Eigen::Vector3d &, Eigen::Vector2d &, PixelDerivative *) const override { return false; }
    double getFocalLength() const override { return 1; }
    void getImageSize(int &width, int &height) const override { width = height = 0; }
    tracker::CameraModelParameters getParameters() const override { return {}; }
    Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }
};

// Exact comparison is fine here: a zero point leaves just the principal point, and subtracting
// that again gives zero. The last two checks set a focal length to zero, where the inverse would
// have to divide by it.
TEST(CameraModel, PinholeProjectsThePrincipalPointAndBack) {
    const auto model = plain(1, {500, 500, 320, 240});
    EXPECT_EQ(slam::CameraModelType::Pinhole, model->type());
    Eigen::Vector2d point;
    ASSERT_TRUE(model->project(Eigen::Vector2d::Zero(), point, nullptr, nullptr, nullptr));
    EXPECT_EQ(Eigen::Vector2d(320, 240), point);
    Eigen::Vector2d normalized;
    ASSERT_TRUE(model->unproject(Eigen::Vector2f(320, 240), normalized));
    EXPECT_EQ(Eigen::Vector2d::Zero(), normalized);
    // A plain model works in image pixels.
    Eigen::Vector2f pixel;
    ASSERT_TRUE(model->toPixel(Eigen::Vector2f(12.5f, 7), pixel));
    EXPECT_EQ(Eigen::Vector2f(12.5f, 7), pixel);
    // No focal length: nothing unprojects.
    EXPECT_FALSE(plain(1, {0, 500, 320, 240})->unproject(Eigen::Vector2f(320, 240), normalized));
    EXPECT_FALSE(plain(2, {0, 0, 0})->unproject(Eigen::Vector2f(3, 4), normalized));
}

// A wrong type and a wrong count give different messages, and wrap words an unknown type
// differently from create. The pinhole is handed 3 values in place of 4, the normalised model 1 in
// place of none.
TEST(CameraModel, RefusesUnknownTypesAndCounts) {
    // Long enough for each count passed below, so even a model that read its values before
    // checking would stay inside the array.
    const double four[4] = {1, 1, 0, 0};
    EXPECT_EQ("Kelvaro error: not implemented", errorText<std::runtime_error>([&] { Model::create(3, four, 4); }));
    EXPECT_EQ("Kelvaro error: not implemented", errorText<std::runtime_error>([&] { Model::create(-1, four, 0); }));
    EXPECT_EQ("Kelvaro error: not supported", errorText<std::runtime_error>([&] { Model::wrap(3, kannalaBrandt()); }));
    EXPECT_EQ("Kelvaro error: x:28", errorText<std::runtime_error>([&] { Model::create(1, four, 3); }));
    EXPECT_EQ("Kelvaro error: x:28", errorText<std::runtime_error>([&] { Model::create(0, four, 1); }));
    // The normalised model has no pixels of its own.
    const auto normalized = plain(0, {});
    Eigen::Vector2f out;
    EXPECT_EQ("Kelvaro error: not implemented",
        errorText<std::runtime_error>([&] { normalized->toPixel(Eigen::Vector2f::Zero(), out); }));
    EXPECT_EQ("Kelvaro error: not implemented",
        errorText<std::runtime_error>([&] { normalized->fromPixel(Eigen::Vector2f::Zero(), out); }));
}

// The inverse solves r(1 + k1 r^2 + k2 r^4) = pixel radius / f for r. With k1 = -1 the left side
// peaks at about 0.385, so radius 1 is out of reach for a positive r; the real root is about
// -1.32. With k1 = -1/3 the derivative 1 - r^2 is zero at r = 1, the pixel's own radius, and
// Newton's method cannot take a step.
TEST(CameraModel, BalInverseUndoesTheDistortion) {
    Eigen::Vector2d normalized;
    // Without distortion: (u, v) / f after one update.
    ASSERT_TRUE(plain(2, {400, 0, 0})->unproject(Eigen::Vector2f(100, -60), normalized));
    // 100 / 400 = 0.25 and -60 / 400 = -0.15.
    EXPECT_NEAR(0.25, normalized.x(), 1e-12);
    EXPECT_NEAR(-0.15, normalized.y(), 1e-12);
    // At the centre the radius is zero, so scaling the pixel by a ratio of radii would be 0 / 0;
    // the expected answer is exactly zero.
    ASSERT_TRUE(plain(2, {400, 0, 0})->unproject(Eigen::Vector2f(0, 0), normalized));
    EXPECT_EQ(Eigen::Vector2d::Zero(), normalized);
    // With distortion the inverse meets the projection within Newton's tolerance.
    const auto model = plain(2, {400, 0.1, -0.02});
    // The radius is 0.5, so the distortion factor is 1 + 0.1 * 0.25 - 0.02 * 0.0625 = 1.02375 and
    // the pixel is about (163.8, -122.85).
    const Eigen::Vector2d truth(0.4, -0.3);
    Eigen::Vector2d projected;
    ASSERT_TRUE(model->project(truth, projected, nullptr, nullptr, nullptr));
    // The pixel is narrowed to float on the way in, one more reason for a tolerance far looser
    // than the 1e-12 above.
    ASSERT_TRUE(model->unproject(projected.cast<float>(), normalized));
    EXPECT_NEAR(0, (normalized - truth).norm(), 1e-4);
    // A radius past the turning point of the distortion has no inverse: the
    // only root is negative, and would mirror the point.
    EXPECT_FALSE(plain(2, {1, -1, 0})->unproject(Eigen::Vector2f(1, 0), normalized));
    // A flat derivative stops Newton's method.
    EXPECT_FALSE(plain(2, {1, -1.0 / 3, 0})->unproject(Eigen::Vector2f(1, 0), normalized));
}

// The scale is fixed when the model is made, so changing the intrinsics later, as an optimiser
// would, does not change it.
TEST(CameraModel, PixelScaleKeepsTheFirstFocalLength) {
    auto pinhole = plain(1, {500, 480, 320, 240});
    // Both diagonal entries are the x focal length 500; the y focal length 480 is not used.
    EXPECT_EQ(Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()), pinhole->pixelScale(Eigen::Vector2f::Zero()));
    const double changed[4] = {650, 600, 300, 200};
    pinhole->setParameters(changed, 4);
    // Still 500 after the change to 650, and the same at another point.
    EXPECT_EQ(Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()), pinhole->pixelScale(Eigen::Vector2f(3, 4)));
    EXPECT_EQ(Eigen::Matrix2f(Eigen::Vector2f(400, 400).asDiagonal()),
        plain(2, {400, 0, 0})->pixelScale(Eigen::Vector2f::Zero()));
    EXPECT_EQ(Eigen::Matrix2f::Identity(), plain(0, {})->pixelScale(Eigen::Vector2f::Zero()));
    for (int kind : {0, 1, 2}) {
        // Wrapped models work in normalised coordinates, so there is no focal length to scale by.
        EXPECT_EQ(Eigen::Matrix2f::Identity(), wrapped(kind, {})->pixelScale(Eigen::Vector2f::Zero())) << kind;
    }
}

// The pointer is shared, not unique, because a vector filled from a braced list copies its
// elements.
struct JacobianCase {
    std::string name;
    std::shared_ptr<Model> model;
};

// Analytic Jacobians with respect to the point and to the intrinsics against
// central differences, over points across the image.
TEST(CameraModel, ProjectionJacobiansMatchCentralDifferences) {
    const std::vector<JacobianCase> cases = {
        {"normalised", plain(0, {})},
        {"pinhole", plain(1, {500, 480, 320, 240})},
        {"BAL", plain(2, {450, 0.1, -0.02})},
        {"wrapped normalised", wrapped(0, {})},
        {"wrapped pinhole", wrapped(1, {1.1, 0.9, 0.01, -0.02})},
        {"wrapped BAL", wrapped(2, {1.05, 0.2, -0.05})},
    };
    // The origin is included because a derivative that divides by the radius would break there.
    const std::vector<Eigen::Vector2d> points = {{0, 0}, {0.3, -0.2}, {-0.6, 0.45}, {0.9, 0.7}};
    constexpr double kStep = 1e-6;
    constexpr double kTolerance = 1e-6; // relative to the Jacobian's size
    for (const JacobianCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Model &model = *c.model;
        const int n = model.parameterCount();
        // A copy of the model's values, from which the shifted sets below are made; the model
        // itself stays unchanged.
        const std::vector<double> own(model.parameters(), model.parameters() + n);
        for (const Eigen::Vector2d &point : points) {
            Eigen::Vector2d projected;
            Eigen::Matrix2d dPoint;
            // Two rows for each intrinsic. The normalised model has none, so the buffer is empty,
            // its data pointer may be null, and the loop over intrinsics does nothing.
            std::vector<double> dIntrinsics(static_cast<std::size_t>(2 * n));
            // The null third argument means that the model's own parameters are used; the loop
            // below passes shifted ones there instead.
            ASSERT_TRUE(model.project(point, projected, nullptr, &dPoint, dIntrinsics.data()));
            // Jacobian entries are as large as the focal length, so the error is taken relative to
            // them: at 500 the allowed difference is about 5e-4. The added 1 keeps the divisor
            // from getting near zero.
            const double scale = 1 + dPoint.cwiseAbs().maxCoeff();
            for (int j = 0; j < 2; ++j) {
                Eigen::Vector2d plus, minus;
                const Eigen::Vector2d step = kStep * Eigen::Vector2d::Unit(j);
                model.project(point + step, plus, nullptr, nullptr, nullptr);
                model.project(point - step, minus, nullptr, nullptr, nullptr);
                // The difference of the two sides cancels the second-order term, leaving an error
                // that shrinks with the square of the step.
                const Eigen::Vector2d numeric = (plus - minus) / (2 * kStep);
                EXPECT_NEAR(0, (numeric - dPoint.col(j)).norm() / scale, kTolerance) << "point column " << j;
            }
            for (int j = 0; j < n; ++j) {
                std::vector<double> plusValues = own, minusValues = own;
                plusValues[j] += kStep;
                minusValues[j] -= kStep;
                Eigen::Vector2d plus, minus;
                model.project(point, plus, plusValues.data(), nullptr, nullptr);
                model.project(point, minus, minusValues.data(), nullptr, nullptr);
                const Eigen::Vector2d numeric = (plus - minus) / (2 * kStep);
                // The buffer is stored column by column: the x and y derivatives for intrinsic j
                // are at 2j and 2j + 1.
                const Eigen::Vector2d analytic(dIntrinsics[2 * j], dIntrinsics[2 * j + 1]);
                EXPECT_NEAR(0, (numeric - analytic).norm() / (1 + analytic.norm()), kTolerance) << "intrinsic " << j;
            }
            // The projection hook is the model's own projection.
            Eigen::Vector2d hooked;
            ASSERT_TRUE(slam::projectionHook(model)(point, hooked, nullptr, nullptr, nullptr));
            EXPECT_EQ(projected, hooked);
        }
    }
}

TEST(CameraModel, WrappedModelConvertsThroughTheTrackerCamera) {
    const auto camera = kannalaBrandt();
    const auto model = Model::wrap(1, camera);
    const std::vector<double> parameters(model->parameters(), model->parameters() + 4);
    // These values make the pinhole step an identity, so the model's coordinates are simply x / z
    // and y / z of the ray.
    EXPECT_EQ((std::vector<double>{1, 1, 0, 0}), parameters);
    const Eigen::Vector2f pixel(500, 120);
    Eigen::Vector3d bearing;
    Eigen::Vector2f point;
    // The optional last output receives the point on the plane z = 1, not a pixel; it is compared
    // with ray.x / ray.z below.
    ASSERT_TRUE(slam::imagePixelToBearing(*model, pixel, bearing, &point));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel.cast<double>(), ray));
    EXPECT_NEAR(0, (bearing - ray.normalized()).norm(), 1e-6);
    EXPECT_NEAR(ray.x() / ray.z(), point.x(), 1e-6);
    Eigen::Vector2f back;
    // Scaling by 3 shows that the length of the direction does not matter on the way back.
    ASSERT_TRUE(slam::bearingToImagePixel(*model, 3.0 * bearing, back));
    // The tolerance is in pixels and leaves room for float values and the lens inversion.
    EXPECT_NEAR(0, (back - pixel).norm(), 1e-3);
    // A direction in the image plane does not project.
    EXPECT_FALSE(slam::projectBearing(*model, Eigen::Vector3d(1, 0, 0.5e-6), point));
    EXPECT_TRUE(slam::projectBearing(*model, Eigen::Vector3d(1, 0, 2e-6), point));
}

// The copy keeps id, pose, type and parameters but not the tracker camera, so the copied model
// treats its coordinates as pixels.
TEST(CameraModel, CopyMakesAPlainModelOfTheSameType) {
    slam::Camera source;
    source.id = 3;
    source.pose = util::SE3(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond(0, 1, 0, 0));
    source.model = Model::wrap(1, kannalaBrandt());
    slam::Camera target;
    // The target starts with a model of another type and parameter count, so the copy has to
    // replace it and not just overwrite its values.
    target.model = plain(2, {1, 2, 3});
    slam::Camera::copyTo(source, target);
    EXPECT_EQ(3u, target.id);
    EXPECT_EQ(source.pose.translation(), target.pose.translation());
    ASSERT_NE(nullptr, target.model);
    EXPECT_EQ(slam::CameraModelType::Pinhole, target.model->type());
    EXPECT_EQ((std::vector<double>{1, 1, 0, 0}),
        std::vector<double>(target.model->parameters(), target.model->parameters() + 4));
    Eigen::Vector2f pixel;
    // Getting the input back unchanged is the sign of a plain model; a wrapped one would send the
    // point through the lens.
    ASSERT_TRUE(target.model->toPixel(Eigen::Vector2f(0.25f, -0.5f), pixel));
    EXPECT_EQ(Eigen::Vector2f(0.25f, -0.5f), pixel);
    // A camera without a model copies without one.
    slam::Camera empty;
    slam::Camera::copyTo(empty, target);
    // The model from the first copy must be cleared, or the target would keep intrinsics that its
    // source does not have.
    EXPECT_EQ(nullptr, target.model);
}

// The result describes the distance from the top row to the optical axis in the model's own units,
// and the factor that turns those units into rows.
TEST(CameraModel, RollingShutterParametersFromTheTopRow) {
    // Plain pinhole: the top-centre pixel is y = 0, the axis row cy.
    auto row = slam::rollingShutterParameters(*plain(1, {500, 500, 320, 240}), 640, 480);
    // The axis lies 240 pixels below the top row, and the units are already rows, so the factor is
    // 1.
    EXPECT_FLOAT_EQ(240, row.row);
    EXPECT_FLOAT_EQ(1, row.rowScale);
    // Wrapped: normalised coordinates, so the scale is about the focal length.
    const auto pinholeCamera = test::pinholeCamera(test::PinholeIntrinsics());
    row = slam::rollingShutterParameters(*Model::wrap(0, pinholeCamera), 640, 400);
    EXPECT_FLOAT_EQ(0, row.row);
    // Half the image height over the normalised distance of the top row from the axis: 200 /
    // 0.49875, about 401.
    EXPECT_NEAR(200 / (199.5 / 400), row.rowScale, 1e-3);
    // A pixel that does not convert, or a top row on the axis: no correction.
    row = slam::rollingShutterParameters(*Model::wrap(0, std::make_shared<BlindCamera>()), 640, 400);
    EXPECT_EQ(0, row.row);
    EXPECT_EQ(0, row.rowScale);
    // With the axis in row 0 the distance is zero and the factor would need a division by it; a
    // zero factor switches the correction off.
    row = slam::rollingShutterParameters(*plain(1, {500, 500, 320, 0}), 640, 480);
    EXPECT_EQ(0, row.row);
    EXPECT_EQ(0, row.rowScale);
}

} // namespace camera_model_test
} // namespace kelvaro
