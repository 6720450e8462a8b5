// The session on short synthetic recordings: it initialises, tracks and its
// outputs follow the true trajectory.

#include <ostream>
#include <gtest/gtest.h>

#include <cstdio>

#include "odometry/session/session.hpp"
#include "session_run.hpp"

namespace kelvaro {
namespace {

struct RunCase {
    const char *name;
    int cameras;
    double rest;
    double seconds;
    double maxRmse;      // metres
    double firstOutput;  // seconds: the first output comes before this
    int updateStride = 1;
    double conditioningInterval = -1.0;
};

// Keeps test listings readable instead of a byte dump of the case.
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class SessionRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(SessionRunTest, InitialisesAndTracksTheTrajectory) {
    const RunCase &c = GetParam();
    odometry::Parameters parameters;
    parameters.tracker.useStereo = c.cameras == 2;
    parameters.odometry.visualUpdateFrameInterval = c.updateStride;
    parameters.odometry.conditionOnLastPoseInterval = c.conditioningInterval;
    test::SequenceSettings settings;
    settings.cameraCount = c.cameras;
    settings.duration = c.seconds;
    settings.restDuration = c.rest;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createSession(parameters, nullptr, nullptr);

    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    ASSERT_FALSE(records.empty());
    // The start waits for a judgement of the device's motion (a fifth of a
    // second of frames) and, when it moves, for the alignment of its motion
    // (longer with one camera); then an output for every frame.
    EXPECT_LE(records.front().time, c.firstOutput);
    int laterFrames = 0;
    for (int k = 0; k < sequence.frameCount(); ++k) laterFrames += sequence.frameTime(k) >= records.front().time;
    EXPECT_GE(records.size(), static_cast<std::size_t>(laterFrames));
    std::size_t tracking = 0, late = 0;
    for (const test::SessionRunRecord &record : records) {
        EXPECT_TRUE(record.position.allFinite());
        EXPECT_TRUE(record.hasPointCloud);
        if (record.time < records.front().time + 1.0) continue;
        ++late;
        if (record.status == 2) ++tracking;
    }
    const double rmse = test::alignedPositionRmse(records, sequence, 0.0);
    std::printf("%s: %zu outputs, %zu tracking, aligned RMSE %.4f m\n", c.name, records.size(), tracking, rmse);
    EXPECT_EQ(tracking, late);
    EXPECT_LT(rmse, c.maxRmse);
}

INSTANTIATE_TEST_SUITE_P(Recordings, SessionRunTest,
    ::testing::Values(RunCase{"stereo", 2, 0.0, 5.0, 0.05, 0.5}, RunCase{"mono", 1, 0.0, 5.0, 0.10, 2.5},
        RunCase{"stereo_rest", 2, 1.5, 4.0, 0.05, 0.5}, RunCase{"stereo_stride3", 2, 0.0, 4.0, 0.05, 0.5, 3},
        RunCase{"stereo_conditioned", 2, 0.0, 4.0, 0.05, 0.5, 1, 1.0}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvaro
