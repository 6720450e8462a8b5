#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/session/track_agreement.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace track_agreement_test {

// Two frames 0.3 s apart of a moving stereo rig and points 1.5 to 4 m in
// front of it, seen by both cameras in both frames.
struct TwoFrames {
    TwoFrames() : sequence(settings(), parameters) {
        const cv::Mat blank(sequence.settings.intrinsics.height, sequence.settings.intrinsics.width, CV_8UC1,
            cv::Scalar(0));
        for (int k : {FIRST, SECOND}) {
            sets.push_back(sequence.frameSet(k, {blank, blank}, parameters));
            frames.emplace_back();
            sets.back()->getTrackerFrames(frames.back());
        }
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> side(-0.4, 0.4), depth(1.5, 4.0);
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        sequence.cameraPose(0, sequence.frameTime(FIRST), cameraToWorld, centre);
        while (points.size() < 60) {
            const double z = depth(rng);
            const Eigen::Vector3d point = centre + cameraToWorld * Eigen::Vector3d(side(rng) * z, side(rng) * z, z);
            if (seenEverywhere(point)) points.push_back(point);
        }
    }

    static test::SequenceSettings settings() {
        test::SequenceSettings s;
        s.duration = 1.0;
        s.movingStart = true;
        s.imuNoise = false;
        return s;
    }

    bool pixel(int frame, int camera, const Eigen::Vector3d &point, tracker::Feature::Point &out) const {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        sequence.cameraPose(camera, sequence.frameTime(frame), cameraToWorld, centre);
        const Eigen::Vector3d ray = cameraToWorld.transpose() * (point - centre);
        Eigen::Vector2d p;
        const std::size_t index = frame == FIRST ? 0 : 1;
        if (ray.z() <= 0 || !frames[index][static_cast<std::size_t>(camera)]->camera->rayToPixel(ray, p)) return false;
        if (p.x() < 0 || p.y() < 0 || p.x() >= sequence.settings.intrinsics.width
            || p.y() >= sequence.settings.intrinsics.height) {
            return false;
        }
        out.x = static_cast<float>(p.x());
        out.y = static_cast<float>(p.y());
        return true;
    }

    bool seenEverywhere(const Eigen::Vector3d &point) const {
        tracker::Feature::Point p;
        for (int frame : {FIRST, SECOND}) {
            for (int camera : {0, 1}) {
                if (!pixel(frame, camera, point, p)) return false;
            }
        }
        return true;
    }

    odometry::TrackerControl::Output tracks(int frame, bool stereo) const {
        odometry::TrackerControl::Output out;
        for (std::size_t i = 0; i < points.size(); ++i) {
            tracker::Feature f;
            f.id = static_cast<int>(i) + 1;
            f.camera = {0, stereo ? 1 : -1};
            f.status = {tracker::TrackStatus::TRACKED, stereo ? tracker::TrackStatus::TRACKED : tracker::TrackStatus::NONE};
            pixel(frame, 0, points[i], f.point[0]);
            if (stereo) pixel(frame, 1, points[i], f.point[1]);
            out.tracks.push_back(f);
        }
        return out;
    }

    // The true pose at a frame, moved by `offset` and turned about the
    // vertical by `yaw` (radians).
    odometry::Output::PoseTrailPose pose(int frame, const Eigen::Vector3d &offset = Eigen::Vector3d::Zero(),
        double yaw = 0) const {
        const test::TrajectoryState truth = sequence.truth(sequence.frameTime(frame));
        const Eigen::Matrix3d imuToWorld = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * truth.imuToWorld;
        const Eigen::Quaterniond worldToImu(imuToWorld.transpose());
        odometry::Output::PoseTrailPose p;
        p.time = sequence.frameTime(frame);
        p.frameNumber = frame;
        p.position = truth.position + offset;
        p.orientation = Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
        return p;
    }

    odometry::Output output(const odometry::Output::PoseTrailPose &newest,
        std::vector<odometry::Output::PoseTrailPose> trail) const {
        odometry::Output out;
        out.time = newest.time;
        out.pose.time = newest.time;
        out.pose.frameNumber = newest.frameNumber;
        out.pose.position = newest.position;
        out.pose.orientation = newest.orientation;
        out.poseTrail = std::make_shared<std::vector<odometry::Output::PoseTrailPose>>(std::move(trail));
        return out;
    }

    static constexpr int FIRST = 0;
    static constexpr int SECOND = 9;
    odometry::Parameters parameters;
    test::SyntheticSequence sequence;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    std::vector<std::vector<tracker::FrameImpl *>> frames;
    std::vector<Eigen::Vector3d> points;
};

