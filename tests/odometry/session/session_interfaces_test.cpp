// The session's outward interfaces: the hooks a VPS handler would act
// through, the velocity generator across rebuilds, and what a connected
// debug publisher and a frame set's visualisation record receive.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/sensors/vps_handler.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/sync/debug_api.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "session_run.hpp"
#include "support/quiet_debug_api.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"

namespace kelvaro {
namespace session_interfaces_test {

odometry::Session &asSession(odometry::BackEnd &backEnd) { return dynamic_cast<odometry::Session &>(backEnd); }

// Records the reference altitudes handed to it.
class RecordingBarometer : public odometry::Barometer {
public:
    void reset() override {}
    void calibrate(double altitude, double time, double varianceScale) override {
        references.push_back({altitude, time, varianceScale});
    }
    bool isCalibrated() const override { return false; }
    void process(odometry::SyncedSample &) override {}
    std::optional<odometry::AltitudeSample> lastCorrectedAltitude() const override { return std::nullopt; }
    void setDebugPublisher(odometry::DebugPublisher *) override {}
    std::vector<std::array<double, 3>> references;
};

// A few seconds of a moving stereo rig, enough to initialise and track.
struct RunningSession {
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    std::unique_ptr<test::SyntheticSequence> sequence;
    RecordingBarometer barometer;
    std::unique_ptr<odometry::BackEnd> backEnd;

    explicit RunningSession(int frames) {
        settings.duration = 2.0;
        sequence = std::make_unique<test::SyntheticSequence>(settings, parameters);
        backEnd = odometry::createSession(parameters, nullptr, &barometer);
        test::runSession(*backEnd, *sequence, parameters, frames);
    }
    odometry::Session &session() { return asSession(*backEnd); }
};

TEST(SessionVpsHooks, ActOnTheFilterTheTrailAndTheBarometer) {
    RunningSession run(20);
    odometry::Session &session = run.session();
    ASSERT_FALSE(session.isAwaitingInitialization());
    odometry::VpsHandler::Callbacks &hooks = session;

    const Eigen::Vector3d position(1, 2, 3);
    const Eigen::Vector4d orientation(std::cos(0.3), 0, 0, std::sin(0.3));
    hooks.setPose(position, orientation, -1);
    EXPECT_TRUE(session.filter().position().isApprox(position, 1e-9));
    EXPECT_TRUE(session.filter().orientation().isApprox(orientation, 1e-9));

    const double before = session.filter().horizontalSpeed();
    hooks.updateHorizontalSpeed(0.0, 1e-6);
    EXPECT_LT(session.filter().horizontalSpeed(), before);
    hooks.updateDirection(90.0, Eigen::Vector3d(1, 0, 0), 1e-2, -1, -1.0);
    EXPECT_TRUE(session.filter().orientation().allFinite());

    hooks.markKeptFrame(5, std::nullopt);
    hooks.markKeptFrame(8, std::nullopt);
    EXPECT_EQ(session.poseTrailStore().keptFrameNumbers(), (std::vector<int>{5, 8}));
    hooks.markKeptFrame(9, 5); // frames numbered 5 or lower are released
    EXPECT_EQ(session.poseTrailStore().keptFrameNumbers(), (std::vector<int>{8, 9}));

    // Time first, altitude second: the barometer gets them the other way round.
    hooks.addReferenceAltitude(12.5, 101.0, 2.0);
    ASSERT_EQ(run.barometer.references.size(), 1u);
    EXPECT_EQ(run.barometer.references[0], (std::array<double, 3>{101.0, 12.5, 2.0}));

    odometry::VpsSample sample;
    EXPECT_EQ(test::errorText([&] { hooks.vpsVisualUpdate(sample, {}, nullptr); }),
        "Kelvaro error: VPS integration is not supported in this build");
}

TEST(SessionVelocityGenerator, ReenabledByARebuildAndAbsentForHorizontalGlobalPositions) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    odometry::VelocityGenerator *generator = asSession(*backEnd).sessionCore()->velocityGenerator.get();
    ASSERT_NE(generator, nullptr);
    // Stopped, as a real velocity input or the end of initialisation does.
    generator->setEnabled(false);
    auto rebuilt = odometry::recreateSession(std::move(backEnd), nullptr, false);
    ASSERT_EQ(asSession(*rebuilt).sessionCore()->velocityGenerator.get(), generator);
    for (const double t : {0.0, 2.5}) {
        slam::PoseSample pose;
        pose.time = t;
        pose.position = Eigen::Vector3d(t, 0, 0);
        generator->addPoseSample(pose);
    }
    bool hasVelocity = false;
    odometry::VelocitySample velocity;
    generator->generate(2.5, hasVelocity, velocity);
    EXPECT_TRUE(hasVelocity);

