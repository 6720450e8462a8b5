// Lidar scans through the point-cloud handler: which points survive the
// filters, how each is moved with the pose at its own time, normals from the
// scan grid, and the handler's buffer and calibration rules.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/sensors/lidar_point_cloud.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "support/pose_inputs.hpp"
#include "util/lidar_sample.hpp"

namespace kelvaro {
namespace test {
namespace lidar_cloud_cases {

using Point = util::LidarSample::Point;

constexpr float POSITION_TOLERANCE = 1e-5f; // metres, single precision

// Trail poses at 0, 10 and 20 ms moving 1 m per 10 ms along x, no rotation:
// a point's cloud position shows the time of the pose it was moved with.
ScriptedPoseTrail movingTrail() {
    return ScriptedPoseTrail::fromTimes({0.0, 0.01, 0.02}, [](double t) { return Eigen::Vector3d(100.0 * t, 0, 0); });
}

Point point(float x, float y, float z, double time, float intensity = 0) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.time = time;
    p.intensity = intensity;
    p.valid = 1;
    return p;
}

std::shared_ptr<util::LidarSample> scan(int model, std::vector<Point> points, double time = 0.005) {
    auto s = std::make_shared<util::LidarSample>();
    s->model = model;
    s->time = time;
    s->points = std::move(points);
    return s;
}

odometry::Parameters withLidarCalibration(int model) {
    odometry::Parameters parameters;
    odometry::LidarCalibration calibration;
    calibration.model = model;
    parameters.lidars.push_back(calibration);
    return parameters;
}

struct Built {
    PointCloudData cloud;
    std::string warnings;
};

Built build(const odometry::Parameters &parameters, const util::LidarSample &sample, const ScriptedPoseTrail &trail) {
    Built b;
    std::vector<odometry::LidarWorkRecord> work;
    testing::internal::CaptureStderr();
    odometry::buildLidarPointCloud(
        sample, Eigen::Matrix4d::Identity(), b.cloud, parameters.lidars.at(0), trail, parameters, work);
    b.warnings = testing::internal::GetCapturedStderr();
    return b;
}

TEST(LidarCloudFilters, RangeSectorAndValidityDecideWhichPointsStay) {
    const ScriptedPoseTrail trail = movingTrail();
    struct Case {
        const char *name;
        std::vector<double> sector;
        Point p;
        bool kept;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"exactly at the maximum range", {0.0}, point(0, 20, 0, 0.005), true},
        {"beyond the maximum range", {0.0}, point(0, 20.01f, 0, 0.005), false},
        {"exactly at the minimum range", {0.0}, point(0, 0.2f, 0, 0.005), true},
        {"inside the minimum range", {0.0}, point(0, 0.19f, 0, 0.005), false},
        {"not valid", {0.0}, [&]() { Point p = point(0, 3, 0, 0.005); p.valid = 0; return p; }(), false},
        {"non-finite coordinate", {0.0}, point(nan, 3, 0, 0.005), false},
        {"non-finite time", {0.0}, point(0, 3, 0, std::numeric_limits<double>::quiet_NaN()), false},
        {"sector 350-10 covers azimuth 0", {350, 10, 5}, point(3, 0, 0, 0.005), false},
        {"sector 350-10 covers azimuth 355", {350, 10, 5}, point(3, -0.26f, 0, 0.005), false},
        {"sector ends at its radius", {350, 10, 5}, point(6, 0, 0, 0.005), true},
        {"sector leaves azimuth 90", {350, 10, 5}, point(0, 3, 0, 0.005), true},
        {"sector 80-100 covers azimuth 90", {80, 100, 5}, point(0, 3, 0, 0.005), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = withLidarCalibration(0);
        parameters.odometry.lidarAzimuthSector = c.sector;
        const Built b = build(parameters, *scan(0, {c.p}), trail);
        EXPECT_EQ(b.cloud.positions.size(), c.kept ? 1u : 0u);
    }
}

TEST(LidarCloudFilters, OnlyEveryStrideThPointOfASingleRingIsUsed) {
    const odometry::Parameters parameters = withLidarCalibration(0); // stride 4
    std::vector<Point> points;
    for (int i = 0; i < 9; ++i) points.push_back(point(0, 0, 1.0f + i, 0.005));
    const Built b = build(parameters, *scan(0, points), movingTrail());
    ASSERT_EQ(b.cloud.positions.size(), 3u);
    EXPECT_NEAR(b.cloud.positions[2].z(), 9.0f, POSITION_TOLERANCE);
}

TEST(LidarCloudCompensation, EachPointMovesWithThePoseAtItsOwnTime) {
    odometry::Parameters parameters = withLidarCalibration(0);
    parameters.odometry.lidarIntensityAsGray = true;
    parameters.odometry.lidarPointStride = 1;
    const ScriptedPoseTrail trail = movingTrail();
    // Given out of time order: the cloud is built in time order.
    const std::vector<Point> points = {
        point(0, 0, 1, 0.0056, 7.9f),   // 0.6 ms after the first: a pose of its own
        point(0, 0, 1, 0.0050, 200.0f), // opens a bucket, pose at 5.25 ms
        point(0, 0, 1, 0.0054, 3.0f),   // 0.4 ms later: same pose
        point(0, 0, 1, -0.001),         // before the trail: skipped
        point(0, 0, 1, 0.0150),         // pose between the newer two trail poses
    };
    const Built b = build(parameters, *scan(0, points), trail);
    EXPECT_EQ(b.warnings, "");
    ASSERT_EQ(b.cloud.positions.size(), 4u);
    const float expectedX[] = {0.525f, 0.525f, 0.585f, 1.525f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(b.cloud.positions[i].x(), expectedX[i], POSITION_TOLERANCE) << i;
        EXPECT_NEAR(b.cloud.positions[i].z(), 1.0f, POSITION_TOLERANCE) << i;
    }
    EXPECT_EQ(b.cloud.colorChannels, 1);
    EXPECT_EQ(b.cloud.colors, (std::vector<std::uint8_t>{200, 3, 7, 0}));
    EXPECT_TRUE(b.cloud.normals.empty());
}

TEST(LidarCloudCompensation, TimesPastTheNewestStateEndTheScanWithAWarning) {
    odometry::Parameters parameters = withLidarCalibration(0);
    parameters.odometry.lidarPointStride = 1;
    const ScriptedPoseTrail trail = movingTrail();
    const Built b = build(parameters,
        *scan(0, {point(0, 0, 1, 0.005), point(0, 0, 1, 0.0199), point(0, 0, 1, 0.0199), point(0, 0, 1, 0.019)}), trail);
    EXPECT_EQ(b.warnings, "Kelvaro WARN: Lidar times past current pose time\n");
    // The points before the bad one stay.
    ASSERT_EQ(b.cloud.positions.size(), 2u);
    EXPECT_NEAR(b.cloud.positions[1].x(), 1.925f, POSITION_TOLERANCE);
}

TEST(LidarCloudCompensation, CalibrationAndTargetFrameAreApplied) {
    odometry::Parameters parameters = withLidarCalibration(0);
    // The lidar sits 0.5 m ahead of the IMU (IMU point (0.5, 0, 0) is the lidar origin).
    parameters.lidars[0].imuToLidar(0, 3) = -0.5;
    ScriptedPoseTrail trail = ScriptedPoseTrail::fromTimes({0.0, 1.0}, [](double) { return Eigen::Vector3d(1, 2, 3); });
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    worldToCamera(1, 3) = -2.0;
    PointCloudData cloud;
    std::vector<odometry::LidarWorkRecord> work;
    odometry::buildLidarPointCloud(
        *scan(0, {point(0, 0, 1, 0.5)}), worldToCamera, cloud, parameters.lidars[0], trail, parameters, work);
    ASSERT_EQ(cloud.positions.size(), 1u);
    EXPECT_TRUE(cloud.positions[0].isApprox(Eigen::Vector3f(1.5f, 0.0f, 4.0f), POSITION_TOLERANCE));
}

// A flat wall at z = 5 on a HESAI grid: ring r, column c at (0.01 c, 0.01 r).
std::vector<Point> hesaiWall(int columns) {
    std::vector<Point> points;
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < odometry::HESAI_RING_COUNT; ++r) points.push_back(point(0.01f * c, 0.01f * r, 5, 0.005));
    }
    return points;
}

