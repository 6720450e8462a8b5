// A Vio built from calibration text, fed a rendered stereo sequence from two
// threads (IMU and camera) paced to the data clock: it must track, and every
// output must carry the tag of the frame it was made at, in time order, by
// callback and by polling. Teardown must stop all delivery.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace test {
namespace vio_end_to_end {

// OpenCV's own worker threads, from the environment (the thread sanitizer
// run turns them off because OpenCV's TBB back end reports races of its own).
int openCvThreadsFromEnvironment() {
    const char *value = std::getenv("KELVARO_OPENCV_THREADS");
    return value ? std::atoi(value) : 4;
}

struct Delivered {
    double time;
    int tag;
    TrackingStatus status;
};

// Both feeding threads advance a shared data clock: the camera feeds a frame
// once the IMU has reached its time, and the IMU may run at most `lead`
// seconds ahead of the frame being fed, so the inputs interleave by data
// time whatever the speed of the machine. Each thread also sleeps until the
// wall clock reaches its data time divided by `speed`.
class PacedFeeder {
public:
    PacedFeeder(const SyntheticSequence &sequence, double speed) : sequence(sequence), speed(speed) {
        for (int k = 0; k < sequence.frameCount(); ++k) frames.push_back(sequence.render(k));
    }

    void run(Vio &vio) {
        imuClock = -1e9;
        cameraClock = sequence.frameTime(0);
        start = std::chrono::steady_clock::now();
        const double lastFrame = sequence.frameTime(sequence.frameCount() - 1);
        std::thread imu([&]() {
            for (const ImuSample &s : sequence.imu()) {
                if (s.time > lastFrame + 0.1) break;
                waitFor([&]() { return s.time <= cameraClock + LEAD; });
                pace(s.time);
                vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
                advance(imuClock, s.time);
            }
            advance(imuClock, 1e9);
        });
        std::thread camera([&]() {
            for (int k = 0; k < sequence.frameCount(); ++k) {
                const double t = sequence.frameTime(k);
                waitFor([&]() { return imuClock >= t; });
                advance(cameraClock, t);
                pace(t);
                std::vector<cv::Mat> &images = frames[static_cast<std::size_t>(k)];
                vio.addFrameStereo(t, images[0].cols, images[0].rows, images[0].data, images[1].data,
                    ColorFormat::GRAY, k);
            }
            advance(cameraClock, 1e9);
        });
        imu.join();
        camera.join();
    }

private:
    static constexpr double LEAD = 0.1; // seconds

    template <typename Condition>
    void waitFor(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, condition);
    }

    void advance(double &clock, double time) {
        std::lock_guard<std::mutex> lock(mutex);
        clock = time;
        changed.notify_all();
    }

    void pace(double dataTime) {
        const auto due = start + std::chrono::duration<double>((dataTime - sequence.frameTime(0)) / speed);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }

    const SyntheticSequence &sequence;
    const double speed;
    std::vector<std::vector<cv::Mat>> frames;
    std::mutex mutex;
    std::condition_variable changed;
    double imuClock = 0;
    double cameraClock = 0;
    std::chrono::steady_clock::time_point start;
};

struct Fixture {
    Fixture() : sequence(settings(), odometry::Parameters()) {}

    static SequenceSettings settings() {
        SequenceSettings s;
        s.duration = 4.0;
        return s;
    }

    std::string configuration(bool polling) const {
        // Blocking input: no frame is thinned out when processing lags (as it
        // does under the sanitizers).
        return "blockingReplay: true\nopenCvThreadCount: " + std::to_string(openCvThreadsFromEnvironment())
            + (polling ? "\npollVioOutputs: true\n" : "\n");
    }

    std::unique_ptr<Vio> build(bool polling, const std::string &recordingFolder = "") const {
        return Vio::builder()
            .setConfigurationYAML(configuration(polling) + (recordingFolder.empty() ? "" : "recordRawFrames: true\n"))
            .setCalibrationJSON(sequence.calibrationJson())
            .setRecordingFolder(recordingFolder)
            .build();
    }

    // Every output belongs to a frame: its tag names the frame and its time
    // is that frame's; tags and times increase; the run reaches TRACKING.
    void checkOutputs(const std::vector<Delivered> &outputs) const {
        ASSERT_GT(outputs.size(), 10u);
        int tracking = 0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const Delivered &d = outputs[i];
            ASSERT_GE(d.tag, 0);
            ASSERT_LT(d.tag, sequence.frameCount());
            EXPECT_NEAR(d.time, sequence.frameTime(d.tag), FRAME_TIME_TOLERANCE) << "output " << i;
            if (i > 0) {
                EXPECT_GT(d.tag, outputs[i - 1].tag) << "output " << i;
                EXPECT_GT(d.time, outputs[i - 1].time) << "output " << i;
            }
            tracking += d.status == TrackingStatus::TRACKING ? 1 : 0;
        }
        EXPECT_GT(tracking, static_cast<int>(outputs.size()) / 2);
        EXPECT_EQ(outputs.back().status, TrackingStatus::TRACKING);
    }

    // The estimator may shift output times by its camera time-shift estimate;
    // far below one frame interval.
    static constexpr double FRAME_TIME_TOLERANCE = 0.005; // seconds

    double lastFrameTime() const { return sequence.frameTime(sequence.frameCount() - 1); }

    // The first `frames` frames and their IMU samples, in time order from
    // the calling thread.
    void feedInOrder(Vio &vio, int frames) const {
        std::size_t next = 0;
        for (int k = 0; k < frames; ++k) {
            const double t = sequence.frameTime(k);
            for (; next < sequence.imu().size() && sequence.imu()[next].time <= t; ++next) {
                const ImuSample &s = sequence.imu()[next];
                vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            }
            std::vector<cv::Mat> images = sequence.render(k);
            vio.addFrameStereo(t, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, k);
        }
    }

    SyntheticSequence sequence;
};

