// A caller that keeps every output it is given (a common pattern: collecting
// outputs into a list) holds more objects than the engine's pools keep. The
// session must keep running and delivering; nothing may fail its step.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace vio_held_outputs {

std::string heldOutputsConfiguration() {
    const char *threads = std::getenv("KELVARO_OPENCV_THREADS");
    // Blocking input: no frame is thinned out when processing lags.
    return std::string("blockingReplay: true\nopenCvThreadCount: ") + (threads ? threads : "4") + "\n";
}

// Every frame in time order with its IMU samples, then the samples after the
// last frame, which the odometry waits for before processing it.
void feedAll(Vio &vio, const SyntheticSequence &sequence) {
    std::size_t next = 0;
    const auto feedImuUntil = [&](double t) {
        for (; next < sequence.imu().size() && sequence.imu()[next].time <= t; ++next) {
            const ImuSample &s = sequence.imu()[next];
            vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
    };
    for (int k = 0; k < sequence.frameCount(); ++k) {
        const double t = sequence.frameTime(k);
        feedImuUntil(t);
        std::vector<cv::Mat> images = sequence.render(k);
        vio.addFrameStereo(t, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, k);
    }
    feedImuUntil(1e9);
}

TEST(VioHeldOutputs, HoldingEveryOutputKeepsTheSessionDelivering) {
    SequenceSettings settings;
    settings.duration = 8.0; // 240 frames: well past what the pools keep
    const SyntheticSequence sequence(settings, odometry::Parameters());
    const int frames = sequence.frameCount();
    ASSERT_GT(frames, 200);

    std::mutex mutex;
    std::vector<std::shared_ptr<const VioOutput>> held;
    std::unique_ptr<Vio> vio =
        Vio::builder().setConfigurationYAML(heldOutputsConfiguration()).setCalibrationJSON(sequence.calibrationJson()).build();
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(std::move(out));
    });
    feedAll(*vio, sequence);
    vio.reset(); // delivers everything handed in

    // The session went on past the pool's capacity: outputs of nearly every
    // frame (the first few make none while the odometry starts), each still
    // readable, in frame order, up to the end.
    ASSERT_GT(held.size(), static_cast<std::size_t>(frames - 20));
    for (std::size_t i = 0; i < held.size(); ++i) {
        const int tag = held[i]->tag;
        ASSERT_GE(tag, 0) << "output " << i;
        ASSERT_LT(tag, frames) << "output " << i;
        EXPECT_NEAR(sequence.frameTime(tag), held[i]->pose.time, 0.005) << "output " << i;
        if (i > 0) EXPECT_GT(tag, held[i - 1]->tag) << "output " << i;
    }
    // (the last frame's output may wait for input that never comes)
    EXPECT_GE(held.back()->tag, frames - 2);
    EXPECT_EQ(TrackingStatus::TRACKING, held.back()->status);
    EXPECT_FALSE(held.back()->poseTrail.empty());
}

} // namespace vio_held_outputs
} // namespace test
} // namespace kelvaro