TEST(LidarCloudNormals, GridNeighboursGiveNormalsFacingTheSensor) {
    odometry::Parameters parameters = withLidarCalibration(odometry::HESAI_LIDAR_MODEL);
    parameters.tracker.computePointCloudNormals = true;
    const ScriptedPoseTrail trail = movingTrail();
    // Columns 0..8 exist; with stride 4 the used columns are 0, 4 and 8. Only
    // column 4 away from the first and last ring has all four neighbours;
    // every other point has at most three and is dropped.
    const Built b = build(parameters, *scan(odometry::HESAI_LIDAR_MODEL, hesaiWall(9)), trail);
    ASSERT_EQ(b.cloud.positions.size(), static_cast<std::size_t>(odometry::HESAI_RING_COUNT - 2));
    ASSERT_EQ(b.cloud.normals.size(), b.cloud.positions.size());
    for (const Eigen::Vector3f &n : b.cloud.normals) EXPECT_TRUE(n.isApprox(Eigen::Vector3f(0, 0, -1), 1e-4f));

    // Another model cannot have normals.
    odometry::Parameters other = withLidarCalibration(0);
    other.tracker.computePointCloudNormals = true;
    std::vector<odometry::LidarWorkRecord> work;
    PointCloudData cloud;
    try {
        odometry::buildLidarPointCloud(
            *scan(0, {point(0, 0, 1, 0.005)}), Eigen::Matrix4d::Identity(), cloud, other.lidars[0], trail, other, work);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Kelvaro error: Point cloud normal computation only supported for HESAI lidar.");
    }
}

