// The EKF view offered to tracker control and the sensor handlers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <Eigen/Geometry>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace adapter_test {

// Serves as a relative bound in isApprox and as an absolute distance for the stored point.
constexpr double MATRIX_TOLERANCE = 1e-9;

// The adapter is created once, before any frame exists, from plain pointers to the filter and the
// store, so the tests also rely on it reading their live state. It is declared last and therefore
// destroyed first, before the objects it was given.
struct AdapterFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;

    void SetUp() override {
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        adapter = odometry::createEkfVioAdapter(ekf.get(), store.get(), parameters);
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.1, 0.2, 1.0).normalized()));
        ekf->initializePose(Eigen::Vector3d(0.5, 1.0, 1.5), Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()), false);
    }

    // Frames k = 1..count at t = 0.1 k, entering the trail as the session does.
    void addFrames(int count) {
        for (int k = 1; k <= count; ++k) {
            const double t = 0.1 * k;
            // Ten steps of 0.01 s bring the filter from the previous frame's time to t; for k = 2
            // they run from 0.11 to 0.20. This has to finish before the pose is added to the
            // trail.
            for (int step = 1; step <= 10; ++step) {
                ekf->predict(t - 0.1 + 0.01 * step, Eigen::Vector3d(0.1, 0.0, 0.05), Eigen::Vector3d(0.3, 0.0, 9.819));
            }
            // Record 0 is the one being filled. Inserting it makes it record 1 while its pose
            // becomes trail index 0, so store indices are one above trail indices, and the dropped
            // index is lowered by one for the filter.
            odometry::TrailFrame &newest = store->frame(0);
            newest.frameNumber = k;
            newest.time = t;
            newest.secondTime = t + 0.001;
            const int dropped = store->insertFrame(k, t, t + 0.001);
            ekf->augmentPoseTrail(dropped - 1);
        }
    }
};

TEST_F(AdapterFixture, TrailBookkeeping) {
    EXPECT_EQ(adapter->trailSize(), 0);
    // Index -1 means the current record, whose frame number is 0 before any frame has been filled
    // in.
    EXPECT_EQ(adapter->frameNumber(-1), 0);
    addFrames(3);
    EXPECT_EQ(adapter->trailSize(), 3);
    EXPECT_EQ(adapter->frameNumber(0), 3);
    EXPECT_EQ(adapter->frameNumber(2), 1);
    // This is the record's second time, 0.3 + 0.001, not its frame time.
    EXPECT_DOUBLE_EQ(adapter->inputTime(0), 0.301);
    EXPECT_DOUBLE_EQ(adapter->time(1), ekf->trailTimestamp(1));
    EXPECT_EQ(adapter->position(1), ekf->trailPosition(1));
    EXPECT_EQ(adapter->velocity(), ekf->velocity());

    struct Lookup {
        double time;
        double tolerance;
        std::optional<int> index;
    };
    // Trail indices 0, 1 and 2 have times 0.3, 0.2 and 0.1, so 0.21 is 0.01 from index 1: inside a
    // tolerance of 0.02 but outside 0.005. An empty result means no pose was found, while -1 is a
    // valid answer.
    const Lookup lookups[] = {
        {0.21, 0.0, 1},   // nearest frame, any distance without a tolerance
        {0.21, 0.02, 1},  // within the tolerance
        {0.21, 0.005, {}}, // too far from the trail pose's time
        {0.05, 0.0, {}},  // older than the whole trail
        {0.1, 0.0, 2},    // the oldest frame itself
        {0.5, 0.0, -1},   // nearest to the newest record: the current pose
    };
    for (const Lookup &lookup : lookups) {
        EXPECT_EQ(adapter->findTrailPose(lookup.time, lookup.tolerance), lookup.index)
            << lookup.time << " " << lookup.tolerance;
    }
}

