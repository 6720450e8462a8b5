#ifndef KELVARO_TESTS_REPLAY_VIDEO_VIDEO_FILES_HPP
#define KELVARO_TESTS_REPLAY_VIDEO_VIDEO_FILES_HPP

// Small video files, raw frame files and PNG folders made on the fly.

#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <lodepng.h>
#include <nlohmann/json.hpp>

#include "util/command.hpp"
#include "util/file_util.hpp"

namespace kelvaro_video_files {

// A fresh, empty folder under the system's temporary folder.
inline std::string makeTempFolder(const std::string &tag) {
    std::string pattern = "/tmp/kelvaro_video_" + tag + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = ::mkdtemp(buffer.data());
    return made ? std::string(made) : std::string();
}

inline void removeFolder(const std::string &folder) {
    if (folder.rfind("/tmp/kelvaro_video_", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Deterministic pixels of one frame: every byte differs between frames and
// along rows, so a dropped, repeated or shifted frame shows.
inline std::vector<std::uint8_t> framePixels(int frame, int width, int height, int bytesPerPixel) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < bytesPerPixel; ++c) {
                pixels[(std::size_t(y) * width + x) * bytesPerPixel + c] =
                    static_cast<std::uint8_t>(x * 3 + y * 5 + frame * 17 + c * 61);
            }
        }
    }
    return pixels;
}

inline void writeBytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Raw frames as the recorder writes them (no sidecar).
inline void writeRawFrames(
    const std::string &path, int frames, int width, int height, int bytesPerPixel) {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < frames; ++i) writeBytes(path, framePixels(i, width, height, bytesPerPixel));
}

inline void writeSidecar(const std::string &binPath, const nlohmann::json &fields) {
    std::ofstream(binPath + ".json") << fields.dump();
}

// Encodes raw frames of `pixelFormat` into `path` with the given encoder
// arguments (e.g. {"-c:v", "ffv1"}).
inline void encodeVideo(const std::string &path, int frames, int width, int height, const std::string &pixelFormat,
    int bytesPerPixel, const std::vector<std::string> &encoder, double fps = 30.0) {
    const std::string raw = path + ".source.raw";
    writeRawFrames(raw, frames, width, height, bytesPerPixel);
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f",
        "rawvideo", "-pixel_format", pixelFormat, "-video_size", std::to_string(width) + "x" + std::to_string(height),
        "-framerate", std::to_string(fps), "-i", "file:" + raw};
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    arguments.push_back("file:" + path);
    kelvaro::util::runCommand(arguments);
    std::remove(raw.c_str());
}

inline void encodeGrayFfv1(const std::string &path, int frames, int width, int height) {
    encodeVideo(path, frames, width, height, "gray", 1, {"-c:v", "ffv1"});
}

inline void encodeH264(const std::string &path, int frames, int width, int height) {
    encodeVideo(path, frames, width, height, "gray", 1,
        {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-threads", "1", "-fflags", "+bitexact", "-flags:v", "+bitexact"});
}

// frame number -> PNG "%08d.png" in the folder; 8-bit RGBA or 16-bit grey.
inline void writePng8(const std::string &folder, int frame, int width, int height) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", frame);
    lodepng::encode(kelvaro::util::joinPath(folder, name), framePixels(frame, width, height, 4), unsigned(width),
        unsigned(height), LCT_RGBA, 8);
}

// Big-endian 16-bit samples, as PNG stores them.
inline void writePng16(const std::string &folder, int frame, int width, int height) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", frame);
    lodepng::encode(kelvaro::util::joinPath(folder, name), framePixels(frame, width, height, 2), unsigned(width),
        unsigned(height), LCT_GREY, 16);
}

} // namespace kelvaro_video_files

#endif
