// Steady-state frame input copies caller pixels into pooled bitmaps and
// pooled frame sets: once the pools have warmed up, the caller's thread
// allocates nothing from the call until the prepared frame set is handed on.
// Counted for the calling thread only.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/internal_api.hpp"
#include "kelvaro/vio.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace frame_input_allocation {

struct Counts {
    long untilHandOff = 0; // call start to the prepared frame set
    long wholeCalls = 0;   // including the odometry's own work
};

// Feeds `frames` frames after `warmUp` frames and counts the measured ones.
Counts countFrameInput(int cameras, ColorFormat format, int warmUp, int frames) {
    SequenceSettings settings;
    settings.cameraCount = cameras;
    settings.duration = (warmUp + frames + 2) / settings.frameRate;
    SyntheticSequence sequence(settings, odometry::Parameters());
    // Processing on the calling thread keeps the pools' demand the same on
    // every run.
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setCalibrationJSON(sequence.calibrationJson())
                                   .setConfigurationYAML(std::string("vioThread: false\nuseStereo: ")
                                       + (cameras == 2 ? "true" : "false"))
                                   .build();
    auto &internal = dynamic_cast<api::InternalAPI &>(*vio);
    Counts counts;
    bool measuring = false;
    internal.setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet>) {
#if KELVARO_ALLOCATION_COUNTING
        if (measuring) {
            allocationCountingOn = false;
            counts.untilHandOff += countedAllocations;
            allocationCountingOn = true;
        }
#endif
    });
    std::size_t nextImu = 0;
    for (int k = 0; k < warmUp + frames; ++k) {
        const double t = sequence.frameTime(k);
        for (; nextImu < sequence.imu().size() && sequence.imu()[nextImu].time <= t; ++nextImu) {
            const ImuSample &s = sequence.imu()[nextImu];
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        std::vector<cv::Mat> grey = sequence.render(k);
        std::vector<cv::Mat> images(grey.size());
        for (std::size_t c = 0; c < grey.size(); ++c) {
            if (format == ColorFormat::RGB) {
                cv::Mat planes[] = {grey[c], grey[c], grey[c]};
                cv::merge(planes, 3, images[c]);
            } else {
                images[c] = grey[c];
            }
        }
        measuring = k >= warmUp;
#if KELVARO_ALLOCATION_COUNTING
        countedAllocations = 0;
        allocationCountingOn = measuring;
#endif
        if (cameras == 2) {
            vio->addFrameStereo(t, images[0].cols, images[0].rows, images[0].data, images[1].data, format, k);
        } else {
            vio->addFrameMono(t, images[0].cols, images[0].rows, images[0].data, format, k);
        }
#if KELVARO_ALLOCATION_COUNTING
        allocationCountingOn = false;
        if (measuring) counts.wholeCalls += countedAllocations;
#endif
    }
    return counts;
}

TEST(FrameInputAllocation, SteadyStateCopiesAllocateNothing) {
#if !KELVARO_ALLOCATION_COUNTING
    GTEST_SKIP() << "allocation counting needs the plain C allocator";
#else
    const struct {
        const char *name;
        int cameras;
        ColorFormat format;
    } cases[] = {
        {"stereo grey", 2, ColorFormat::GRAY},
        // Grey conversion and the colour copy kept for the frame-set callback.
        {"mono RGB", 1, ColorFormat::RGB},
    };
    // The counter itself sees an allocation made in its window.
    void *(*volatile allocate)(std::size_t) = std::malloc;
    countedAllocations = 0;
    allocationCountingOn = true;
    void *probe = allocate(64);
    allocationCountingOn = false;
    std::free(probe);
    ASSERT_EQ(countedAllocations, 1);

    for (const auto &c : cases) {
        const Counts counts = countFrameInput(c.cameras, c.format, 40, 20);
        std::printf("%s: %ld allocations until hand-off, %ld in whole calls over 20 frames\n", c.name,
            counts.untilHandOff, counts.wholeCalls);
        EXPECT_EQ(counts.untilHandOff, 0) << c.name;
    }
#endif
}

} // namespace frame_input_allocation
} // namespace test
} // namespace kelvaro
