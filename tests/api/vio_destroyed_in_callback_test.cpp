// A Vio destroyed from inside one of its own callbacks, on whichever thread
// that callback runs (output delivery, odometry, tracker, the caller's input
// call): the destruction must return, the callback's thread go on, and the
// Vio shut down completely once the callback has returned. Before, joining
// the callback's own thread ended the process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal_api.hpp"
#include "kelvaro/mapping.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace vio_destroyed_in_callback {

// Set when the Vio has released it, i.e. when the Vio is completely gone.
struct GoneSignal {
    std::promise<void> gone;
    ~GoneSignal() { gone.set_value(); }
};

// Feeds the caller's thread and destroys the Vio from a callback, once; the
// two serialise on one lock so that no input call reaches a destroyed Vio
// (recursive: some callbacks run inside the caller's input call).
struct SelfDestroyingRun {
    std::recursive_mutex lock;
    std::atomic<Vio *> vio{nullptr};
    std::atomic<bool> destroyedInCallback{false};

    void destroyFromCallback() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        Vio *own = vio.exchange(nullptr);
        if (!own) return;
        delete own;
        destroyedInCallback = true;
    }

    // False once the Vio is gone.
    bool feed(const std::function<void(Vio &)> &call) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        Vio *current = vio.load();
        if (!current) return false;
        call(*current);
        return true;
    }
};

class CountingFrontend : public Frontend {
public:
    CountingFrontend(std::shared_ptr<GoneSignal> signal, std::function<void()> onTrack)
        : signal(std::move(signal)), onTrack(std::move(onTrack)) {}
    void configure(const std::string &) override {}
    void detect(int width, int height, std::uint8_t *, std::vector<Point> &points) override {
        for (int y = 20; y < height - 20; y += 40) {
            for (int x = 20; x < width - 20; x += 40) points.push_back({static_cast<float>(x), static_cast<float>(y)});
        }
    }
    void track(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<Point> &previousPoints,
        std::vector<Point> &points, std::vector<bool> &tracked, bool) override {
        points = previousPoints;
        tracked.assign(previousPoints.size(), true);
        onTrack();
    }

private:
    std::shared_ptr<GoneSignal> signal;
    std::function<void()> onTrack;
};

struct Case {
    const char *name;
    const char *configuration;
    // Builds the Vio with the callback under test, which calls `destroy`.
    std::function<std::unique_ptr<Vio>(Vio::Builder, std::shared_ptr<GoneSignal>, std::function<void()>)> build;
};

std::unique_ptr<Vio> withOutputCallback(
    Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
    std::unique_ptr<Vio> vio = builder.build();
    vio->setOutputCallback([signal, destroy](std::shared_ptr<const VioOutput>) { destroy(); });
    return vio;
}

