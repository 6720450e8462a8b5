/*
 * Checks four small helpers of the odometry session: velocity derived from poses, standstill
 * detection from accelerometer readings, preparation of magnetometer samples, and the skipping of
 * repeated camera images. The objects under test are built inside the test that uses them, so no
 * history passes from one test to the next. Within a test the order of calls matters, because the
 * helpers judge a new sample against the ones fed before it; adding or dropping a call shifts the
 * expectations that follow. Random input comes from fixed seeds, and small recording classes take
 * the place of the debug publisher and the tracker control so that callbacks can be counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "error_text.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/session/duplicate_frame_check.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/session/zero_velocity_detector.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "support/imu_generator.hpp"
#include "support/trajectory.hpp"
#include "tracker/debug_publisher.hpp"

namespace kelvaro {
namespace odometry {
namespace sensor_components_test {

// Sets time and position alone and leaves the other members at their defaults, as the velocity
// tests compare nothing but displacement over time.
slam::PoseSample poseAt(double t, const Eigen::Vector3d &p) {
    slam::PoseSample s;
    s.time = t;
    s.position = p;
    return s;
}

// The result shows which older sample was picked: from the pose at 0.0 it is (5, 2.5, 0) / 2.5 =
// (2, 1, 0), while from the nearer pose at 1.0 it would be (4, 2.5, 0) / 1.5, about (2.67, 1.67,
// 0).
TEST(VelocityGenerator, FiniteDifferenceOverTheConfiguredSpan) {
    Parameters parameters;
    auto generator = createVelocityGenerator(parameters);
    bool has = false;
    VelocitySample v;
    generator->addPoseSample(poseAt(0.0, Eigen::Vector3d(0, 0, 0)));
    generator->addPoseSample(poseAt(1.0, Eigen::Vector3d(1, 0, 0)));
    generator->generate(1.0, has, v);
    EXPECT_FALSE(has) << "no sample 2 s older than the newest";
    generator->addPoseSample(poseAt(2.5, Eigen::Vector3d(5, 2.5, 0)));
    // If this pose with a repeated time replaced the one before it, the x velocity would come out
    // as 100 / 2.5 = 40 m/s instead of 2.
    generator->addPoseSample(poseAt(2.5, Eigen::Vector3d(100, 0, 0))); // not newer: ignored
    generator->generate(2.5, has, v);
    ASSERT_TRUE(has);
    EXPECT_TRUE(v.generated);
    EXPECT_EQ(v.time, 2.5);
    // The walk stops at the first sample at least 2 s older: the one at 0.0.
    EXPECT_TRUE(v.velocity.isApprox(Eigen::Vector3d(2.0, 1.0, 0.0)));
    EXPECT_EQ(v.covariance, Eigen::Matrix3d::Identity());
}

// The older pose is well past the 2 s minimum, so it takes an upper limit on the span to refuse
// this pair. Without one the result would be 1 / 6.5 m/s on each axis.
TEST(VelocityGenerator, NoVelocityFromSamplesTooFarApart) {
    Parameters parameters;
    auto generator = createVelocityGenerator(parameters);
    generator->addPoseSample(poseAt(0.0, Eigen::Vector3d::Zero()));
    generator->addPoseSample(poseAt(6.5, Eigen::Vector3d::Ones()));
    bool has = false;
    VelocitySample v;
    generator->generate(6.5, has, v);
    EXPECT_FALSE(has);
}

// The flag is input as well as output: true on entry means the caller already holds a velocity,
// which must come back unchanged. That single call also switches generation off, so the later
// request yields nothing although the poses at 2.0 and 4.0 are 2 s apart.
TEST(VelocityGenerator, RealVelocityDisablesGenerationForGood) {
    Parameters parameters;
    auto generator = createVelocityGenerator(parameters);
    generator->addPoseSample(poseAt(0.0, Eigen::Vector3d::Zero()));
    generator->addPoseSample(poseAt(2.0, Eigen::Vector3d::Ones()));
    bool has = true;
    VelocitySample real;
    real.velocity = Eigen::Vector3d(7, 7, 7);
    generator->generate(2.0, has, real);
    EXPECT_EQ(real.velocity, Eigen::Vector3d(7, 7, 7));
    generator->addPoseSample(poseAt(4.0, Eigen::Vector3d::Zero()));
    has = false;
    VelocitySample v;
    generator->generate(4.0, has, v);
    EXPECT_FALSE(has);
}

// Returns n values of Gaussian noise around a level, the same ones on each run for a given seed.
// Callers that need independent axes must pass different seeds.
std::vector<double> noisySignal(int n, double level, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, noise);
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(level + normal(rng));
    return out;
}

TEST(ZeroVelocityDetector, StillOnlyAfterTheWindowsFitStillnessForAWindowMore) {
    Parameters parameters;
    ZeroVelocityDetector detector(parameters);
    const int n = static_cast<int>(parameters.odometry.stationarityTestWindow);
    // One value more than two windows: indices 0 to 2n - 1 are the rest, and index 2n is kept for
    // the sample of motion at the end.
    const auto x = noisySignal(2 * n + 1, 0.1, 0.01, 1), y = noisySignal(2 * n + 1, -0.2, 0.01, 2),
               z = noisySignal(2 * n + 1, 9.81, 0.01, 3);
    // The windows are full after n + 1 samples; the verdict needs them to
    // fit stillness at n samples in a row.
    for (int i = 0; i < 2 * n - 1; ++i) {
        detector.addSample(Eigen::Vector3d(x[i], y[i], z[i]));
        EXPECT_FALSE(detector.isStationary()) << "still after " << i + 1 << " samples";
    }
    // With n = 50 the windows fill at sample 51, and samples 51 to 100 are the 50 fits in a row.
    // The loop above stops after 99 samples, so this one is the 100th and must turn the verdict.
    detector.addSample(Eigen::Vector3d(x[2 * n - 1], y[2 * n - 1], z[2 * n - 1]));
    EXPECT_TRUE(detector.isStationary());
    // The first sample of motion ends it.
    detector.addSample(Eigen::Vector3d(x[2 * n] + 1.0, y[2 * n], z[2 * n]));
    EXPECT_FALSE(detector.isStationary());
}

// What the device's accelerometer reads on the hand-held walk of the
// end-to-end tests, with datasheet noise and initial biases: in motion the
// detector must never call the device still (its zero-velocity update would
// drag the estimate), and at rest it must within the rest.
struct DetectorRun {
    double stillWhileMoving = 0; // seconds judged still at a speed above 5 cm/s
    // Stays at -1 if the detector gives no still verdict, so a caller has to check for a negative
    // value before comparing it with an upper limit.
    double firstStill = -1;      // time of the first still verdict
};

// Runs a fresh detector over synthetic accelerometer samples and compares its verdict with the
// true speed of the trajectory at the same time. The window is counted in samples, so it is scaled
// with the rate (50 at 200 Hz, 100 at 400 Hz), and it has to be set before the detector is
// constructed from the parameters.
DetectorRun runDetector(const test::SmoothTrajectory &trajectory, double rate, double duration, unsigned seed) {
    Parameters parameters;
    // A quarter of a second of samples, as the OAK plug-in sets it.
    parameters.odometry.stationarityTestWindow = std::round(0.25 * rate);
    test::ImuNoise noise = test::ImuNoise::datasheet();
    noise.drawInitialBiases(0.006, 0.06, seed);
    ZeroVelocityDetector detector(parameters);
    DetectorRun run;
    for (const test::ImuSample &sample : test::generateImu(trajectory, rate, duration, noise, seed, 9.81)) {
        detector.addSample(sample.accelerometer);
        if (!detector.isStationary()) continue;
        if (run.firstStill < 0) run.firstStill = sample.time;
        // Each wrongly still sample adds its own duration, 5 ms at 200 Hz. The 5 cm/s margin
        // excuses the slow beginning of a motion that eases out of rest.
        if (trajectory.at(sample.time).velocity.norm() > 0.05) run.stillWhileMoving += 1.0 / rate;
    }
    return run;
}

TEST(ZeroVelocityDetector, HandheldWalkIsNeverStillAndARestIs) {
    for (const double rate : {200.0, 400.0}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            // A start in full motion, at another point of the walk each time.
            test::SmoothTrajectory moving = test::SmoothTrajectory::handheld(Eigen::Vector3d::Zero());
            moving.restDuration = 0;
            moving.rampDuration = 0;
            // Gives offsets of 7.5, 13 and 18.5 for the three seeds. With rest and ramp at zero
            // the first sample is already in motion.
            moving.motionOffset = 2.0 + 5.5 * seed;
            // Comparing with exactly zero is sound here, since the sum stays untouched unless a
            // sample is misjudged; a single one makes the test fail.
            EXPECT_EQ(runDetector(moving, rate, 10.0, seed).stillWhileMoving, 0.0)
                << rate << " Hz, seed " << seed;
            // One second at rest, then easing into the walk.
            test::SmoothTrajectory resting = test::SmoothTrajectory::handheld(Eigen::Vector3d::Zero());
            resting.restDuration = 1.0;
            const DetectorRun run = runDetector(resting, rate, 4.0, seed);
            EXPECT_EQ(run.stillWhileMoving, 0.0) << rate << " Hz, seed " << seed;
            // Needed beside the upper limit below, because the -1 of a run without a still verdict
            // would pass that limit.
            EXPECT_GE(run.firstStill, 0.0) << rate << " Hz, seed " << seed;
            // Two windows of a quarter second put the earliest verdict at about 0.5 s. The limit
            // leaves some 0.3 s for samples that do not fit stillness, yet ends before the 1 s
            // rest does.
            EXPECT_LT(run.firstStill, 0.8) << rate << " Hz, seed " << seed;
        }
    }
}

TEST(ZeroVelocityDetector, MovingOrConstantSignalsAreNotStationary) {
    Parameters parameters;
    const int n = static_cast<int>(parameters.odometry.stationarityTestWindow);
    {
        // A drifting level (large spread) fails the deviation test.
        ZeroVelocityDetector detector(parameters);
        const auto noise = noisySignal(n + 1, 0.0, 0.01, 4);
        for (int i = 0; i <= n; ++i) detector.addSample(Eigen::Vector3d(0.05 * i + noise[i], 0, 9.81 + noise[i]));
        EXPECT_FALSE(detector.isStationary());
    }
    {
        // A perfectly constant axis leaves the slope undefined.
        ZeroVelocityDetector detector(parameters);
        const auto noise = noisySignal(n + 1, 0.0, 0.01, 5);
        // The one noise series is read backwards for z, so that x and z do not carry identical
        // noise.
        for (int i = 0; i <= n; ++i) detector.addSample(Eigen::Vector3d(noise[i], 1.0, 9.81 + noise[n - i]));
        EXPECT_FALSE(detector.isStationary());
    }
}

// The range is enforced when the detector is constructed, and the lower bound of 3 is itself
// allowed. NaN has its own row because it compares false with both bounds: a check asking whether
// the value is below 3 or above 1e6 would let it through. The texts also pin how the value is
// printed, such as 2e+06.
TEST(ZeroVelocityDetector, WindowOutsideItsRangeIsRefused) {
    const struct {
        double window;
        const char *expected;
    } cases[] = {
        {2.0, "Kelvaro error: stationarityTestWindow must be between 3 and 1e6 (current value 2)"},
        {std::nan(""), "Kelvaro error: stationarityTestWindow must be between 3 and 1e6 (current value nan)"},
        {2e6, "Kelvaro error: stationarityTestWindow must be between 3 and 1e6 (current value 2e+06)"},
    };
    for (const auto &c : cases) {
        Parameters parameters;
        parameters.odometry.stationarityTestWindow = c.window;
        EXPECT_EQ(test::errorText<std::runtime_error>([&] { ZeroVelocityDetector detector(parameters); }), c.expected);
    }
    Parameters smallest;
    smallest.odometry.stationarityTestWindow = 3.0;
    EXPECT_NO_THROW(ZeroVelocityDetector detector(smallest));
}

// Five values make four differences, -2, 2.2, -2.1 and 2, which is what fills a window of length
// 4. Each is set against the level before it (1, -1, 1.2, -0.9), giving a slope of about -2 and so
// a strongly negative statistic. Until the window is full the statistic reads 0.
TEST(ZeroVelocityDetector, DifferenceWindowStatistics) {
    DifferenceWindow window(4);
    EXPECT_FALSE(window.isFull());
    EXPECT_EQ(window.tStatistic(), 0.0);
    // Alternating values: the differences fall as the level rises.
    for (double v : {1.0, -1.0, 1.2, -0.9, 1.1}) window.addSample(v);
    ASSERT_TRUE(window.isFull());
    EXPECT_LT(window.tStatistic(), -3.8);
    // The newest value, 1.1, is left out on purpose: it has no difference following it, so it does
    // not belong to the levels whose deviation is measured.
    Eigen::VectorXd previous(4);
    previous << 1.0, -1.0, 1.2, -0.9;
    EXPECT_NEAR(window.levelDeviation(), sampleStandardDeviation(previous), 1e-12);
    EXPECT_EQ(test::errorText<std::runtime_error>([] { DifferenceWindow tooShort(2); }),
        "Kelvaro error: difference window length 2 is below 3");
}

// Keeps the arguments of the latest magnetometer call and counts the calls, so that a test can
// tell a missing callback from one that delivered zeros.
struct MagnetometerRecorder : DebugPublisher {
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishMagnetometer(double t, const std::array<float, 3> &m, const std::array<float, 3> &e) override {
        time = t;
        measured = m;
        expected = e;
        ++calls;
    }
    double time = 0;
    std::array<float, 3> measured{}, expected{};
    int calls = 0;
};

// The setting is 5 in all rows, so the first three show that a nonzero world field overrides it
// and the last that a zero field falls back to it. The nonzero rows fit 90 degrees minus atan2(y,
// x): (0, 1, 0) gives 0 and (1, 0, 0) gives 90. A purely vertical field also gives 90, as atan2(0,
// 0) is 0.
TEST(MagnetometerState, DeclinationFromTheWorldFieldOrTheSetting) {
    struct Case {
        Eigen::Vector3d world;
        double setting;
        double declination;
    };
    const std::vector<Case> cases = {
        {Eigen::Vector3d(0, 1, 0), 5.0, 0.0},
        {Eigen::Vector3d(1, 0, 0), 5.0, 90.0},
        {Eigen::Vector3d(0, 0, -1), 5.0, 90.0},
        {Eigen::Vector3d::Zero(), 5.0, 5.0},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        parameters.odometry.magneticDeclinationDegrees = c.setting;
        auto state = createMagnetometerState(parameters);
        MagnetometerSample sample;
        sample.time = 1.0;
        sample.field = Eigen::Vector3d(0.2, 0.3, 0.4);
        sample.worldMagneticField = c.world;
        // Keeps possible warnings out of the test output; the captured text is dropped, since the
        // next test is the one that checks the wording.
        testing::internal::CaptureStderr();
        const MagnetometerRecord record = state->prepare(sample);
        testing::internal::GetCapturedStderr();
        EXPECT_NEAR(record.declinationDegrees, c.declination, 1e-12) << c.world.transpose();
        EXPECT_EQ(record.field, sample.field);
        EXPECT_EQ(record.worldMagneticField, c.world);
    }
}

TEST(MagnetometerState, ZeroDeclinationWarnsOnceAndFieldIsRotated) {
    Parameters parameters;
    parameters.imuToMagnetometer << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    auto state = createMagnetometerState(parameters);
    MagnetometerSample sample;
    sample.field = Eigen::Vector3d(1, 2, 3);
    testing::internal::CaptureStderr();
    const MagnetometerRecord record = state->prepare(sample);
    // The second call is there for the warning: the captured text must hold it once, not twice.
    state->prepare(sample);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, use "
        "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n");
    // The transpose takes the reading from the magnetometer frame to the IMU frame: (1, 2, 3)
    // becomes (-2, 1, 3). The untransposed matrix would give (2, -1, 3), so a mix-up of the two
    // directions shows.
    EXPECT_EQ(record.field, parameters.imuToMagnetometer.transpose() * sample.field);
}

TEST(MagnetometerState, DebugDirections) {
    Parameters parameters;
    parameters.odometry.magneticDeclinationDegrees = 90.0;
    MagnetometerRecord record;
    record.time = 2.0;
    record.field = Eigen::Vector3d(3, 0, 4);
    // A null publisher must be accepted. The recorder does not exist yet, so the count of one
    // checked below belongs to the second call.
    publishMagnetometerDebug(parameters, record, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), nullptr);
    MagnetometerRecorder publisher;
    publishMagnetometerDebug(parameters, record, Eigen::Vector3d(0, 0, 4), Eigen::Vector4d(1, 0, 0, 0), &publisher);
    ASSERT_EQ(publisher.calls, 1);
    EXPECT_EQ(publisher.time, 2.0);
    // (3, 0, 4) less the offset (0, 0, 4) is (3, 0, 0), which has unit length as (1, 0, 0).
    // Without the offset it would be (0.6, 0, 0.8). The identity orientation, w first, leaves the
    // axes as they are.
    EXPECT_EQ(publisher.measured, (std::array<float, 3>{1, 0, 0}));
    // Declination 90 degrees: the field points east.
    EXPECT_NEAR(publisher.expected[0], 1.0f, 1e-6f);
    EXPECT_NEAR(publisher.expected[1], 0.0f, 1e-6f);
    record.worldMagneticField = Eigen::Vector3d(0, 2, 0);
    publishMagnetometerDebug(parameters, record, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), &publisher);
    // A world field in the record takes precedence over the 90 degree setting, which would have
    // given (1, 0, 0), and is scaled from length 2 to 1.
    EXPECT_EQ(publisher.expected, (std::array<float, 3>{0, 1, 0}));
}

// Does nothing but count resets of the motion reference, the one effect on the tracker that the
// duplicate tests look at.
class CountingTrackerControl : public TrackerControl {
public:
    void apply(const OpticalFlowPredictorCallbacks &, std::shared_ptr<tracker::FrameSet>, const Input &,
        Output &) override {}
    void blacklistTrack(int) override {}
    void resetMotionReference() override { ++resets; }
    void setDebugPublisher(DebugPublisher *) override {}
    int resets = 0;
};

// Holds a two-camera rig and what the duplicate check works on, so that one check object sees the
// whole series of frame sets in a test.
struct DuplicateRig {
    DuplicateRig()
        : builder({test::pinholeCamera({}), test::pinholeCamera({})},
              {test::imuToCameraTransform(Eigen::Vector3d(0, 0.05, 0)), test::imuToCameraTransform(Eigen::Vector3d(0, -0.05, 0))}),
          store(parameters) {}

    // Makes an image whose pixels depend on the seed alone. The returned cv::Mat and the stored
    // one share a single pixel buffer, so writing to one would change the other; tests use clone()
    // when they need a separate copy.
    cv::Mat image(int seed) {
        cv::Mat m(400, 640, CV_8UC1);
        cv::RNG rng(seed);
        rng.fill(m, cv::RNG::UNIFORM, 0, 255);
        images.push_back(m);
        return m;
    }

    // Returns true when the frame set is to be processed and false when it is to be skipped as a
    // repeat. Each call builds a new frame set with the next index, so repeats can be told by
    // their images but not by their number.
    bool check(double t, const std::vector<cv::Mat> &frameImages) {
        auto frameSet = builder.build(frameImages, t, index++, parameters);
        return duplicateCheck->check(frameSet, store, trackerControl);
    }

    // Must stay declared before the store and the duplicate check: members are initialised in
    // order of declaration, and both are constructed from these parameters.
    Parameters parameters;
    test::FrameSetBuilder builder;
    TrackStore store;
    CountingTrackerControl trackerControl;
    std::unique_ptr<DuplicateFrameCheck> duplicateCheck = createDuplicateFrameCheck(parameters);
    std::vector<cv::Mat> images;
    int index = 0;
};

// The clones have equal pixels at different addresses, so a repeat has to be found by content. The
// first three sets are processed even though their images are equal, because there is nothing to
// compare with until the third.
TEST(DuplicateFrameCheck, RepeatedImagesAreSkippedUntilTheMaximumGap) {
    DuplicateRig rig;
    const cv::Mat a = rig.image(1), b = rig.image(2);
    EXPECT_TRUE(rig.check(1.0, {a, b})) << "first frame set";
    EXPECT_TRUE(rig.check(1.1, {a.clone(), b.clone()})) << "the reference list is sized first";
    EXPECT_TRUE(rig.check(1.2, {a.clone(), b.clone()})) << "no reference images yet";
    EXPECT_FALSE(rig.check(1.3, {a.clone(), b.clone()}));
    // The gap is measured from the last processed set, not from the last one seen: 1.45 - 1.2 =
    // 0.25 s is within the limit, and 1.55 - 1.2 = 0.35 s is beyond it. Were skipped sets counted,
    // 1.55 would be 0.1 s after 1.45 and be skipped too.
    EXPECT_FALSE(rig.check(1.45, {a.clone(), b.clone()}));
    // More than 0.3 s since the last processed frame (1.2).
    EXPECT_TRUE(rig.check(1.55, {a.clone(), b.clone()}));
    // Neither skipping a full repeat nor processing one because of the gap resets the motion
    // reference; it takes one camera repeating while the other changes.
    EXPECT_EQ(rig.trackerControl.resets, 0);
    EXPECT_TRUE(rig.check(1.6, {rig.image(3), b.clone()}));
    EXPECT_EQ(rig.trackerControl.resets, 1) << "camera 1 stayed frozen while camera 0 moved";
}

TEST(DuplicateFrameCheck, FrozenCameraDropsItsObservations) {
    DuplicateRig rig;
    const cv::Mat b = rig.image(10);
    EXPECT_TRUE(rig.check(1.0, {rig.image(11), b}));
    EXPECT_TRUE(rig.check(1.1, {rig.image(12), rig.image(13)}));
    // Braced lists are evaluated from left to right, so image 15 is the last one stored and is the
    // picture of camera 1 in this set.
    EXPECT_TRUE(rig.check(1.2, {rig.image(14), rig.image(15)}));
    EXPECT_EQ(rig.trackerControl.resets, 0);
    // Has to be taken before the next call to image(), which appends another picture. It is a copy
    // of the cv::Mat header, not a reference into the vector, so it stays valid when the vector
    // grows.
    const cv::Mat frozen = rig.images.back();
    EXPECT_TRUE(rig.check(1.3, {rig.image(16), frozen.clone()}));
    EXPECT_EQ(rig.trackerControl.resets, 1);
}

} // namespace sensor_components_test
} // namespace odometry
} // namespace kelvaro
