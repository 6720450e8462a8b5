// Absolute pose samples on the VIO side: attached to the keyframe closing
// their interval, and the one-time alignment of the map with them.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/absolute_pose_aligner.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace aligner_test {

// Exercises the absolute pose code on small hand-built maps. One test calls the aligner's update()
// repeatedly while keyframes spread along a line; the other two hand single pose samples to
// collectAbsolutePoseSample and inspect what lands in the caller's container, keyed by keyframe
// id. The helpers link each keyframe to its predecessor, whose time opens the interval a sample is
// matched against, so keyframes must be added in time order.
constexpr double kTransformTolerance = 1e-9;

odometry::Parameters alignerParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useAbsolutePosePrior = true;
    return parameters;
}

void addKeyFrame(slam::Map &map, std::int32_t id, double time, const Eigen::Vector3d &position) {
    // Read before the new keyframe goes in: afterwards the newest entry would be the new keyframe,
    // which would then be linked to itself. -1 stands for an empty map, whose first keyframe gets
    // no link.
    const std::int32_t previous =
        map.keyFrameCount() > 0 ? static_cast<std::int32_t>(map.keyFramesNewestFirst().begin()->second.id) : -1;
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = util::SE3(position, Eigen::Quaterniond::Identity());
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
}

void addPositionPrior(slam::Map &map, std::int32_t id, const Eigen::Vector3d &absolute) {
    slam::AbsolutePoseSample sample;
    sample.position = absolute;
    // With positions only, the yaw has to come from the direction between samples, which is why
    // their spread matters.
    sample.hasOrientation = false;
    map.addPrior(id) = slam::makeKeyFramePriorKind1(sample);
}

TEST(AbsolutePoseAligner, PositionsAlignOnlyOnceTheySpreadBeyondTheDistance) {
    const odometry::Parameters parameters = alignerParameters();
    // The absolute frame: the VIO frame turned 90 degrees and moved.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d shift(100, -50, 3);
    auto map = slam::Map::create();
    auto aligner = aft::makeAbsolutePoseAligner(parameters);
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::State::Nothing);
    // The last distance stays just short of the 30 m limit.
    const double along[] = {0.0, 10.0, 20.0, 29.9};
    std::int32_t id = 1;
    for (double x : along) {
        const Eigen::Vector3d vio(x, 0, 0);
        addKeyFrame(*map, id, id, vio);
        // For x = 10 the turn gives (0, 10, 0) and the shift makes it (100, -40, 3).
        addPositionPrior(*map, id, turn * vio + shift);
        ++id;
    }
    // A first prior without orientation switches to the position alignment.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::State::Nothing);
    // The call before was used up by the switch; this is the first one to judge the spread, 29.9
    // m.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::State::NotEnoughSpread);
    // One sample beyond 30 m from the first: aligned, with that yaw.
    addKeyFrame(*map, id, id, Eigen::Vector3d(30.5, 0, 0));
    addPositionPrior(*map, id, turn * Eigen::Vector3d(30.5, 0, 0) + shift);
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::State::Aligned);
    const util::SE3 transform = aligner->transform();
    EXPECT_LT(transform.quaternion().angularDistance(turn), kTransformTolerance);
    EXPECT_LT((transform.translation() - shift).norm(), 1e-6);
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::State::Aligned);
}

