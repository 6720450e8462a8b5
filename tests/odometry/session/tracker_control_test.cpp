/*
 * Runs TrackerControl on a fake camera rig and checks its motion verdicts, frame intervals and
 * track predictions without any real image tracking. Each test fills a scripted tracker with a
 * track list, pushes blank frames with chosen timestamps through the control, and reads the output
 * or what the tracker recorded. Predictions are caught inside the tracker's process call, because
 * the predictor function is handed over only there; the expected pixels are recomputed from the
 * rig's extrinsics and the poses of a fixed back end. The motion tests depend on call order, since
 * a verdict compares the tracks with a reference kept from earlier frames. The descriptor test
 * bypasses the scripted tracks and feeds features directly into the frame set.
 */
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "odometry/math/pose.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"

namespace kelvaro {
namespace tracker_control_test {

using odometry::TrackerControl;

// Predicted points are floats, whose spacing near 600 pixels is about 0.00006, so this bound
// leaves room for rounding but not for a wrong pose or depth.
constexpr double PIXEL_TOLERANCE = 1e-3;

// Hands out scripted track lists and, when asked, runs the prediction
// function it was given on chosen points (first frame -> second frame).
class ScriptedTracker : public tracker::Tracker {
public:
    // One call of the prediction function. `points` and `ids` are parallel lists, and both frame
    // indices refer to the frame set being processed, so a prediction over time uses the same
    // index twice and tells the two moments apart by the flags. As the tests use it, a first flag
    // of 1 places the first frame at the trail start.
    struct Probe {
        std::vector<tracker::Feature::Point> points;
        std::vector<int> ids;
        std::size_t fromFrame = 0;
        std::size_t toFrame = 0;
        int firstFlag = 0;
        int secondFlag = 0;
    };

    // The script is copied, not consumed, so the same tracks come back on every frame until a test
    // replaces them. A probe likewise stays set and runs again on each later frame, which lets a
    // test change one of its fields and apply once more.
    void process(const Input &input, std::vector<tracker::Feature> &tracks) override {
        tracks = nextTracks;
        if (probe) {
            const auto &frames = input.frameSet->frames;
            (*input.predictor)(probe->points, probe->ids, *frames.at(probe->fromFrame), *frames.at(probe->toFrame),
                probe->firstFlag, probe->secondFlag, predicted);
        }
        // Overwritten on every frame, so it tells about the latest one only.
        levellingGiven = input.levellingRotations != nullptr;
    }
    bool removeTrack(int id) override {
        removed.push_back(id);
        return true;
    }
    void setDebugPublisher(odometry::DebugPublisher *) override {}
    void reset() override {}

    std::vector<tracker::Feature> nextTracks;
    std::unique_ptr<Probe> probe;
    std::vector<tracker::Feature::Point> predicted;
    std::vector<int> removed;
    bool levellingGiven = false;
};

// Back-end poses for the prediction: the IMU-to-world pose at the trail
// start and now, and optionally known world points of tracks.
class FixedPoses : public odometry::OpticalFlowPredictorCallbacks {
public:
    bool isActive() const override { return active; }
    // IMU-to-world times camera-to-IMU gives camera-to-world, hence the inverted extrinsic.
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override {
        return now * odometry::invertPoseMatrix(imuToCamera);
    }
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override {
        return trailStart * odometry::invertPoseMatrix(imuToCamera);
    }
    // Answers for a single track id and leaves `out` untouched for the others, so one probe can
    // cover both known and unknown points. The default id of -1 matches none of the probed tracks.
    bool predictTrackPoint(int trackId, bool, double, double, double, Eigen::Vector3d &out) const override {
        if (trackId != knownTrack) return false;
        out = knownPoint;
        return true;
    }

