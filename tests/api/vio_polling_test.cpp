// Polling through the public Vio: outputs queue up for any thread to take, in
// time order, each to one taker; a waiter is woken by the next output; a
// queue filled on the thread that reads it keeps every output; with polling
// off, waiting fails at once instead of hanging, and polling says why.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace vio_polling {

struct PollingFixture {
    PollingFixture() : sequence(settings(), odometry::Parameters()) {}

    static SequenceSettings settings() {
        SequenceSettings s;
        s.duration = 0.6;
        return s;
    }

    std::unique_ptr<Vio> build(const std::string &configuration) const {
        return Vio::builder()
            .setConfigurationYAML(configuration + "openCvThreadCount: 0\n")
            .setCalibrationJSON(sequence.calibrationJson())
            .build();
    }

    SyntheticSequence sequence;
};

PollingFixture &fixture() {
    static PollingFixture f;
    return f;
}

TEST(VioPolling, OutputsQueueForAnyThreadInOrderEachToOneTaker) {
    PollingFixture &f = fixture();
    // Processing on the feeding thread and every output delivered: from the
    // start on, one output per frame, queued when its frame is processed.
    std::unique_ptr<Vio> vio = f.build("pollVioOutputs: true\nvioThread: false\noutputAlways: true\n");
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { vio->setOutputCallback([](std::shared_ptr<const VioOutput>) {}); }),
        "Kelvaro error: Output callback not supported with '-pollVioOutputs'");
    EXPECT_FALSE(vio->hasOutput());
    EXPECT_EQ(vio->getOutput(), nullptr);

    // A second thread waits for the first output while this one feeds.
    std::atomic<int> waitedTag{-1};
    std::thread waiter([&] { waitedTag = vio->waitForOutput()->tag; });
    std::vector<int> tags;
    f.sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            // Once the waiter has its output, this thread takes the rest.
            while (waitedTag.load() >= 0 && vio->hasOutput()) tags.push_back(vio->getOutput()->tag);
        },
        [&](int k) {
            std::vector<cv::Mat> images = f.sequence.render(k);
            vio->addFrameStereo(f.sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                images[1].data, ColorFormat::GRAY, k);
        });
    waiter.join();
    while (std::shared_ptr<const VioOutput> out = vio->getOutput()) tags.push_back(out->tag);
    EXPECT_FALSE(vio->hasOutput());

    // Every processed frame once, in order, the waiter's first. The start
    // waits a quarter second to judge whether the rig moves.
    ASSERT_GE(waitedTag.load(), 0);
    tags.insert(tags.begin(), waitedTag.load());
    ASSERT_GE(tags.size(), static_cast<std::size_t>(f.sequence.frameCount() / 3));
    for (std::size_t i = 1; i < tags.size(); ++i) EXPECT_EQ(tags[i], tags[i - 1] + 1) << i;
    EXPECT_EQ(tags.back(), f.sequence.frameCount() - 1);
}

// Processing on the feeding thread, outputs kept (no discarding), a queue of
// two, and a caller that reads only once the data ends: the third output
// must not wait for a reader that is itself.
TEST(VioPolling, AWaitingQueueFilledOnTheFeedingThreadKeepsEveryOutput) {
    PollingFixture &f = fixture();
    std::unique_ptr<Vio> vio = f.build(
        "pollVioOutputs: true\nvioThread: false\noutputAlways: true\ndiscardOldOutputs: false\nvioOutputQueueSize: 2\n");
    testing::internal::CaptureStderr();
    f.sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        },
        [&](int k) {
            std::vector<cv::Mat> images = f.sequence.render(k);
            vio->addFrameStereo(f.sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                images[1].data, ColorFormat::GRAY, k);
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("`vioOutputQueueSize` 2) is full"), std::string::npos) << err;
    std::vector<int> tags;
    while (std::shared_ptr<const VioOutput> out = vio->getOutput()) tags.push_back(out->tag);
    ASSERT_GE(tags.size(), static_cast<std::size_t>(f.sequence.frameCount() / 3));
    for (std::size_t i = 1; i < tags.size(); ++i) EXPECT_EQ(tags[i], tags[i - 1] + 1) << i;
    EXPECT_EQ(tags.back(), f.sequence.frameCount() - 1);
}

// A caller polling a Vio whose outputs go to a callback (or nowhere) would
// find nothing forever: the first poll says why, once.
TEST(VioPolling, WithoutPollingTheQueueIsEmptyAndWaitingFails) {
    std::unique_ptr<Vio> vio = fixture().build("");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(vio->hasOutput());
        EXPECT_EQ(vio->getOutput(), nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Kelvaro WARN: hasOutput() and getOutput() never find an output without "
                                "`pollVioOutputs: true`";
    const std::size_t first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { vio->waitForOutput(); }),
        "Kelvaro error: waitForOutput() needs `pollVioOutputs: true`; outputs go to the output callback");
}

} // namespace vio_polling
} // namespace test
} // namespace kelvaro
