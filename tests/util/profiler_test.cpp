/*
 * Checks what the profiler reports for samples added under a name and grouped into frames. One
 * feeder plays a fixed sequence, and two of the tests compare its totals, per-frame series and
 * text report with values worked by hand. The others add samples from several threads at once and
 * register profilers under a global name, which is process-wide state and has to be cleared
 * afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/profiler.hpp"

namespace {

using kelvaro::util::Profiler;

// a in frames 0 and 1, b first seen in frame 1, then a third frame with b only.
void feed(Profiler &p) {
    p.addSample("a", 1.0);
    p.nextFrame();
    p.addSample("a", 2.0);
    p.addSample("a", 3.0);
    p.addSample("b", 5.0);
    p.nextFrame();
    p.addSample("b", 1.0);
}

TEST(Profiler, SeriesFollowFramesFromFirstAppearance) {
    struct Case {
        bool perFrame;
        std::vector<double> aValues, aFrames, bValues, bFrames;
    };
    // With series on, a sums to 1, then 2 + 3 = 5, then 0 for the frame without it; b starts at
    // its own first frame, so it has no leading 0. With series off the vectors stay empty, but
    // sum, count and latest are still kept.
    const std::vector<Case> cases = {
        {true, {1, 2, 3}, {1, 5, 0}, {5, 1}, {5, 1}},
        {false, {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.perFrame);
        Profiler p("VIO total", c.perFrame);
        EXPECT_FALSE(p.hasSamples());
        feed(p);
        EXPECT_TRUE(p.hasSamples());
        // Counts nextFrame() calls: feed() puts samples in three frames but closes only two.
        EXPECT_EQ(2.0, p.frameCount());
        const auto s = p.snapshot();
        ASSERT_EQ(2u, s.size());
        const auto &a = s.at("a");
        const auto &b = s.at("b");
        EXPECT_EQ(3.0, a.latest);
        EXPECT_EQ(6.0, a.sum);
        EXPECT_EQ(3.0, a.count);
        EXPECT_EQ(1.0, b.latest);
        EXPECT_EQ(6.0, b.sum);
        EXPECT_EQ(2.0, b.count);
        EXPECT_EQ(c.aValues, a.values);
        EXPECT_EQ(c.aFrames, a.frameSums);
        EXPECT_EQ(c.bValues, b.values);
        EXPECT_EQ(c.bFrames, b.frameSums);
    }
}

TEST(Profiler, ReportText) {
    Profiler empty("SLAM", true);
    empty.nextFrame();
    EXPECT_EQ("Timing statistics \"SLAM\", 1 frames\n  no samples\n", empty.report());

    Profiler totalsOnly("Latency", false);
    feed(totalsOnly);
    EXPECT_EQ("Timing statistics \"Latency\", 2 frames\n"
              "  a: n 3, mean 2.000, last 3.000\n"
              "  b: n 2, mean 3.000, last 1.000\n",
        totalsOnly.report());

    Profiler series("Replay", true);
    // The values arrive falling from 50.0 to 0.5, so percentiles need sorting: the 25th arrival is
    // 38.0, the 25th smallest 12.5.
    for (int i = 100; i >= 1; --i) series.addSample("frame->output latency", i * 0.5);
    EXPECT_EQ("Timing statistics \"Replay\", 0 frames\n"
              "  frame->output latency: n 100, mean 25.250, last 0.500, min 0.500, p25 12.500, p50 25.000, "
              "p75 37.500, p90 45.000, p99 49.500, max 50.000\n",
        series.report());
}

TEST(Profiler, ConcurrentSamplesAreAllCounted) {
    Profiler p("VIO functions", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&p] {
            for (int i = 0; i < 1000; ++i) {
                p.addSample("x", 1.0);
                // True for i = 0, 100, ..., 900: ten frames per thread, 40 in all.
                if (i % 100 == 0) p.nextFrame();
            }
        });
    }
    for (auto &t : threads) t.join();
    const auto s = p.snapshot().at("x");
    EXPECT_EQ(4000.0, s.count);
    EXPECT_EQ(4000.0, s.sum);
    EXPECT_EQ(4000u, s.values.size());
    EXPECT_EQ(40.0, p.frameCount());
    // The frame a sample lands in depends on thread scheduling, so only the total over all frames
    // is fixed.
    double frameTotal = 0;
    for (double v : s.frameSums) frameTotal += v;
    EXPECT_EQ(4000.0, frameTotal);
}

TEST(Profiler, GlobalObjectsByName) {
    using kelvaro::util::globalProfiler;
    using kelvaro::util::setGlobalProfiler;
    EXPECT_EQ(nullptr, globalProfiler("Reconstruction"));
    auto first = std::make_shared<Profiler>("Reconstruction", false);
    setGlobalProfiler("Reconstruction", first);
    EXPECT_EQ(first, globalProfiler("Reconstruction"));
    auto second = std::make_shared<Profiler>("Reconstruction", true);
    setGlobalProfiler("Reconstruction", second);
    EXPECT_EQ(second, globalProfiler("Reconstruction"));
    EXPECT_EQ(nullptr, globalProfiler("SLAM"));
    // Null clears the name, so the first expectation holds again if the test is repeated in one
    // process.
    setGlobalProfiler("Reconstruction", nullptr);
    EXPECT_EQ(nullptr, globalProfiler("Reconstruction"));
}

} // namespace
