// Steady-state output conversion allocates nothing on the heap of the thread
// the odometry calls it on.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <gtest/gtest.h>

#include "output_fixture.hpp"
#include "support/allocation_counter.hpp"

namespace kelvaro {
namespace output_allocation_test {

using namespace output_fixture;

using test::allocationsOnThisThread;

// Each case sends one prepared odometry output through a converter and a processor over and over,
// first uncounted and then inside the allocation counter. The counter looks at the calling thread
// only, so work done on a delivery thread is not measured. A separate test shows that the counter
// does react, without which a result of zero would prove nothing.
class OutputAllocation : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running at all.
    void SetUp() override {
        if (!test::kAllocationCountingAvailable) GTEST_SKIP() << "allocation counting needs the plain C allocator";
    }
};

TEST_F(OutputAllocation, TheCounterSeesHeapAllocations) {
    // Calls the allocation functions directly, since a compiler may leave out a paired new and
    // delete expression.
    EXPECT_GE(allocationsOnThisThread([] { ::operator delete(::operator new(16)); }), 1);
}

TEST_F(OutputAllocation, SteadyStateConversionAllocatesNothing) {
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
        // Column 3 of the top three rows is the translation, so the output frame moves 0.1 along x
        // without turning.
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
                // The reference is dropped before the delivery is counted, so the waiting step
                // never resumes while this callback still holds the output.
                output.reset();
                std::lock_guard<std::mutex> lock(deliveredMutex);
                ++delivered;
                deliveredCondition.notify_all();
            });
        }
        // The converter gets a raw pointer, so the processor is declared first and destroyed after
        // it.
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
                // Takes out one output per step and drops it at once, so none is held into the
                // next step.
                processor->getOutput();
                return;
            }
            std::unique_lock<std::mutex> lock(deliveredMutex);
            // The predicate also covers a delivery that came before the wait began: after the
            // seventh output, it passes as soon as delivered is 7.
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
