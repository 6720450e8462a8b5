// The auxiliary-sensor handlers and the IMU-rate front end seen from the
// odometry control's entry, with a scripted back end that records what
// reaches it.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <atomic>
#include <vector>

#include "odometry/control/control.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace odometry {
namespace control_entry_test {

const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// What the back end received and returned, owned jointly by a test and its back end so that it
// outlives the control. Only the frame counter may be read while a worker thread is processing.
// The vectors have no lock and are read only by tests that process without that thread.
struct Seen {
    std::vector<SyncedSample> samples;
    std::vector<Output> backEndOutputs;
    // Readable while a worker thread processes.
    std::atomic<int> frames{0};
};

// Reports tracking on every frame, moving along x at 1 m/s.
class RecordingBackEnd : public EkfBackEnd {
public:
    explicit RecordingBackEnd(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
    void connectDebugAPI(DebugAPI &) override {}
    std::string debugString() const override { return ""; }
    // Stores each sample, also those without a frame, so that a test can look for auxiliary data
    // on any of them. Only a sample with a frame yields an output.
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &, const AhrsOutput *,
        const std::optional<util::GnssConverter> &, std::shared_ptr<const vps::AltitudeService>, Output &out) override {
        seen->samples.push_back(sample);
        if (!sample.frameSet) return NO_OUTPUT;
        out.status = 2;
        out.time = sample.frameSet->inputTime;
        // Position equals time and the velocity set below is 1 m/s, so extrapolating from an
        // output gives x = time again: x = 0.05 at 0.05 s becomes 0.06 at 0.06 s. FrontEndOutputs
        // relies on this.
        out.setPosition(Eigen::Vector3d(sample.time, 0, 0));
        out.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        out.setVelocity(Eigen::Vector3d(1, 0, 0));
        seen->backEndOutputs.push_back(out);
        // Raised last, after the sample and its output are stored.
        ++seen->frames;
        return OUTPUT;
    }
    // The answers from here on are constants: initialised from the start, status 2 as in the
    // outputs, no time shift, no global alignment. The script has no state beyond its records.
    bool isAwaitingInitialization() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}
    // Follows the same x = time rule as process and leaves the other fields of the output as the
    // caller set them.
    void writeOutput(double time, Output &out, bool) override {
        out.status = 2;
        out.setPosition(Eigen::Vector3d(time, 0, 0));
    }
    void restartInitialization(const Eigen::Vector3d &, const Eigen::Vector4d &, bool) override {}
    double timeShift() const override { return 0; }
    int trackingStatus() const override { return 2; }
    bool isGlobalFrameAligned() const override { return false; }
    bool isExternalPoseActive() const override { return false; }
    Eigen::Vector3d initializationState() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d currentOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }

private:
    std::shared_ptr<Seen> seen;
};

// A control with the recording back end, fed by a simulated level IMU. A test changes the
// parameters first and only then calls run or control, because the first call to control creates
// the instance from the parameters as they are at that moment.
struct EntryRig {
    EntryRig() {
        // Tests read the unlocked vectors of Seen right after run returns, so the processing has
        // to happen within the feeding calls and not on a worker.
        parameters.odometry.vioThread = false;
        parameters.odometry.estimateTimeShift = false;
    }

    Control &control() {
        if (!instance) {
            // The output callback holds this, so the rig must stay where it is once the control
            // exists. The factory ignores the back end it is handed, which is destroyed with the
            // argument, and holds its own reference to seen.
            instance = createControlWithBackEnd(
                parameters, [this](const Output &out) { outputs.push_back(out); },
                [s = seen](std::unique_ptr<BackEnd>, bool) -> std::unique_ptr<BackEnd> {
                    return std::make_unique<RecordingBackEnd>(s);
                });
        }
        return *instance;
    }

