// What a replay costs in CPU time (user + system from getrusage, which a
// loaded machine changes far less than wall time). Run it pinned to one core
// (`taskset -c N`): the ffmpeg children inherit the pinning, so the figures
// are what one core pays.
//
//   BM_DecodeCpu: both cameras' videos read as the replay reads them (one
//     streamed input per camera, frames asked for by index in turn). Per
//     frame pair: the ffmpeg children's CPU, this process's (the prefetch
//     workers reading the pipes and handing the frames over), and the sum.
//   BM_ReplayCpu: the whole replay at full speed, once only reading and
//     decoding the records, once also feeding the Vio; the odometry's CPU per
//     frame is the difference.
//   BM_Ffv1DecodeCpu/N: camera 0's first 300 frames re-encoded with the N-th
//     lossless FFV1 setting of FFV1_SETTINGS, then read as the replay reads
//     them: the decoder's CPU and the file size per frame.
//
// The recording is the folder named by KELVARO_BENCH_RECORDING, else a 60 s
// stereo lossless sample recording made once in /tmp (which takes minutes).
// With KELVARO_BENCH_OUTPUTS set, every output of the first odometry run is
// written to that file with all its bits (hexadecimal floats), to compare
// the outputs of two builds with `cmp`.

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay/video_input.hpp"
#include "support/sample_recording.hpp"
#include "util/command.hpp"

namespace {

using namespace kelvaro;

struct CpuSeconds {
    double self = 0.0;
    double children = 0.0;
};

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// Children count once they have been waited for: take this after the
// decoders have ended.
CpuSeconds cpuNow() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime)};
}

const std::string &recordingFolder() {
    static const std::string folder = [] {
        if (const char *given = std::getenv("KELVARO_BENCH_RECORDING")) return std::string(given);
        static const std::string made = "/tmp/kelvaro_bench_replay_cpu_" + std::to_string(getpid());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        test::SampleRecordingOptions options;
        options.cameras = test::SampleCameras::stereo;
        options.format = test::SampleFrameFormat::video;
        options.lossless = true;
        options.duration = 60.0;
        return test::generateSampleRecording(made, options).folder;
    }();
    return folder;
}

void BM_DecodeCpu(benchmark::State &state) {
    std::vector<std::string> paths;
    for (int k = 0; k < 2; ++k) {
        bool imageFolder = false;
        const std::string path = replay::findVideoFile(recordingFolder(), k, imageFolder);
        if (path.empty() || imageFolder) {
            state.SkipWithError("the recording has no stereo videos");
            return;
        }
        paths.push_back(path);
    }
    double ffmpeg = 0.0, reading = 0.0;
    std::int64_t pairs = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<replay::VideoInput>> inputs;
        for (const std::string &path : paths) {
            replay::VideoInputConfig config;
            config.path = path;
            config.prefetch = true; // as the replay's default
            inputs.push_back(replay::createVideoInput(config));
        }
        // The probes have run and been waited for.
        const CpuSeconds before = cpuNow();
        for (int i = 0;; ++i) {
            bool ended = false;
            for (auto &input : inputs) {
                std::shared_ptr<util::Bitmap> frame = input->read(i);
                if (frame && frame->getWidth() == 0) ended = true;
                if (frame) benchmark::DoNotOptimize(frame->asMat().data);
            }
            if (ended) break;
            ++pairs;
        }
        inputs.clear(); // ends and waits for the decoders
        const CpuSeconds after = cpuNow();
        ffmpeg += after.children - before.children;
        reading += after.self - before.self;
    }
    const double perPair = pairs > 0 ? 1e3 / static_cast<double>(pairs) : 0.0;
    state.counters["ffmpeg_ms_per_pair"] = ffmpeg * perPair;
    state.counters["reading_ms_per_pair"] = reading * perPair;
    state.counters["decode_ms_per_pair"] = (ffmpeg + reading) * perPair;
    state.counters["pairs"] = static_cast<double>(pairs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeCpu)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lossless FFV1 settings that keep the slice checksums damage detection
// relies on; the first is what the sample tool writes, the second the
// recorder's depth encoder.
const char *const FFV1_SETTINGS[] = {
    "-level 3",
    "-level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1",
    "-level 3 -coder 0 -g 1 -slicecrc 1",
    "-level 3 -coder 0 -g 300 -slicecrc 1",
    "-level 3 -coder 0 -context 1 -slicecrc 1",
    "-level 3 -coder 0 -slices 24 -slicecrc 1",
    "-level 3 -coder -2 -slicecrc 1",
};
constexpr int FFV1_FRAMES = 300;

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        const std::size_t end = text.find(' ', start);
        result.push_back(text.substr(start, end - start));
        start = end;
    }
    return result;
}

