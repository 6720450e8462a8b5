// ffprobe and ffmpeg as the calibration's video decoder.

#include "camcalib/io/video_input_ffmpeg.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "camcalib/utils/assert.hpp"

namespace camcalib {
namespace {

using kelvaro::util::OutputProcess;

// Sizes read from a probe are checked before any frame is allocated.
constexpr int MAX_FRAME_DIMENSION = 32768;
constexpr std::uint64_t MAX_FRAME_BYTES = std::uint64_t(1) << 30;

bool plausibleSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= MAX_FRAME_DIMENSION && height <= MAX_FRAME_DIMENSION
        && std::uint64_t(width) * std::uint64_t(height) * 3 <= MAX_FRAME_BYTES;
}

// ffmpeg and ffprobe read a bare argument as a URL or an option ("-",
// "pipe:", "concat:..."); the file protocol keeps a path a path.
std::string fileArgument(const std::string &path) { return "file:" + path; }

// Everything ffprobe prints to standard output; false when it does not exit
// normally with status 0.
bool runProbe(const std::vector<std::string> &arguments, std::string &output) {
    if (!kelvaro::calibration::isCommandAvailable("ffprobe")) {
        throwCalibrationError("`ffmpeg` must be installed (looking for `ffprobe`).");
    }
    OutputProcess probe(arguments, false);
    if (!probe.isOpen()) throwCalibrationError("`ffmpeg` must be installed (looking for `ffprobe`).");
    output = probe.readAll();
    const int status = probe.finish();
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

} // namespace

bool probeVideoResolution(const std::string &path, int &width, int &height) {
    std::string output;
    const bool ran = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height", "-of", "csv=s=x:p=0", fileArgument(path)},
        output);
    if (ran && std::sscanf(output.c_str(), "%dx%d", &width, &height) == 2 && plausibleSize(width, height)) return true;
    std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n",
        firstLine(output).c_str());
    return false;
}

bool probeDecodedResolution(const std::string &path, const std::string &filter, int &width, int &height) {
    if (filter.empty()) return probeVideoResolution(path, width, height);
    if (!kelvaro::calibration::isCommandAvailable("ffmpeg")) throwCalibrationError("`ffmpeg` must be installed.");
    // One filtered frame as a PPM image, whose header states its size.
    OutputProcess decoder({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", fileArgument(path),
                              "-vf", filter, "-frames:v", "1", "-f", "image2pipe", "-c:v", "ppm", "-pix_fmt",
                              "rgb24", "-"},
        false);
    if (!decoder.isOpen()) throwCalibrationError("`ffmpeg` must be installed.");
    char header[64] = {};
    const std::size_t got = decoder.readFully(reinterpret_cast<std::uint8_t *>(header), sizeof(header) - 1);
    decoder.finish();
    header[got] = '\0';
    int maximum = 0;
    return std::sscanf(header, "P6 %d %d %d", &width, &height, &maximum) == 3 && maximum == 255
        && plausibleSize(width, height);
}

bool countVideoFrames(const std::string &path, std::size_t &count) {
    std::string output;
    const bool ran = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                  "stream=nb_read_packets", "-of", "csv=p=0", fileArgument(path)},
        output);
    const char *text = output.c_str();
    while (*text == ' ' || *text == '\t') ++text;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (ran && std::isdigit(static_cast<unsigned char>(*text)) && end != text) {
        count = static_cast<std::size_t>(value);
        return true;
    }
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n", firstLine(output).c_str());
    return false;
}

VideoInputFfmpeg::VideoInputFfmpeg(const std::string &path, const std::string &filter) {
    int width = 0, height = 0;
    if (!probeVideoResolution(path, width, height) || width == 0 || height == 0) {
        throwCalibrationError("Failed to determine video resolution.");
    }
    // A filter may change the frame size: frames are read at the size it
    // delivers, so that the raw stream never falls out of step.
    if (!filter.empty() && !probeDecodedResolution(path, filter, width, height)) {
        throwCalibrationError("Video filter `%s` delivers no frames of `%s`.", filter.c_str(), path.c_str());
    }
    frameWidth = width;
    frameHeight = height;
    if (!kelvaro::calibration::isCommandAvailable("ffmpeg")) throwCalibrationError("`ffmpeg` must be installed.");
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i",
        fileArgument(path), "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"};
    if (!filter.empty()) arguments.insert(arguments.end(), {"-vf", filter});
    arguments.insert(arguments.end(), {"-pix_fmt", "rgb24", "-"});
    decoder.reset(new OutputProcess(arguments, false));
    if (!decoder->isOpen()) throwCalibrationError("`ffmpeg` must be installed.");
}

VideoInputFfmpeg::~VideoInputFfmpeg() = default;

bool VideoInputFfmpeg::readFrame(cv::Mat &frame) {
    // A new image each time: the caller may still hold the previous one.
    frame = cv::Mat(frameHeight, frameWidth, CV_8UC3);
    CAMCALIB_ASSERT(frame.isContinuous() && decoder);
    const std::size_t bytes = static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight) * 3;
    return decoder->readFully(frame.ptr<std::uint8_t>(), bytes) == bytes;
}

} // namespace camcalib