    bool active = true;
    Eigen::Matrix4d now = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d trailStart = Eigen::Matrix4d::Identity();
    int knownTrack = -1;
    Eigen::Vector3d knownPoint = Eigen::Vector3d::Zero();
};

// Owns the rig, the control and the scripted tracker inside it. `parameters` is declared before
// `control`, so it is destroyed after it, and tests may change its settings between frames.
struct ControlScene {
    explicit ControlScene(int cameraCount = 1) {
        std::vector<std::shared_ptr<const tracker::Camera>> cameras;
        std::vector<Eigen::Matrix4d> extrinsics;
        for (int c = 0; c < cameraCount; ++c) {
            cameras.push_back(test::pinholeCamera(test::PinholeIntrinsics()));
            // The first two cameras differ only in their y position, 0.05 against -0.05, which
            // puts them 10 cm apart. Any further camera would get the same extrinsics as the
            // second.
            extrinsics.push_back(test::imuToCameraAt(Eigen::Vector3d(0.02, c == 0 ? 0.05 : -0.05, 0.01), 0.1));
        }
        builder = std::make_unique<test::FrameSetBuilder>(cameras, extrinsics);
        auto scripted = std::make_unique<ScriptedTracker>();
        // Taken before the move below, which hands ownership to the control; the pointer is valid
        // only as long as the control keeps the tracker.
        tracker = scripted.get();
        control = odometry::createTrackerControl(parameters, std::move(scripted));
        disabled = odometry::createDisabledOpticalFlowPredictor();
    }

    // Builds a black frame set at `time` and passes it through the control. Without callbacks the
    // disabled predictor stands in, so the control sees a back end that has no poses.
    TrackerControl::Output apply(double time, const odometry::OpticalFlowPredictorCallbacks *callbacks = nullptr,
        const TrackerControl::Input &input = TrackerControl::Input()) {
        // Copies of a cv::Mat share their pixels, so all cameras show the same black image; the
        // scripted tracker never looks at it.
        std::vector<cv::Mat> images(builder->cameraCount(), cv::Mat(400, 640, CV_8UC1, cv::Scalar(0)));
        auto frameSet = builder->build(images, time, frameIndex++, parameters);
        TrackerControl::Output out;
        control->apply(callbacks ? *callbacks : *disabled, frameSet, input, out);
        return out;
    }

    // n tracks on a grid of camera 0, all shifted by dx pixels, the first
    // `staticCount` of them not shifted.
    void setTracks(int n, float dx, int staticCount = 0, int camera = 0) {
        tracker->nextTracks.clear();
        // Ids are the grid index and therefore the same on every call, which is what lets the
        // control match tracks between frames. Rows hold 20 tracks: track 25 lies at x = 200 + dx,
        // y = 120.
        for (int i = 0; i < n; ++i) {
            tracker::Feature f;
            f.id = i;
            f.camera = {{camera, -1}};
            f.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::NONE}};
            f.point[0] = {100.0f + 20.0f * (i % 20) + (i < staticCount ? 0.0f : dx), 100.0f + 20.0f * (i / 20)};
            tracker->nextTracks.push_back(f);
        }
    }

    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    ScriptedTracker *tracker = nullptr;
    std::unique_ptr<TrackerControl> control;
    std::unique_ptr<odometry::OpticalFlowPredictorCallbacks> disabled;
    int frameIndex = 0;
};

// Frame sets that carry descriptors go to the descriptor tracker, not the
// optical-flow one, and their tracks feed the same motion test.
TEST(TrackerControl, DescriptorFrameSetsUseTheDescriptorTracker) {
    // The scripted list is empty here, so any track in the output must come from the descriptor
    // tracker.
    ControlScene scene;
    // Must be set before the frame sets are built, as they are built from these parameters.
    scene.parameters.tracker.useOrbDescriptorTracker = true;
    scene.tracker->nextTracks.clear();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> x(60, 580), y(60, 340);
    std::vector<tracker::OrbDescriptorFeature> features(300);
    for (auto &f : features) {
        f.x = x(rng);
        f.y = y(rng);
        // Random descriptors make the features distinguishable, and the fixed seed repeats the
        // same scene on each run.
        for (auto &byte : f.descriptor) byte = static_cast<std::uint8_t>(rng());
    }
    // Scene feature index to the track id it had when last seen; it outlives the loop so that ids
    // can be compared across frames.
    std::map<int, int> idOfFeature;
    for (int k = 0; k < 3; ++k) {
        std::vector<cv::Mat> images(1, cv::Mat(400, 640, CV_8UC1, cv::Scalar(0)));
        auto frameSet = scene.builder->build(images, 0.1 * k, k, scene.parameters);
        ASSERT_NE(frameSet->getDescriptorKind(), 0);
        // Iterates over copies, so the shift is taken from the original position each time: 0, 0.5
        // and 1 pixel on the three frames.
        for (auto f : features) {
            f.x += 0.5f * static_cast<float>(k);
            frameSet->frames[0]->orbFeatures.push_back(f);
        }
        TrackerControl::Output out;
        scene.control->apply(*scene.disabled, frameSet, TrackerControl::Input(), out);
        ASSERT_GE(out.tracks.size(), 50u) << k;
        int continued = 0;
        for (const tracker::Feature &t : out.tracks) {
            // Identify the scene feature by its position on this frame.
            const float fx = t.point[0].x - 0.5f * static_cast<float>(k);
            for (std::size_t i = 0; i < features.size(); ++i) {
                if (std::abs(features[i].x - fx) < 1e-3f && std::abs(features[i].y - t.point[0].y) < 1e-3f) {
                    auto found = idOfFeature.find(static_cast<int>(i));
                    // Counts a track only if its feature was seen before under the same id. On the
                    // first frame the map starts empty, so the check below skips it.
                    if (found != idOfFeature.end() && found->second == t.id) ++continued;
                    idOfFeature[static_cast<int>(i)] = t.id;
                }
            }
        }
        if (k > 0) EXPECT_GE(continued, 40) << k;
    }
}

