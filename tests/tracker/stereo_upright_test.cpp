/*
 * Tests the estimation of stereo motion when levelling rotations reduce the unknown rotation to a
 * turn about z. A random levelled motion produces exact stereo tracks, some are displaced, and the
 * pipeline must report the upright model and reject just those tracks. Further tests check the
 * error measure by itself, the choice of model when no levelling is given, and a direct call with
 * too little input. The track generator is seeded and runs on from trial to trial, so adding a
 * draw changes the later scenes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "tests/tracker/stereo_rig_scene.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/stereo_upright2p.hpp"
#include "tracker/upright_estimator.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::testing::makeRigTracks;
using kelvaro::testing::RigFrames;
using kelvaro::testing::RigTracks;
using kelvaro::testing::rigExtrinsics;
using kelvaro::tracker::Feature;
using kelvaro::tracker::FrameImpl;
using kelvaro::tracker::OverlapRect;
using kelvaro::tracker::RansacPipeline;
using kelvaro::tracker::StereoUpright2p;
using kelvaro::tracker::TrackStatus;
using kelvaro::tracker::UprightCorrespondence;
using kelvaro::tracker::UprightEstimator;
using kelvaro::tracker::UprightPose;

// The estimator moves the point by the pose and compares its direction with the observed ray, so
// the error runs from 0 (same direction) to 2 (opposite). For 0.2 degrees it is about 6.1e-6,
// which is why the tolerance has to be as small as 1e-12.
TEST(UprightEstimator, ErrorIsOneMinusTheCosineOfTheRayAngle) {
    UprightEstimator estimator;
    UprightPose pose;
    pose.rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
    pose.translation = Eigen::Vector3d(0.1, -0.2, 0.05);
    const Eigen::Vector3d point(1, 2, 5);
    const Eigen::Vector3d predicted = pose.rotation * point + pose.translation;
    // This unit vector serves twice: as the axis that turns the predicted ray by exactly the
    // stated angle, and as a ray at 90 degrees to it.
    const Eigen::Vector3d side = predicted.cross(Eigen::Vector3d::UnitX()).normalized();
    const struct {
        const char *name;
        Eigen::Vector3d ray;
        double expected;
    } cases[] = {
        {"along the ray, any length", 3.0 * predicted, 0.0},
        {"0.2 degrees off", Eigen::AngleAxisd(0.2 * M_PI / 180, side) * predicted, 1 - std::cos(0.2 * M_PI / 180)},
        {"perpendicular", side, 1.0},
        {"behind the camera", -predicted, 2.0},
    };
    for (const auto &c : cases) {
        UprightCorrespondence datum;
        datum.point = point;
        datum.ray = c.ray;
        EXPECT_NEAR(c.expected, estimator.error(datum, pose), 1e-12) << c.name;
    }
}

// A levelled rig: Lr and Lc turn the reference and current camera frames
// into frames that differ by a rotation about z, so the motion of camera 0 is
// R = Lcᵀ Rz Lr.
struct LevelledMotion {
    // Index 0 levels the reference frame and index 1 the current one; the pipeline receives the
    // array in this order.
    Eigen::Matrix4d levelling[2];
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
};

// Camera 0 has identity extrinsics, so the rig motion x_c = R x_r + t is also its own. Multiplying
// by Lc gives Lc x_c = Rz (Lr x_r) + Lc t: between the levelled frames only an angle about z and a
// translation remain.
LevelledMotion makeLevelledMotion(std::mt19937 &rng) {
    std::uniform_real_distribution<double> unit(-1, 1);
    auto tilt = [&]() {
        return Eigen::AngleAxisd(0.3 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), 0).normalized())
            .toRotationMatrix();
    };
    // Camera z forward; the levelled frames' z is "up".
    const Eigen::Matrix3d toUp = Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // `toUp` acts first, taking the camera's forward z to y and its downward y to -z. The tilt, at
    // most 0.3 radians about a horizontal axis, then makes the two levelling rotations differ.
    const Eigen::Matrix3d Lr = tilt() * toUp;
    const Eigen::Matrix3d Lc = tilt() * toUp;
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(0.05 * unit(rng), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    LevelledMotion motion;
    motion.levelling[0].setIdentity();
    motion.levelling[1].setIdentity();
    motion.levelling[0].topLeftCorner<3, 3>() = Lr;
    motion.levelling[1].topLeftCorner<3, 3>() = Lc;
    motion.R = Lc.transpose() * Rz * Lr;
    // Normalising before scaling fixes the step at 5 cm in a random direction, half the stereo
    // baseline.
    motion.t = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized() * 0.05;
    return motion;
}

const std::vector<OverlapRect> UPRIGHT_STEREO_PAIRS = {{0, 1, 0, 0, 640, 480}};

TEST(StereoUpright2p, RecoversAnUprightMotionThroughThePipeline) {
    Parameters parameters;
    parameters.tracker.useAbsolutePoseRansac = false;
    parameters.tracker.useStereoUpright2pRansac = true;
    const RigFrames reference(2, rigExtrinsics(), parameters);
    const RigFrames current(2, rigExtrinsics(), parameters);
    auto pipeline = RansacPipeline::build(parameters);
    std::mt19937 rng(51);
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        const LevelledMotion motion = makeLevelledMotion(rng);
        RigTracks tracks = makeRigTracks(rng, 80, motion.R, motion.t);
        std::set<std::size_t> outliers;
        // Displaces tracks 5, 15, ..., 75, which is 8 of 80 and leaves the 72 inliers expected
        // below. The shift of (25, -15) is about 29 pixels, far more than rounding could explain.
        for (std::size_t k = 5; k < tracks.current.size(); k += 10) {
            tracks.current[k].point[0].x += 25;
            tracks.current[k].point[0].y -= 15;
            outliers.insert(k);
        }
        pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, reference.frames, current.frames,
            UPRIGHT_STEREO_PAIRS, motion.levelling);
        EXPECT_EQ(RansacPipeline::Model::UPRIGHT_2P, pipeline->lastResult().model);
        EXPECT_EQ(72u, pipeline->lastResult().inlierCount);
        for (std::size_t k = 0; k < tracks.current.size(); ++k) {
            const TrackStatus expected = outliers.count(k) ? TrackStatus::RANSAC : TrackStatus::TRACKED;
            EXPECT_EQ(expected, tracks.current[k].status[0]) << k;
            // Only the camera 0 pixel was displaced, yet both statuses must change: a stereo track
            // is accepted or rejected as a whole.
            EXPECT_EQ(expected, tracks.current[k].status[1]) << k;
        }
    }

    // Without levelling rotations the pair falls back to the two-view check.
    const LevelledMotion motion = makeLevelledMotion(rng);
    RigTracks tracks = makeRigTracks(rng, 80, motion.R, motion.t);
    pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, reference.frames, current.frames,
        UPRIGHT_STEREO_PAIRS, nullptr);
    const RansacPipeline::Model model = pipeline->lastResult().model;
    // Which of the two models wins is left open; the point is that the upright one is not reported
    // without levelling.
    EXPECT_TRUE(model == RansacPipeline::Model::ROTATION || model == RansacPipeline::Model::ESSENTIAL);
}

TEST(StereoUpright2p, TooFewUsableCandidatesOrFrames) {
    Parameters parameters;
    const RigFrames reference(2, rigExtrinsics(), parameters);
    const RigFrames current(2, rigExtrinsics(), parameters);
    auto upright = StereoUpright2p::build(parameters);
    std::mt19937 rng(52);
    const LevelledMotion motion = makeLevelledMotion(rng);
    const RigTracks tracks = makeRigTracks(rng, 1, motion.R, motion.t);
    std::vector<Feature::Point> r0 = {tracks.reference[0].point[0]}, c0 = {tracks.current[0].point[0]};
    std::vector<Feature::Point> r1 = {tracks.reference[0].point[1]}, c1 = {tracks.current[0].point[1]};
    const std::vector<RansacPipeline::View> views = {{&r0, &c0}, {&r1, &c1}};
    // A vector of mutable pointers does not convert to a vector of const pointers, so the lists
    // are copied.
    const std::vector<const FrameImpl *> referenceFrames(reference.frames.begin(), reference.frames.end());
    const std::vector<const FrameImpl *> currentFrames(current.frames.begin(), current.frames.end());
    RansacPipeline::Result result;
    // Arbitrary non-default values, so that a failed estimate which overwrites the result is
    // noticed. One track is one candidate, too few for the two-point solver.
    result.model = RansacPipeline::Model::ROTATION;
    result.inlierCount = 7;
    std::vector<bool> bits(1, false);
    EXPECT_FALSE(upright->estimate(referenceFrames, currentFrames, views, motion.levelling, result, bits));
    EXPECT_EQ(RansacPipeline::Model::ROTATION, result.model);
    EXPECT_EQ(7u, result.inlierCount);
    EXPECT_FALSE(bits[0]);

    // One reference frame for two views must throw rather than be read past its end.
    const std::vector<const FrameImpl *> oneFrame = {referenceFrames[0]};
    EXPECT_THROW(upright->estimate(oneFrame, currentFrames, views, motion.levelling, result, bits), std::out_of_range);
}

} // namespace
