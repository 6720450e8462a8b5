/*
 * Tests poses, cameras and camera poses by comparing them with values worked out by hand. A pose
 * is turned into a matrix and back, a camera maps rays to pixels and back, and a camera pose joins
 * the two to map world points to pixels. Later checks reuse the pixels and rays of earlier calls,
 * so those calls are guarded with ASSERT_TRUE.
 */
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "api/camera.hpp"
#include "api/camera_pose.hpp"
#include "kelvaro/camera_pose.hpp"
#include "kelvaro/helpers.hpp"
#include "kelvaro/pose.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace pose_camera_test {

// Used where both sides come from a few double operations. Pixel comparisons use the looser bound
// below.
constexpr double MATRIX_TOLERANCE = 1e-12;
constexpr double PIXEL_TOLERANCE = 1e-3;

// Row-major: focal length 500 on both axes and the principal point at (320, 240), the centre of a
// 640x480 image.
const Matrix3x3 K_500{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};

// EXPECT_NEAR does not stop the test, so one call reports each differing entry with its row and
// column.
void expectMatrixNear(const Matrix4x4 &expected, const Matrix4x4 &actual, double tolerance) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(expected[r][c], actual[r][c], tolerance) << r << "," << c;
}

TEST(Pose, MatrixRoundTripKeepsPositionAndRotation) {
    // Components are listed as x, y, z, w. The last entry is another half turn: w is 0 and 0.36 +
    // 0.64 = 1 keeps it unit length.
    const Quaternion rotations[] = {
        {0, 0, 0, 1},
        eulerToQuaternion(30, 20, 10),
        eulerToQuaternion(170, -80, 100),
        {1, 0, 0, 0}, // half turn about x: trace -1
        {0, 0.6, 0.8, 0},
    };
    for (const Quaternion &q : rotations) {
        Pose pose;
        pose.time = 2.5;
        pose.position = {1, -2, 3};
        pose.orientation = q;
        // The matrix carries no time, so the time is passed in; 7.0 differs from the original 2.5
        // to show that the argument is what counts.
        const Pose back = Pose::fromMatrix(7.0, pose.asMatrix());
        EXPECT_EQ(7.0, back.time);
        EXPECT_DOUBLE_EQ(1, back.position.x);
        EXPECT_DOUBLE_EQ(-2, back.position.y);
        EXPECT_DOUBLE_EQ(3, back.position.z);
        // The same rotation: equal or negated quaternion.
        const double dot = q.x * back.orientation.x + q.y * back.orientation.y + q.z * back.orientation.z +
            q.w * back.orientation.w;
        // For unit quaternions the dot product is +1 or -1 only when both describe the same
        // rotation, because q and -q rotate alike.
        EXPECT_NEAR(1.0, std::abs(dot), MATRIX_TOLERANCE);
    }
    // A default-constructed pose must be exactly the identity, so there is no tolerance here.
    Pose identity;
    const Matrix4x4 expected{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(expected, identity.asMatrix());

    // diag(1, -1, -1): the largest-diagonal branch gives exactly x = 1.
    const Matrix4x4 halfTurn{{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
    const Pose h = Pose::fromMatrix(0, halfTurn);
    EXPECT_EQ(1.0, h.orientation.x);
    EXPECT_EQ(0.0, h.orientation.y);
    EXPECT_EQ(0.0, h.orientation.z);
    EXPECT_EQ(0.0, h.orientation.w);
}

TEST(Camera, PinholeIntrinsicsAndOpenGlProjection) {
    const std::unique_ptr<Camera> camera = Camera::buildPinhole(K_500, 640, 480);
    EXPECT_EQ(K_500, camera->getIntrinsicMatrix());
    const double n = 0.1, f = 100;
    const Matrix4x4 p = camera->getProjectionMatrixOpenGL(n, f);
    // The principal point is the image centre, so the first two rows have no offset in the third
    // column. The last row copies depth into w, which makes the later division by w a division by
    // depth.
    const Matrix4x4 expected{{
        {2 * 500.0 / 640, 0, 0, 0},
        {0, -2 * 500.0 / 480, 0, 0},
        {0, 0, (f + n) / (f - n), -2 * f * n / (f - n)},
        {0, 0, 1, 0},
    }};
    expectMatrixNear(expected, p, MATRIX_TOLERANCE);

    // Depth near maps to -1, far to +1; pixel (0, 0) to (-1, +1).
    auto ndc = [&](double px, double py, double depth) {
        // Undoes the pinhole projection: pixel x = 0 at depth 5 gives x = -320 / 500 * 5 = -3.2.
        // The matrix scales that by 1.5625 to -5, and dividing by w = 5 gives -1.
        const double x = (px - 320) / 500 * depth, y = (py - 240) / 500 * depth;
        const double v[4] = {x, y, depth, 1};
        double out[4] = {0, 0, 0, 0};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) out[r] += p[r][c] * v[c];
        return std::array<double, 3>{out[0] / out[3], out[1] / out[3], out[2] / out[3]};
    };
    EXPECT_NEAR(-1, ndc(320, 240, n)[2], 1e-9);
    EXPECT_NEAR(1, ndc(320, 240, f)[2], 1e-9);
    EXPECT_NEAR(-1, ndc(0, 0, 5)[0], 1e-9);
    EXPECT_NEAR(1, ndc(0, 0, 5)[1], 1e-9);
    EXPECT_NEAR(1, ndc(640, 480, 5)[0], 1e-9);
    EXPECT_NEAR(-1, ndc(640, 480, 5)[1], 1e-9);

    PixelCoordinates pixel;
    // 0.1 * 500 + 320 = 370 and -0.2 * 500 + 240 = 140.
    ASSERT_TRUE(camera->rayToPixel({0.1, -0.2, 1.0}, pixel));
    EXPECT_NEAR(370, pixel.x, PIXEL_TOLERANCE);
    EXPECT_NEAR(140, pixel.y, PIXEL_TOLERANCE);
    Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    // Only the ratios to z are compared, so the test does not depend on the length of the returned
    // ray.
    EXPECT_NEAR(0.1, ray.x / ray.z, 1e-6);
    EXPECT_NEAR(-0.2, ray.y / ray.z, 1e-6);
}

TEST(Camera, ScaledCameraPresentsResampledImages) {
    tracker::CameraModelParameters parameters;
    // The two focal lengths differ, so mixing up the axes would show in the results.
    parameters.focalLengthX = 500;
    parameters.focalLengthY = 400;
    parameters.principalPointX = 320;
    parameters.principalPointY = 240;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(parameters, 640, 480);
    const api::CameraImpl full(model);
    const api::ScaledCamera half(model, 320, 240);
    // Both scales are 320 / 640 = 240 / 480 = 0.5, applied to focal lengths and principal point
    // alike: 400 becomes 200 and 320 becomes 160.
    const Matrix3x3 expectedK{{{250, 0, 160}, {0, 200, 120}, {0, 0, 1}}};
    EXPECT_EQ(expectedK, half.getIntrinsicMatrix());
    // The scale cancels out: 2 * 250 / 320 equals the full-size 2 * 500 / 640 = 1.5625.
    EXPECT_NEAR(2 * 250.0 / 320, half.getProjectionMatrixOpenGL(1, 10)[0][0], MATRIX_TOLERANCE);

    PixelCoordinates fullPixel, halfPixel;
    ASSERT_TRUE(full.rayToPixel({0.3, 0.1, 1}, fullPixel));
    ASSERT_TRUE(half.rayToPixel({0.3, 0.1, 1}, halfPixel));
    EXPECT_NEAR(fullPixel.x / 2, halfPixel.x, PIXEL_TOLERANCE);
    EXPECT_NEAR(fullPixel.y / 2, halfPixel.y, PIXEL_TOLERANCE);
    Vector3d ray;
    ASSERT_TRUE(half.pixelToRay(halfPixel, ray));
    EXPECT_NEAR(0.3, ray.x / ray.z, 1e-5);
    EXPECT_NEAR(0.1, ray.y / ray.z, 1e-5);

    // A zero target size would give scales that turn every pixel into NaN.
    EXPECT_THROW(api::ScaledCamera(model, 0, 240), std::runtime_error);
}

TEST(CameraPose, ProjectionRoundTripAndMovingCamera) {
    std::shared_ptr<const Camera> camera = Camera::buildPinhole(K_500, 640, 480);
    Pose device;
    device.time = 3;
    device.position = {1, 2, 3};
    device.orientation = eulerToQuaternion(90, 0, 0); // device x points to world y
    // Camera 0.5 m along the device's x axis, looking along the device's x axis.
    const Matrix4x4 cameraToOutput{{{0, 0, 1, 0.5}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}};
    // The cross product in the velocity check is (-2 * 0.5, 0, 0) = (-1, 0, 0), which turns the
    // forward 0.1 into -0.9.
    const Vector3d velocity{0.1, 0, 0};
    const Vector3d angularVelocity{0, 0, 2};
    // The 90 degree turn maps the device offset (0.5, 0, 0) to (0, 0.5, 0) in the world, so the
    // camera sits at (1, 2.5, 3).
    const CameraPose cp = api::buildCameraPose(device, velocity, angularVelocity, camera, cameraToOutput);
    EXPECT_EQ(3.0, cp.pose.time);
    EXPECT_NEAR(1, cp.getPosition().x, MATRIX_TOLERANCE);
    EXPECT_NEAR(2.5, cp.getPosition().y, MATRIX_TOLERANCE);
    EXPECT_NEAR(3, cp.getPosition().z, MATRIX_TOLERANCE);
    // v + ω × (p_c - p_d) = (0.1, 0, 0) + (0, 0, 2) × (0, 0.5, 0).
    EXPECT_NEAR(-0.9, cp.velocity.x, MATRIX_TOLERANCE);
    EXPECT_NEAR(0, cp.velocity.y, MATRIX_TOLERANCE);

    const Matrix4x4 c2w = cp.getCameraToWorldMatrix();
    const Matrix4x4 w2c = cp.getWorldToCameraMatrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            // The two matrices must be inverses of each other, so their product is compared with
            // the identity.
            for (int k = 0; k < 4; ++k) sum += c2w[r][k] * w2c[k][c];
            EXPECT_NEAR(r == c ? 1 : 0, sum, MATRIX_TOLERANCE);
        }
    }

    // A point 4 m ahead of the camera (world +y) projects to the principal point.
    PixelCoordinates pixel;
    ASSERT_TRUE(cp.worldToPixel({1, 6.5, 3}, pixel));
    EXPECT_NEAR(320, pixel.x, PIXEL_TOLERANCE);
    EXPECT_NEAR(240, pixel.y, PIXEL_TOLERANCE);
    Vector3d origin, direction;
    // Pixel x = 370 is 50 / 500 = 0.1 to the right per unit of depth; depth runs along world y,
    // hence the x to y ratio of 0.1.
    ASSERT_TRUE(cp.pixelToWorld({370, 240}, origin, direction));
    EXPECT_NEAR(2.5, origin.y, MATRIX_TOLERANCE);
    // Pixel right of centre: camera +x is world +x here.
    EXPECT_GT(direction.x, 0);
    EXPECT_GT(direction.y, 0);
    EXPECT_NEAR(0.1, direction.x / direction.y, 1e-6);

    // Without a camera there is nothing to project with.
    CameraPose bare = cp;
    // Resets only the copy's pointer; cp still holds its camera.
    bare.camera.reset();
    EXPECT_FALSE(bare.worldToPixel({1, 6.5, 3}, pixel));
    EXPECT_FALSE(bare.pixelToWorld({370, 240}, origin, direction));
    EXPECT_NEAR(2.5, origin.y, MATRIX_TOLERANCE);
}

} // namespace pose_camera_test
} // namespace kelvaro
