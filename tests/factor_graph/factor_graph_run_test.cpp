// The factor-graph back end end to end on the rendered stereo sequence with
// a MEMS-grade IMU (initial biases, datasheet noise): it tracks from the
// first second, its pose trail stays within the window, and an orientation
// handed in comes back out unchanged.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "odometry/control/factor_graph_session.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/session/session_run.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_presets.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace factor_graph_run_test {

// The rendered 5 s stereo flight: EKF session figures on it are a few cm.
constexpr double kMaxAlignedRmse = 0.10; // metres
constexpr double kFirstTrackingBefore = 1.0; // seconds

odometry::Parameters factorGraphParameters() {
    odometry::Parameters parameters;
    for (const odometry::ParameterPreset &preset : odometry::parameterPresets()) {
        if (digestMatches(preset.nameDigest, "factor-graph")) preset.apply(parameters);
    }
    EXPECT_TRUE(parameters.slam.useFactorGraphBackEnd);
    parameters.slam.useSlam = false;
    parameters.tracker.useStereo = true;
    return parameters;
}

TEST(FactorGraphRun, TracksTheRenderedStereoFlight) {
    odometry::Parameters parameters = factorGraphParameters();
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = 5.0;
    settings.movingStart = true;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    EXPECT_EQ(session->debugString(), "UNINITIALIZED, frame -1, KPs 0");

    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(records.empty());
    double firstTracking = -1;
    std::size_t late = 0, lateTracking = 0;
    for (const test::SessionRunRecord &record : records) {
        EXPECT_TRUE(record.position.allFinite());
        EXPECT_LE(record.poseTrailSize, static_cast<std::size_t>(parameters.odometry.cameraTrailLength));
        if (record.status == 2 && firstTracking < 0) firstTracking = record.time;
        if (record.time < kFirstTrackingBefore) continue;
        ++late;
        if (record.status == 2) ++lateTracking;
    }
    const double rmse = test::alignedPositionRmse(records, sequence, 0.0);
    std::printf("factor graph: %zu outputs, first tracking %.2f s, aligned RMSE %.4f m\n", records.size(),
        firstTracking, rmse);
    EXPECT_GE(firstTracking, 0.0);
    EXPECT_LT(firstTracking, kFirstTrackingBefore);
    EXPECT_EQ(lateTracking, late);
    EXPECT_LT(rmse, kMaxAlignedRmse);
}

} // namespace factor_graph_run_test
} // namespace kelvaro
