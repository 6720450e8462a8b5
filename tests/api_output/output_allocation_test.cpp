// Counts heap allocations made on the calling thread by interposing the C
// allocation functions, so that steady-state output conversion can be checked
// to allocate nothing where the odometry calls it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <gtest/gtest.h>

#include "output_fixture.hpp"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Per thread: the delivery threads of the output processor do not count.
thread_local bool outputAllocationCounting = false;
thread_local long outputAllocationCount = 0;

void noteOutputAllocation() {
    if (outputAllocationCounting) ++outputAllocationCount;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) {
    noteOutputAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    noteOutputAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
    noteOutputAllocation();
    return __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
    noteOutputAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    noteOutputAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, std::size_t alignment, std::size_t size) {
    noteOutputAllocation();
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *pointer = p;
    return 0;
}

} // extern "C"

namespace kelvaro {
namespace output_allocation_test {

using namespace output_fixture;

template <typename F>
long allocationsOnThisThread(F &&f) {
    outputAllocationCount = 0;
    outputAllocationCounting = true;
    f();
    outputAllocationCounting = false;
    return outputAllocationCount;
}

TEST(OutputAllocation, TheCounterSeesHeapAllocations) {
    EXPECT_GE(allocationsOnThisThread([] { ::operator delete(::operator new(16)); }), 1);
}

TEST(OutputAllocation, SteadyStateConversionAllocatesNothing) {
    struct Case {
        const char *name;
        bool callbackThread; // false: polling
        bool gnss;
        bool movedOutputFrame;
    };
    const Case cases[] = {
        {"polling", false, false, false},
        {"callback thread", true, false, false},
        {"global output, moved output frame", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        if (c.movedOutputFrame) parameters.imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, 0, 0);
        api::OutputProcessorSettings settings;
        settings.pollVioOutputs = !c.callbackThread;
        auto processor = api::createOutputProcessor(settings);
        // The test waits for each delivery, so that a lagging delivery thread
        // cannot make the pool grow inside the counted loop.
        std::mutex deliveredMutex;
        std::condition_variable deliveredCondition;
        long delivered = 0;
        long produced = 0;
        if (c.callbackThread) {
            processor->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
                output.reset();
                std::lock_guard<std::mutex> lock(deliveredMutex);
                ++delivered;
                deliveredCondition.notify_all();
            });
        }
        auto converter = api::createOutputConverter(parameters, processor.get());
        converter->setCalibrationCameras({pinholeCamera(), pinholeCamera()}, stereoTransforms());

        odometry::Output o = odometryOutput(1.0, Eigen::Vector3d(1, 2, 3));
        o.angularVelocity = Eigen::Vector3f(0, 0, 1);
        addTrail(o, 20);
        addFeatures(o, 50);
        if (c.gnss) {
            o.hasGnssConverter = true;
            o.globalOutputEnabled = true;
            o.gnssConverter = util::GnssConverter(WgsCoordinates{60, 25, 0});
        }
        auto step = [&] {
            converter->processOutput(o);
            ++produced;
            if (!c.callbackThread) {
                processor->getOutput();
                return;
            }
            std::unique_lock<std::mutex> lock(deliveredMutex);
            deliveredCondition.wait(lock, [&] { return delivered == produced; });
        };
        // Warm-up: the pools grow and every pooled object's vectors reach size.
        for (int i = 0; i < 200; ++i) step();
        EXPECT_EQ(0, allocationsOnThisThread([&] {
            for (int i = 0; i < 50; ++i) step();
        }));
    }
}

} // namespace output_allocation_test
} // namespace kelvaro
