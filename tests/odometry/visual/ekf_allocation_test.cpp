// The steady-state filter operations allocate nothing on the heap (operator
// new and Eigen both end in the counted C allocation functions).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "odometry/ekf/ekf_test_util.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "support/allocation_counter.hpp"
#include "trail_scene.hpp"

namespace {

using namespace ekf_test;

using kelvaro::test::allocationsOnThisThread;

class EkfAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kelvaro::test::kAllocationCountingAvailable) GTEST_SKIP() << "allocation counting needs the plain C allocator";
    }
};

TEST_F(EkfAllocation, TheCounterSeesHeapAllocations) {
    // Direct calls: a new-expression may be optimised away.
    EXPECT_GE(allocationsOnThisThread([] { ::operator delete(::operator new(16)); }), 1);
    EXPECT_GE(allocationsOnThisThread([] { VectorXd v(100); v.setZero(); }), 1);
}

TEST_F(EkfAllocation, SteadyStatePredictionAllocatesNothing) {
    for (int trailLength : {20, 40}) {
        SCOPED_TRACE(trailLength);
        auto ekf = EKF::build(smallParameters(trailLength));
        const Vector3d gyro(0.01, -0.02, 0.3);
        const Vector3d acc(0.1, 0.2, 9.8);
        double t = 0;
        for (int i = 0; i < 3; ++i, t += 0.005) ekf->predict(t, gyro, acc);
        EXPECT_EQ(0, allocationsOnThisThread([&] {
            for (int i = 0; i < 100; ++i, t += 0.005) {
                ekf->predict(t, gyro, acc);
                ekf->normalizeQuaternions(true);
            }
        }));
        // Frozen stationary steps too.
        ekf->setStationary(true);
        ekf->predict(t, gyro, acc);
        t += 0.005;
        EXPECT_EQ(0, allocationsOnThisThread([&] {
            for (int i = 0; i < 100; ++i, t += 0.005) ekf->predict(t, gyro, acc);
        }));
    }
}

TEST_F(EkfAllocation, RepeatedTrackUpdatesOfOneShapeAllocateNothing) {
    // Rows touching single columns, and rows touching every pose of the
    // track as those of a triangulated stereo point do; the gate with the
    // update's noise (its factor reused) and with a wider one (the update
    // factors its own S), as the visual update gates.
    for (const int shape : {0, 1, 2}) {
        const bool everyPose = shape == 1;
        const double gateNoise = shape == 2 ? 2.0 : 1.0;
        SCOPED_TRACE(shape);
        auto ekf = EKF::build(Parameters());
        ekf->setTime(0);
        for (int i = 0; i < 20; ++i) ekf->augmentPoseTrail(-1);
        const int n = ekf->stateDimension();
        const int rows = 2 * 8;
        MatrixXd h = MatrixXd::Zero(rows, n);
        for (int r = 0; r < rows; ++r) {
            if (!everyPose) {
                h(r, ekf->stateIndex().cam + (7 * r) % (n - 30) + r % 3) = 1;
                continue;
            }
            for (int pose = 0; pose < 4; ++pose) {
                for (int c = 0; c < 7; ++c) h(r, ekf->stateIndex().cam + 7 * pose + c) = 0.1 * (r + c + 1);
            }
        }
        const VectorXd prediction = h * ekf->meanRef();
        const VectorXd measurement = prediction + VectorXd::Constant(rows, 1e-3);
        const auto step = [&] {
            if (ekf->mahalanobisTestTrack(h, prediction, measurement, gateNoise, 10.0) == 0) {
                ekf->updateIsotropic(h, prediction, measurement, 1.0);
            }
            ekf->augmentPoseTrail(-1);
        };
        step();
        EXPECT_EQ(0, allocationsOnThisThread([&] {
            for (int i = 0; i < 10; ++i) step();
        }));
    }
}


// Gauss-Newton triangulation with its pose derivatives runs several times per
// frame: once its scratch has grown to the longest track, nothing in its
// iterations allocates; only the starting point's small pseudo-inverse (a
// rank-revealing decomposition) takes one buffer per call.
TEST_F(EkfAllocation, RepeatedGaussNewtonTriangulationsAllocateNothing) {
    using namespace kelvaro::odometry;
    const Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    const Eigen::Matrix4d imuToCamera = kelvaro::test::imuToCameraTransform();
    const Vector3d point(4.0, 0.6, 0.3);
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> points;
    std::vector<Eigen::Vector2d> velocities;
    for (const auto &p : kelvaro::test::trailPoses(10)) {
        poses.push_back(cameraPoseOf(p.position, p.orientation, imuToCamera));
        points.push_back(kelvaro::test::project(poses.back(), point) + Eigen::Vector2d(1e-3, -2e-3));
        velocities.push_back(Eigen::Vector2d(0.3, -0.2));
    }
    const TrackTriangulationInput longTrack{{}, points, velocities, poses, 2, false, true, true};
    const std::vector<TrailCameraPose> fewerPoses(poses.begin(), poses.begin() + 6);
    const TrackTriangulationInput shortTrack{{}, points, velocities, fewerPoses, 2, false, true, true};
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackGaussNewton(workspace, longTrack, result));
    ASSERT_EQ(10u, result.positionJacobians.size());
    EXPECT_LE(allocationsOnThisThread([&] {
        for (int i = 0; i < 5; ++i) {
            triangulateTrackGaussNewton(workspace, shortTrack, result);
            triangulateTrackGaussNewton(workspace, longTrack, result);
        }
    }), 10);
    EXPECT_EQ(10u, result.positionJacobians.size());
}

} // namespace