// The first frame has nothing to be compared with, so its interval is 0 rather than its timestamp
// of 5.
TEST(TrackerControl, FirstFrameIsUndeterminedWithZeroInterval) {
    ControlScene scene;
    scene.setTracks(40, 0.0f);
    const TrackerControl::Output out = scene.apply(5.0);
    EXPECT_EQ(out.motion, TrackerControl::MOTION_UNDETERMINED);
    EXPECT_EQ(out.frameInterval, 0.0);
    EXPECT_FALSE(out.stationary);
    EXPECT_EQ(out.tracks.size(), 40u);
    EXPECT_NEAR(scene.apply(5.04).frameInterval, 0.04, 1e-12);
}

TEST(TrackerControl, StillSceneBecomesStationaryAfterTheStationaryTime) {
    ControlScene scene;
    scene.setTracks(40, 0.0f);
    scene.apply(0.0); // reference, last movement at 0
    TrackerControl::Output out = scene.apply(0.1);
    EXPECT_EQ(out.motion, TrackerControl::MOTION_STATIC);
    EXPECT_FALSE(out.stationary);
    out = scene.apply(0.3);
    EXPECT_EQ(out.motion, TrackerControl::MOTION_STATIC);
    EXPECT_TRUE(out.stationary);
    // Motion ends the stationary state and refreshes the reference.
    scene.setTracks(40, 5.0f);
    out = scene.apply(0.4);
    EXPECT_EQ(out.motion, TrackerControl::MOTION_MOVING);
    EXPECT_FALSE(out.stationary);
    out = scene.apply(0.5);
    EXPECT_EQ(out.motion, TrackerControl::MOTION_STATIC);
    EXPECT_FALSE(out.stationary);
    // A forgotten reference gives one undetermined frame.
    scene.control->resetMotionReference();
    // The undetermined frame itself becomes the new reference, which is why the next one gets a
    // verdict.
    EXPECT_EQ(scene.apply(0.6).motion, TrackerControl::MOTION_UNDETERMINED);
    EXPECT_EQ(scene.apply(0.7).motion, TrackerControl::MOTION_STATIC);
}

// The rows sit on both sides of each limit: 29 and 30 matched tracks, 0.5 and 3 pixels of shift,
// and 36 of 40 (0.9) against 35 of 40 (0.875) tracks left in place.
TEST(TrackerControl, MotionVerdictByMatchedCountAndStillFraction) {
    struct Case {
        int tracks;
        float shift; // pixels; 0.2 degrees is about 1.4 pixels here
        int still;   // tracks left in place
        std::int32_t expected;
    };
    const Case cases[] = {
        {29, 0.0f, 0, TrackerControl::MOTION_UNDETERMINED}, // fewer than 0.15 * 200
        {30, 0.0f, 0, TrackerControl::MOTION_STATIC},
        {40, 0.5f, 0, TrackerControl::MOTION_STATIC}, // below the angle
        {40, 3.0f, 0, TrackerControl::MOTION_MOVING},
        {40, 3.0f, 36, TrackerControl::MOTION_STATIC}, // 90 % still
        {40, 3.0f, 35, TrackerControl::MOTION_MOVING},
        {29, 3.0f, 0, TrackerControl::MOTION_UNDETERMINED},
    };
    for (const Case &c : cases) {
        // A new scene for each row, so that no reference carries over from the row before.
        ControlScene scene;
        scene.setTracks(c.tracks, 0.0f);
        scene.apply(0.0);
        scene.setTracks(c.tracks, c.shift, c.still);
        EXPECT_EQ(scene.apply(0.1).motion, c.expected) << c.tracks << " " << c.shift << " " << c.still;
    }
}

