// The factor-graph odometry with its SLAM side answering in dense priors
// (`useFullMarginalization`), the SLAM step inline so that the run repeats,
// on the rendered stereo walk. Taking a prior over, the odometry keeps of
// its window only the prior's keyframes and the newer ones: the prior has
// to reach back past the newest keyframe for the window to stay long enough
// to track with. When it cannot, the run says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "odometry/control/factor_graph_session.hpp"
#include "odometry/session/session_run.hpp"
#include "parameters/parameters.hpp"
#include "support/side_by_side_runs.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/odometry/factor_graph/factor_graph_run.hpp"

namespace kelvaro {
namespace dense_prior_window_test {

constexpr const char *kWarning = "Kelvaro WARN: useFullMarginalization";

TEST(DensePriorWindow, PriorOverOlderKeyFramesKeepsTheWindowAndTracksElseTheRunSaysWhy) {
    struct Case {
        const char *what;
        const char *yaml;
        bool keepsWindow;
    };
    const Case cases[] = {
        // Shared keyframes come one per exchange, 8 frames apart; the SLAM
        // side's response reaches back 4 keyframes only.
        {"recent window shorter than the exchange interval", "", false},
        {"recent window as long as the exchange interval", "localBundleAdjustmentKeyframes: 8\n", true},
    };
    test::SyntheticSequence sequence(factor_graph_test::stereoWalk(5.0), odometry::Parameters());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string yaml = std::string("useFactorGraphBackEnd: true\nuseSlam: true\nslamMaxQueuedInputs: 15\n"
                                             "useFullMarginalization: true\nslamOwnThread: false\n")
            + c.yaml;
        const odometry::Parameters parameters = test::sideBySideParameters(yaml, sequence);
        ASSERT_TRUE(parameters.slam.useFullMarginalization);
        std::unique_ptr<odometry::BackEnd> session = odometry::createAftSession(parameters, nullptr);
        testing::internal::CaptureStderr();
        const test::SessionRunRecords records = test::runSession(*session, sequence, parameters, sequence.frameCount());
        session.reset();
        const std::string err = testing::internal::GetCapturedStderr();

        // From the second second on, past the first exchanges.
        std::size_t outputs = 0, tracking = 0, shortestTrail = 1000;
        for (const test::SessionRunRecord &record : records) {
            if (record.time < 2.0) continue;
            ++outputs;
            tracking += record.status == 2;
            shortestTrail = std::min(shortestTrail, record.poseTrailSize);
        }
        std::printf("%s: %zu outputs from 2 s, %zu tracking, shortest trail %zu\n", c.what, outputs, tracking,
            shortestTrail);
        ASSERT_GT(outputs, 0u);
        if (c.keepsWindow) {
            EXPECT_EQ(err.find(kWarning), std::string::npos) << err;
            EXPECT_GE(shortestTrail, 2u);
            EXPECT_GT(tracking, outputs / 2);
        } else {
            EXPECT_NE(err.find(kWarning), std::string::npos) << err;
        }
    }
}

} // namespace dense_prior_window_test
} // namespace kelvaro
