#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "replay/internal_replay.hpp"

namespace kelvaro {
namespace {

using replay::PacingOrigin;
using replay::paceRecord;

constexpr double PACING_TOLERANCE = 1e-9;

struct PacingCase {
    const char *name;
    double speed;
    double recordTime; // data time of the second frame record (the first is at 10 s)
    double elapsed;    // wall seconds between the two
    double expectedLead;
    double expectedSleep;
};

TEST(ReplayPacing, LeadAndSleepFollowTheSpeed) {
    const PacingCase cases[] = {
        {"real time, ahead", 1.0, 10.5, 0.2, 0.3, 0.3},
        {"real time, behind", 1.0, 10.5, 0.7, 0.0, 0.0},
        {"twice as fast", 2.0, 11.0, 0.1, 0.4, 0.4},
        {"half speed", 0.5, 10.25, 0.1, 0.4, 0.4},
        {"unpaced at zero", 0.0, 15.0, 0.0, 0.0, 0.0},
        {"unpaced when negative", -1.0, 15.0, 0.0, 0.0, 0.0},
    };
    for (const PacingCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PacingOrigin> origin;
        double sleep = -1;
        EXPECT_EQ(paceRecord(origin, true, 10.0, c.speed, 100.0, sleep), 0.0);
        EXPECT_EQ(sleep, 0.0);
        ASSERT_TRUE(origin);
        const double lead = paceRecord(origin, true, c.recordTime, 7.0, 100.0 + c.elapsed, sleep);
        EXPECT_NEAR(lead, c.expectedLead, PACING_TOLERANCE);
        EXPECT_NEAR(sleep, c.expectedSleep, PACING_TOLERANCE);
        // The speed is fixed by the first frame record.
        EXPECT_EQ(origin->speed, c.speed);
    }
}

TEST(ReplayPacing, RecordsWithoutFramesAreNeverPacedAndMakeNoOrigin) {
    std::unique_ptr<PacingOrigin> origin;
    double sleep = -1;
    EXPECT_EQ(paceRecord(origin, false, 50.0, 1.0, 0.0, sleep), 0.0);
    EXPECT_EQ(sleep, 0.0);
    EXPECT_FALSE(origin);
    paceRecord(origin, true, 1.0, 1.0, 0.0, sleep);
    EXPECT_EQ(paceRecord(origin, false, 1.9, 1.0, 0.0, sleep), 0.0);
    EXPECT_EQ(sleep, 0.0);
}

// A gap longer than a second is skipped: the origin moves on the data clock
// by the wall-time lead times the speed, so the records after the gap keep
// their pace at any speed.
TEST(ReplayPacing, LongGapShiftsTheOriginByLeadTimesSpeed) {
    for (double speed : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(speed);
        std::unique_ptr<PacingOrigin> origin;
        double sleep = 0;
        paceRecord(origin, true, 0.0, speed, 0.0, sleep);
        // 10 s of data later, 0.1 s of wall time later.
        testing::internal::CaptureStderr();
        const double lead = paceRecord(origin, true, 10.0, speed, 0.1, sleep);
        const std::string err = testing::internal::GetCapturedStderr();
        const double expectedLead = 10.0 / speed - 0.1;
        EXPECT_NEAR(lead, expectedLead, PACING_TOLERANCE);
        EXPECT_EQ(sleep, 0.0);
        char text[128];
        std::snprintf(text, sizeof(text), "Kelvaro WARN: Long gap in the data: %f seconds\n", expectedLead);
        EXPECT_EQ(err, text);
        // The next frame, 0.1 s of data later, is due 0.1 / speed after the
        // gap's record: it leads by that much when it arrives at once.
        const double next = paceRecord(origin, true, 10.1, speed, 0.1, sleep);
        EXPECT_NEAR(next, 0.1 / speed, 1e-6);
        EXPECT_NEAR(sleep, 0.1 / speed, 1e-6);
    }
}

} // namespace
} // namespace kelvaro
