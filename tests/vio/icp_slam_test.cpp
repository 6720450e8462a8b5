// A Vio with SLAM and ICP fed a rendered RGB-D recording of a loop round the
// room, with a noisy, biased IMU and a start in motion: consecutive
// keyframes register against their predecessors, and the return to the
// start is closed from the depth clouds alone while re-recognition is
// refused every candidate. What SLAM did is read through the debug
// interface, on the SLAM thread.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/internal_api.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "odometry/sync/debug_api.hpp"
#include "rendered_vio_run.hpp"
#include "slam/registration/icp.hpp"
#include "support/depth_frames.hpp"
#include "support/quiet_debug_api.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace icp_slam {

using namespace rendered_run;

constexpr double RAW_DEPTH_SCALE = 0.001; // the renderer's depth maps are in millimetres

// What the SLAM steps reported; written on the SLAM thread.
class IcpRecorder : public slam::DebugPublisher {
public:
    void beginPublication() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++steps;
        loopClosuresInMap = 0;
    }
    void publishConsecutiveIcp(const slam::ICP::Result &result, const util::SE3 &, const util::SE3 &) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++consecutiveAttempts;
        if (result.success) ++consecutiveSucceeded;
    }
    void publishProximityIcp(const slam::ICP::Result &result, const util::SE3 &, const util::SE3 &) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (result.success) ++proximityRegistered;
    }
    void publishLoopClosure(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++loopClosuresInMap;
    }
    void reportLoopClosureStage(slam::LoopClosureStage stage) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (stage == slam::LoopClosureStage::Accepted) ++recognisedLoops;
    }

    std::mutex mutex;
    int steps = 0;
    int consecutiveAttempts = 0;
    int consecutiveSucceeded = 0;
    int proximityRegistered = 0;
    int loopClosuresInMap = 0; // in the newest publication
    int recognisedLoops = 0;
};

// The odometry's own publications, not looked at (without a publisher the
// session connects no SLAM publisher either).
class SilentPublisher : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
};

// Hands SLAM the recorder; the odometry's own channels stay silent.
class SlamOnlyApi : public test::QuietDebugApi {
public:
    explicit SlamOnlyApi(IcpRecorder &recorder) : recorder(recorder) {}
    odometry::DebugPublisher *publisher() override { return &silent; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int, int) override {
        return std::make_unique<Forwarder>(recorder);
    }

private:
    // The SLAM side owns its publisher; the recorder outlives the Vio.
    class Forwarder : public slam::DebugPublisher {
    public:
        explicit Forwarder(IcpRecorder &target) : target(target) {}
        void beginPublication() override { target.beginPublication(); }
        void publishConsecutiveIcp(const slam::ICP::Result &r, const util::SE3 &a, const util::SE3 &b) override {
            target.publishConsecutiveIcp(r, a, b);
        }
        void publishProximityIcp(const slam::ICP::Result &r, const util::SE3 &a, const util::SE3 &b) override {
            target.publishProximityIcp(r, a, b);
        }
        void publishLoopClosure(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double w) override {
            target.publishLoopClosure(a, b, w);
        }
        void reportLoopClosureStage(slam::LoopClosureStage stage) override { target.reportLoopClosureStage(stage); }

    private:
        IcpRecorder &target;
    };
    IcpRecorder &recorder;
    SilentPublisher silent;
};

SequenceSettings loopAroundTheRoom() {
    SequenceSettings s;
    // Camera 1 gives the depth camera its baseline in the calibration; only
    // camera 0's image and depth are fed.
    s.cameraCount = 2;
    s.motion = SequenceMotion::loop;
    s.loopPeriod = 12.0;
    // 0.68 m/s: consecutive keyframes stand farther apart than the
    // redundancy distance, so the first turn stays in the map.
    s.loopRadius = 1.3;
    s.duration = 15.0; // back at the start after 12 s, then a little further
    s.movingStart = true;
    s.room.supersampling = 1;
    // A wide-angle depth camera (116° x 90°) in a room with furniture along
    // the walls: most views hold surfaces facing several ways. A narrow view
    // of one wall leaves a registration free to slide along it, which the
    // eigenvalue test rightly refuses.
    s.intrinsics.focalLength = 200.0;
    s.room.minCorner = Eigen::Vector3d(-2.5, -2.5, 0.0);
    s.room.maxCorner = Eigen::Vector3d(2.5, 2.5, 2.2);
    const double boxes[][6] = {
        {1.7, -1.9, 0.0, 2.5, -1.0, 0.7}, {1.6, 0.3, 0.0, 2.5, 1.0, 1.3}, {-2.5, -0.8, 0.0, -1.8, 0.2, 0.8},
        {-2.5, 1.2, 0.0, -1.6, 2.1, 1.2}, {-0.4, 1.8, 0.0, 0.5, 2.5, 1.0}, {1.2, 1.9, 0.0, 2.0, 2.5, 1.5},
        {-1.9, -2.5, 0.0, -1.0, -1.8, 0.9}, {0.2, -2.5, 0.0, 0.9, -2.0, 1.4}, {1.9, -0.6, 1.6, 2.5, 0.0, 2.2},
        {-2.5, -2.2, 1.5, -2.0, -1.5, 2.2}, {-1.2, 2.0, 1.7, -0.6, 2.5, 2.2}};
    for (const auto &b : boxes) {
        RoomBox box;
        box.minCorner = Eigen::Vector3d(b[0], b[1], b[2]);
        box.maxCorner = Eigen::Vector3d(b[3], b[4], b[5]);
        s.room.texturedBoxes.push_back(box);
    }
    return s;
}