TEST(TrackerControl, TrackBeyondTheFramesIsAnError) {
    ControlScene scene;
    // The tracks claim camera 1 while the rig has only camera 0.
    scene.setTracks(5, 0.0f, 0, 1);
    EXPECT_THROW(scene.apply(0.0), std::out_of_range);
}

TEST(TrackerControl, BlacklistGoesToTheTrackerAndPosesOnlyWhenAsked) {
    ControlScene scene;
    scene.control->blacklistTrack(7);
    // The id arrives at once, before any frame is applied.
    EXPECT_EQ(scene.tracker->removed, std::vector<int>{7});
    FixedPoses poses;
    // These poses are active, so it is the setting and not a lack of poses that withholds the
    // levelling rotations here.
    scene.apply(0.0, &poses);
    EXPECT_FALSE(scene.tracker->levellingGiven);
    scene.parameters.tracker.useStereoUpright2pRansac = true;
    scene.apply(0.1, &poses);
    EXPECT_TRUE(scene.tracker->levellingGiven);
}

// Pixel of a camera-frame point of the test camera.
Eigen::Vector2d project(const Eigen::Vector3d &p) {
    // The same default intrinsics that the scene's cameras are built with. The point must lie in
    // front of the camera, as z is a divisor.
    const test::PinholeIntrinsics k;
    return Eigen::Vector2d(k.focalLength * p.x() / p.z() + k.principalPointX,
        k.focalLength * p.y() / p.z() + k.principalPointY);
}

