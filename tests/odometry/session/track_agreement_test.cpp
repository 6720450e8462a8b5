#include <cmath>
#include <memory>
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

// A frame of noise keeps a few tracks, at pixels the image did not show:
// they are no judges of the motion, neither there nor later, so a frame
// that broke the tracks is no reference, nor is any frame before it.
TEST(TrackAgreement, AFrameThatBrokeTheTracksIsNoReference) {
    TwoFrames f;
    const int NOISE = 1; // a frame 0.27 s before SECOND: old enough to be a reference
    const std::size_t kept = 6;
    odometry::TrackAgreement agreement;
    agreement.check(f.output(f.pose(TwoFrames::FIRST), {}), f.tracks(TwoFrames::FIRST, true), f.frames[0]);
    odometry::TrackerControl::Output noise = f.tracks(TwoFrames::FIRST, true);
    noise.tracks.resize(kept);
    for (tracker::Feature &track : noise.tracks) {
        track.point[0].x += 30;
        track.point[1].x -= 20;
    }
    agreement.check(f.output(f.pose(NOISE), {f.pose(TwoFrames::FIRST)}), noise, f.frames[0]);
    // After it: the survivors where the scene is, and new tracks.
    odometry::TrackerControl::Output after = f.tracks(TwoFrames::SECOND, true);
    for (std::size_t i = kept; i < after.tracks.size(); ++i) after.tracks[i].id += 1000;
    const odometry::TrackAgreement::Counts counts = agreement.check(
        f.output(f.pose(TwoFrames::SECOND), {f.pose(NOISE), f.pose(TwoFrames::FIRST)}), after, f.frames[1]);
    EXPECT_EQ(counts.measured, 0);
    EXPECT_EQ(counts.rejected, 0);
}

} // namespace track_agreement_test
} // namespace kelvaro
