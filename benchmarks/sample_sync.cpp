// Throughput of the odometry entry without a back end's cost: IMU pairing,
// synchronisation and the per-sample step of the control on the caller's
// thread, with 10 frames per 100 IMU samples.

#include <benchmark/benchmark.h>

#include <memory>

#include "odometry/control/control.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"

namespace {

using namespace kelvaro;

// Answers at once in place of an estimator, so the measured time is the control's own. A sample
// without a frame set gives no output; one with a frame set gives an output of which only the
// status is written.
class IdleBackEnd : public odometry::BackEnd {
public:
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string debugString() const override { return {}; }
    ProcessResult process(const odometry::SyncedSample &sample, const std::vector<slam::PoseSample> &,
        const odometry::AhrsOutput *, const std::optional<util::GnssConverter> &,
        std::shared_ptr<const vps::AltitudeService>, odometry::Output &out) override {
        if (!sample.frameSet) return NO_OUTPUT;
        out.status = 2;
        return OUTPUT;
    }
    bool isAwaitingInitialization() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}
    void writeOutput(double, odometry::Output &, bool) override {}
    void restartInitialization(const Eigen::Vector3d &, const Eigen::Vector4d &, bool) override {}
};

void BM_ControlImuAndFrames(benchmark::State &state) {
    odometry::Parameters parameters;
    // Keeps the processing on the calling thread, so its cost falls inside the timed loop and
    // `outputs` can be a plain counter.
    parameters.odometry.vioThread = false;
    std::size_t outputs = 0;
    auto control = odometry::createControlWithBackEnd(
        parameters, [&](const odometry::Output &) { ++outputs; },
        [](std::unique_ptr<odometry::BackEnd>, bool) -> std::unique_ptr<odometry::BackEnd> {
            return std::make_unique<IdleBackEnd>();
        });
    long long i = 0;
    int frame = 0;
    for (auto _ : state) {
        // Computed from the integer count rather than summed up, so rounding errors do not
        // accumulate over long runs.
        const double t = 0.01 * static_cast<double>(i);
        if (i % 10 == 5) {
            auto frameSet = std::make_shared<tracker::FrameSet>();
            // The frame is stamped ahead of the IMU data: at i = 5, t is 0.05 and the frame's time
            // 0.10, which the IMU reaches only at i = 10. Synchronisation thus has to hold each
            // frame set until later samples arrive.
            frameSet->reset(t + 0.05, frame++, nullptr);
            control->addFrameSet(frameSet);
        }
        control->addGyro(t, Eigen::Vector3d(0.01, 0, 0));
        control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
        ++i;
    }
    // An item is one gyro and accelerometer pair, not a frame.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // A total over the run, to be compared with a tenth of the iterations, the number of frame
    // sets sent.
    state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_ControlImuAndFrames);

} // namespace

BENCHMARK_MAIN();
