// Take-off initialisation with scripted tracks: frames are "moving" when
// their tracks shift far from the motion reference, "static" otherwise.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "error_text.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/session/takeoff_init.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"

namespace kelvaro {
namespace odometry {
namespace takeoff_init_test {

// Hands out a grid of tracks shifted by `shift` pixels.
class ShiftedGridTracker : public tracker::Tracker {
public:
    explicit ShiftedGridTracker(const float *shift) : shift(shift) {}
    void process(const Input &, std::vector<tracker::Feature> &tracks) override {
        tracks.clear();
        for (int i = 0; i < 60; ++i) {
            tracker::Feature f;
            f.id = i;
            f.camera = {{0, -1}};
            f.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::NONE}};
            f.point[0] = {100.0f + 20.0f * (i % 10) + *shift, 100.0f + 20.0f * (i / 10)};
            tracks.push_back(f);
        }
    }
    bool removeTrack(int) override { return true; }
    void setDebugPublisher(DebugPublisher *) override {}
    void reset() override {}

private:
    const float *shift;
};

struct TakeOffRig {
    explicit TakeOffRig(bool requireGlobalPose = false) {
        builder = std::make_unique<test::FrameSetBuilder>(
            std::vector<std::shared_ptr<const tracker::Camera>>{test::pinholeCamera(test::PinholeIntrinsics())},
            std::vector<Eigen::Matrix4d>{test::imuToCameraAt(Eigen::Vector3d(0.02, 0.05, 0.01), 0.0)});
        takeOff = createTakeOffInit(parameters, requireGlobalPose, std::make_unique<ShiftedGridTracker>(&shift));
    }

