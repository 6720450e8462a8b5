#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "frame_test_util.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace {

using kelvaro::testing::grayBitmap;
using kelvaro::tracker::Camera;
using kelvaro::tracker::CameraModelParameters;
using kelvaro::tracker::computeOverlapRect;
using kelvaro::tracker::FrameSet;
using kelvaro::tracker::FrameSetConfig;
using kelvaro::tracker::OverlapRect;
using kelvaro::tracker::transferPixel;

// Rounding of the pixel -> ray -> pixel round trip.
constexpr double PIXEL_TOLERANCE = 1e-6;
// Rectangle bounds are floats: a few units in the last place at 640.
constexpr double RECT_TOLERANCE = 1e-4;

std::shared_ptr<const Camera> pinhole640x480() {
    CameraModelParameters p;
    p.focalLengthX = 500;
    p.focalLengthY = 500;
    p.principalPointX = 320;
    p.principalPointY = 240;
    return Camera::build(p, 640, 480);
}

// Camera 0 at the IMU; camera 1 at `secondPosition` (IMU frame), turned by
// `secondRotation` (camera 1 to camera 0 directions).
struct Rig {
    FrameSet set;
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::buildEmpty();
    kelvaro::odometry::Parameters parameters;

    Rig(const Eigen::Vector3d &secondPosition, const Eigen::Matrix3d &secondRotation, float overlapDepth,
        bool pairCameras = true) {
        set.resizeFrames(2);
        set.reset(0.0, 0, config);
        for (auto &frame : set.frames) {
            frame->hasData = true;
            frame->bitmap = grayBitmap(640, 480);
            frame->camera = pinhole640x480();
        }
        Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
        cameraToImu.topLeftCorner<3, 3>() = secondRotation;
        cameraToImu.topRightCorner<3, 1>() = secondPosition;
        const std::vector<Eigen::Matrix4d> imuToCamera{Eigen::Matrix4d::Identity(), cameraToImu.inverse()};
        parameters.tracker.cameraOverlapMode = 0;
        parameters.tracker.cameraOverlapFraction = pairCameras ? -1.0f : 0.0f;
        parameters.tracker.cameraOverlapDepth = overlapDepth;
        config->update(set, {0, 1}, imuToCamera, {}, parameters);
    }

    const kelvaro::tracker::FrameImpl &frame(int i) const { return *set.frames[std::size_t(i)]; }
};

void expectRect(const OverlapRect &rect, double x0, double y0, double x1, double y1) {
    EXPECT_NEAR(x0, rect.x0, RECT_TOLERANCE);
    EXPECT_NEAR(y0, rect.y0, RECT_TOLERANCE);
    EXPECT_NEAR(x1, rect.x1, RECT_TOLERANCE);
    EXPECT_NEAR(y1, rect.y1, RECT_TOLERANCE);
}

TEST(CameraOverlap, ImageEdgesMapOntoThemselvesBetweenIdenticalCameras) {
    const Rig rig(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 50.0f, false);
    double out[2];
    // x = width is outside (strict bound); x = 0 is inside.
    const double right[2] = {640, 240};
    EXPECT_FALSE(transferPixel(right, out, rig.frame(0), rig.frame(1), 50.0f));
    EXPECT_NEAR(640.0, out[0], PIXEL_TOLERANCE);
    const double left[2] = {0, 240};
    EXPECT_TRUE(transferPixel(left, out, rig.frame(0), rig.frame(1), 50.0f));
    EXPECT_NEAR(0.0, out[0], PIXEL_TOLERANCE);

    OverlapRect rect;
    EXPECT_TRUE(computeOverlapRect(0, 1, rig.frame(0), rig.frame(1), rect, 50.0f));
    EXPECT_EQ(0u, rect.firstFrameIndex);
    EXPECT_EQ(1u, rect.secondFrameIndex);
    expectRect(rect, 0, 0, 640, 480);
}

