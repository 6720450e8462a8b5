// A user program in miniature, written against the public headers only: one
// thread feeds the IMU, another the stereo frames of a rendered sequence, each
// as fast as it can, and outputs come back by callback. Under the thread
// sanitizer (scripts/sanitize.sh api) it must run free of data races.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace vio_two_thread {

TEST(VioTwoThreads, ImuAndFramesFedFromTheirOwnThreads) {
    SequenceSettings settings;
    settings.duration = 2.0;
    const SyntheticSequence sequence(settings, odometry::Parameters());
    std::vector<std::vector<cv::Mat>> frames;
    for (int k = 0; k < sequence.frameCount(); ++k) frames.push_back(sequence.render(k));

    // Blocking input: a frame waits for room instead of thinning the queue,
    // so pooled frame sets are reused while the odometry's thread still
    // works on the ones before. The sanitizer run turns OpenCV's own
    // (uninstrumented) workers off.
    const char *openCvThreads = std::getenv("KELVARO_OPENCV_THREADS");
    const std::string configuration =
        std::string("blockingReplay: true\nopenCvThreadCount: ") + (openCvThreads ? openCvThreads : "4") + "\n";
    std::unique_ptr<Vio> vio =
        Vio::builder().setConfigurationYAML(configuration).setCalibrationJSON(sequence.calibrationJson()).build();
    std::mutex mutex;
    std::vector<int> tags;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(out->tag);
    });

    const double lastFrameTime = sequence.frameTime(sequence.frameCount() - 1);
    std::thread imu([&] {
        for (const ImuSample &s : sequence.imu()) {
            if (s.time > lastFrameTime + 0.1) break;
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
    });
    std::thread camera([&] {
        for (int k = 0; k < sequence.frameCount(); ++k) {
            const std::vector<cv::Mat> &images = frames[static_cast<std::size_t>(k)];
            vio->addFrameStereo(sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                images[1].data, ColorFormat::GRAY, k);
        }
    });
    imu.join();
    camera.join();
    vio.reset();

    // How many frames are processed depends on the machine; every output
    // that comes names one of the frames fed.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(tags.empty());
    for (int tag : tags) {
        EXPECT_GE(tag, 0);
        EXPECT_LT(tag, sequence.frameCount());
    }
}

} // namespace vio_two_thread
} // namespace test
} // namespace kelvaro
