#include "tracker/epipolar.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"

namespace kelvaro {
namespace tracker {
namespace {

constexpr double FX = 400.0;
constexpr double BASELINE = 0.1;

std::unique_ptr<Camera> pinhole() {
    CameraModelParameters p;
    p.focalLengthX = FX;
    p.focalLengthY = FX;
    p.principalPointX = 320;
    p.principalPointY = 240;
    return Camera::build(p, 640, 480);
}

// Unit ray of pixel (400, 250) of that camera; curve depths are distances
// along it.
const Eigen::Vector3d RAY = Eigen::Vector3d(80.0 / FX, 10.0 / FX, 1.0).normalized();

// Second camera BASELINE to the right of the first, same orientation.
Eigen::Matrix4d rectifiedFirstToSecond(double baseline = BASELINE) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = -baseline;
    return T;
}

TEST(EpipolarCurve, RectifiedPairSamplesOneRowUntilDisparityStopsMoving) {
    auto camera = pinhole();
    std::vector<Feature::Point> curve{{1, 2}};
    epipolarCurve({400, 250}, *camera, *camera, rectifiedFirstToSecond(), curve, 0.0f);
    // Disparity fx b / z at distances 0.1 x 2^k; the step from 25.6 m to
    // 51.2 m is the first below one pixel, so 51.2 m is the last sample.
    ASSERT_EQ(curve.size(), 10u);
    float depth = 0.1f;
    for (const auto &point : curve) {
        EXPECT_FLOAT_EQ(point.y, 250.0f);
        EXPECT_NEAR(point.x, 400.0 - FX * BASELINE / (depth * RAY.z()), 1e-3);
        depth *= 2.0f;
    }
}

TEST(EpipolarCurve, MinimumDepthSetsTheFirstSample) {
    auto camera = pinhole();
    std::vector<Feature::Point> curve;
    const std::pair<float, double> cases[] = {{0.0f, 0.1}, {-5.0f, 0.1}, {0.05f, 0.1}, {1.0f, 1.0}, {0.25f, 0.25}};
    for (const auto &c : cases) {
        epipolarCurve({400, 250}, *camera, *camera, rectifiedFirstToSecond(), curve, c.first);
        ASSERT_FALSE(curve.empty());
        EXPECT_NEAR(curve.front().x, 400.0 - FX * BASELINE / (c.second * RAY.z()), 1e-3) << c.first;
    }
}

TEST(EpipolarCurve, KeepsAtMostTwelveSamples) {
    auto camera = pinhole();
    std::vector<Feature::Point> curve;
    // A 100 m baseline still moves the projection by tens of pixels at 204.8 m.
    epipolarCurve({400, 250}, *camera, *camera, rectifiedFirstToSecond(100.0), curve, 0.0f);
    EXPECT_EQ(curve.size(), static_cast<std::size_t>(EPIPOLAR_CURVE_MAX_POINTS));
}

TEST(EpipolarCurve, SkipsDepthsTheSecondCameraCannotSee) {
    auto camera = pinhole();
    // Second camera 0.3 m ahead: the samples at 0.1 m and 0.2 m are behind it.
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = -BASELINE;
    T(2, 3) = -0.3;
    std::vector<Feature::Point> curve;
    epipolarCurve({400, 250}, *camera, *camera, T, curve, 0.0f);
    ASSERT_FALSE(curve.empty());
    // First sample at 0.4 m along the ray, just in front of the second camera.
    const Eigen::Vector3d inSecond = 0.4 * RAY - Eigen::Vector3d(BASELINE, 0, 0.3);
    ASSERT_GT(inSecond.z(), 0);
    EXPECT_NEAR(curve.front().x, 320.0 + FX * inSecond.x() / inSecond.z(), 1e-2);
}

TEST(EpipolarCurve, PixelWithoutRayGivesEmptyCurve) {
    CameraModelParameters p;
    p.focalLengthX = p.focalLengthY = 200;
    p.principalPointX = 320;
    p.principalPointY = 240;
    p.model = static_cast<int>(CameraModel::KANNALA_BRANDT);
    p.fieldOfView = 100.0f;
    auto fisheye = Camera::build(p, 640, 480);
    auto camera = pinhole();
    std::vector<Feature::Point> curve{{1, 2}, {3, 4}};
    epipolarCurve({630, 250}, *fisheye, *camera, rectifiedFirstToSecond(), curve, 0.0f);
    EXPECT_TRUE(curve.empty());
    EXPECT_FALSE(isNearPolyline({1, 2}, curve, 100.0f));
}

TEST(EpipolarCurve, CurvesFollowFrameTransformsAndStatuses) {
    std::shared_ptr<const Camera> camera = pinhole();
    // IMU-to-camera transforms of a rotated, translated rig: the pair is the
    // same rectified geometry seen from a different IMU frame.
    Eigen::Affine3d imuToFirst = Eigen::Translation3d(0.02, -0.01, 0.05) *
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
    FrameSetConfig::CameraEntry firstEntry, secondEntry;
    firstEntry.imuToCamera = imuToFirst.matrix();
    secondEntry.imuToCamera = rectifiedFirstToSecond() * firstEntry.imuToCamera;
    FrameImpl firstFrame, secondFrame;
    firstFrame.camera = camera;
    secondFrame.camera = camera;
    firstFrame.cameraEntry = &firstEntry;
    secondFrame.cameraEntry = &secondEntry;

    const std::vector<Feature::Point> firstPixels = {{400, 250}, {100, 100}, {300, 400}};
    const std::vector<Feature::Point> secondPixels = {{390, 250}, {90, 100}, {290, 400}};
    odometry::FrameVisualization record;
    record.epipolarCurves.resize(5);
    epipolarCurves(firstPixels, secondPixels, firstFrame, secondFrame, {1, 4, 2}, record, 0.0f);
    ASSERT_EQ(record.epipolarCurves.size(), 2u);
    ASSERT_EQ(record.epipolarFirstPoints.size(), 2u);
    ASSERT_EQ(record.epipolarSecondPoints.size(), 2u);
    EXPECT_EQ(record.epipolarFirstPoints[1].x, 300.0f);
    EXPECT_EQ(record.epipolarSecondPoints[1].x, 290.0f);
    std::vector<Feature::Point> expected;
    epipolarCurve(firstPixels[0], *camera, *camera, rectifiedFirstToSecond(), expected, 0.0f);
    ASSERT_EQ(record.epipolarCurves[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(record.epipolarCurves[0][i].x, expected[i].x, 1e-3);
        EXPECT_NEAR(record.epipolarCurves[0][i].y, expected[i].y, 1e-3);
    }

    // No statuses: every feature.
    epipolarCurves(firstPixels, secondPixels, firstFrame, secondFrame, {}, record, 0.0f);
    EXPECT_EQ(record.epipolarCurves.size(), 3u);

    // Short lists are caller errors.
    EXPECT_THROW(epipolarCurves(firstPixels, {{1, 1}}, firstFrame, secondFrame, {}, record, 0.0f), std::out_of_range);
    EXPECT_THROW(
        epipolarCurves(firstPixels, secondPixels, firstFrame, secondFrame, {1, 1}, record, 0.0f), std::out_of_range);
    // A frame without a camera cannot be projected into.
    secondFrame.camera.reset();
    EXPECT_THROW(epipolarCurves(firstPixels, secondPixels, firstFrame, secondFrame, {}, record, 0.0f),
        std::runtime_error);
}

TEST(IsNearPolyline, VerticesAndSegmentsWithStrictBounds) {
    const std::vector<Feature::Point> line = {{0, 0}, {10, 0}, {20, 0}};
    struct Case {
        Feature::Point point;
        std::vector<Feature::Point> curve;
        float radius;
        bool near;
    };
    const Case cases[] = {
        {{5, 0.5f}, line, 1.0f, true},    // beside a segment middle, vertices 5 px away
        {{5, 1.0f}, line, 1.0f, false},   // exactly at the radius from the segment
        {{-1, 0}, line, 1.0f, false},     // exactly radius from the end vertex, off every segment
        {{-0.9f, 0}, line, 1.0f, true},   // inside the end vertex disc
        {{21, 0}, line, 1.0f, false},
        {{25, 0}, line, 10.0f, true},     // vertex test with a large radius
        {{10, 3}, line, 2.0f, false},     // beside a vertex, outside both segments' bands
        {{3, 3}, {{0, 0}}, 5.0f, true},   // one-point curve: distance 4.24
        {{3, 4}, {{0, 0}}, 5.0f, false},  // distance exactly 5
        {{1, 0.5f}, {{0, 0}, {0, 0}}, 1.0f, false}, // zero-length segment: vertex test only
        {{0, 0}, {}, 100.0f, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isNearPolyline(c.point, c.curve, c.radius), c.near)
            << c.point.x << "," << c.point.y << " r " << c.radius;
    }
}

TEST(IsNearPolyline, TrackedPointOnRectifiedCurve) {
    auto camera = pinhole();
    std::vector<Feature::Point> curve;
    epipolarCurve({400, 250}, *camera, *camera, rectifiedFirstToSecond(), curve, 0.0f);
    // A correct match at depth 2 m (disparity 20) lies on the curve; a match
    // 5 rows off does not.
    EXPECT_TRUE(isNearPolyline({380, 250.5f}, curve, 1.0f));
    EXPECT_FALSE(isNearPolyline({380, 255}, curve, 1.0f));
    // Beyond the closest sample (negative depth side) is not on the curve.
    EXPECT_FALSE(isNearPolyline({410, 250}, curve, 1.0f));
}

} // namespace
} // namespace tracker
} // namespace kelvaro