    // IMU at 100 Hz up to `until` (a frame every 0.1 s, at x.x5); `before`
    // runs ahead of each IMU pair with its time.
    void run(double until, const std::function<void(double)> &before = nullptr) {
        // Time comes from an integer index, so no error builds up, and the 1e-9 keeps the last
        // sample in when the product rounds up. The index is a member, so a second run goes on
        // where the first stopped: after run(0.04) has sent samples 0 to 4, run(2.0) starts with
        // sample 5 at 0.05 s.
        for (; 0.01 * imuIndex <= until + 1e-9; ++imuIndex) {
            const double t = 0.01 * imuIndex;
            if (before) before(t);
            // Samples 5, 15, 25 and so on carry a frame, sent ahead of the IMU pair of the same
            // time. run(1.0) from a fresh rig sends 101 pairs and 10 frames.
            if (imuIndex % 10 == 5) {
                auto frameSet = std::make_shared<tracker::FrameSet>();
                frameSet->reset(t, frameNumber++, nullptr);
                // The back end copies this into the time of its output, which FrontEndOutputs
                // matches by exact equality.
                frameSet->inputTime = t;
                control().addFrameSet(frameSet);
                control().drainFrontEndOutputs();
            }
            control().addGyro(t, Eigen::Vector3d::Zero());
            control().drainFrontEndOutputs();
            // Gravity alone along z with zero rotation is what a level IMU in uniform motion
            // measures, so dead reckoning keeps the 1 m/s reported by the back end.
            control().addAcc(t, Eigen::Vector3d(0, 0, parameters.odometry.gravityMagnitude));
            control().drainFrontEndOutputs();
        }
    }

    Parameters parameters;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::vector<Output> outputs;
    // Declared after outputs and therefore destroyed before it: an output sent while the control
    // shuts down still finds a live vector.
    std::unique_ptr<Control> instance;
    int imuIndex = 0;
    int frameNumber = 0;
};

// The count is the number of inputs dropped so far. The barometer test sends three bad samples, so
// only the report for the first is expected.
const char *const NON_FINITE_BAROMETER = "Kelvaro WARN: Ignoring barometer input with non-finite values (count 1)\n";

