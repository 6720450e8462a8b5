// Calibration inputs: corner detection throughput over a rendered recording
// (frames per second with the ten detection workers) for the AprilTag grid
// and the checkerboard, and the decode rate of the calibration's video
// reader (ffmpeg through a pipe, frames made 16-bit grey).

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "camcalib/calibration/corner_detection.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace {

using namespace kelvaro::test;

// One rendered recording per target kind, made once: 640x480 grey frames in
// a lossless stream.
struct Recording {
    explicit Recording(SampleTarget target) {
        SampleRecordingOptions o;
        o.cameras = SampleCameras::mono;
        o.lens = SampleLens::radialTangential;
        o.target = target;
        o.width = 640;
        o.height = 480;
        o.lossless = true;
        o.frameRate = 5;
        o.duration = 8;
        o.supersampling = 2;
        generateSampleRecording(dir.path(), o);
        definition = SampleCalibrationTruth(o).target().definitionJson();
    }
    kelvaro_test::TempDir dir;
    std::string definition;
};

Recording &recording(SampleTarget target) {
    static std::unique_ptr<Recording> apriltags, checkerboard;
    std::unique_ptr<Recording> &slot = target == SampleTarget::aprilgrid ? apriltags : checkerboard;
    if (!slot) slot.reset(new Recording(target));
    return *slot;
}

// Images are preloaded, so that only detection is timed.
void detectCorners(benchmark::State &state, SampleTarget target) {
    Recording &r = recording(target);
    camcalib::LoadDatasetArgs args;
    args.datasetPath = r.dir.path();
    args.preload = true;
    const auto dataset = camcalib::loadDataset(args);
    const camcalib::CalibrationPattern pattern(r.definition);
    camcalib::CornerMap corners, rejected;
    for (auto _ : state) camcalib::detectDatasetCorners(*dataset, pattern, corners, rejected);
    state.SetItemsProcessed(state.iterations() * int64_t(dataset->frameTimestamps().size()));
    state.SetLabel("items/s = frames/s");
}

void decodeVideo(benchmark::State &state) {
    Recording &r = recording(SampleTarget::checkerboard);
    int64_t frames = 0;
    for (auto _ : state) {
        camcalib::LoadDatasetArgs args;
        args.datasetPath = r.dir.path();
        const auto dataset = camcalib::loadDataset(args);
        for (int64_t t : dataset->frameTimestamps()) {
            if (dataset->imagesAt(t).empty()) throw std::runtime_error("the recording ended early");
            ++frames;
        }
    }
    state.SetItemsProcessed(frames);
    state.SetLabel("items/s = frames/s");
}

BENCHMARK_CAPTURE(detectCorners, aprilgrid, SampleTarget::aprilgrid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(detectCorners, checkerboard, SampleTarget::checkerboard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
