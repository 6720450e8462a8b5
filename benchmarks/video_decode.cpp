// Decode throughput of the replay's frame sources: a 640x400 H.264 video
// decoded to grey through ffmpeg, with and without the prefetch worker, and
// the same frames as raw data with a sidecar. Frames per second are reported
// as items per second of wall time; the ffprobe probes and the ffmpeg
// start-up are part of each iteration.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "replay/video_input.hpp"
#include "tests/replay_video/video_files.hpp"
#include "util/file_util.hpp"

namespace {

using namespace kelvaro;
using namespace kelvaro_video_files;

constexpr int FRAMES = 90;
constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;

// Made once per program run, removed at exit.
struct BenchVideos {
    BenchVideos() : folder(makeTempFolder("bench")) {
        encodeH264(util::joinPath(folder, "data.mp4"), FRAMES, WIDTH, HEIGHT);
        const std::string bin = util::joinPath(folder, "data.bin");
        writeRawFrames(bin, FRAMES, WIDTH, HEIGHT, 1);
        writeSidecar(bin, {{"width", WIDTH}, {"height", HEIGHT}, {"fps", 30}, {"pixelFormat", "gray"}});
    }
    ~BenchVideos() { removeFolder(folder); }
    std::string folder;
};

const BenchVideos &videos() {
    static BenchVideos made;
    return made;
}

void decodeAll(benchmark::State &state, const std::string &name) {
    replay::VideoInputConfig config;
    config.path = util::joinPath(videos().folder, name);
    config.prefetch = state.range(0) != 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
        for (int i = 0;; ++i) {
            std::shared_ptr<util::Bitmap> frame = input->read(i);
            if (!frame) continue; // a frame the video lacks
            if (frame->getWidth() == 0) break;
            benchmark::DoNotOptimize(frame->asMat().data);
            ++frames;
        }
    }
    state.SetItemsProcessed(frames);
}

void BM_DecodeH264Gray(benchmark::State &state) { decodeAll(state, "data.mp4"); }
BENCHMARK(BM_DecodeH264Gray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRawGray(benchmark::State &state) { decodeAll(state, "data.bin"); }
BENCHMARK(BM_DecodeRawGray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