TEST(LidarCloudNormals, FewerThanFivePointsGiveNoNormal) {
    Eigen::Vector3f normal;
    const std::vector<Eigen::Vector3f> four = {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {1, 1, 5}};
    EXPECT_FALSE(odometry::computeLidarNormal(Eigen::Vector3f(0, 0, 5), four, normal));
    std::vector<Eigen::Vector3f> five = four;
    five.push_back({0.5f, 0.5f, 5});
    ASSERT_TRUE(odometry::computeLidarNormal(Eigen::Vector3f(0, 0, 5), five, normal));
    EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f));
    // Seen from the other side the normal flips.
    for (Eigen::Vector3f &p : five) p.z() = -5;
    ASSERT_TRUE(odometry::computeLidarNormal(Eigen::Vector3f(0, 0, -5), five, normal));
    EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(0, 0, 1), 1e-5f));
}

TEST(LidarCloudSizes, ScanSizesBoundTheWorkAndAZeroStrideStillEnds) {
    odometry::Parameters parameters = withLidarCalibration(odometry::HESAI_LIDAR_MODEL);
    parameters.odometry.lidarPointStride = 0;
    const ScriptedPoseTrail trail = movingTrail();
    // A HESAI scan much shorter than its grid: only existing points are read
    // and the scratch is sized by them, not by the grid.
    std::vector<odometry::LidarWorkRecord> work;
    PointCloudData cloud;
    odometry::buildLidarPointCloud(*scan(odometry::HESAI_LIDAR_MODEL, {point(0, 0, 1, 0.005), point(0, 0, 2, 0.005)}),
        Eigen::Matrix4d::Identity(), cloud, parameters.lidars[0], trail, parameters, work);
    EXPECT_EQ(cloud.positions.size(), 2u);
    EXPECT_LE(work.capacity(), 2u);
    // Every column is used with stride 0 as with stride 1.
    odometry::buildLidarPointCloud(*scan(odometry::HESAI_LIDAR_MODEL, hesaiWall(3)), Eigen::Matrix4d::Identity(), cloud,
        parameters.lidars[0], trail, parameters, work);
    EXPECT_EQ(cloud.positions.size(), 3u * odometry::HESAI_RING_COUNT);
}

TEST(LidarCloudHandler, UsesTheNewestBufferedScanAndNeedsItsCalibration) {
    odometry::Parameters parameters = withLidarCalibration(0);
    parameters.odometry.lidarPointStride = 1;
    auto handler = odometry::createPointCloudHandler(parameters);
    const ScriptedPoseTrail trail = movingTrail();
    PointCloudData cloud;

    // Two scans: only the newer is used and the buffer ends empty.
    std::vector<std::shared_ptr<util::LidarSample>> buffer = {
        scan(0, {point(0, 0, 1, 0.005), point(0, 0, 2, 0.005)}), scan(0, {point(0, 0, 3, 0.015)}, 0.015)};
    handler->buildLidarCloud(trail, buffer, cloud, 1, Eigen::Matrix4d::Identity());
    ASSERT_EQ(cloud.positions.size(), 1u);
    EXPECT_NEAR(cloud.positions[0].z(), 3.0f, POSITION_TOLERANCE);
    EXPECT_TRUE(buffer.empty());

    // A newest scan without points stays and gives an empty cloud.
    buffer = {scan(0, {point(0, 0, 1, 0.005)}), scan(0, {})};
    handler->buildLidarCloud(trail, buffer, cloud, 2, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(cloud.positions.empty());
    ASSERT_EQ(buffer.size(), 1u);
    EXPECT_TRUE(buffer[0]->points.empty());

    // No trail yet: nothing is built, the scan waits.
    buffer = {scan(0, {point(0, 0, 1, 0.005)})};
    handler->buildLidarCloud(ScriptedPoseTrail(), buffer, cloud, 3, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(cloud.positions.empty());
    EXPECT_EQ(buffer.size(), 1u);

    // Scans with non-finite points: those points are left out, one warning
    // for each run of such scans.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    testing::internal::CaptureStderr();
    for (bool bad : {true, true, false, true}) {
        buffer = {scan(0, {point(0, 0, 1, 0.005), point(bad ? nan : 0.0f, 0, 2, 0.005)})};
        handler->buildLidarCloud(trail, buffer, cloud, 5, Eigen::Matrix4d::Identity());
        EXPECT_EQ(cloud.positions.size(), bad ? 1u : 2u);
        for (const Eigen::Vector3f &p : cloud.positions) EXPECT_TRUE(p.allFinite());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro WARN: Ignoring lidar points with non-finite values\n"
                                                      "Kelvaro WARN: Ignoring lidar points with non-finite values\n");

    buffer = {scan(7, {point(0, 0, 1, 0.005)})};
    try {
        handler->buildLidarCloud(trail, buffer, cloud, 4, Eigen::Matrix4d::Identity());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Kelvaro error: Missing `imuToLidar` matrix (kind 7). Include it in `calibration.json`.");
    }
}

} // namespace lidar_cloud_cases
} // namespace test
} // namespace kelvaro
