// Absolute pose alignment end to end: a 60 m walk down a rendered corridor
// with an external pose input (1 cm position noise): the window is carried
// into the external frame once, by the first sample's heading, and the
// samples keep it there to the end of the walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/control/factor_graph_session.hpp"
#include "odometry/session/session_run.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/factor_graph/factor_graph_run.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace corridor_alignment_test {

constexpr double kExternalNoise = 0.01;     // metres, per axis
constexpr double kExternalTurnNoise = 0.005; // radians, per axis
constexpr double kFinalPositionError = 0.10; // metres

TEST(FactorGraphCorridor, OutputsEndInTheExternalFrame) {
    odometry::Parameters parameters = factor_graph_test::factorGraphParameters();
    parameters.slam.useAbsolutePosePrior = true;
    test::SequenceSettings settings = factor_graph_test::stereoWalk(30.0);
    settings.motion = test::SequenceMotion::corridor;
    settings.corridorLength = 60.0;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);

    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, kExternalNoise);
    const auto posesAt = [&](const odometry::SyncedSample &sample) {
        std::vector<slam::PoseSample> poses;
        if (!sample.frameSet) return poses;
        slam::PoseSample pose;
        pose.time = sample.time;
        pose.position = sequence.truth(sample.time).position + Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
        pose.positionCovariance = kExternalNoise * kExternalNoise * Eigen::Matrix3d::Identity();
        const Eigen::Quaterniond turn = Eigen::Quaterniond(Eigen::AngleAxisd(kExternalTurnNoise, Eigen::Vector3d(
            noise(rng), noise(rng), noise(rng)).normalized()));
        const Eigen::Quaterniond worldToImu(sequence.truth(sample.time).imuToWorld.transpose());
        const Eigen::Quaterniond measured = turn * worldToImu;
        pose.orientation = Eigen::Vector4d(measured.w(), measured.x(), measured.y(), measured.z());
        pose.orientationVariance = kExternalTurnNoise * kExternalTurnNoise;
        pose.kind = 1;
        poses.push_back(pose);
        return poses;
    };
    testing::internal::CaptureStderr();
    const test::SessionRunRecords records =
        test::runSession(*session, sequence, parameters, sequence.frameCount(), nullptr, posesAt);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(records.empty());
    // From the first second on every output is in the external frame.
    double worst = 0;
    for (const test::SessionRunRecord &record : records) {
        if (record.time < 1.0) continue;
        worst = std::max(worst, (record.position - sequence.truth(record.time).position).norm());
    }
    EXPECT_LT(worst, kFinalPositionError);
    const test::SessionRunRecord &last = records.back();
    const Eigen::Vector3d truth = sequence.truth(last.time).position;
    const double finalError = (last.position - truth).norm();
    std::printf("corridor: %zu outputs, walked %.1f m, final error in the external frame %.3f m, worst %.3f m\n",
        records.size(), (truth - sequence.truth(records.front().time).position).norm(), finalError, worst);
    EXPECT_EQ(last.status, 2);
    EXPECT_LT(finalError, kFinalPositionError);
}

} // namespace corridor_alignment_test
} // namespace kelvaro