void BM_Ffv1DecodeCpu(benchmark::State &state) {
    const std::string settings = FFV1_SETTINGS[state.range(0)];
    bool imageFolder = false;
    const std::string source = replay::findVideoFile(recordingFolder(), 0, imageFolder);
    if (source.empty() || imageFolder) {
        state.SkipWithError("the recording has no video");
        return;
    }
    const std::string path = "/tmp/kelvaro_bench_ffv1_" + std::to_string(getpid()) + ".mkv";
    std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i",
        source, "-frames:v", std::to_string(FFV1_FRAMES), "-c:v", "ffv1"};
    for (const std::string &word : words(settings)) encode.push_back(word);
    encode.insert(encode.end(), {"-pix_fmt", "gray", path});
    try {
        util::runCommand(encode);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    double ffmpeg = 0.0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        replay::VideoInputConfig config;
        config.path = path;
        config.prefetch = true;
        std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
        const CpuSeconds before = cpuNow();
        for (int i = 0;; ++i) {
            std::shared_ptr<util::Bitmap> frame = input->read(i);
            if (frame && frame->getWidth() == 0) break;
            ++frames;
        }
        input.reset();
        ffmpeg += cpuNow().children - before.children;
    }
    std::error_code ignored;
    const double bytes = static_cast<double>(std::filesystem::file_size(path, ignored));
    std::filesystem::remove(path, ignored);
    state.SetLabel(settings);
    state.counters["decode_ms_per_frame"] = frames > 0 ? ffmpeg * 1e3 / static_cast<double>(frames) : 0.0;
    state.counters["bytes_per_frame"] = bytes / FFV1_FRAMES;
}
BENCHMARK(BM_Ffv1DecodeCpu)
    ->DenseRange(0, static_cast<int>(sizeof(FFV1_SETTINGS) / sizeof(FFV1_SETTINGS[0])) - 1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 64-bit FNV-1a over raw bytes.
void hashBytes(std::uint64_t &hash, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
}

// One line per output: status, tag, pose, velocity, position covariance
// and a hash of the feature points and the pose trail, with every bit.
void writeOutput(std::FILE *file, const VioOutput &output) {
    const Pose &pose = output.pose;
    std::fprintf(file, "%d %d %a %a %a %a %a %a %a %a %a %a %a", static_cast<int>(output.status), output.tag,
        pose.time, pose.position.x, pose.position.y, pose.position.z, pose.orientation.w, pose.orientation.x,
        pose.orientation.y, pose.orientation.z, output.velocity.x, output.velocity.y, output.velocity.z);
    for (const auto &row : output.positionCovariance) {
        for (double value : row) std::fprintf(file, " %a", value);
    }
    std::uint64_t hash = 14695981039346656037ULL;
    for (const FeaturePoint &point : output.featurePoints) {
        hashBytes(hash, &point.id, sizeof(point.id));
        const double values[] = {point.pixelCoordinates.x, point.pixelCoordinates.y, point.position.x,
            point.position.y, point.position.z};
        hashBytes(hash, values, sizeof(values));
        hashBytes(hash, &point.status, sizeof(point.status));
    }
    for (const Pose &trail : output.poseTrail) {
        const double values[] = {trail.time, trail.position.x, trail.position.y, trail.position.z,
            trail.orientation.w, trail.orientation.x, trail.orientation.y, trail.orientation.z};
        hashBytes(hash, values, sizeof(values));
    }
    std::fprintf(file, " %zu %zu %016" PRIx64 "\n", output.featurePoints.size(), output.poseTrail.size(), hash);
}

// CPU seconds of one whole replay at full speed (construction excluded),
// and its frame records.
CpuSeconds replayOnce(bool feedVio, std::int64_t &frames, std::FILE *outputs) {
    std::unique_ptr<Replay> replay = Replay::builder(recordingFolder(), Vio::builder()).build();
    auto &internal = dynamic_cast<replay::InternalReplay &>(*replay);
    frames = 0;
    internal.setRecordCallback([&](const odometry::InputSample &record) {
        if (record.frames.present) ++frames;
    });
    if (outputs) replay->setOutputCallback([outputs](std::shared_ptr<const VioOutput> output) {
        if (output) writeOutput(outputs, *output);
    });
    replay->setVioProcessing(!feedVio);
    replay->setPlaybackSpeed(-1);
    const CpuSeconds before = cpuNow();
    replay->runReplay();
    replay.reset(); // ends and waits for the decoders
    const CpuSeconds after = cpuNow();
    return {after.self - before.self, after.children - before.children};
}

void BM_ReplayCpu(benchmark::State &state) {
    static bool outputsWritten = false;
    double decoding = 0.0, whole = 0.0;
    std::int64_t frames = 0, decodedFrames = 0;
    for (auto _ : state) {
        std::int64_t count = 0;
        const CpuSeconds onlyDecoding = replayOnce(false, count, nullptr);
        decodedFrames += count;
        std::FILE *outputs = nullptr;
        const char *outputPath = std::getenv("KELVARO_BENCH_OUTPUTS");
        if (outputPath && !outputsWritten) {
            outputs = std::fopen(outputPath, "w");
            outputsWritten = true;
        }
        const CpuSeconds all = replayOnce(true, count, outputs);
        if (outputs) std::fclose(outputs);
        frames += count;
        decoding += onlyDecoding.self + onlyDecoding.children;
        whole += all.self + all.children;
    }
    const double perFrame = frames > 0 ? 1e3 / static_cast<double>(frames) : 0.0;
    state.counters["read_decode_ms_per_frame"] = decodedFrames > 0 ? decoding * 1e3 / double(decodedFrames) : 0.0;
    state.counters["replay_ms_per_frame"] = whole * perFrame;
    state.counters["odometry_ms_per_frame"] = (whole - decoding) * perFrame;
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayCpu)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
