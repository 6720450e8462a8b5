// Caller-thread cost of recording: an IMU sample (a copy and a queued job),
// and a 640x400 grey frame (the hand-off to the encoder pipe plus a queued
// job). The writer thread and ffmpeg run concurrently and are not timed
// directly; a slow encoder shows up as pipe back-pressure on the frame.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/util/temp_dir.hpp"

namespace {

using namespace kelvaro;

void BM_RecordImuSample(benchmark::State &state) {
    kelvaro_test::TempDir dir;
    auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
    double t = 0;
    for (auto _ : state) {
        rec->recordGyro(t, {0.01, -0.02, 0.03});
        rec->recordAcc(t, {0.1, 0.2, -9.81});
        t += 0.005;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RecordImuSample);

void BM_RecordGrayFrame(benchmark::State &state) {
    const bool raw = state.range(0) != 0;
    test::SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 0.2;
    test::SyntheticSequence sequence(settings, odometry::Parameters());
    const cv::Mat image = sequence.render(0)[0];
    kelvaro_test::TempDir dir;
    odometry::Parameters parameters;
    parameters.odometry.recordRawFrames = raw;
    auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
    double t = 0;
    for (auto _ : state) {
        rec->recordMonoFrame(t, image.cols, image.rows, image.data, nullptr, ColorFormat::GRAY, 30.0);
        t += 1.0 / 30;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total()));
    state.SetLabel(raw ? "raw frames" : "ffmpeg");
}
BENCHMARK(BM_RecordGrayFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
