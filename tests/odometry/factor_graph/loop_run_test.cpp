// The factor-graph odometry with its SLAM side on the rendered 20 m loop,
// with a MEMS IMU whose noise is raised so that the odometry drifts, beside
// the same run without SLAM: the SLAM side closes the loop and the output
// comes back towards the truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/control/factor_graph_session.hpp"
#include "odometry/session/session_run.hpp"
#include "odometry/sync/debug_api.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "support/quiet_debug_api.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/odometry/factor_graph/loop_scene.hpp"

namespace kelvaro {
namespace vio_slam_loop_run_test {

// What the SLAM side showed of itself; written on its worker, read after
// the session (and so the worker) ended.
struct SlamSideLog {
    int maps = 0;
    int loopsAccepted = 0;
    std::uint32_t firstSlamMapPoint = std::numeric_limits<std::uint32_t>::max();
    std::size_t keyFrames = 0;
};

class SlamSideRecorder : public slam::DebugPublisher {
public:
    explicit SlamSideRecorder(SlamSideLog &log) : log(log) {}
    void beginMap(const slam::Map &map) override {
        ++log.maps;
        log.keyFrames = map.keyFrameCount();
        for (const auto &entry : map.mapPoints()) {
            if (entry.second.id >= 1000000000u) log.firstSlamMapPoint = std::min(log.firstSlamMapPoint, entry.second.id);
        }
    }
    void reportLoopClosureStage(slam::LoopClosureStage stage) override {
        log.loopsAccepted += stage == slam::LoopClosureStage::Accepted;
    }

private:
    SlamSideLog &log;
};

// Hands the SLAM side (channel 1) a recorder; nothing else.
class SlamSideApi : public test::QuietDebugApi {
public:
    explicit SlamSideApi(SlamSideLog &log) : log(log) {}
    odometry::DebugPublisher *publisher() override { return nullptr; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int first, int) override {
        if (first != 1) return nullptr;
        return std::make_unique<SlamSideRecorder>(log);
    }

private:
    SlamSideLog &log;
};

using vio_slam_link_test::loopSettings;

odometry::Parameters factorGraphSlamParameters() {
    odometry::Parameters parameters = vio_slam_link_test::factorGraphSlamParameters();
    EXPECT_TRUE(parameters.slam.useFactorGraphBackEnd);
    EXPECT_TRUE(parameters.slam.useSlam);
    // The blocking exchange: every response is applied at the same frame,
    // whatever the worker's pace, so the run is repeatable.
    parameters.slam.slamLimitQueuedInputs = false;
    return parameters;
}

constexpr double kAlignmentSeconds = 2.0;

struct RunFigures {
    double ate = 0;
    double endPoint = 0;
    std::size_t outputs = 0;
};

RunFigures run(odometry::Parameters parameters, test::SyntheticSequence &sequence, SlamSideLog *log) {
    std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
    std::unique_ptr<SlamSideApi> api;
    if (log != nullptr) {
        api = std::make_unique<SlamSideApi>(*log);
        session->connectDebugAPI(*api);
    }
    const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
    session.reset();
    RunFigures figures;
    figures.outputs = records.size();
    if (records.empty()) return figures;
    figures.ate = test::alignedPositionRmse(records, sequence, 0.0);
    // The odometry's own frame is placed on the truth by its first seconds;
    // the end point's distance is then what drifted over the loop.
    std::vector<Eigen::Vector3d> start, truth;
    for (const test::SessionRunRecord &record : records) {
        if (record.time > kAlignmentSeconds) break;
        start.push_back(record.position);
        truth.push_back(sequence.truth(record.time).position);
    }
    Eigen::Matrix3Xd a(3, start.size()), b(3, start.size());
    for (std::size_t k = 0; k < start.size(); ++k) {
        a.col(static_cast<Eigen::Index>(k)) = start[k];
        b.col(static_cast<Eigen::Index>(k)) = truth[k];
    }
    const Eigen::Matrix4d alignment = Eigen::umeyama(a, b, false);
    const test::SessionRunRecord &last = records.back();
    const Eigen::Vector3d end = alignment.topLeftCorner<3, 3>() * last.position + alignment.topRightCorner<3, 1>();
    figures.endPoint = (end - sequence.truth(last.time).position).norm();
    return figures;
}

TEST(VioSlamLoopRun, TheSlamSideClosesTheLoopAndPullsTheOdometryBack) {
    odometry::Parameters parameters = factorGraphSlamParameters();
    test::SyntheticSequence sequence(loopSettings(), parameters);
    sequence.configureImu(parameters);

    SlamSideLog log;
    const RunFigures withSlam = run(parameters, sequence, &log);
    odometry::Parameters withoutSlamParameters = parameters;
    withoutSlamParameters.slam.useSlam = false;
    const RunFigures withoutSlam = run(withoutSlamParameters, sequence, nullptr);
    std::printf("loop: with SLAM ATE %.3f m end %.3f m (%zu outputs, %d SLAM steps, %zu SLAM keyframes, %d loops); "
                "without ATE %.3f m end %.3f m\n",
        withSlam.ate, withSlam.endPoint, withSlam.outputs, log.maps, log.keyFrames, log.loopsAccepted,
        withoutSlam.ate, withoutSlam.endPoint);

    ASSERT_GT(withSlam.outputs, 0u);
    // Ids are drawn from 1000000000 on; the first drawn may be merged away.
    EXPECT_GE(log.firstSlamMapPoint, 1000000000u);
    EXPECT_LT(log.firstSlamMapPoint, 1000000100u);
    EXPECT_GE(log.loopsAccepted, 1);
    EXPECT_LE(withSlam.endPoint, 0.5 * withoutSlam.endPoint);
}

// With the full marginaliser the SLAM side answers with dense priors over the
// shared keyframes: a few seconds of the loop run to the end, tracking.
TEST(VioSlamLoopRun, DensePriorExchangeKeepsTracking) {
    odometry::Parameters parameters = factorGraphSlamParameters();
    parameters.slam.useFullMarginalization = true;
    test::SequenceSettings settings = loopSettings();
    settings.duration = 5.0;
    test::SyntheticSequence sequence(settings, parameters);
    sequence.configureImu(parameters);
    SlamSideLog log;
    const RunFigures figures = run(parameters, sequence, &log);
    std::printf("loop, dense prior: ATE %.3f m end %.3f m (%zu outputs, %d SLAM steps)\n", figures.ate,
        figures.endPoint, figures.outputs, log.maps);
    ASSERT_GT(figures.outputs, 100u);
    EXPECT_GT(log.maps, 10);
    EXPECT_LT(figures.ate, 0.1);
}

} // namespace vio_slam_loop_run_test
} // namespace kelvaro
