// Counts heap allocations of the whole test program by interposing the C
// allocation functions (operator new and Eigen both end in them), so the
// steady-state filter operations can be checked to allocate nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "ekf_test_util.hpp"
#include "odometry/track_triangulation.hpp"
#include "trail_scene.hpp"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocationCount{0};

void noteAllocation() {
    if (counting.load(std::memory_order_relaxed)) allocationCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void *malloc(std::size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, std::size_t alignment, std::size_t size) {
    noteAllocation();
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *pointer = p;
    return 0;
}

} // extern "C"

namespace {

using namespace ekf_test;

// Allocations made while f runs.
template <typename F>
long allocationsDuring(F &&f) {
    allocationCount = 0;
    counting = true;
    f();
    counting = false;
    return allocationCount.load();
}

TEST(EkfAllocation, TheCounterSeesHeapAllocations) {
    // Direct calls: a new-expression may be optimised away.
    EXPECT_GE(allocationsDuring([] { ::operator delete(::operator new(16)); }), 1);
    EXPECT_GE(allocationsDuring([] { VectorXd v(100); v.setZero(); }), 1);
}

TEST(EkfAllocation, SteadyStatePredictionAllocatesNothing) {
    for (int trailLength : {20, 40}) {
        SCOPED_TRACE(trailLength);
        auto ekf = EKF::build(smallParameters(trailLength));
        const Vector3d gyro(0.01, -0.02, 0.3);
        const Vector3d acc(0.1, 0.2, 9.8);
        double t = 0;
        for (int i = 0; i < 3; ++i, t += 0.005) ekf->predict(t, gyro, acc);
        EXPECT_EQ(0, allocationsDuring([&] {
            for (int i = 0; i < 100; ++i, t += 0.005) {
                ekf->predict(t, gyro, acc);
                ekf->normalizeQuaternions(true);
            }
        }));
        // Frozen stationary steps too.
        ekf->setStationary(true);
        ekf->predict(t, gyro, acc);
        t += 0.005;
        EXPECT_EQ(0, allocationsDuring([&] {
            for (int i = 0; i < 100; ++i, t += 0.005) ekf->predict(t, gyro, acc);
        }));
    }
}

TEST(EkfAllocation, RepeatedTrackUpdatesOfOneShapeAllocateNothing) {
    // Rows touching single columns, and rows touching every pose of the
    // track as those of a triangulated stereo point do.
    for (const bool everyPose : {false, true}) {
        SCOPED_TRACE(everyPose);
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
            if (ekf->mahalanobisTestTrack(h, prediction, measurement, 1.0, 10.0) == 0) {
                ekf->updateIsotropic(h, prediction, measurement, 1.0);
            }
            ekf->augmentPoseTrail(-1);
        };
        step();
        EXPECT_EQ(0, allocationsDuring([&] {
            for (int i = 0; i < 10; ++i) step();
        }));
    }
}


// Gauss-Newton triangulation with its pose derivatives runs several times per
// frame: once its scratch has grown to the longest track, nothing in its
// iterations allocates; only the starting point's small pseudo-inverse (a
// rank-revealing decomposition) takes one buffer per call.
TEST(EkfAllocation, RepeatedGaussNewtonTriangulationsAllocateNothing) {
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
    EXPECT_LE(allocationsDuring([&] {
        for (int i = 0; i < 5; ++i) {
            triangulateTrackGaussNewton(workspace, shortTrack, result);
            triangulateTrackGaussNewton(workspace, longTrack, result);
        }
    }), 10);
    EXPECT_EQ(10u, result.positionJacobians.size());
}

} // namespace
