#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace tracking_quality_test {

using odometry::Output;
using odometry::TrackerControl;
using odometry::TrackingQualityEstimator;

constexpr float QUALITY_TOLERANCE = 1e-5f;

TrackerControl::Output trackerOutput(bool stationary) {
    TrackerControl::Output out;
    out.stationary = stationary;
    return out;
}

odometry::SyncedSample imuSample(double t, const Eigen::Vector3d &accelerometer = Eigen::Vector3d(0, 0, 9.81)) {
    odometry::SyncedSample s;
    s.time = t;
    s.accelerometerTime = t;
    s.accelerometer = accelerometer;
    return s;
}

struct Fixture {
    explicit Fixture(const odometry::Parameters &p = odometry::Parameters()) : parameters(p) {
        estimator = odometry::createTrackingQualityEstimator(parameters);
    }
    // One processed frame whose visual update accepted its tracks.
    void frame(double t, bool stationary = false) {
        estimator->addVisualUpdateResult({{10, 10}}, t, 30.0);
        estimator->updateStatus(trackerOutput(stationary), t);
    }
    // Steps the status until it leaves INIT: three frames whose updates
    // accepted tracks, after the minimum time.
    void startTracking(double &t) {
        frame(t);
        t += 0.1;
        frame(t);
        t += 0.1;
        frame(t);
    }
    odometry::Parameters parameters;
    std::unique_ptr<TrackingQualityEstimator> estimator;
    tracker::FrameSet frameSet;
};

TEST(FloatRing, MeanOfNewestValuesWrapsAndZeroCapacityIsRefused) {
    odometry::FloatRing ring(3);
    EXPECT_EQ(ring.meanOfLast(5), 0.0f);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) ring.push(v);
    EXPECT_EQ(ring.count(), 3u);
    EXPECT_FLOAT_EQ(ring.meanOfLast(1), 5.0f);
    EXPECT_FLOAT_EQ(ring.meanOfLast(2), 4.5f);
    EXPECT_FLOAT_EQ(ring.meanOfLast(100), 4.0f);
    EXPECT_EQ(ring.meanOfLast(0), 0.0f);
    ring.clear();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(test::errorText([] { odometry::FloatRing empty(0); }), "Kelvaro error: x:14");
}

TEST(TrackingQuality, InitThenTrackingAfterTheMinimumTime) {
    Fixture f;
    auto &e = *f.estimator;
    EXPECT_FLOAT_EQ(e.trackingQuality(), 1.0f);
    f.frame(1.0);
    // The minimum time is the first call's time; entering needs a later one,
    // and three consecutive updates that accepted tracks.
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.statusText(), "INIT");
    EXPECT_FALSE(e.isTrackingOrDegraded());
    f.frame(1.01);
    EXPECT_EQ(e.status(), 0);
    f.frame(1.02);
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(e.statusText(), "");
    EXPECT_TRUE(e.isTracking());
    EXPECT_TRUE(e.isTrackingOrDegraded());
}

TEST(TrackingQuality, RejectedVisualUpdatesDegradeThenLoseAndStationaryRestores) {
    Fixture f;
    auto &e = *f.estimator;
    double t = 0.0;
    f.startTracking(t);
    ASSERT_TRUE(e.isTracking());
    // 10 offered, none accepted: the penalty grows by one frame period's
    // weight (2 / 30 s) once the window is full, every frame.
    std::vector<int> seen;
    for (int i = 0; i < 200; ++i) {
        t += 1.0 / 30.0;
        e.addVisualUpdateResult({{10, 0}}, t, 30.0);
        e.updateStatus(trackerOutput(false), t);
        if (seen.empty() || seen.back() != static_cast<int>(e.statusText().size())) {
            seen.push_back(static_cast<int>(e.statusText().size()));
        }
        if (e.statusText() == "LOST") break;
    }
    EXPECT_EQ(e.statusText(), "LOST");
    EXPECT_EQ(e.status(), 3);
    EXPECT_EQ(e.trackingQuality(), 0.0f);
    // The way down passed DEGRADED, which reports the tracking status value.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], static_cast<int>(std::string("DEGRADED").size()));

    // A stationary frame clears the penalties: quality 1 and back to tracking.
    t += 1.0;
    e.updateStatus(trackerOutput(true), t);
    EXPECT_EQ(e.trackingQuality(), 1.0f);
    EXPECT_TRUE(e.isTracking());
    // Still 1.0 once the stationary flag is gone: the penalties are 0.
    e.updateStatus(trackerOutput(false), t + 0.1);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
}