struct IcpRun {
    TrackingStatus lastStatus = TrackingStatus::INIT;
    int outputs = 0;
};

// Plays the RGB-D loop (its first `frames` frames, -1: all) into a Vio with
// SLAM and the given settings; the recorder hears the SLAM steps.
IcpRun playRgbdLoop(const SyntheticSequence &sequence, const std::string &settings, IcpRecorder &recorder,
    int frames) {
    const std::string configuration = "blockingReplay: true\nuseStereo: true\nuseSlam: true\n" + settings +
        "openCvThreadCount: " + std::to_string(openCvThreadsFromEnvironment()) + "\n";
    std::unique_ptr<Vio> vio =
        Vio::builder().setConfigurationYAML(configuration).setCalibrationJSON(sequence.calibrationJson()).build();
    SlamOnlyApi api(recorder);
    dynamic_cast<api::InternalAPI &>(*vio).connectDebugAPI(api);
    std::mutex outputMutex;
    IcpRun run;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (out->tag < 0) return;
        run.lastStatus = out->status;
        ++run.outputs;
    });
    const PinholeIntrinsics &intrinsics = sequence.settings.intrinsics;
    sequence.play(
        frames,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, toApi(s.gyroscope));
            vio->addAcc(s.time, toApi(s.accelerometer));
        },
        [&](int k) {
            Eigen::Matrix3d cameraToWorld;
            Eigen::Vector3d centre;
            sequence.cameraPose(0, sequence.frameTime(k), cameraToWorld, centre);
            cv::Mat image = sequence.room.render(intrinsics, cameraToWorld, centre);
            sequence.addImageNoise(image, k, 0);
            cv::Mat depth = renderDepthMillimetres(sequence.room, intrinsics, cameraToWorld, centre);
            vio->addFrameRGBD(sequence.frameTime(k), image.cols, image.rows, image.data, depth.data, ColorFormat::GRAY,
                ColorFormat::GRAY16, RAW_DEPTH_SCALE, k);
        });
    vio.reset();
    return run;
}

TEST(VioIcpSlam, RgbdLoopRegistersKeyframesAndClosesTheLoopFromGeometry) {
    const SyntheticSequence sequence(loopAroundTheRoom(), odometry::Parameters());
    IcpRecorder recorder;
    const IcpRun run = playRgbdLoop(sequence,
        "icpEnabled: true\ncomputePointCloudNormals: true\n"
        "icpProximityDetection: true\n"
        // A closure also corrects the map by multiway registration.
        "multiwayRegistrationAfterLoopClosure: true\n"
        // Re-recognition never has enough matches: a loop can only come from
        // the clouds.
        "reRecognitionMinMatches: 1000000\n",
        recorder, -1);
    const TrackingStatus lastStatus = run.lastStatus;

    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::printf("%d SLAM steps, %d consecutive registrations, %d succeeded, %d proximity, %d loop closures\n",
        recorder.steps, recorder.consecutiveAttempts, recorder.consecutiveSucceeded, recorder.proximityRegistered,
        recorder.loopClosuresInMap);
    EXPECT_EQ(lastStatus, TrackingStatus::TRACKING);
    ASSERT_GT(recorder.steps, 20);
    // Every step after the first has a previous keyframe with a cloud and
    // registers against it.
    EXPECT_EQ(recorder.consecutiveAttempts, recorder.steps - 1);
    EXPECT_GE(recorder.consecutiveSucceeded, 0.8 * (recorder.steps - 1));
    EXPECT_EQ(recorder.recognisedLoops, 0);
    EXPECT_GE(recorder.proximityRegistered, 1);
    EXPECT_GE(recorder.loopClosuresInMap, 1);
}

// `icpEnabled` alone: the depth clouds come without normals, which the
// point-to-plane minimiser needs. The session once ended on the SLAM thread
// after about 20 outputs ("Point to plane error minimizer requires normals");
// the keyframe clouds now get normals of their own and register.
TEST(VioIcpSlam, IcpEnabledAloneRegistersTheDepthClouds) {
    const SyntheticSequence sequence(loopAroundTheRoom(), odometry::Parameters());
    IcpRecorder recorder;
    const double seconds = 5.0;
    const IcpRun run = playRgbdLoop(
        sequence, "icpEnabled: true\n", recorder, static_cast<int>(seconds * sequence.settings.frameRate));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::printf("%d outputs, %d SLAM steps, %d consecutive registrations, %d succeeded\n", run.outputs,
        recorder.steps, recorder.consecutiveAttempts, recorder.consecutiveSucceeded);
    EXPECT_EQ(run.lastStatus, TrackingStatus::TRACKING);
    // Outputs to the end (the first ones come once the estimate has started).
    EXPECT_GT(run.outputs, static_cast<int>(0.8 * seconds * sequence.settings.frameRate));
    ASSERT_GT(recorder.steps, 8);
    EXPECT_EQ(recorder.consecutiveAttempts, recorder.steps - 1);
    EXPECT_GE(recorder.consecutiveSucceeded, 0.8 * (recorder.steps - 1));
}

} // namespace icp_slam
} // namespace test
} // namespace kelvaro