TEST(AbsolutePoseAligner, SamplesAttachToTheKeyFrameClosingTheirInterval) {
    const odometry::Parameters parameters = alignerParameters();
    auto map = slam::Map::create();
    addKeyFrame(*map, 1, 1.0, Eigen::Vector3d(0, 0, 0));
    addKeyFrame(*map, 2, 2.0, Eigen::Vector3d(1, 0, 0));
    std::unordered_map<std::int32_t, slam::AbsolutePoseSample> samples;
    slam::PoseSample pose;
    pose.position = Eigen::Vector3d(7, 8, 9);
    pose.positionCovariance = Eigen::Matrix3d::Identity();
    pose.kind = 1;
    struct Case {
        double time;
        bool attached;
    };
    // The interval is open at the earlier keyframe and closed at the later one, (1.0, 2.0]. A
    // sample after the newest keyframe has no keyframe to close its interval.
    for (const Case c : {Case{1.0, false}, Case{1.5, true}, Case{2.0, true}, Case{2.5, false}}) {
        // Without this the entry from 1.5 would make 2.0 pass by itself and 2.5 fail.
        samples.clear();
        pose.time = c.time;
        aft::collectAbsolutePoseSample(*map, true, pose, samples, parameters);
        SCOPED_TRACE(c.time);
        ASSERT_EQ(samples.count(2), c.attached ? 1u : 0u);
        EXPECT_EQ(samples.size(), c.attached ? 1u : 0u);
        if (!c.attached) continue;
        const slam::AbsolutePoseSample &sample = samples.at(2);
        // The sample takes the keyframe's time, not its own: 1.5 becomes 2.0, with the position
        // unchanged.
        EXPECT_EQ(sample.time, 2.0);
        EXPECT_EQ(sample.position, pose.position);
        EXPECT_FALSE(sample.hasOrientation);
        EXPECT_TRUE(std::isinf(sample.orientationCovariance(0, 0)));
        // Infinity times an identity matrix would give NaN here, since infinity times 0 is NaN.
        EXPECT_EQ(sample.orientationCovariance(0, 1), 0.0);
        // A variance of 1 comes out as 1e-4, a factor of 0.01 on the standard deviation.
        EXPECT_NEAR(sample.positionCovariance(0, 0), 1e-4, 1e-12);
    }
    // Without `useAbsolutePosePrior` nothing is collected.
    odometry::Parameters off = parameters;
    off.slam.useAbsolutePosePrior = false;
    samples.clear();
    // This time was attached above, so only the flag can explain an empty result.
    pose.time = 1.5;
    aft::collectAbsolutePoseSample(*map, true, pose, samples, off);
    EXPECT_TRUE(samples.empty());
}

// An orientation variance not above 0 was not given (-1 for a GNSS fix
// without one): the keyframe's prior takes the configured uncertainty alone,
// never a negative covariance.
TEST(AbsolutePoseAligner, OrientationVarianceNotGivenTakesTheConfiguredUncertainty) {
    const odometry::Parameters parameters = alignerParameters();
    auto map = slam::Map::create();
    addKeyFrame(*map, 1, 1.0, Eigen::Vector3d(0, 0, 0));
    addKeyFrame(*map, 2, 2.0, Eigen::Vector3d(1, 0, 0));
    slam::PoseSample pose;
    pose.time = 1.5;
    pose.position = Eigen::Vector3d(7, 8, 9);
    pose.positionCovariance = Eigen::Matrix3d::Identity();
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    struct Case {
        std::int32_t kind;
        double variance;
        double expected; // times the kind's squared orientation scale
    };
    // A variance of 2 doubles the squared scale; 0 and -1 both count as 1, leaving the squared
    // scale alone. Kind 0 is tried too because the scale depends on the kind.
    for (const Case c : {Case{1, 2.0, 2.0}, Case{1, 0.0, 1.0}, Case{1, -1.0, 1.0}, Case{0, -1.0, 1.0}}) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", variance " << c.variance);
        pose.kind = c.kind;
        pose.orientationVariance = c.variance;
        std::unordered_map<std::int32_t, slam::AbsolutePoseSample> samples;
        aft::collectAbsolutePoseSample(*map, true, pose, samples, parameters);
        ASSERT_EQ(samples.count(2), 1u);
        const slam::AbsolutePoseSample &sample = samples.at(2);
        ASSERT_TRUE(sample.hasOrientation);
        const double scale = parameters.globalOrientationUncertaintyScale(c.kind);
        // isApprox compares relative to the matrices' size, so the tolerance suits any scale.
        EXPECT_TRUE(sample.orientationCovariance.isApprox(
            scale * scale * c.expected * Eigen::Matrix3d::Identity(), 1e-12))
            << sample.orientationCovariance;
    }
}

} // namespace aligner_test
} // namespace kelvaro