TEST(ControlEntry, BarometerInputs) {
    struct Case {
        const char *name;
        double pressure;
        std::optional<double> temperature;
        bool reachesBackEnd;
        bool calibratedAltitude;
        const char *warning;
    };
    // A non-finite pressure or temperature drops the whole sample. A negative pressure is finite,
    // so the sample still reaches the back end, but no altitude is derived from it.
    const std::vector<Case> cases = {
        {"plain", 1000.0, std::nullopt, true, true, ""},
        {"with temperature", 1000.0, 290.0, true, true, ""},
        {"pressure NaN", NOT_A_NUMBER, std::nullopt, false, false, NON_FINITE_BAROMETER},
        {"pressure infinite", std::numeric_limits<double>::infinity(), std::nullopt, false, false,
            NON_FINITE_BAROMETER},
        {"temperature NaN", 1000.0, NOT_A_NUMBER, false, false, NON_FINITE_BAROMETER},
        {"pressure negative", -3.0, std::nullopt, true, false,
            "Kelvaro WARN: Ignoring barometer samples with non-positive pressure\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EntryRig rig;
        // A WGS-84 pose at 120 m gives the barometer its reference.
        slam::PoseSampleMaybeWgs pose;
        pose.hasWgs = true;
        pose.latitude = 60.0;
        pose.longitude = 25.0;
        pose.altitude = 120.0;
        pose.positionCovariance = Eigen::Matrix3d::Identity();
        pose.time = 0.2;
        // Capture starts before the control exists and the text is later compared as a whole, so
        // an additional warning during the run fails the case too.
        testing::internal::CaptureStderr();
        // The times are compared with a tolerance because 0.01 * k need not equal the decimal
        // literal. The pose goes in at 0.2 s, ahead of the first pressure at 0.3 s, so the
        // reference is there when it is needed.
        rig.run(1.0, [&](double t) {
            if (std::abs(t - 0.2) < 1e-9) rig.control().addPoseSample(pose);
            // Three bad samples warn once, at the first.
            if (std::abs(t - 0.3) < 1e-9 || std::abs(t - 0.4) < 1e-9 || std::abs(t - 0.5) < 1e-9) {
                rig.control().addBarometer(t, c.pressure, c.temperature);
            }
        });
        const std::string err = testing::internal::GetCapturedStderr();
        bool reached = false;
        bool calibrated = false;
        for (const SyncedSample &s : rig.seen->samples) {
            reached = reached || s.hasBarometer;
            if (s.hasCalibratedAltitude) {
                calibrated = true;
                EXPECT_TRUE(std::isfinite(s.calibratedAltitude.altitude));
                // The three pressures are equal, so the altitude has to stay at the pose's 120 m,
                // with or without a temperature.
                EXPECT_NEAR(s.calibratedAltitude.altitude, 120.0, 0.01);
            }
        }
        EXPECT_EQ(reached, c.reachesBackEnd);
        EXPECT_EQ(calibrated, c.calibratedAltitude);
        EXPECT_EQ(err, c.warning);
    }
}

TEST(ControlEntry, MagnetometerInputs) {
    const std::string zeroDeclination =
        "Kelvaro WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, use "
        "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";
    struct Case {
        const char *name;
        Eigen::Vector3d field;
        std::optional<Eigen::Vector3d> world;
        double declinationParameter;
        bool prepared;
        double declination;
        std::string err;
    };
    const Eigen::Vector3d field(0.2, 0.1, -0.4);
    // A world field takes precedence over the declination parameter: the north field gives 0
    // although the parameter is 7.5, and the zero-declination warning appears again. East gives 90
    // degrees, and the vertical field, which has no horizontal direction, is expected to give 90
    // as well.
    const std::vector<Case> cases = {
        {"no world field", field, std::nullopt, 0.0, true, 0.0, zeroDeclination},
        {"declination parameter", field, std::nullopt, 7.5, true, 7.5, ""},
        {"north world field", field, Eigen::Vector3d(0, 1, 0), 7.5, true, 0.0, zeroDeclination},
        {"east world field", field, Eigen::Vector3d(1, 0, 0), 0.0, true, 90.0, ""},
        {"vertical world field", field, Eigen::Vector3d(0, 0, -1), 0.0, true, 90.0, ""},
        {"field NaN", Eigen::Vector3d(NOT_A_NUMBER, 0, 0), std::nullopt, 7.5, false, 0.0,
            "Kelvaro WARN: Ignoring magnetometer input with non-finite values (count 1)\n"
            "Kelvaro WARN: Ignoring magnetometer input with non-finite values (count 10)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EntryRig rig;
        rig.parameters.odometry.magneticDeclinationDegrees = c.declinationParameter;
        // A quarter turn about z, which is not symmetric, so a forgotten transpose shows. The
        // field (0.2, 0.1, -0.4) must arrive as (-0.1, 0.2, -0.4); the untransposed matrix would
        // give (0.1, -0.2, -0.4).
        rig.parameters.imuToMagnetometer << 0, 1, 0, -1, 0, 0, 0, 0, 1;
        testing::internal::CaptureStderr();
        if (c.world) rig.control().setWorldMagneticField(*c.world);
        rig.run(1.0, [&](double t) {
            // The remainder is taken to the nearest multiple, so a time just below a multiple of
            // 0.1 matches too. With t = 0 excluded this sends ten samples, 0.1 to 1.0 s, just
            // enough to reach the report at the 10th drop in the NaN case.
            if (std::abs(std::remainder(t, 0.1)) < 1e-9 && t > 0.05) rig.control().addMagnetometer(t, c.field);
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << "at the 1st and 10th drop of the control";
        int prepared = 0;
        for (const SyncedSample &s : rig.seen->samples) {
            if (!s.hasMagnetometerResult) continue;
            ++prepared;
            EXPECT_EQ(s.magnetometerResult.declinationDegrees, c.declination);
            // The field in IMU coordinates: the transpose of imuToMagnetometer applied.
            EXPECT_TRUE(s.magnetometerResult.field.isApprox(rig.parameters.imuToMagnetometer.transpose() * c.field));
        }
        // More than five of the ten samples is enough here, as some may not have come through when
        // the run ends. A count of 1 to 5 would also pass for a dropped field, hence the stricter
        // check on the next line.
        EXPECT_EQ(prepared > 5, c.prepared);
        if (!c.prepared) EXPECT_EQ(prepared, 0);
    }
}

TEST(ControlEntry, HeadingAndAltitudeInputs) {
    struct Case {
        const char *name;
        double heading;
        double altitude;
        bool heads;
        bool altitudes;
    };
    // Both inputs are sent at the same instant, so the non-finite cases also show that dropping
    // one leaves the other alone.
    const std::vector<Case> cases = {
        {"finite", 45.0, 30.0, true, true},
        {"heading NaN", NOT_A_NUMBER, 30.0, false, true},
        {"altitude infinite", 45.0, std::numeric_limits<double>::infinity(), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EntryRig rig;
        testing::internal::CaptureStderr();
        rig.run(0.6, [&](double t) {
            if (std::abs(t - 0.3) < 1e-9) {
                rig.control().addHeading(t, static_cast<float>(c.heading));
                rig.control().addAltitude(t, c.altitude);
            }
        });
        // Ends the capture and discards the text: only what arrives is checked here, not the
        // warnings.
        testing::internal::GetCapturedStderr();
        bool heads = false;
        bool altitudes = false;
        for (const SyncedSample &s : rig.seen->samples) {
            heads = heads || s.hasHeading;
            altitudes = altitudes || s.hasAltitude;
            if (s.hasCalibratedAltitude) EXPECT_TRUE(std::isfinite(s.calibratedAltitude.altitude));
        }
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(altitudes, c.altitudes);
    }
}

TEST(ControlEntry, FrontEndOutputs) {
    struct Case {
        const char *name;
        bool imuRate;
        bool frameOutputs;
    };
    for (const Case &c : {Case{"IMU rate and frames", true, true}, Case{"frames only", false, true},
             Case{"IMU rate only", true, false}}) {
        SCOPED_TRACE(c.name);
        EntryRig rig;
        rig.parameters.odometry.useFrontEnd = true;
        rig.parameters.odometry.outputAtImuTimes = c.imuRate;
        rig.parameters.odometry.outputAtFrameTimes = c.frameOutputs;
        // Triggers before the first back-end output produce nothing.
        rig.run(0.04, [&](double t) { rig.control().addTrigger(t, 5); });
        // The run stopped at 0.04 s, one step short of the first frame at 0.05 s, so the back end
        // has not reported anything yet.
        EXPECT_TRUE(rig.outputs.empty());
        rig.run(2.0);
        ASSERT_FALSE(rig.seen->backEndOutputs.empty());
        const double firstBase = rig.seen->backEndOutputs.front().time;

        std::size_t imuOutputs = 0;
        std::size_t frameOutputs = 0;
        double previousImuTime = -1;
        for (const Output &o : rig.outputs) {
            // The largest 32-bit value marks an IMU-rate output. Outputs with another tag are
            // counted as frame outputs below, so a late output for one of the early triggers,
            // tagged 5, would fail the test.
            if (o.tag == static_cast<std::uint32_t>(-1)) {
                ++imuOutputs;
                // One per IMU pair, in time order, on the IMU grid.
                EXPECT_NEAR(o.time, previousImuTime < 0 ? o.time : previousImuTime + 0.01, 1e-9);
                EXPECT_NEAR(o.time * 100, std::round(o.time * 100), 1e-6);
                EXPECT_NEAR(o.getPosition().x(), o.time, 1e-9) << "dead reckoning at 1 m/s";
                previousImuTime = o.time;
                continue;
            }
            ++frameOutputs;
            bool matched = false;
            for (const Output &b : rig.seen->backEndOutputs) {
                // Exact comparison works because the frame's time is carried through as the same
                // double, not recomputed.
                if (b.time != o.time) continue;
                matched = true;
                EXPECT_EQ(o.getPosition(), b.getPosition());
            }
            EXPECT_TRUE(matched) << "frame output at " << o.time;
        }
        // Back-end outputs are applied once a newer IMU pair arrived: from
        // the pair after the first frame on, every pair has its output.
        EXPECT_EQ(imuOutputs, c.imuRate ? static_cast<std::size_t>(std::lround((2.0 - firstBase) * 100)) : 0u);
        EXPECT_EQ(frameOutputs, c.frameOutputs ? rig.seen->backEndOutputs.size() - 1 : 0u);
    }
}

TEST(ControlEntry, FrontEndOutputsReachTheCallbackOneAtATimeAndInOrder) {
    Parameters parameters;
    parameters.odometry.useFrontEnd = true;
    parameters.odometry.outputAtImuTimes = true;
    parameters.odometry.outputAtFrameTimes = false;
    parameters.odometry.estimateTimeShift = false;
    auto seen = std::make_shared<Seen>();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // A plain vector without a lock: it relies on the very property under test, that callbacks do
    // not overlap.
    std::vector<double> imuTimes;
    {
        // The inner scope destroys the control, and with it the source of callbacks, before the
        // results are read.
        auto control = createControlWithBackEnd(
            parameters,
            [&](const Output &o) {
                // The previous value is nonzero only if another call has entered and not yet left.
                if (inside.fetch_add(1) != 0) overlapped = true;
                if (o.tag == static_cast<std::uint32_t>(-1)) imuTimes.push_back(o.time);
                // A callback that takes a while, as real consumers do.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                inside.fetch_sub(1);
            },
            [seen](std::unique_ptr<BackEnd>, bool) -> std::unique_ptr<BackEnd> {
                return std::make_unique<RecordingBackEnd>(seen);
            });
        constexpr int SAMPLES = 3000;
        // Gyro and accelerometer come from different threads, both draining, so either may try to
        // deliver outputs while the other does. This thread never waits; the pacing is in the gyro
        // and frame loop.
        std::thread accelerometer([&] {
            for (int k = 0; k < SAMPLES; ++k) {
                control->addAcc(0.01 * k, Eigen::Vector3d(0, 0, parameters.odometry.gravityMagnitude));
                control->drainFrontEndOutputs();
            }
        });
        for (int k = 0; k < SAMPLES; ++k) {
            const double t = 0.01 * k;
            if (k % 10 == 5) {
                // The worker lags behind the feeders; a back-end output is
                // applied only once a newer IMU pair arrives, so the feed
                // must not run away from it.
                for (int wait = 0; wait < 5000 && seen->frames.load() < k / 10; ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                auto frameSet = std::make_shared<tracker::FrameSet>();
                frameSet->reset(t, k / 10, nullptr);
                frameSet->inputTime = t;
                control->addFrameSet(frameSet);
                control->drainFrontEndOutputs();
            }
            control->addGyro(t, Eigen::Vector3d::Zero());
            control->drainFrontEndOutputs();
        }
        // Joined before the last drain, so that outputs from its final samples are included, and
        // before the scope ends, as the thread uses the control by reference.
        accelerometer.join();
        control->drainFrontEndOutputs();
    }
    EXPECT_FALSE(overlapped);
    // Without a minimum the order check below would pass on an empty list. The comparison there is
    // strict, so a repeated time fails as well as a reversed one.
    ASSERT_GT(imuTimes.size(), 100u);
    for (std::size_t i = 1; i < imuTimes.size(); ++i) ASSERT_LT(imuTimes[i - 1], imuTimes[i]) << i;
}

} // namespace control_entry_test
} // namespace odometry
} // namespace kelvaro