// A sustained visual rejection (the visual updates of half a second reject
// three in four of their tracks or more) means the filter no longer agrees
// with the cameras: the status becomes LOST at once, well before the
// visual-update factor would take it there. A third or more rejected for
// seconds is a slow drift: LOST within about two seconds, through the
// rejected-tracks factor.
TEST(TrackingQuality, SustainedVisualRejectionLosesTracking) {
    struct Case {
        const char *name;
        bool startTracking;
        double burstSeconds; // rejections last this long, then updates are clean
        std::int32_t measured;
        std::int32_t rejected;
        double lostFrom, lostBefore; // seconds; lostFrom < 0: never lost
        bool warned;                 // the sustained-rejection warning
    };
    const std::vector<Case> cases = {
        {"every track rejected", true, 10.0, 10, 10, 0.5, 0.6, true},
        {"three in four rejected", true, 10.0, 8, 6, 0.5, 0.6, true},
        {"two in three rejected", true, 10.0, 9, 6, 1.6, 2.0, false},
        {"two in five rejected", true, 10.0, 10, 4, 1.6, 2.0, false},
        {"one in four rejected", true, 10.0, 12, 3, -1, -1, false},
        {"no track measured", true, 10.0, 0, 0, -1, -1, false},
        {"short burst", true, 0.3, 10, 10, -1, -1, false},
        {"while initialising", false, 10.0, 10, 10, -1, -1, false},
    };
    const double frameRate = 30.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        // Without the start, initialisation outlasts the run.
        if (!c.startTracking) parameters.odometry.trackingStatusInitSeconds = 100.0f;
        Fixture f(parameters);
        auto &e = *f.estimator;
        double t = 0.0;
        if (c.startTracking) f.startTracking(t);
        const double start = t;
        double lostAt = -1;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 120 && lostAt < 0; ++i) {
            t += 1.0 / frameRate;
            const bool burst = t - start <= c.burstSeconds;
            e.addVisualUpdateRejections(c.measured, burst ? c.rejected : 0, t);
            f.frame(t);
            if (e.status() == 3) lostAt = t - start;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lostAt >= 0, c.lostFrom >= 0) << lostAt;
        EXPECT_EQ(err.rfind("Kelvaro WARN: Visual updates rejected ", 0) == 0, c.warned) << err;
        if (c.lostFrom < 0) continue;
        EXPECT_GE(lostAt, c.lostFrom);
        EXPECT_LT(lostAt, c.lostBefore);
    }
}

