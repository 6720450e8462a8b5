// ffprobe and ffmpeg as the calibration's video decoder.

#include "camcalib/io/video_input_ffmpeg.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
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

bool probeVideoTiming(const std::string &path, double &fps, int &reorderDepth) {
    std::string output;
    const bool ran = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=avg_frame_rate,has_b_frames", "-of", "default=noprint_wrappers=1",
                                  fileArgument(path)},
        output);
    fps = 0.0;
    reorderDepth = -1;
    bool rateKnown = false;
    std::istringstream lines(output);
    std::string line;
    while (ran && std::getline(lines, line)) {
        if (line.compare(0, 15, "avg_frame_rate=") == 0) {
            rateKnown = kelvaro::util::parseProbedFrameRate(line.substr(15), fps);
        } else if (line.compare(0, 13, "has_b_frames=") == 0) {
            int depth = -1;
            if (std::sscanf(line.c_str() + 13, "%d", &depth) == 1 && depth >= 0) reorderDepth = depth;
        }
    }
    return rateKnown;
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
    // Without a frame rate the frames are numbered in decoding order (with
    // a warning at the first frame).
    double fps = 0.0;
    int reorderDepth = -1;
    probeVideoTiming(path, fps, reorderDepth);
    indices.reset(new kelvaro::util::DecodedFrameIndex(path, fps, false));
    indices->detectDamage(reorderDepth);
    if (!kelvaro::calibration::isCommandAvailable("ffmpeg")) throwCalibrationError("`ffmpeg` must be installed.");
    // The decoder prints each frame's presentation time and key-frame flag
    // to its log, with the level of every line; the log is captured. A frame
    // it cannot decode leaves its index without an image instead of moving
    // every later image to an earlier frame, and the frames an error before
    // them spoiled are told apart. Frame threads would report a frame's
    // errors after other frames were delivered: slice threads only.
    const kelvaro::util::FrameLog log = kelvaro::util::FrameLog::timesAndDamage;
    const std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel",
        kelvaro::util::frameLogLevel(log), "-thread_type", "slice", "-i", fileArgument(path), "-f", "rawvideo",
        "-vcodec", "rawvideo", "-vsync", "0", "-vf", kelvaro::util::withFrameTimeFilters(filter, log), "-pix_fmt",
        "rgb24", "-"};
    decoder.reset(new OutputProcess(arguments, OutputProcess::ErrorOutput::capture));
    if (!decoder->isOpen()) throwCalibrationError("`ffmpeg` must be installed.");
}

VideoInputFfmpeg::~VideoInputFfmpeg() = default;

bool VideoInputFfmpeg::readFrame(cv::Mat &frame, int &frameIndex) {
    CAMCALIB_ASSERT(decoder && indices);
    if (ended) return false;
    // A new image each time: the caller may still hold the previous one.
    frame = cv::Mat(frameHeight, frameWidth, CV_8UC3);
    CAMCALIB_ASSERT(frame.isContinuous());
    const std::size_t bytes = static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight) * 3;
    if (decoder->readFully(frame.ptr<std::uint8_t>(), bytes) != bytes) {
        // Whatever follows a short frame is out of step.
        ended = true;
        decoder->finish();
        return false;
    }
    frameIndex = indices->next(*decoder);
    // A spoiled frame's index stays without an image, as a lost one's.
    if (indices->damaged()) frame = cv::Mat();
    return true;
}

VideoInputFfmpeg::Frame VideoInputFfmpeg::frameAt(int frameIndex, cv::Mat &frame) {
    for (;;) {
        if (pendingIndex < 0 && !readFrame(pending, pendingIndex)) {
            pendingIndex = -1;
            return Frame::ended;
        }
        if (pendingIndex < frameIndex) {
            pendingIndex = -1; // a frame nobody asks for
            continue;
        }
        if (pendingIndex > frameIndex) return Frame::missing; // kept for its own index
        frame = pending;
        pending = cv::Mat();
        pendingIndex = -1;
        return frame.empty() ? Frame::missing : Frame::image;
    }
}

int VideoInputFfmpeg::framesSeen() const { return indices->last() + 1; }

} // namespace camcalib