Eigen::Vector3d apply4(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// With both flags 0 the two frames belong to the same moment, so the extrinsics alone relate them
// and no back-end pose is needed.
TEST(TrackerControl, PredictionWithoutPosesUsesTheExtrinsicsAndTheAssumedDepth) {
    ControlScene scene(2);
    scene.setTracks(1, 0.0f);
    auto probe = std::make_unique<ScriptedTracker::Probe>();
    probe->points = {{319.5f, 199.5f}, {100.0f, 50.0f}};
    probe->ids = {1, 2};
    probe->fromFrame = 0;
    probe->toFrame = 1;
    scene.tracker->probe = std::move(probe);
    scene.apply(0.0);
    ASSERT_EQ(scene.tracker->predicted.size(), 2u);
    // The centre pixel of camera 0 seen 3 m ahead, in camera 1.
    const Eigen::Matrix4d e0 = scene.builder->imuToCamera[0];
    const Eigen::Matrix4d e1 = scene.builder->imuToCamera[1];
    // Writing the point as (0, 0, 3) relies on the probed pixel's ray being the optical axis of
    // camera 0.
    const Eigen::Vector3d inCamera1 = apply4(e1 * odometry::invertPoseMatrix(e0), Eigen::Vector3d(0, 0, 3.0));
    const Eigen::Vector2d expected = project(inCamera1);
    EXPECT_NEAR(scene.tracker->predicted[0].x, expected.x(), PIXEL_TOLERANCE);
    EXPECT_NEAR(scene.tracker->predicted[0].y, expected.y(), PIXEL_TOLERANCE);

    // An inactive back end with a flag set: no prediction at all.
    scene.tracker->probe->firstFlag = 1;
    scene.apply(0.1);
    ASSERT_EQ(scene.tracker->predicted.size(), 2u);
    // The points come back where they were, in full number, instead of being dropped.
    EXPECT_EQ(scene.tracker->predicted[1].x, 100.0f);
    EXPECT_EQ(scene.tracker->predicted[1].y, 50.0f);
}

TEST(TrackerControl, PredictionFromBackEndPosesPointsAndGroundPlane) {
    ControlScene scene;
    scene.setTracks(1, 0.0f);
    FixedPoses poses;
    // The device moved 0.5 m forward (IMU +x, the viewing direction) since
    // the trail start.
    poses.now(0, 3) = 0.5;
    // Id 2 belongs to the second probed point, at pixel (250, 50).
    poses.knownTrack = 2;
    poses.knownPoint = Eigen::Vector3d(4.0, 0.3, -0.2);
    auto probe = std::make_unique<ScriptedTracker::Probe>();
    probe->points = {{319.5f, 199.5f}, {250.0f, 50.0f}, {319.5f, 350.0f}};
    probe->ids = {1, 2, 3};
    probe->firstFlag = 1; // previous frame at the trail start
    scene.tracker->probe = std::move(probe);
    scene.apply(0.0, &poses);

    const Eigen::Matrix4d e = scene.builder->imuToCamera[0];
    const Eigen::Matrix4d previousToWorld = poses.trailStart * odometry::invertPoseMatrix(e);
    const Eigen::Matrix4d worldToCurrent = odometry::invertPoseMatrix(poses.now * odometry::invertPoseMatrix(e));
    // A reference to the tracker's own list, so after the second apply below it shows the new
    // predictions.
    const auto &predicted = scene.tracker->predicted;
    ASSERT_EQ(predicted.size(), 3u);
    // Unknown point: 3 m along the previous ray.
    Eigen::Vector3d ray;
    scene.builder->cameras[0]->pixelToRay(Eigen::Vector2d(319.5, 199.5), ray);
    Eigen::Vector2d expected = project(apply4(worldToCurrent * previousToWorld, 3.0 * ray));
    EXPECT_NEAR(predicted[0].x, expected.x(), PIXEL_TOLERANCE);
    EXPECT_NEAR(predicted[0].y, expected.y(), PIXEL_TOLERANCE);
    // Known world point: its projection, whatever the pixel said.
    expected = project(apply4(worldToCurrent, poses.knownPoint));
    EXPECT_NEAR(predicted[1].x, expected.x(), PIXEL_TOLERANCE);
    EXPECT_NEAR(predicted[1].y, expected.y(), PIXEL_TOLERANCE);

    // With a ground distance, a downward ray meets the plane that far below
    // the previous camera; the known point is no longer used.
    TrackerControl::Input input;
    input.groundDistance = 1.5;
    scene.apply(0.1, &poses, input);
    scene.builder->cameras[0]->pixelToRay(Eigen::Vector2d(319.5, 350.0), ray);
    const Eigen::Vector3d worldRay = previousToWorld.topLeftCorner<3, 3>() * ray;
    // Only a ray that points down can meet the plane; this also keeps the division below positive.
    ASSERT_LT(worldRay.z(), 0.0);
    const Eigen::Vector3d cameraCentre = previousToWorld.topRightCorner<3, 1>();
    // Scales the ray until it has dropped 1.5 m: with a z of -0.3 the factor is 5, and 5 * -0.3 =
    // -1.5. The length of the ray cancels out.
    const Eigen::Vector3d ground = cameraCentre + worldRay * (1.5 / -worldRay.z());
    ASSERT_NEAR(ground.z(), cameraCentre.z() - 1.5, 1e-9);
    expected = project(apply4(worldToCurrent, ground));
    EXPECT_NEAR(predicted[2].x, expected.x(), PIXEL_TOLERANCE);
    EXPECT_NEAR(predicted[2].y, expected.y(), PIXEL_TOLERANCE);
    scene.builder->cameras[0]->pixelToRay(Eigen::Vector2d(250.0, 50.0), ray);
    // The ground distance also replaces the assumed 3 m as the distance along a ray that never
    // reaches the plane.
    expected = project(apply4(worldToCurrent * previousToWorld, 1.5 * ray));
    EXPECT_NEAR(predicted[1].x, expected.x(), PIXEL_TOLERANCE); // upward ray: plain distance
    EXPECT_NEAR(predicted[1].y, expected.y(), PIXEL_TOLERANCE);
}

} // namespace tracker_control_test
} // namespace kelvaro