TEST(VioDestroyedInCallback, DestructionReturnsAndTheVioShutsDown) {
    SequenceSettings settings;
    settings.duration = 2.0;
    const SyntheticSequence sequence(settings, odometry::Parameters());
    const std::vector<Case> cases = {
        {"output callback on the delivery thread", "", withOutputCallback},
        {"output callback on the odometry thread", "outputThreads: false\n", withOutputCallback},
        {"output callback on a second delivery thread", "separateOutputThreads: true\n", withOutputCallback},
        // The factor-graph window's SLAM side has a thread of its own to stop.
        {"output callback with the factor-graph back end and its SLAM side",
            "useFactorGraphBackEnd: true\nuseSlam: true\nslamMaxQueuedInputs: 15\n", withOutputCallback},
        {"auto-exposure callback inside the input call", "aeEnabled: true\n",
            [](Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
                return builder.setAutoExposureCallback([signal, destroy](const AutoExposureOutput &) { destroy(); })
                    .build();
            }},
        {"front end on the tracker thread", "",
            [](Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
                return builder.setFrontend(std::unique_ptr<Frontend>(new CountingFrontend(signal, destroy))).build();
            }},
        {"mapper callback on the delivery thread", "",
            [](Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
                return builder
                    .setMapperCallback([signal, destroy](std::shared_ptr<const mapping::MapperOutput>) { destroy(); })
                    .build();
            }},
        // The SLAM step waits for its callback, and the odometry for the step.
        {"mapper callback inside the SLAM step", "outputThreads: false\n",
            [](Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
                return builder
                    .setMapperCallback([signal, destroy](std::shared_ptr<const mapping::MapperOutput>) { destroy(); })
                    .build();
            }},
        {"frame-set callback inside the input call", "",
            [](Vio::Builder builder, std::shared_ptr<GoneSignal> signal, std::function<void()> destroy) {
                std::unique_ptr<Vio> vio = builder.build();
                dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
                    [signal, destroy](std::shared_ptr<const tracker::FrameSet>) { destroy(); });
                return vio;
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SelfDestroyingRun run;
        std::future<void> gone;
        {
            auto signal = std::make_shared<GoneSignal>();
            gone = signal->gone.get_future();
            const char *threads = std::getenv("KELVARO_OPENCV_THREADS");
            Vio::Builder builder = Vio::builder()
                                       .setConfigurationYAML(std::string(c.configuration) + "openCvThreadCount: "
                                           + (threads ? threads : "4") + "\n")
                                       .setCalibrationJSON(sequence.calibrationJson());
            run.vio = c.build(builder, signal, [&run] { run.destroyFromCallback(); }).release();
        }
        std::size_t next = 0;
        for (int k = 0; k < sequence.frameCount(); ++k) {
            const double t = sequence.frameTime(k);
            bool alive = true;
            for (; alive && next < sequence.imu().size() && sequence.imu()[next].time <= t; ++next) {
                const ImuSample &s = sequence.imu()[next];
                alive = run.feed([&](Vio &vio) {
                    vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                    vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
                });
            }
            std::vector<cv::Mat> images = sequence.render(k);
            alive = alive && run.feed([&](Vio &vio) {
                vio.addFrameStereo(
                    t, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, k);
            });
            if (!alive) break;
        }
        // A regression ends the process or hangs; a generous bound turns a
        // hang into a failure instead of a stalled suite.
        if (gone.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the Vio did not shut down";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_TRUE(run.destroyedInCallback.load());
        // Never reached when a callback never came: the test owns it then.
        delete run.vio.exchange(nullptr);
    }
}

// A mapper callback that runs inside the SLAM step (no delivery threads) and
// adds input: the odometry may be waiting for that very step, so the call is
// refused with an error naming it instead of hanging; the run goes on.
TEST(VioDestroyedInCallback, InputFromAMapperCallbackInsideTheSlamStepIsRefused) {
    SequenceSettings settings;
    settings.duration = 2.0;
    const SyntheticSequence sequence(settings, odometry::Parameters());
    std::atomic<Vio *> self{nullptr};
    std::mutex errorsMutex;
    std::vector<std::string> errors;
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setConfigurationYAML("outputThreads: false\nopenCvThreadCount: 1\n")
                                   .setCalibrationJSON(sequence.calibrationJson())
                                   .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                                       Vio *own = self.load();
                                       if (!own || !output || output->finalMap) return;
                                       try {
                                           own->addGyro(100.0, {0, 0, 0});
                                       } catch (const std::exception &e) {
                                           std::lock_guard<std::mutex> lock(errorsMutex);
                                           errors.push_back(e.what());
                                       }
                                   })
                                   .build();
    self = vio.get();
    int outputs = 0;
    vio->setOutputCallback([&outputs](std::shared_ptr<const VioOutput>) { ++outputs; });
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        },
        [&](int k) {
            std::vector<cv::Mat> images = sequence.render(k);
            vio->addFrameStereo(sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                images[1].data, ColorFormat::GRAY, k);
        });
    self = nullptr;
    vio.reset();
    std::lock_guard<std::mutex> lock(errorsMutex);
    ASSERT_FALSE(errors.empty());
    for (const std::string &error : errors) {
        EXPECT_EQ(error,
            "Kelvaro error: Vio::addGyro called from the mapper callback, which runs inside the SLAM step "
            "(outputThreads: false): call it from another thread");
    }
    EXPECT_GT(outputs, sequence.frameCount() / 2);
}

} // namespace vio_destroyed_in_callback
} // namespace test
} // namespace kelvaro