// The status claims tracking only once a visual update has accepted tracks
// (or the camera rests), and only while updates keep accepting them: frames
// whose updates accept nothing, or that get no update at all, leave the
// filter on the IMU alone.
TEST(TrackingQuality, TrackingNeedsVisualUpdatesThatAcceptTracks) {
    enum class Update { ACCEPTED, NONE_ACCEPTED, ABSENT, STATIONARY };
    struct Case {
        const char *name;
        Update first;          // frames before the switch
        Update then;           // frames after it
        double switchAt;       // seconds
        bool dataGapCheck;
        bool everTracking;
        double lastTrackingAt; // latest time reporting tracking, at most (-1: to the end)
    };
    constexpr double SWITCH = 1.0;
    const std::vector<Case> cases = {
        {"accepted throughout", Update::ACCEPTED, Update::ACCEPTED, SWITCH, true, true, -1},
        {"no visual update ever", Update::ABSENT, Update::ABSENT, SWITCH, true, false, 0.0},
        {"updates never accept a track", Update::NONE_ACCEPTED, Update::NONE_ACCEPTED, SWITCH, true, false, 0.0},
        {"updates start accepting", Update::NONE_ACCEPTED, Update::ACCEPTED, SWITCH, true, true, -1},
        {"updates stop accepting", Update::ACCEPTED, Update::NONE_ACCEPTED, SWITCH, true, true, SWITCH + 2.0},
        {"updates stop", Update::ACCEPTED, Update::ABSENT, SWITCH, true, true, SWITCH + 2.0},
        {"resting camera needs no update", Update::ACCEPTED, Update::STATIONARY, SWITCH, true, true, -1},
        {"data-gap check off", Update::ABSENT, Update::ABSENT, SWITCH, false, true, -1},
    };
    const double frameRate = 30.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.trackingStatusUseFrameGapCheck = c.dataGapCheck;
        Fixture f(parameters);
        auto &e = *f.estimator;
        bool everTracking = false;
        double lastTracking = -1;
        bool trackingAtEnd = false;
        for (int i = 1; i <= 150; ++i) {
            const double t = i / frameRate;
            const Update u = t < c.switchAt ? c.first : c.then;
            if (u == Update::ACCEPTED) e.addVisualUpdateResult({{10, 10}}, t, frameRate);
            if (u == Update::NONE_ACCEPTED) e.addVisualUpdateResult({{10, 0}}, t, frameRate);
            e.updateStatus(trackerOutput(u == Update::STATIONARY), t);
            trackingAtEnd = e.reportedStatus() == 2;
            if (trackingAtEnd) {
                everTracking = true;
                lastTracking = t;
            }
        }
        EXPECT_EQ(everTracking, c.everTracking);
        if (c.lastTrackingAt < 0) {
            EXPECT_TRUE(trackingAtEnd);
        } else {
            EXPECT_LE(lastTracking, c.lastTrackingAt);
            EXPECT_FALSE(trackingAtEnd);
        }
    }
}

// A short stretch without updates (a few dropped frames) is no loss.
TEST(TrackingQuality, BriefUpdateDropoutKeepsTracking) {
    Fixture f;
    auto &e = *f.estimator;
    double t = 0.0;
    f.startTracking(t);
    for (int i = 0; i < 60; ++i) {
        t += 1.0 / 30.0;
        // Frames 20 to 34 (half a second) get no visual update.
        if (i < 20 || i >= 35) e.addVisualUpdateResult({{10, 10}}, t, 30.0);
        e.updateStatus(trackerOutput(false), t);
        EXPECT_EQ(e.reportedStatus(), 2) << t;
    }
}

// Keeps the latest record of each name, filled at once.
class TrackingQualityRecorder : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishRecord(const OutputFiller &fill) override {
        Output record;
        fill(record);
        latest[record.name] = record;
    }
    double value(const std::string &record, const std::string &name) const {
        const auto found = latest.find(record);
        if (found == latest.end()) return NAN;
        for (const auto &entry : found->second.values) {
            if (entry.first == name) return entry.second;
        }
        return NAN;
    }
    std::map<std::string, Output> latest;
};

