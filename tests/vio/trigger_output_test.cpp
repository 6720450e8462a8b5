// Outputs at trigger times. Triggers that came while the data waited, or a
// trigger line read in bursts, are all due at one sample: a thousand outputs
// made in one step. Each is the pose at its own time; none may stop the
// session.

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace trigger_output {

using namespace rendered_run;

constexpr int TRIGGER_TAG = 100000;

struct TriggerRun {
    std::vector<Seen> frames, triggers;
    std::vector<std::string> errors;
    std::string err;
};

// The whole sequence with a trigger at each of `times`, tagged
// TRIGGER_TAG + its index, all added before the first IMU sample.
TriggerRun runWithTriggers(const BackEndChoice &backEnd, const std::vector<double> &times) {
    RenderedSequence &rendered = renderedSequence();
    std::unique_ptr<Vio> vio = buildVio(rendered, "vioThread: false\npollVioOutputs: true\n" + backEnd.configuration);
    TriggerRun run;
    auto poll = [&] {
        while (std::shared_ptr<const VioOutput> out = vio->getOutput()) {
            (out->tag >= TRIGGER_TAG ? run.triggers : run.frames).push_back(seen(*out));
        }
    };
    testing::internal::CaptureStderr();
    for (std::size_t k = 0; k < times.size(); ++k) vio->addTrigger(times[k], TRIGGER_TAG + static_cast<int>(k));
    try {
        playStereo(*vio, rendered.sequence, [&](int k) {
            poll();
            return rendered.images[k];
        });
    } catch (const std::exception &e) {
        run.errors.push_back(e.what());
    }
    poll();
    vio.reset();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

std::vector<double> everyStep(double step, double last) {
    std::vector<double> times;
    for (int k = 1; k * step <= last + 1e-9; ++k) times.push_back(k * step);
    return times;
}

class TriggerOutputs : public testing::TestWithParam<BackEndChoice> {};

TEST_P(TriggerOutputs, ManyTriggersDueAtOnceDoNotStopTheSession) {
    const SyntheticSequence &sequence = renderedSequence().sequence;
    std::vector<double> burst(1500, 2.0);
    for (double t : everyStep(0.01, 1.0)) burst.push_back(2.0 + t);
    const struct {
        const char *name;
        std::vector<double> times;
        double firstDelivered; // every trigger after this time comes out
    } cases[] = {
        {"100 Hz", everyStep(0.01, 3.0), 1.6},
        // A trigger line read in bursts, or a clock that stood still: 1500
        // triggers at one time, due at one sample, then 100 Hz. The output
        // queue keeps the newest of the burst.
        {"1500 at one time, then 100 Hz", burst, 2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TriggerRun run = runWithTriggers(GetParam(), c.times);
        EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        EXPECT_EQ(run.err.find("Kelvaro ERROR"), std::string::npos) << run.err;
        ASSERT_FALSE(run.frames.empty());
        EXPECT_EQ(run.frames.back().tag, sequence.frameCount() - 1);
        // Each trigger output is the pose at its trigger's time, in time order.
        const Eigen::Matrix4d align = alignment(sequence, tracking(run.frames));
        double previousTime = 0;
        for (const Seen &s : run.triggers) {
            const std::size_t index = static_cast<std::size_t>(s.tag - TRIGGER_TAG);
            ASSERT_LT(index, c.times.size());
            EXPECT_NEAR(s.time, c.times[index], 1e-9);
            EXPECT_GE(s.time, previousTime);
            previousTime = s.time;
            if (s.status == TrackingStatus::TRACKING) EXPECT_LT(positionError(sequence, align, s), 0.05) << s.time;
        }
        std::size_t expected = 0;
        for (double t : c.times) expected += t > c.firstDelivered;
        std::size_t delivered = 0, atFirst = 0;
        for (const Seen &s : run.triggers) {
            delivered += s.time > c.firstDelivered;
            atFirst += s.time == c.firstDelivered;
        }
        EXPECT_EQ(delivered, expected);
        EXPECT_GT(atFirst, 0u);
        std::printf("%s: %zu trigger outputs, %zu frame outputs, first frame output at %.3f s\n", c.name,
            run.triggers.size(), run.frames.size(), run.frames.front().time);
    }
}

// The factor-graph back end answers no trigger: each is named, none gives an
// output, and the frames go on.
TEST(TriggerOutputs, TheFactorGraphBackEndNamesEachTriggerAndGoesOn) {
    const SyntheticSequence &sequence = renderedSequence().sequence;
    const std::vector<double> times = everyStep(0.25, 3.0);
    const TriggerRun run = runWithTriggers(FACTOR_GRAPH_BACK_END, times);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_TRUE(run.triggers.empty());
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames.back().tag, sequence.frameCount() - 1);
    std::size_t named = 0;
    for (std::size_t at = run.err.find("Kelvaro WARN: ignoring trigger"); at != std::string::npos;
         at = run.err.find("Kelvaro WARN: ignoring trigger", at + 1)) {
        ++named;
    }
    EXPECT_EQ(named, times.size()) << run.err;
}

const BackEndChoice EKF_WITH_SLAM{"EkfSlam", "useSlam: true\n"};

INSTANTIATE_TEST_SUITE_P(BackEnds, TriggerOutputs, testing::Values(EKF_BACK_END, EKF_WITH_SLAM), backEndTestName);

} // namespace trigger_output
} // namespace test
} // namespace kelvaro