Fixture &sharedFixture() {
    static Fixture fixture;
    return fixture;
}

TEST(VioEndToEnd, TwoThreadInputTracksWithFrameTagsByCallback) {
    Fixture &f = sharedFixture();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> outputs;
    std::unique_ptr<Vio> vio = f.build(false);
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back({out->pose.time, out->tag, out->status});
        changed.notify_all();
    });
    PacedFeeder feeder(f.sequence, 1.0);
    feeder.run(*vio);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(300), [&]() {
            return !outputs.empty() && outputs.back().tag == f.sequence.frameCount() - 1;
        });
    }
    vio.reset();
    std::printf("callback run: %zu outputs\n", outputs.size());
    f.checkOutputs(outputs);
}

TEST(VioEndToEnd, TwoThreadInputTracksWithFrameTagsByPolling) {
    Fixture &f = sharedFixture();
    std::unique_ptr<Vio> vio = f.build(true);
    auto *polling = dynamic_cast<api::PollingAPI *>(vio.get());
    ASSERT_NE(polling, nullptr);
    std::vector<Delivered> outputs;
    std::atomic<bool> fed{false};
    std::thread feeding([&]() {
        PacedFeeder feeder(f.sequence, 1.0);
        feeder.run(*vio);
        fed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::shared_ptr<const VioOutput> out = polling->getOutput()) {
            outputs.push_back({out->pose.time, out->tag, out->status});
            if (out->tag == f.sequence.frameCount() - 1) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    feeding.join();
    EXPECT_TRUE(fed.load());
    vio.reset();
    std::printf("polling run: %zu outputs\n", outputs.size());
    f.checkOutputs(outputs);
}

TEST(VioEndToEnd, TeardownStopsDeliveryBeforeReturning) {
    // A slow callback is still busy when the Vio is destroyed: the
    // destructor must wait for it, and nothing may be delivered afterwards.
    Fixture &f = sharedFixture();
    std::unique_ptr<Vio> vio = f.build(false);
    std::atomic<int> delivered{0};
    std::atomic<bool> inside{false};
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput>) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++delivered;
        inside = false;
    });
    f.feedInOrder(*vio, 40);
    vio.reset();
    EXPECT_FALSE(inside.load());
    const int afterTeardown = delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(delivered.load(), afterTeardown);
}

TEST(VioEndToEnd, TeardownReturnsWhileTheOdometryWaitsForRoomInAnUnreadQueue) {
    // Polling without dropping old outputs, a queue of two that is never
    // read: the odometry's thread waits for room when the Vio is destroyed,
    // so delivery must be closed before that thread is joined.
    Fixture &f = sharedFixture();
    std::unique_ptr<Vio> vio =
        Vio::builder()
            .setConfigurationYAML("pollVioOutputs: true\ndiscardOldOutputs: false\nvioOutputQueueSize: 2\n"
                                  "openCvThreadCount: "
                + std::to_string(openCvThreadsFromEnvironment()) + "\n")
            .setCalibrationJSON(f.sequence.calibrationJson())
            .build();
    f.feedInOrder(*vio, 40);
    // A regression hangs in the destructor; a generous bound turns that into
    // a failure instead of a stalled suite (the stuck thread cannot be
    // joined, so the program ends here).
    std::promise<void> destroyed;
    std::future<void> finished = destroyed.get_future();
    std::thread teardown([&] {
        vio.reset();
        destroyed.set_value();
    });
    if (finished.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the Vio destructor did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    teardown.join();
}

TEST(VioEndToEnd, RecordedTwoThreadRunHoldsInputsAndOutputs) {
    // The recorder takes IMU lines and frames from two threads while the
    // odometry's thread records outputs.
    Fixture &f = sharedFixture();
    const kelvaro_test::TempDir temporary;
    const std::string folder = temporary.path();
    std::atomic<int> delivered{0};
    std::unique_ptr<Vio> vio = f.build(false, folder);
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput>) { ++delivered; });
    PacedFeeder feeder(f.sequence, 2.0);
    feeder.run(*vio);
    vio.reset();
    std::ifstream in(folder + "/data.jsonl");
    std::string line;
    int outputs = 0, frames = 0, imu = 0;
    while (std::getline(in, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        outputs += j.contains("status") ? 1 : 0;
        frames += j.contains("frames") ? 1 : 0;
        imu += j.contains("sensor") ? 1 : 0;
    }
    std::printf("recorded run: %d output lines, %d frame lines, %d sensor lines, %d delivered\n", outputs, frames,
        imu, delivered.load());
    EXPECT_EQ(frames, f.sequence.frameCount());
    EXPECT_GT(imu, 2 * f.sequence.frameCount());
    // Every delivered output was recorded first.
    EXPECT_GE(outputs, delivered.load());
    EXPECT_GT(outputs, 10);
}

} // namespace vio_end_to_end
} // namespace test
} // namespace kelvaro