// Updates that reject a third of their tracks or more, though not enough to
// lose tracking at once, must not leave the quality at 1: their factor
// falls, shows in the debug output with the counts, and recovers once
// updates are clean.
TEST(TrackingQuality, MostlyRejectedUpdatesLowerTheQuality) {
    struct Case {
        const char *name;
        std::int32_t measured;
        std::int32_t rejected;
        bool lowered;
    };
    const std::vector<Case> cases = {
        {"clean updates", 12, 0, false},
        {"one in four rejected", 12, 3, false},
        {"a third rejected", 12, 4, true},
        {"two in three rejected", 12, 8, true},
        {"no track measured", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TrackingQualityRecorder recorder;
        auto &e = *f.estimator;
        e.setDebugPublisher(&recorder);
        double t = 0.0;
        f.startTracking(t);
        for (int i = 0; i < 15; ++i) {
            t += 1.0 / 30.0;
            e.addVisualUpdateRejections(c.measured, c.rejected, t);
            f.frame(t);
        }
        ASSERT_EQ(e.status(), 2);
        EXPECT_EQ(recorder.value("visual update rejections", "measured tracks"), c.measured);
        EXPECT_EQ(recorder.value("visual update rejections", "rejected tracks"), c.rejected);
        EXPECT_NEAR(recorder.value("visual update rejections", "recent rejected share"),
            c.measured > 0 ? static_cast<double>(c.rejected) / c.measured : 0.0, 1e-9);
        const double factor = recorder.value("tracking quality", "Rejected tracks");
        EXPECT_EQ(recorder.value("tracking quality", "quality"), e.trackingQuality());
        if (!c.lowered) {
            EXPECT_EQ(factor, 1.0);
            EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
            continue;
        }
        // Half a second of a factor that empties in two.
        EXPECT_LT(factor, 0.85);
        EXPECT_GT(factor, 0.7);
        EXPECT_LT(e.trackingQuality(), 0.9f);
        // Clean updates take it back to full.
        for (int i = 0; i < 90; ++i) {
            t += 1.0 / 30.0;
            e.addVisualUpdateRejections(c.measured, 0, t);
            f.frame(t);
        }
        EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
    }
}

// A rebuilt session starts from the old one's penalties, softened by reset
// to just under the degraded threshold. Each of them must still follow the
// updates, or a new estimate whose updates are clean never tracks again.
TEST(TrackingQuality, PenaltiesKeptAcrossAResetRecoverOnCleanUpdates) {
    struct Case {
        const char *name;
        std::array<std::int32_t, 2> counts; // offered and accepted, before the reset
        std::int32_t rejected;              // of 12 measured, before the reset
        std::int32_t rejectedAfter;         // of 12 measured, after it
        bool tracksAgain;
    };
    const std::vector<Case> cases = {
        {"rejected tracks", {{10, 10}}, 8, 0, true},
        {"updates accepting nothing", {{10, 0}}, 0, 0, true},
        {"rejections go on", {{10, 10}}, 8, 8, false},
    };
    const double frameRate = 30.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto &e = *f.estimator;
        double t = 0.0;
        f.startTracking(t);
        for (int i = 0; i < 90; ++i) {
            t += 1.0 / frameRate;
            e.addVisualUpdateRejections(12, c.rejected, t);
            e.addVisualUpdateResult(c.counts, t, frameRate);
            e.updateStatus(trackerOutput(false), t);
        }
        e.reset();
        const double start = t;
        double trackingAt = -1;
        for (int i = 0; i < 90 && trackingAt < 0; ++i) {
            t += 1.0 / frameRate;
            e.addVisualUpdateRejections(12, c.rejectedAfter, t);
            f.frame(t);
            if (i == 0) EXPECT_LT(e.trackingQuality(), 0.8f);
            if (e.isTracking()) trackingAt = t - start;
        }
        EXPECT_EQ(trackingAt >= 0, c.tracksAgain) << trackingAt;
        if (c.tracksAgain) EXPECT_LT(trackingAt, 1.5);
    }
}

TEST(TrackingQuality, DegradedStateReportsTrackingStatus) {
    Fixture f;
    auto &e = *f.estimator;
    double t = 0.0;
    f.startTracking(t);
    for (int i = 0; i < 400 && e.statusText() != "DEGRADED"; ++i) {
        t += 1.0 / 30.0;
        e.addVisualUpdateResult({{10, 0}}, t, 30.0);
        e.updateStatus(trackerOutput(false), t);
    }
    ASSERT_EQ(e.statusText(), "DEGRADED");
    EXPECT_EQ(e.status(), 2);
    EXPECT_FALSE(e.isTracking());
    EXPECT_TRUE(e.isTrackingOrDegraded());
    const float q = e.trackingQuality();
    EXPECT_LT(q, 0.8f);
    EXPECT_GE(q, 0.1f);
}

