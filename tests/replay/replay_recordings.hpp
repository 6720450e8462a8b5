#ifndef KELVARO_TESTS_REPLAY_REPLAY_RECORDINGS_HPP
#define KELVARO_TESTS_REPLAY_REPLAY_RECORDINGS_HPP

// Sample recordings shared by the replay tests: generated once per test
// program, on first use.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sample_recording.hpp"

namespace kelvaro {
namespace replay_test {

// A folder of this test program's own, so parallel programs never collide;
// removed when the program ends.
inline std::string replayScratchFolder(const std::string &name) {
    static const std::string base = testing::TempDir() + "/kelvaro_replay_core_" + std::to_string(getpid());
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        });
        return true;
    }();
    (void)removedAtExit;
    return base + "/" + name;
}

// `tracking` (which starts in motion) and the depth kinds are long enough to
// judge the trajectory; the depth kinds cover every depth row of the record
// processing.
enum class RecordingKind {
    pngStereo,
    videoStereo,
    tracking,
    rgbdAligned,
    rgbdUnaligned,
    depthFeatures,
    depthFeaturesUnaligned,
};

inline test::SampleRecordingSummary replayRecording(RecordingKind kind) {
    static std::mutex mutex;
    static std::map<RecordingKind, test::SampleRecordingSummary> made;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(kind);
    if (it != made.end()) return it->second;
    test::SampleRecordingOptions options;
    options.cameras = test::SampleCameras::stereo;
    options.width = 320;
    options.height = 200;
    options.duration = 1.0;
    std::string name;
    switch (kind) {
    case RecordingKind::pngStereo:
        options.format = test::SampleFrameFormat::png;
        name = "replay_png_stereo";
        break;
    case RecordingKind::videoStereo:
        options.format = test::SampleFrameFormat::video;
        name = "replay_video_stereo";
        break;
    case RecordingKind::tracking:
        options.format = test::SampleFrameFormat::png;
        options.width = 640;
        options.height = 400;
        options.duration = 3.0;
        // Under way from the first sample, the datasheet IMU's figures in the
        // recording's configuration: what a user's recording gives the replay.
        options.movingStart = true;
        name = "replay_tracking";
        break;
    case RecordingKind::rgbdAligned:
    case RecordingKind::rgbdUnaligned:
    case RecordingKind::depthFeatures:
    case RecordingKind::depthFeaturesUnaligned: {
        static const test::SampleDepth depths[] = {test::SampleDepth::aligned, test::SampleDepth::unaligned,
            test::SampleDepth::features, test::SampleDepth::featuresUnaligned};
        options.cameras = test::SampleCameras::rgbd;
        options.depth = depths[static_cast<int>(kind) - static_cast<int>(RecordingKind::rgbdAligned)];
        options.duration = 3.0;
        name = std::string("replay_depth_") + test::sampleDepthName(options.depth);
        break;
    }
    }
    test::SampleRecordingSummary summary = test::generateSampleRecording(replayScratchFolder(name), options);
    made[kind] = summary;
    return summary;
}

// The data lines of a data.jsonl, parsed, that carry a sensor sample or frames.
inline std::vector<nlohmann::json> sensorAndFrameLines(const std::string &path) {
    std::vector<nlohmann::json> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        if (value.contains("sensor") || value.contains("frames")) lines.push_back(value);
    }
    return lines;
}

inline std::string readWholeFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

inline void writeWholeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

} // namespace replay_test
} // namespace kelvaro

#endif