TEST(CameraOverlap, BaselineShiftsTheOverlapAtTheGivenDistance) {
    // Camera 1 sits 0.1 m to the right. Points 50 m along the rays of the
    // edge midpoints shift by f * 0.1 / z pixels, z being the point's depth:
    // at the left and right midpoints z = 50 / sqrt(1 + 0.64^2).
    const double shift = 500 * 0.1 / (50 / std::sqrt(1 + 0.64 * 0.64));
    const Rig rig(Eigen::Vector3d(0.1, 0, 0), Eigen::Matrix3d::Identity(), 50.0f);
    ASSERT_EQ(1u, rig.config->getCameraEntry(0).overlaps.size());
    ASSERT_EQ(1u, rig.config->getCameraEntry(1).overlaps.size());
    // Camera 0 seen in camera 1: its left edge falls outside (bound kept),
    // its right edge lands inside.
    expectRect(rig.config->getCameraEntry(0).overlaps[0], 0, 0, 640 - shift, 480);
    // Camera 1 seen in camera 0: the mirror image.
    expectRect(rig.config->getCameraEntry(1).overlaps[0], shift, 0, 640, 480);
}

TEST(CameraOverlap, AtInfinityOnlyTheRotationCounts) {
    const Rig rig(Eigen::Vector3d(0.1, 0, 0), Eigen::Matrix3d::Identity(), -1.0f);
    expectRect(rig.config->getCameraEntry(0).overlaps.at(0), 0, 0, 640, 480);

    // Camera 1 turned about its y axis: the ray of camera 0's left midpoint
    // (angle atan(0.64) to the left) reaches camera 1 at 0.1 rad less.
    const double angle = 0.1;
    const Rig turned(Eigen::Vector3d(0.1, 0, 0), Eigen::AngleAxisd(-angle, Eigen::Vector3d::UnitY()).toRotationMatrix(),
        -1.0f);
    const OverlapRect &rect = turned.config->getCameraEntry(0).overlaps.at(0);
    EXPECT_NEAR(320 - 500 * std::tan(std::atan(0.64) - angle), rect.x0, RECT_TOLERANCE);
    EXPECT_EQ(640.0f, rect.x1); // the right midpoint leaves the image
}

TEST(CameraOverlap, ACameraLookingAwaySeesNothing) {
    const Rig rig(Eigen::Vector3d(0.1, 0, 0), Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(),
        50.0f, false);
    OverlapRect rect;
    EXPECT_FALSE(computeOverlapRect(0, 1, rig.frame(0), rig.frame(1), rect, 50.0f));
    expectRect(rect, 0, 0, 640, 480);
    // Nothing is appended by the configuration either.
    const Rig paired(Eigen::Vector3d(0.1, 0, 0), Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(),
        50.0f);
    EXPECT_TRUE(paired.config->getCameraEntry(0).overlaps.empty());
    EXPECT_TRUE(paired.config->getCameraEntry(1).overlaps.empty());
}

TEST(CameraOverlap, ZeroDepthCollapsesOntoTheFirstCamerasCentre) {
    // Camera 1 behind camera 0 sees camera 0's centre at its principal point.
    const Rig rig(Eigen::Vector3d(0, 0, -0.1), Eigen::Matrix3d::Identity(), 0.0f, false);
    OverlapRect rect;
    EXPECT_TRUE(computeOverlapRect(0, 1, rig.frame(0), rig.frame(1), rect, 0.0f));
    // Left and top bounds move to the centre; right and bottom are not
    // beyond them and keep the image edges.
    expectRect(rect, 320, 240, 640, 480);
}

TEST(CameraOverlap, FramesWithoutCameraTransferNothing) {
    Rig rig(Eigen::Vector3d(0.1, 0, 0), Eigen::Matrix3d::Identity(), 50.0f, false);
    rig.set.frames[1]->camera = nullptr;
    double out[2] = {0, 0};
    const double centre[2] = {320, 240};
    EXPECT_FALSE(transferPixel(centre, out, rig.frame(0), rig.frame(1), 50.0f));
    EXPECT_EQ(std::numeric_limits<double>::infinity(), out[0]);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), out[1]);
}

} // namespace