TEST(TrackingQuality, SetLostHoldsOffTrackingForHalfASecond) {
    Fixture f;
    auto &e = *f.estimator;
    double t = 0.0;
    f.startTracking(t);
    const double lostAt = t;
    e.setLost(lostAt);
    EXPECT_EQ(e.status(), 3);
    EXPECT_EQ(e.statusText(), "LOST");
    for (t = lostAt + 0.05; t < lostAt + 0.5; t += 0.05) f.frame(t);
    f.frame(lostAt + 0.5);
    EXPECT_EQ(e.status(), 3);
    f.frame(lostAt + 0.51);
    EXPECT_EQ(e.status(), 2);
}

TEST(TrackingQuality, GlobalPositionFarOffSetsStickyLostUntilReset) {
    odometry::Parameters p;
    p.odometry.globalPoseLostSigmas = 3.0;
    Fixture f(p);
    auto &e = *f.estimator;
    double t = 0.0;
    f.startTracking(t);
    const Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
    // 2 sigmas: nothing.
    e.checkGlobalPosition(Eigen::Vector3d(2, 0, 0), covariance, Eigen::Vector3d::Zero());
    f.frame(t += 0.1);
    EXPECT_TRUE(e.isTracking());
    // A singular covariance tells nothing; it must not declare LOST.
    e.checkGlobalPosition(Eigen::Vector3d(100, 0, 0), Eigen::Matrix3d::Zero(), Eigen::Vector3d::Zero());
    e.checkGlobalPosition(Eigen::Vector3d(100, 0, 0), Eigen::Matrix3d::Constant(NAN), Eigen::Vector3d::Zero());
    f.frame(t += 0.1);
    EXPECT_TRUE(e.isTracking());

    testing::internal::CaptureStderr();
    e.checkGlobalPosition(Eigen::Vector3d(4, 0, 0), covariance, Eigen::Vector3d::Zero());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Setting LOST tracking status due to distance of 4.0 sigmas to global position (4.0m).\n");
    for (int i = 0; i < 3; ++i) {
        e.updateStatus(trackerOutput(true), t += 1.0);
        EXPECT_EQ(e.status(), 3);
        EXPECT_EQ(e.trackingQuality(), 0.0f);
    }
    e.reset();
    EXPECT_EQ(e.status(), 0);
    f.frame(t += 0.1);
    f.frame(t += 0.1);
    f.frame(t += 0.1);
    EXPECT_TRUE(e.isTracking());
}

TEST(TrackingQuality, ImuGapsLowerTheDataGapFactorAndShortGapsRecover) {
    Fixture f;
    auto &e = *f.estimator;
    e.addImuSample(100.0, imuSample(0.0));
    e.addImuSample(100.0, imuSample(1.0)); // gap 1.0 s: -0.5
    EXPECT_NEAR(e.trackingQuality(), 0.5f, QUALITY_TOLERANCE);
    // The visual stream had the same outage: it is not charged again.
    e.addVisualUpdateResult({{5, 5}}, 1.0, 30.0);
    EXPECT_NEAR(e.trackingQuality(), 0.5f, QUALITY_TOLERANCE);
    e.addImuSample(100.0, imuSample(1.5)); // 0.25 < 0.3: recovers by 0.5 * 0.5 / 20
    EXPECT_NEAR(e.trackingQuality(), 0.5125f, QUALITY_TOLERANCE);
}

