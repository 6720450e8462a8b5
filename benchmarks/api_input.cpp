// Cost of one stereo frame input (640x400 grey) on the caller's thread: pixel
// copies into pooled bitmaps, frame-set preparation and the hand-off to the
// odometry, which runs on its own thread. IMU samples between frames keep
// the data clock moving.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvaro/vio.hpp"
#include "support/synthetic_sequence.hpp"

namespace {

using namespace kelvaro;

void BM_AddFrameStereo(benchmark::State &state) {
    test::SequenceSettings settings;
    settings.duration = 1.0;
    test::SyntheticSequence sequence(settings, odometry::Parameters());
    const std::vector<cv::Mat> images = sequence.render(0);
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(sequence.calibrationJson()).build();
    const double frameInterval = 1.0 / settings.frameRate;
    const double imuInterval = 1.0 / settings.imuRate;
    double t = 0;
    int tag = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (double s = t; s < t + frameInterval; s += imuInterval) {
            vio->addGyro(s, {0, 0, 0});
            vio->addAcc(s, {0, 0, 9.81});
        }
        t += frameInterval;
        state.ResumeTiming();
        vio->addFrameStereo(t, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, tag++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFrameStereo)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