    parameters.odometry.gnssHorizontalOnly = true;
    auto horizontal = odometry::createSession(parameters, nullptr, nullptr);
    EXPECT_EQ(asSession(*horizontal).sessionCore()->velocityGenerator, nullptr);
}

class RecordingPublisher : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishRecord(const OutputFiller &fill) override {
        Output record;
        fill(record);
        ++records[record.name];
    }
    void publishFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &, std::shared_ptr<const void>) override {
        ++frames;
    }
    void publishImuSample(double, const std::array<double, 3> &gyroscope, const std::array<double, 3> &,
        const std::array<double, 3> &, const std::array<double, 3> &, const std::array<double, 4> &) override {
        ++imuSamples;
        for (double g : gyroscope) finite = finite && std::isfinite(g);
    }
    void publishOutputPose(double time, const std::array<double, 3> &, const std::array<double, 4> &) override {
        outputTimes.push_back(time);
    }
    void publishOutputRates(const std::array<float, 3> &, const std::array<float, 3> &) override { ++rates; }
    std::map<std::string, int> records;
    int frames = 0;
    int imuSamples = 0;
    int rates = 0;
    bool finite = true;
    std::vector<double> outputTimes;
};

class PublisherApi : public test::QuietDebugApi {
public:
    explicit PublisherApi(odometry::DebugPublisher *publisher) : sink(publisher) {}
    odometry::DebugPublisher *publisher() override { return sink; }
    odometry::DebugPublisher *sink;
};

// Every sample reports its corrected IMU vectors, every frame its frame
// record and time, and every output its rates and pose; a frame set that
// carries a visualisation record gets the map points' pixels per tracker
// frame and the frames' images.
TEST(SessionDebugPublisher, ReceivesTheCallsOfEachStepAndFillsVisualisationRecords) {
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    settings.duration = 1.5;
    test::SyntheticSequence sequence(settings, parameters);
    auto backEnd = odometry::createSession(parameters, nullptr, nullptr);
    RecordingPublisher publisher;
    PublisherApi api(&publisher);
    backEnd->connectDebugAPI(api);

    int samples = 0, frameSamples = 0;
    const test::SessionRunRecords outputs =
        test::runSession(*backEnd, sequence, parameters, 30, [&](const odometry::SyncedSample &sample) {
            ++samples;
            if (!sample.frameSet) return;
            ++frameSamples;
        });
    ASSERT_GT(frameSamples, 20);
    EXPECT_EQ(publisher.records["frame"], frameSamples);
    EXPECT_GT(publisher.imuSamples, 0);
    EXPECT_LE(publisher.imuSamples, samples);
    EXPECT_TRUE(publisher.finite);
    // Frames before initialisation that give no output are not published; a
    // start in motion waits for its alignment with the IMU (under half a
    // second with stereo).
    EXPECT_EQ(static_cast<std::size_t>(publisher.frames), outputs.size());
    EXPECT_GE(publisher.frames, frameSamples - 15);
    EXPECT_GT(publisher.frames, 0);
    EXPECT_EQ(publisher.outputTimes.size(), outputs.size());
    EXPECT_GT(publisher.rates, 0);

    // The frame step fills a record that a frame set brings along.
    auto frameSet = sequence.frameSet(30, parameters);
    auto record = std::make_shared<odometry::FrameVisualization>();
    record->mapPointIds = {7, 7, 7}; // left over from an earlier use
    frameSet->visualization = record;
    odometry::SyncedSample sample;
    sample.time = sample.accelerometerTime = sequence.frameTime(30);
    sample.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    sample.frameSet = frameSet;
    odometry::Output out;
    backEnd->process(sample, {}, nullptr, std::nullopt, nullptr, out);
    ASSERT_EQ(record->mapPointPixels.size(), 2u); // one list per tracker frame, no map points
    EXPECT_TRUE(record->mapPointPixels[0].empty());
    EXPECT_TRUE(record->mapPointIds.empty()); // SLAM off
    ASSERT_EQ(record->frameBitmaps.size(), 2u);
    EXPECT_NE(record->frameBitmaps[0], nullptr);
}

} // namespace session_interfaces_test
} // namespace kelvaro