    // 0.1 s of IMU (100 Hz) turning at `rate` (body frame) in place, then a
    // frame with the given track shift.
    void frame(float trackShift, const Eigen::Vector3d &rate = Eigen::Vector3d::Zero()) {
        for (int k = 0; k < 10; ++k) {
            time += 0.01;
            orientation = quaternionTransitionMatrix(rate, 0.01) * orientation;
            // A still accelerometer reads gravity, turned into the body frame.
            const Eigen::Vector3d up(0, 0, parameters.odometry.gravityMagnitude);
            takeOff->addImuSample(time, quaternionToRotationMatrix(orientation) * up, rate);
        }
        shift = trackShift;
        auto frameSet = builder->build({cv::Mat(400, 640, CV_8UC1, cv::Scalar(0))}, time, frameNumber++, parameters);
        takeOff->addFrame(time, frameSet);
    }

    Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    float shift = 0;
    std::unique_ptr<TakeOffInit> takeOff;
    double time = 0;
    int frameNumber = 0;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // world to IMU
};

// Track shifts per frame: the first frame has no reference, a shift of 60
// pixels from the previous moving frame is motion, an unchanged shift is not.
const std::vector<float> TAKE_OFF_SHIFTS = {0, 0, 60, 120, 180, 180, 240, 240};

TEST(TakeOffInit, BecomesReadyWhenFourOfTheTenWindowFramesMoved) {
    TakeOffRig rig;
    for (std::size_t k = 0; k < TAKE_OFF_SHIFTS.size(); ++k) {
        rig.frame(TAKE_OFF_SHIFTS[k]);
        // The moving frames 2, 3, 4 and 6 count from the following frame on.
        EXPECT_EQ(rig.takeOff->isReady(), k >= 7) << "frame " << k;
        EXPECT_EQ(rig.takeOff->result().ok, k >= 7) << "frame " << k;
    }
    // Static frames afterwards keep it ready; at rest the state stays at rest.
    for (int k = 0; k < 12; ++k) rig.frame(240);
    const TakeOffInitResult result = rig.takeOff->result();
    ASSERT_TRUE(result.ok);
    EXPECT_LT(result.velocity.norm(), 1e-9);
    EXPECT_LT(result.position.norm(), 1e-9);
    EXPECT_NEAR(std::abs(result.orientation(0)), 1.0, 1e-9);
    EXPECT_FALSE(result.headingKnown);
    EXPECT_FALSE(result.positionKnown);
}

TEST(TakeOffInit, TiltingInPlaceAfterTheWindowStartDeadReckonsNoMotion) {
    constexpr double REST_TOLERANCE = 1e-6; // m/s and m; the replay is exact for a constant rate
    TakeOffRig rig;
    for (float s : TAKE_OFF_SHIFTS) rig.frame(s);
    for (int k = 0; k < 4; ++k) rig.frame(240);
    ASSERT_TRUE(rig.takeOff->isReady());
    // 0.3 s of tilting at 0.5 rad/s; the window still starts at rest.
    const Eigen::Vector3d tilt(0.5, 0.2, 0.0);
    for (int k = 0; k < 3; ++k) rig.frame(240, tilt);
    const TakeOffInitResult result = rig.takeOff->result();
    ASSERT_TRUE(result.ok);
    EXPECT_LT(result.velocity.norm(), REST_TOLERANCE);
    EXPECT_LT(result.position.norm(), REST_TOLERANCE);
    // The orientation follows the tilt.
    const Eigen::Vector4d q = result.orientation;
    EXPECT_NEAR(std::abs(q.dot(rig.orientation)), 1.0, 1e-9);
}

TEST(TakeOffInit, GlobalPoseRequirementWaitsForPositionAndHeading) {
    TakeOffRig rig(true);
    for (float s : TAKE_OFF_SHIFTS) rig.frame(s);
    EXPECT_FALSE(rig.takeOff->isReady());
    Eigen::Vector3d position(9, 9, 9);
    Eigen::Vector4d orientation(0, 0, 0, 0);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    EXPECT_FALSE(rig.takeOff->preInitializationPose(position, orientation, covariance));
    EXPECT_EQ(position, Eigen::Vector3d(9, 9, 9)) << "outputs without a value stay untouched";

    const Eigen::Vector4d heading(std::cos(0.3), 0, 0, std::sin(0.3));
    rig.takeOff->addPoseSample(rig.time, Eigen::Vector3d(1, 2, 3), heading, 0.5 * Eigen::Matrix3d::Identity());
    EXPECT_TRUE(rig.takeOff->preInitializationPose(position, orientation, covariance));
    EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(covariance, 0.5 * Eigen::Matrix3d::Identity());
    rig.frame(300);
    EXPECT_TRUE(rig.takeOff->isReady());
    const TakeOffInitResult result = rig.takeOff->result();
    EXPECT_TRUE(result.headingKnown);
    EXPECT_TRUE(result.positionKnown);
    EXPECT_NEAR(result.position.z(), 3.0, 1e-9);
}

TEST(TakeOffInit, FramesBeforeImuAreIgnoredAndNonFiniteImuIsNotUsed) {
    TakeOffRig rig;
    auto frameSet = rig.builder->build({cv::Mat(400, 640, CV_8UC1, cv::Scalar(0))}, 0.0, 99, rig.parameters);
    rig.takeOff->addFrame(0.0, frameSet);
    rig.takeOff->addImuSample(0.005, Eigen::Vector3d::Constant(std::nan("")), Eigen::Vector3d::Zero());
    for (float s : TAKE_OFF_SHIFTS) rig.frame(s);
    ASSERT_TRUE(rig.takeOff->isReady());
    EXPECT_TRUE(rig.takeOff->result().position.allFinite());
}

// Checks the take-off trajectory view handed out with every frame.
class ViewChecker : public DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishFrame(double, const VioAdapter &view, const tracker::FrameSet &, std::shared_ptr<const void> extra) override {
        EXPECT_EQ(extra, nullptr);
        const int n = calls++;
        // Frame n sees the poses of the n frames before it.
        EXPECT_EQ(view.isActive(), n > 0);
        EXPECT_EQ(view.trailSize(), n > 0 ? n - 1 : 0);
        if (n == 0) {
            EXPECT_EQ(view.time(-1), -1.0);
            EXPECT_EQ(view.orientation(-1), Eigen::Vector4d(1, 0, 0, 0));
            EXPECT_EQ(view.position(-1), Eigen::Vector3d::Zero());
        } else {
            // Index -1 is the oldest pose, trailSize() - 1 the newest.
            EXPECT_LE(view.time(-1), view.time(view.trailSize() - 1));
            EXPECT_THROW(view.position(view.trailSize()), std::out_of_range);
            EXPECT_THROW(view.position(-2), std::out_of_range);
        }
        Eigen::Vector3d point;
        EXPECT_EQ(test::errorText([&] { view.predictTrackPoint(0, false, 0, 0, 0, point); }), "Kelvaro error: x:133");
        EXPECT_EQ(test::errorText([&] { view.inputTime(-1); }), "Kelvaro error: x:159");
    }
    int calls = 0;
};

TEST(TakeOffInit, DebugViewShowsTheReplayedPoses) {
    TakeOffRig rig;
    ViewChecker checker;
    rig.takeOff->setDebugPublisher(&checker);
    for (int k = 0; k < 4; ++k) rig.frame(0);
    EXPECT_EQ(checker.calls, 4);
}

} // namespace takeoff_init_test
} // namespace odometry
} // namespace kelvaro