// Tracks agree with the true motion; a motion off in position (a drift or a
// wrong scale: seen through stereo depth), in heading, or in its direction
// (seen also without depth, on the epipolar lines) makes most of them
// disagree. The first frame, with no earlier one, measures nothing.
TEST(TrackAgreement, TracksRejectAWrongMotionAndAcceptTheTrueOne) {
    struct Case {
        const char *name;
        bool stereo;
        Eigen::Vector3d offset;
        double yaw;
        bool agree;
    };
    const std::vector<Case> cases = {
        {"true motion, stereo", true, Eigen::Vector3d::Zero(), 0.0, true},
        {"true motion, one camera", false, Eigen::Vector3d::Zero(), 0.0, true},
        {"drifted 10 cm, stereo", true, Eigen::Vector3d(0.06, 0.08, 0.0), 0.0, false},
        {"turned 2 degrees, one camera", false, Eigen::Vector3d::Zero(), 2.0 * M_PI / 180, false},
        {"moved up 10 cm, one camera", false, Eigen::Vector3d(0, 0, 0.1), 0.0, false},
    };
    TwoFrames f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::TrackAgreement agreement;
        const odometry::TrackAgreement::Counts first = agreement.check(
            f.output(f.pose(TwoFrames::FIRST), {}), f.tracks(TwoFrames::FIRST, c.stereo), f.frames[0]);
        EXPECT_EQ(first.measured, 0);
        const odometry::TrackAgreement::Counts second =
            agreement.check(f.output(f.pose(TwoFrames::SECOND, c.offset, c.yaw), {f.pose(TwoFrames::FIRST)}),
                f.tracks(TwoFrames::SECOND, c.stereo), f.frames[1]);
        EXPECT_EQ(second.measured, static_cast<int>(f.points.size()));
        if (c.agree) {
            EXPECT_EQ(second.rejected, 0);
        } else {
            EXPECT_GE(second.rejected, 0.8 * second.measured);
        }
    }
}

// A device turning about all three axes, its gyroscope (with a bias the
// outputs know) at 200 Hz, outputs at 30 Hz between the readings, whose
// orientation is the true one turned in the world by an error.
struct TurningRun {
    const char *what;
    // The world error of the output orientation at time t (IMU-to-world,
    // applied on the left).
    std::function<Eigen::Matrix3d(double)> error;
    bool outputGap = false; // no outputs from 3.8 s to 4.3 s
    bool expectAgreement = true; // from 4 s on
};

Eigen::Vector3d turnRate(double t) { return Eigen::Vector3d(0.8 * std::sin(2 * t), 0.6 * std::cos(3 * t), std::sin(t)); }

Eigen::Matrix3d about(const Eigen::Vector3d &axis, double degrees) {
    return Eigen::AngleAxisd(degrees * M_PI / 180, axis.normalized()).toRotationMatrix();
}

TEST(TiltAgreement, AWorldThatTiltsBeyondTheGyroscopeDisagreesYawAndGapsDoNot) {
    const Eigen::Vector3d bias(0.01, -0.02, 0.015);
    const std::vector<TurningRun> runs = {
        {"true orientation", [](double) { return Eigen::Matrix3d::Identity(); }},
        {"a constant tilt error", [](double) { return about(Eigen::Vector3d(1, 1, 0), 2.0); }},
        {"the world tilting at 5 degrees/s from 4 s",
            [](double t) { return about(Eigen::Vector3d::UnitX(), 5.0 * std::max(0.0, t - 4)); }, false, false},
        {"a step of 4 degrees of tilt at 4 s",
            [](double t) { return about(Eigen::Vector3d(1, -1, 0), t >= 4 ? 4.0 : 0.0); }, false, false},
        {"the world turning about the vertical at 30 degrees/s",
            [](double t) { return about(Eigen::Vector3d::UnitZ(), 30.0 * t); }},
        {"a step of 4 degrees of tilt while no output came",
            [](double t) { return about(Eigen::Vector3d(1, -1, 0), t >= 4 ? 4.0 : 0.0); }, true},
    };
    for (const TurningRun &run : runs) {
        SCOPED_TRACE(run.what);
        odometry::TiltAgreement agreement;
        Eigen::Matrix3d truth = Eigen::Matrix3d::Identity();
        const double imuStep = 1.0 / 200, frameStep = 1.0 / 30, fine = 1.0 / 4000;
        double t = 0, nextImu = imuStep, nextFrame = 0.0013;
        bool agreedBefore = true, disagreedAfter = false, agreedAtEnd = false;
        while (t < 6.0) {
            // Integrated finely: the check's own integration is coarser.
            const Eigen::Vector3d angle = turnRate(t + 0.5 * fine) * fine;
            truth = truth * Eigen::AngleAxisd(angle.norm(), angle.normalized()).toRotationMatrix();
            t += fine;
            if (t + 1e-12 >= nextImu) {
                agreement.addGyroscope(nextImu, turnRate(nextImu) + bias);
                nextImu += imuStep;
            }
            if (t + 1e-12 < nextFrame) continue;
            const double time = nextFrame;
            nextFrame += frameStep;
            if (run.outputGap && time >= 3.8 && time < 4.3) continue;
            const Eigen::Quaterniond worldToImu(Eigen::Matrix3d(run.error(time) * truth).transpose());
            const bool agrees = agreement.check(
                time, Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z()), bias);
            if (time < 4) agreedBefore = agreedBefore && agrees;
            if (time >= 4) disagreedAfter = disagreedAfter || !agrees;
            agreedAtEnd = agrees;
        }
        EXPECT_TRUE(agreedBefore);
        EXPECT_EQ(disagreedAfter, !run.expectAgreement);
        // A step is forgotten after a second; a steady tilting is not.
        EXPECT_EQ(agreedAtEnd, run.expectAgreement || std::string(run.what).find("step") != std::string::npos);
    }
}

} // namespace track_agreement_test
} // namespace kelvaro
