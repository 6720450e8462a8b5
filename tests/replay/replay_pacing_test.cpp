#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kelvaro/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay_recordings.hpp"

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
        // Slow motion: one frame interval of 33 ms is a wait of seconds.
        {"slow motion, a hundredth", 0.01, 10.033, 0.0, 3.3, 3.3},
        {"slow motion, a tenth, late", 0.1, 10.05, 0.2, 0.3, 0.3},
        // A gap is judged in data time: 1.5 s of data at 4x is skipped.
        {"fast, a gap of 1.5 s of data", 4.0, 11.5, 0.0, 0.375, 0.0},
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
        testing::internal::CaptureStderr();
        const double lead = paceRecord(origin, true, c.recordTime, 7.0, 100.0 + c.elapsed, sleep);
        const std::string err = testing::internal::GetCapturedStderr();
        // Only a skipped gap is warned about.
        EXPECT_EQ(err.find("Long gap") != std::string::npos, c.expectedLead > 0 && c.expectedSleep == 0) << err;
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
    for (double speed : {1.0, 2.0, 0.5, 0.01}) {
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
        // The warning gives the gap in seconds of the recording.
        std::snprintf(text, sizeof(text), "Kelvaro WARN: Long gap in the data: %f seconds\n", expectedLead * speed);
        EXPECT_EQ(err, text);
        // The next frame, 0.1 s of data later, is due 0.1 / speed after the
        // gap's record: it leads by that much when it arrives at once.
        const double next = paceRecord(origin, true, 10.1, speed, 0.1, sleep);
        EXPECT_NEAR(next, 0.1 / speed, 1e-6);
        EXPECT_NEAR(sleep, 0.1 / speed, 1e-6);
    }
}

// NaN or infinity would replay unpaced without a word; 0 and negative
// speeds mean "as fast as possible".
TEST(ReplayPacing, SpeedThatIsNoNumberIsRefused) {
    std::unique_ptr<Replay> replay =
        Replay::builder(replay_test::replayRecording(replay_test::RecordingKind::pngStereo).folder, Vio::builder())
            .build();
    const struct {
        double speed;
        bool refused;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), true},
        {std::numeric_limits<double>::infinity(), true},
        {-std::numeric_limits<double>::infinity(), true},
        {0.0, false},
        {-1.0, false},
        {0.01, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        if (c.refused) {
            try {
                replay->setPlaybackSpeed(c.speed);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument &e) {
                EXPECT_NE(std::string(e.what()).find("playback speed"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW(replay->setPlaybackSpeed(c.speed));
        }
    }
    replay->close();
}

} // namespace
} // namespace kelvaro
