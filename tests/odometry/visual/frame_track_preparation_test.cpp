/*
 * Tests prepareFrameTracks, which takes the tracker's features for the newest frame and writes one
 * observation per usable track into the track store. A simulated camera rig projects known world
 * points to pixels, the function turns them back into normalised coordinates and, for stereo
 * tracks, a triangulated point, and the tests compare the result with the known geometry. The
 * function also changes its inputs: it fills in the focal length, the list of candidate indices
 * and missing depths, and turns some stereo tracks into mono ones. A frame must be inserted into
 * the store before each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "camera_rig.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/visual/frame_track_preparation.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/track.hpp"

namespace {

using namespace kelvaro::odometry;
using kelvaro::test::CameraRig;
using kelvaro::test::FilterPose;
using kelvaro::tracker::Feature;
using kelvaro::tracker::TrackStatus;

// Quaternions are stored with w first, so this is the identity orientation.
const FilterPose origin{Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)};

// A track of a world point (the IMU sits at the origin looking along +x).
Feature trackOf(const CameraRig &rig, int id, const Eigen::Vector3d &point, bool stereo) {
    Feature f;
    f.id = id;
    f.camera = {{0, stereo ? 1 : -1}};
    f.status = {{TrackStatus::TRACKED, stereo ? TrackStatus::TRACKED : TrackStatus::NONE}};
    for (int r = 0; r < (stereo ? 2 : 1); ++r) {
        Eigen::Vector2d pixel;
        // The expectation doesn't stop the helper: a point outside the image marks the test as
        // failed but still returns a feature.
        EXPECT_TRUE(rig.pixelOf(origin, r, point, pixel));
        f.point[r] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    }
    return f;
}

// The stored point in camera-0 coordinates.
Eigen::Vector3d cartesian(const TrackObservation &o) {
    // Points are stored as (x/z, y/z, 1/z), so dividing by the last element restores metres: an
    // inverse depth of 0.25 gives z = 4. Use it for stereo observations only, because a mono one
    // stores 0 there.
    return Eigen::Vector3d(o.point.x(), o.point.y(), 1.0) / o.point.z();
}

Eigen::Vector3d inCamera0(const CameraRig &rig, const Eigen::Vector3d &point) {
    const TrailCameraPose pose = cameraPoseOf(origin.position, origin.orientation, rig.entries[0]->imuToCamera);
    return pose.worldToCamera * (point - pose.centre);
}

struct Preparation {
    Parameters parameters;
    CameraRig rig;
    std::unique_ptr<TrackStore> store;
    std::vector<Feature> tracks;
    std::vector<std::size_t> candidates;
    float focalLength = -1.0f;

    Preparation() { reset(); }
    // Replaces the store with a new one holding a single frame, number 1. A test that changes
    // parameters the store is built from has to call this again, as the constructor has already
    // built one.
    void reset() {
        store = std::make_unique<TrackStore>(parameters);
        store->insertFrame(1, 1.0, 1.0);
    }
    void run(FrameVisualization *visualization = nullptr) {
        prepareFrameTracks(*store, tracks, focalLength, candidates, rig.trailFrames(), parameters, visualization);
    }
    // Index 0 is the newest frame. The lookup throws when the track was not stored, so a missing
    // observation fails the test instead of being created.
    const TrackObservation &stored(int id) const { return store->frame(0).tracks.at(id); }
};

TEST(FrameTrackPreparation, MonoAndStereoTracks) {
    Preparation p;
    const Eigen::Vector3d near(4.0, 0.5, 0.2);
    p.tracks = {trackOf(p.rig, 1, near, false), trackOf(p.rig, 2, near, true), trackOf(p.rig, 3, near, true)};
    p.tracks[2].depth = 7.5f;
    p.run();

    EXPECT_FLOAT_EQ(400.0f, p.focalLength);
    EXPECT_EQ((std::vector<std::size_t>{0, 1, 2}), p.candidates);

    const TrackObservation &mono = p.stored(1);
    EXPECT_EQ(-1, mono.secondCamera);
    EXPECT_FALSE(mono.valid);
    // One view gives no distance, and an inverse depth of 0 records that.
    EXPECT_EQ(0.0, mono.point.z());
    const Eigen::Vector3d expected = inCamera0(p.rig, near);
    EXPECT_LT((mono.cameras[0].normalized - expected.head<2>() / expected.z()).norm(), 1e-6);

    const TrackObservation &stereo = p.stored(2);
    EXPECT_EQ(1, stereo.secondCamera);
    EXPECT_TRUE(stereo.valid);
    // Pixels are floats: allow their rounding over a 0.1 m baseline.
    EXPECT_LT((cartesian(stereo) - expected).norm(), 0.01);
    // The depth is the length of the ray to the point, not its z coordinate, hence the norm.
    EXPECT_NEAR(expected.norm(), p.tracks[1].depth, 0.01) << "a missing depth takes the triangulated distance";
    EXPECT_TRUE(stereo.pointCovariance.isApprox(stereo.pointJacobian * stereo.pointJacobian.transpose()));
    EXPECT_FLOAT_EQ(7.5f, p.tracks[2].depth) << "a given depth is kept";
}

TEST(FrameTrackPreparation, StereoTracksThatBecomeMono) {
    enum class Case { FAR_LIMITED, SECOND_FRAME_MISSING, FAR_UNLIMITED };
    const struct {
        const char *name;
        Case which;
        bool stereoKept;
    } cases[] = {
        {"beyond the stereo depth limit", Case::FAR_LIMITED, false},
        {"second camera's frame missing", Case::SECOND_FRAME_MISSING, false},
        {"far but no limit", Case::FAR_UNLIMITED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Preparation p;
        p.parameters.odometry.limitStereoDepth = c.which == Case::FAR_LIMITED;
        // The constructor built the store before the flag was set, so it is built again with the
        // new value.
        p.reset();
        p.tracks = {trackOf(p.rig, 5, Eigen::Vector3d(12.0, 1.0, 0.5), true)};
        // The point is a little over 12 m away, so it exceeds this limit, which only counts while
        // limitStereoDepth is set.
        p.parameters.odometry.maxStereoDepth = 10.0f;
        auto frames = p.rig.trailFrames();
        if (c.which == Case::SECOND_FRAME_MISSING) frames[1] = nullptr;
        // Called directly because run() asks the rig for a new list of frames and would lose the
        // null entry.
        prepareFrameTracks(*p.store, p.tracks, p.focalLength, p.candidates, frames, p.parameters, nullptr);
        ASSERT_EQ(1u, p.candidates.size());
        EXPECT_EQ(c.stereoKept ? 1 : -1, p.stored(5).secondCamera);
        // The change to mono has to reach the tracker's feature as well as the stored observation,
        // so that both agree on the second camera.
        EXPECT_EQ(c.stereoKept ? 1 : -1, p.tracks[0].camera[1]);
        EXPECT_EQ(c.stereoKept, kelvaro::tracker::isTracked(p.tracks[0].status[1]));
        // The rejected distance of about 12 m must not be left in the track as its depth.
        if (c.which == Case::FAR_LIMITED) EXPECT_EQ(-1.0f, p.tracks[0].depth);
    }
}

TEST(FrameTrackPreparation, UnusableTracksAreNotCandidates) {
    Preparation p;
    const Eigen::Vector3d point(4.0, 0.5, 0.2);
    Feature unprojectable = trackOf(p.rig, 1, point, false);
    unprojectable.point[0].x = std::numeric_limits<float>::quiet_NaN();
    // Both pixels the same: parallel rays, the stereo triangulation fails.
    Feature parallel = trackOf(p.rig, 2, point, true);
    parallel.point[1] = parallel.point[0];
    p.tracks = {unprojectable, parallel, trackOf(p.rig, 3, point, true)};
    p.run();
    // Candidates are positions in the track list, not track ids: index 2 is the track with id 3.
    EXPECT_EQ((std::vector<std::size_t>{2}), p.candidates);
    EXPECT_EQ(0u, p.store->frame(0).tracks.count(1));
    EXPECT_EQ(0u, p.store->frame(0).tracks.count(2));
}

TEST(FrameTrackPreparation, FailedRepeatTriangulationKeepsTheFirst) {
    Preparation p;
    p.rig.entries[0]->shutterRollTimeSeconds = 0.02; // only the first camera rolls
    const Eigen::Vector3d point(4.0, 0.5, 0.2);
    // The previous frame saw the track too, so the compensation runs.
    p.store->frame(0).tracks[9].firstCamera = 0;
    p.tracks = {trackOf(p.rig, 9, point, true)};
    // The new frame becomes index 0 and the one holding the seeded observation moves to index 1,
    // so the order of these steps matters.
    p.store->insertFrame(2, 1.1, 1.1);
    // A depth that cannot be projected makes the repeat triangulation fail.
    p.tracks[0].depth = std::numeric_limits<float>::infinity();
    p.run();
    ASSERT_EQ(1u, p.candidates.size());
    const TrackObservation &o = p.stored(9);
    EXPECT_TRUE(o.point.allFinite());
    EXPECT_TRUE(o.pointCovariance.allFinite());
    // The result of the first triangulation is still within 1 cm of the truth, so the infinite
    // depth did not leak into it.
    EXPECT_LT((cartesian(o) - inCamera0(p.rig, point)).norm(), 0.01);
}

TEST(FrameTrackPreparation, DepthVarianceScaleStretchesAlongTheRay) {
    const Eigen::Vector3d point(4.0, 0.5, 0.2);
    std::array<Eigen::Matrix3d, 2> cartesianCovariance;
    Eigen::Vector3d ray;
    for (int k = 0; k < 2; ++k) {
        Preparation p;
        p.parameters.odometry.depthPointCovarianceScale = k == 0 ? 1.0f : 2.0f;
        p.tracks = {trackOf(p.rig, 4, point, true)};
        p.run();
        const TrackObservation &o = p.stored(4);
        if (k == 0) EXPECT_TRUE(o.pointCovariance.isApprox(o.pointJacobian * o.pointJacobian.transpose()));
        Eigen::Matrix3d J;
        // The mapping (x, y, z) to (x/z, y/z, 1/z) is its own inverse: (1, 2, 4) gives (0.25, 0.5,
        // 0.25), which gives (1, 2, 4) again. Applied to the stored point, it therefore yields the
        // Jacobian that carries the covariance back to metres.
        projectWithInverseDepth(o.point, J);
        cartesianCovariance[k] = J * o.pointCovariance * J.transpose();
        ray = Eigen::Vector3d(o.point.x(), o.point.y(), 1.0).normalized();
    }
    const double along0 = ray.dot(cartesianCovariance[0] * ray);
    const double along1 = ray.dot(cartesianCovariance[1] * ray);
    // The scale applies to the standard deviation, so doubling it multiplies the variance along
    // the ray by 4.
    EXPECT_NEAR(4.0, along1 / along0, 1e-5);
    // A direction at right angles to the ray, where the scale must change nothing. The ray runs
    // mostly along the camera's z axis, so the cross product with x is far from zero.
    const Eigen::Vector3d across = ray.cross(Eigen::Vector3d::UnitX()).normalized();
    EXPECT_NEAR(across.dot(cartesianCovariance[0] * across), across.dot(cartesianCovariance[1] * across),
        1e-6 * along0);
}

TEST(FrameTrackPreparation, ExistingObservationIsKeptAndVisualisationFilled) {
    Preparation p;
    const Eigen::Vector3d point(4.0, 0.5, 0.2);
    p.store->frame(0).tracks[6].firstCamera = 0;
    p.store->insertFrame(2, 1.1, 1.1);
    p.tracks = {trackOf(p.rig, 6, point, false)};
    FrameVisualization visualization;
    p.run(&visualization);
    ASSERT_EQ(1u, visualization.trailTracks.size());
    // One pixel comes from the seeded previous frame and one from the newest.
    EXPECT_EQ(2u, visualization.trailTracks.at(6).pixels.size());
    EXPECT_TRUE(visualization.trailTracks.at(6).inNewestFrame);
    ASSERT_EQ(1u, visualization.rollingShutterEntries.size());
    EXPECT_NEAR(p.tracks[0].point[0].x, visualization.rollingShutterEntries[0][0], 1e-3) << "back in pixels";

    // Preparing the same frame again keeps the stored observation.
    p.store->frame(0).tracks.at(6).used = true;
    // The flag set by hand survives only if the second run leaves the existing entry in place.
    p.run();
    EXPECT_TRUE(p.stored(6).used);
}

} // namespace
