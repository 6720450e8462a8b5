// World points of the newest frame's tracks, per camera, as the point-cloud
// handler collects them for SLAM.

#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace track_points_cases {

// Builds a short pose trail, writes four hand-made tracks into the newest stored frame, and
// expects the handler to return just the two that have both a point and a matching camera frame.
TEST(TrackPoints, StoredPointsOfEachCameraWithTheirPixels) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    auto store = std::make_unique<odometry::TrackStore>(parameters);
    // Declared after ekf and store, whose raw pointers it receives, so it is destroyed before
    // them.
    auto adapter = odometry::createEkfVioAdapter(ekf.get(), store.get(), parameters);
    ekf->initializePose(Eigen::Vector3d(0.5, 1.0, 1.5), Eigen::Vector4d(1, 0, 0, 0), false);
    // Ten 10 ms predictions precede each stored frame, ending at 0.1 s and 0.2 s. The store
    // insertion comes first because its return value, less one, is what the pose trail is
    // augmented with.
    for (int k = 1; k <= 2; ++k) {
        const double t = 0.1 * k;
        for (int step = 1; step <= 10; ++step) {
            ekf->predict(t - 0.1 + 0.01 * step, Eigen::Vector3d(0.1, 0.0, 0.05), Eigen::Vector3d(0.3, 0.0, 9.819));
        }
        store->frame(0).frameNumber = k;
        const int dropped = store->insertFrame(k, t, t);
        ekf->augmentPoseTrail(dropped - 1);
    }
    SequenceSettings settings;
    settings.duration = 0.1;
    SyntheticSequence sequence(settings, parameters);
    std::shared_ptr<tracker::FrameSet> frameSet = sequence.frameSet(0, parameters);
    std::vector<tracker::FrameImpl *> mutableFrames;
    frameSet->getTrackerFrames(mutableFrames);
    // A vector of mutable pointers does not convert to one of const pointers, hence the copy.
    const std::vector<const tracker::FrameImpl *> frames(mutableFrames.begin(), mutableFrames.end());
    ASSERT_EQ(frames.size(), 2u);

    // Tracks of the newest frame: 7 and 8 with stored points in cameras 0
    // and 1, 9 without a point, 10 of a camera the frame set lacks.
    auto observation = [](int camera, double depth) {
        odometry::TrackObservation o;
        o.firstCamera = camera;
        // Slot 0 belongs to firstCamera, whichever camera that is; the x offset makes the pixel
        // tell the cameras apart.
        o.cameras[0].pixel = Eigen::Vector2d(100 + camera, 50);
        // The third component is inverse depth: depth 2 gives 0.5, and 0 stays 0 to mark a track
        // without a point.
        o.point = Eigen::Vector3d(0.1, -0.05, depth > 0 ? 1.0 / depth : 0.0);
        return o;
    };
    store->frame(0).tracks[7] = observation(0, 2.0);
    store->frame(0).tracks[8] = observation(1, 3.0);
    store->frame(0).tracks[9] = observation(0, 0.0);
    // Camera 2 has no entry in the two frames passed below.
    store->frame(0).tracks[10] = observation(2, 2.0);

    auto handler = odometry::createPointCloudHandler(parameters);
    // The leftover element must vanish, or the size would be 3.
    std::vector<odometry::TrackPoint> points = {odometry::TrackPoint()};
    handler->collectTrackPoints(*adapter, *store, frames, points);

    ASSERT_EQ(points.size(), 2u);
    for (const odometry::TrackPoint &p : points) {
        SCOPED_TRACE(p.trackId);
        // Either order of the two tracks is accepted.
        ASSERT_TRUE(p.trackId == 7 || p.trackId == 8);
        EXPECT_EQ(p.flag, 1);
        EXPECT_EQ(p.pixel[0], p.trackId == 7 ? 100.0f : 101.0f);
        EXPECT_EQ(p.pixel[1], 50.0f);
        Eigen::Vector3d expected;
        ASSERT_TRUE(adapter->predictTrackPointWithLimits(p.trackId, parameters, true, expected));
        // Compared exactly, without a tolerance, so the handler's position must equal what the
        // adapter predicts with these same arguments.
        EXPECT_EQ(p.position, expected);
    }
}

} // namespace track_points_cases
} // namespace test
} // namespace kelvaro