TEST_F(AdapterFixture, CameraPosesAreInversesOfTheWorldToCameraMatrices) {
    addFrames(2);
    // Both the rotation and the offset are non-trivial, so a transposed rotation or a wrong
    // multiplication order would not cancel to identity below.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.0, Eigen::Vector3d(1, -1, 0.5).normalized()).toRotationMatrix();
    imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, 0.01, -0.02);
    const Eigen::Matrix4d now = adapter->cameraPoseNow(imuToCamera);
    const Eigen::Matrix4d start = adapter->cameraPoseAtTrailStart(imuToCamera);
    EXPECT_TRUE((now * odometry::poseToWorldToCamera(ekf->position(), ekf->orientation(), imuToCamera))
                    .isApprox(Eigen::Matrix4d::Identity(), MATRIX_TOLERANCE));
    const Eigen::Matrix4d product = adapter->worldToCameraAtTrailStart(imuToCamera) * start;
    EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), MATRIX_TOLERANCE));
    const Eigen::Vector3d translation = adapter->currentPoseMatrix().block<3, 1>(0, 3);
    EXPECT_TRUE(translation.isApprox(ekf->position()));

    // The disabled predictor can still be called: it gives an identity pose and reports that no
    // point was found.
    auto disabled = odometry::createDisabledOpticalFlowPredictor();
    EXPECT_FALSE(disabled->isActive());
    EXPECT_TRUE(disabled->cameraPoseNow(imuToCamera).isIdentity());
    Eigen::Vector3d point;
    EXPECT_FALSE(disabled->predictTrackPoint(1, true, 0, 0, 0, point));
}

TEST_F(AdapterFixture, StoredStereoPointBecomesAWorldPoint) {
    addFrames(2);
    test::SequenceSettings settings;
    settings.duration = 0.1;
    test::SyntheticSequence sequence(settings, parameters);
    // Keep this pointer in scope while the plain frame pointers taken from the set are in use.
    std::shared_ptr<tracker::FrameSet> frameSet = sequence.frameSet(0, parameters);
    std::vector<tracker::FrameImpl *> frames;
    frameSet->getTrackerFrames(frames);
    const odometry::TrailFrames trailFrames(frames.begin(), frames.end());

    // Track 7 seen by camera 0 in the newest trail frame at (0.2, -0.1, 2.0).
    const Eigen::Vector3d inCamera(0.2, -0.1, 2.0);
    odometry::TrackObservation observation;
    observation.firstCamera = 0;
    // Stored as x/z, y/z and inverse depth: (0.2, -0.1, 2.0) becomes (0.1, -0.05, 0.5).
    observation.point = Eigen::Vector3d(inCamera.x() / inCamera.z(), inCamera.y() / inCamera.z(), 1.0 / inCamera.z());
    store->frame(1).tracks[7] = observation;
    adapter->setFrames(trailFrames);

    const odometry::TrailCameraPose pose =
        odometry::cameraPoseOf(ekf->trailPosition(0), ekf->trailOrientation(0), frames[0]->getImuToCamera());
    // Reverses the world-to-camera mapping: the transpose is the inverse of a rotation, and adding
    // the centre restores the world origin.
    const Eigen::Vector3d expected = pose.centre + pose.worldToCamera.transpose() * inCamera;

    struct Query {
        int track;
        double minDistance;
        double maxDistance;
        bool found;
    };
    // The point lies about 2.01 from the camera, so it passes the range 0.25 to 1e6 and fails a
    // minimum of 3.0 or a maximum of 1.0. A maximum of 0.0 sets no upper bound; otherwise the
    // first query could not succeed.
    const Query queries[] = {
        {7, 0.0, 0.0, true},   // no triangulation needed for a stored point
        {7, 0.25, 1e6, true},
        {7, 3.0, 0.0, false},  // nearer than the lower bound
        {7, 0.0, 1.0, false},  // beyond the upper bound
        {8, 0.0, 0.0, false},  // unknown track
    };
    for (const Query &query : queries) {
        Eigen::Vector3d point = Eigen::Vector3d::Zero();
        EXPECT_EQ(adapter->predictTrackPoint(query.track, false, 0.0, query.minDistance, query.maxDistance, point),
            query.found) << query.track << " " << query.minDistance << " " << query.maxDistance;
        if (query.found) EXPECT_LT((point - expected).norm(), MATRIX_TOLERANCE);
    }
}

} // namespace adapter_test
} // namespace kelvaro
