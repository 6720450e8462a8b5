// Replay throughput at speed -1 on a generated stereo video recording
// (640x400, 2 s at 30 fps, 200 Hz IMU): records per second including the
// ffmpeg decoding of both camera videos. Argument 0 only reads, decodes and
// paces the records (no odometry); argument 1 also feeds them to the Vio.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "kelvaro/replay.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "support/sample_recording.hpp"

namespace {

using namespace kelvaro;

const test::SampleRecordingSummary &benchmarkRecording() {
    static const test::SampleRecordingSummary summary = [] {
        test::SampleRecordingOptions options;
        options.cameras = test::SampleCameras::stereo;
        options.format = test::SampleFrameFormat::video;
        options.duration = 2.0;
        static const std::string folder = "/tmp/kelvaro_bench_replay_" + std::to_string(getpid());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return test::generateSampleRecording(folder, options);
    }();
    return summary;
}

void BM_ReplayUnpaced(benchmark::State &state) {
    const bool feedVio = state.range(0) != 0;
    const test::SampleRecordingSummary &summary = benchmarkRecording();
    std::int64_t records = 0;
    for (auto _ : state) {
        // Opening the videos (probes, decoder start) is construction, not replay.
        state.PauseTiming();
        std::unique_ptr<Replay> replay = Replay::builder(summary.folder, Vio::builder()).build();
        state.ResumeTiming();
        auto &internal = dynamic_cast<replay::InternalReplay &>(*replay);
        internal.setRecordCallback([&](const odometry::InputSample &) { ++records; });
        replay->setVioProcessing(!feedVio);
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        state.PauseTiming();
        replay.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(records);
    state.counters["frames"] = summary.frameCount;
}
BENCHMARK(BM_ReplayUnpaced)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