TEST(TrackingQuality, ZeroSecondDataGapSettingsNeverGiveNaN) {
    odometry::Parameters p;
    p.odometry.trackingStatusFrameGapScale = 0.0;
    p.odometry.trackingStatusFrameGapRecoverySeconds = 0.0;
    Fixture f(p);
    auto &e = *f.estimator;
    // Repeated times (0 / 0) leave the factor alone; any real gap is a full
    // outage.
    e.addImuSample(100.0, imuSample(1.0));
    e.addImuSample(100.0, imuSample(1.0));
    EXPECT_EQ(e.trackingQuality(), 1.0f);
    e.addImuSample(100.0, imuSample(1.01));
    EXPECT_EQ(e.trackingQuality(), 0.0f);
}

TEST(TrackingQuality, QualityBetweenInitAndDegradedThresholdsKeepsInit) {
    odometry::Parameters p;
    p.odometry.trackingStatusTrackingThreshold = 0.3f;
    Fixture f(p);
    auto &e = *f.estimator;
    e.addImuSample(100.0, imuSample(0.0));
    e.addImuSample(100.0, imuSample(0.8)); // data-gap factor 0.6
    e.updateStatus(trackerOutput(false), 1.0);
    e.updateStatus(trackerOutput(false), 2.0);
    EXPECT_EQ(e.statusText(), "INIT");
}

TEST(TrackingQuality, MonitoringPenaltyStartsLowAndSurvivesReset) {
    Fixture f;
    auto &e = *f.estimator;
    e.startMonitoring();
    const float monitoring = static_cast<float>(1.0 - 5.0 / 7.0);
    EXPECT_NEAR(e.trackingQuality(), monitoring, QUALITY_TOLERANCE);
    e.reset();
    EXPECT_NEAR(e.trackingQuality(), monitoring, QUALITY_TOLERANCE);
    // Every visual update result (even in INIT) pays it back by its weight.
    e.addVisualUpdateResult({{5, 5}}, 0.0, 10.0);
    e.addVisualUpdateResult({{5, 5}}, 0.1, 10.0);
    EXPECT_NEAR(e.trackingQuality(), static_cast<float>(1.0 - 4.9 / 7.0), QUALITY_TOLERANCE);
}

std::vector<Output::PoseTrailPose> makeTrail(int newestFrame, int length, double dtFrame,
    const std::vector<Eigen::Vector3d> &positionsByFrame) {
    std::vector<Output::PoseTrailPose> trail;
    for (int k = 0; k < length; ++k) {
        const int frame = newestFrame - k;
        if (frame < 0) break;
        Output::PoseTrailPose pose;
        pose.frameNumber = frame;
        pose.time = frame * dtFrame;
        pose.position = positionsByFrame.at(frame);
        pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        trail.push_back(pose);
    }
    return trail;
}

// The positions with frame n - 5 re-estimated 3 m higher than first thought.
std::vector<Eigen::Vector3d> bent(const std::vector<Eigen::Vector3d> &positions, int n) {
    std::vector<Eigen::Vector3d> moved = positions;
    if (n >= 5) moved[n - 5].z() += 3.0;
    return moved;
}

TEST(TrackingQuality, ReestimatedTrailThatBendsGrowsTheMatchPenalty) {
    odometry::Parameters p;
    p.odometry.trackingStatusUseUpdateCheck = false;
    Fixture f(p);
    auto &e = *f.estimator;
    const double dt = 0.1;
    std::vector<Eigen::Vector3d> positions;
    for (int i = 0; i < 60; ++i) positions.emplace_back(0.1 * i, 0, 0);

    // A consistent trail keeps full quality.
    for (int n = 0; n < 30; ++n) e.addPoseTrail(makeTrail(n, 10, dt, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);

    // A uniform shift of the whole trail is absorbed by the alignment.
    for (int n = 30; n < 35; ++n) {
        std::vector<Eigen::Vector3d> moved = positions;
        for (int i = 0; i < n; ++i) moved[i] += Eigen::Vector3d(0, 3.0, 0);
        e.addPoseTrail(makeTrail(n, 10, dt, moved), 1.0, 10.0, f.frameSet);
    }
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
    // One older pose re-estimated 3 m off: 0.2 of the 15 m reference length,
    // beyond the 0.12 limit.
    for (int n = 35; n < 55; ++n) e.addPoseTrail(makeTrail(n, 10, dt, bent(positions, n)), 1.0, 10.0, f.frameSet);
    const float q = e.trackingQuality();
    EXPECT_NEAR(q, static_cast<float>(1.0 - 20 * dt / 7.0), 1e-3f);

    // A trail of one entry leaves the comparison alone; a reset clears it.
    e.addPoseTrail(makeTrail(0, 1, dt, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), q, QUALITY_TOLERANCE);
    e.resetPoseTrailMatch();
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
}

TEST(TrackingQuality, FirstEstimateJumpClearsTheMatchState) {
    odometry::Parameters p;
    p.odometry.trackingStatusUseUpdateCheck = false;
    Fixture f(p);
    auto &e = *f.estimator;
    std::vector<Eigen::Vector3d> positions;
    for (int i = 0; i < 40; ++i) positions.emplace_back(0.1 * i, 0, 0);
    for (int n = 0; n < 20; ++n) e.addPoseTrail(makeTrail(n, 10, 0.1, bent(positions, n)), 1.0, 10.0, f.frameSet);
    ASSERT_LT(e.trackingQuality(), 0.95f);
    // The newest pose lands 5 m (>= 0.3 * 15 m) from the previous newest:
    // an intended move, not an error. The penalty is dropped.
    positions[20] = positions[19] + Eigen::Vector3d(5.0, 0, 0);
    e.addPoseTrail(makeTrail(20, 10, 0.1, positions), 1.0, 10.0, f.frameSet);
    e.addPoseTrail(makeTrail(21, 10, 0.1, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
}

TEST(TrackingQuality, ShortTrailGrowsTheLengthPenalty) {
    Fixture f;
    auto &e = *f.estimator;
    std::vector<Eigen::Vector3d> positions(100, Eigen::Vector3d::Zero());
    // Full trail: 16 frames at 10 fps span 1.6 s.
    for (int n = 0; n < 10; ++n) e.addPoseTrail(makeTrail(n, 1, 0.1, positions), 1.6, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
    // 0.3 s <= 0.25 * 1.6 s: too short, the penalty grows by dt per call.
    for (int n = 10; n < 20; ++n) e.addPoseTrail(makeTrail(n, 1, 0.1, positions), 0.3, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), static_cast<float>(1.0 - 1.0 / 7.0), 1e-4f);
    e.addPoseTrail(makeTrail(20, 1, 0.1, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
}

TEST(TrackingQuality, GravityFactorPenalisesTiltAndIgnoresZeroAccelerometer) {
    odometry::Parameters p;
    p.odometry.trackingStatusUseGravityCheck = true;
    p.odometry.trackingStatusUsePoseTrailCheck = false;
    p.odometry.trackingStatusUseUpdateCheck = false;
    p.odometry.trackingStatusUseFrameGapCheck = false;
    Fixture f(p);
    auto &e = *f.estimator;
    std::vector<Eigen::Vector3d> positions(100, Eigen::Vector3d::Zero());
    // A zero accelerometer has no direction: no penalty.
    for (int i = 0; i < 100; ++i) e.addImuSample(100.0, imuSample(0.01 * i, Eigen::Vector3d::Zero()));
    for (int n = 0; n < 10; ++n) e.addPoseTrail(makeTrail(n, 1, 0.1, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), 1.0f, QUALITY_TOLERANCE);
    // Gravity along x while the filter says level: 90 - 30 degrees of excess.
    for (int i = 0; i < 100; ++i) e.addImuSample(100.0, imuSample(1.0 + 0.01 * i, Eigen::Vector3d(9.81, 0, 0)));
    e.addPoseTrail(makeTrail(10, 1, 0.1, positions), 1.0, 10.0, f.frameSet);
    EXPECT_NEAR(e.trackingQuality(), static_cast<float>(1.0 - 60.0 * 0.15 * 0.1 / 7.0), 1e-4f);
}

} // namespace tracking_quality_test
} // namespace kelvaro

namespace kelvaro {
namespace tracking_quality_test {

// A stereo frame's tracks: `paired` with a partner camera, the first
// `matched` of them found in it.
TrackerControl::Output stereoTracks(int paired, int matched) {
    TrackerControl::Output out;
    for (int i = 0; i < paired; ++i) {
        tracker::Feature f;
        f.id = i + 1;
        f.camera = {0, 1};
        f.status = {tracker::TrackStatus::TRACKED, i < matched ? tracker::TrackStatus::TRACKED : tracker::TrackStatus::FLOW};
        out.tracks.push_back(f);
    }
    return out;
}

// Cameras of a stereo pair that stop agreeing (one shows another time or
// scene) take the quality to LOST within about a second, with one warning;
// a pair that matches most tracks never does, and mono tracks say nothing.
TEST(TrackingQuality, StereoCamerasThatDisagreeEndInLostWithOneWarning) {
    struct Case {
        const char *name;
        int paired, matched;
        bool lost;
    };
    const std::vector<Case> cases = {
        {"working pair", 100, 75, false},
        {"few tracks", 3, 0, false},
        {"cameras disagree", 100, 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto &e = *f.estimator;
        double t = 0.0;
        f.startTracking(t);
        testing::internal::CaptureStderr();
        double lostAt = -1;
        for (int i = 1; i <= 90; ++i) {
            t += 1.0 / 30;
            e.addVisualUpdateResult({{10, 10}}, t, 30.0);
            e.updateStatus(stereoTracks(c.paired, c.matched), t);
            if (lostAt < 0 && e.status() == 3) lostAt = t;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.lost) {
            EXPECT_EQ(lostAt, -1.0);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_GT(lostAt, 0.5);
        EXPECT_LT(lostAt, 1.2);
        EXPECT_EQ(err, "Kelvaro WARN: The stereo cameras disagree: 35 of 700 tracks found their match in the other "
                       "camera in 0.5 s\n");
    }
}

// Images that stand still while the gyroscope turns belong to a frozen
// camera stream, not to a device at rest: LOST at once, never the full
// quality of a resting camera, with a thinned warning per frozen stretch;
// images that move again let the status recover.
TEST(TrackingQuality, StillImagesWhileTheImuTurnsAreLost) {
    Fixture f;
    auto &e = *f.estimator;
    double t = 0.0;
    const auto step = [&](double rate, bool stillImages) {
        for (int k = 0; k < 4; ++k) {
            odometry::SyncedSample s = imuSample(t + k / 120.0);
            s.gyroscope = Eigen::Vector3d(0, 0, rate);
            e.addImuSample(120.0, s);
        }
        t += 1.0 / 30;
        e.addVisualUpdateResult({{10, 10}}, t, 30.0);
        e.updateStatus(trackerOutput(stillImages), t);
    };
    for (int i = 0; i < 30; ++i) step(0.0, true);
    EXPECT_EQ(e.status(), 2);
    EXPECT_FALSE(e.imuTurning());
    EXPECT_FLOAT_EQ(e.trackingQuality(), 1.0f);
    for (int i = 0; i < 30; ++i) step(0.5, false);
    EXPECT_EQ(e.status(), 2);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) step(0.5, true);
    EXPECT_TRUE(e.imuTurning());
    EXPECT_EQ(e.status(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Images stand still while the IMU turns at 0.50 rad/s: tracking lost (count 1)\n");
    for (int i = 0; i < 30; ++i) step(0.5, false);
    EXPECT_EQ(e.status(), 2);
}

} // namespace tracking_quality_test
} // namespace kelvaro
