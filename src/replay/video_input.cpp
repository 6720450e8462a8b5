#include "replay/video_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/recording_files.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/command.hpp"
#include "util/decoded_frame_index.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/format_string.hpp"
#include "util/recording_videos.hpp"

namespace kelvaro {
namespace replay {
namespace {

// Limits on sizes read from probes, sidecars and PNG headers, checked before
// anything is allocated for a frame.
constexpr int MAX_FRAME_DIMENSION = 32768;
constexpr std::uint64_t MAX_FRAME_BYTES = std::uint64_t(1) << 30;

bool frameSizeAcceptable(long long width, long long height, std::uint64_t bytesPerPixel) {
    if (width < 1 || height < 1 || width > MAX_FRAME_DIMENSION || height > MAX_FRAME_DIMENSION) return false;
    return std::uint64_t(width) * std::uint64_t(height) * bytesPerPixel <= MAX_FRAME_BYTES;
}

// ffmpeg and ffprobe read a bare argument as a URL ("pipe:", "concat:", "-"
// for standard input, ...); the file protocol prefix keeps a path a path.
std::string fileArgument(const std::string &path) { return "file:" + path; }

// What one ffprobe run tells about the first video stream.
struct ProbedVideo {
    bool fpsKnown = false;
    double fps = 0.0;
    bool sizeKnown = false;
    int width = 0;
    int height = 0;
    std::string pixelFormat; // empty when unknown
};

// Size, frame rate and pixel format in one ffprobe run (one child process per
// video instead of one per property). Its error output and exit status are
// ignored: an unreadable file simply prints nothing, which the warnings say.
ProbedVideo probeVideo(const std::string &path) {
    util::OutputProcess child({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height,pix_fmt,avg_frame_rate", "-of", "default=noprint_wrappers=1",
                                  fileArgument(path)},
        false);
    // Starting the program is the availability check: no extra run of it.
    if (!child.isOpen()) util::throwError("`ffmpeg` must be installed.");
    std::istringstream lines(child.readAll());
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        // The first stream's values; later lines do not replace them.
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    ProbedVideo probed;
    const std::string fpsText = values.count("avg_frame_rate") ? values["avg_frame_rate"] : std::string();
    probed.fpsKnown = util::parseProbedFrameRate(fpsText, probed.fps);
    if (!probed.fpsKnown) {
        int numerator = 0, denominator = 0;
        if (std::sscanf(fpsText.c_str(), "%d/%d", &numerator, &denominator) != 2) {
            util::warnf("Failed to extract fps information from video. fpsText: %s", fpsText.c_str());
        }
        probed.fps = 0.0;
    }
    const std::string widthText = values.count("width") ? values["width"] : std::string();
    const std::string heightText = values.count("height") ? values["height"] : std::string();
    probed.sizeKnown = std::sscanf(widthText.c_str(), "%d", &probed.width) == 1
        && std::sscanf(heightText.c_str(), "%d", &probed.height) == 1;
    if (!probed.sizeKnown) {
        util::warnf("Failed to extract resolution information from video. resolutionText: %sx%s", widthText.c_str(),
            heightText.c_str());
    }
    std::istringstream words(values.count("pix_fmt") ? values["pix_fmt"] : std::string());
    if (!(words >> probed.pixelFormat) || probed.pixelFormat == "unknown") {
        probed.pixelFormat.clear();
        util::warn("Failed to extract pixel format information from video.");
    }
    return probed;
}

// The times (microseconds, sorted) of the first video stream's key frames, on
// the decoder's time line: ffmpeg starts a file's times at its start time.
// Reads the packets only; empty when nothing can be learned.
std::vector<long long> probeKeyFrameTimes(const std::string &path) {
    util::OutputProcess child({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "format=start_time:packet=pts_time,flags", "-of", "default=noprint_wrappers=1",
                                  fileArgument(path)},
        false);
    std::istringstream lines(child.isOpen() ? child.readAll() : std::string());
    std::vector<double> keys;
    double start = 0.0, time = 0.0;
    bool timeKnown = false;
    std::string line;
    while (std::getline(lines, line)) {
        double value = 0.0;
        if (std::sscanf(line.c_str(), "pts_time=%lf", &value) == 1 && std::isfinite(value)) {
            time = value;
            timeKnown = true;
        } else if (line.rfind("pts_time=", 0) == 0) {
            timeKnown = false;
        } else if (line.rfind("flags=", 0) == 0) {
            if (timeKnown && line.size() > 6 && line[6] == 'K') keys.push_back(time);
            timeKnown = false;
        } else if (std::sscanf(line.c_str(), "start_time=%lf", &value) == 1 && std::isfinite(value)) {
            start = value;
        }
    }
    std::vector<long long> times;
    for (double key : keys) {
        const double microseconds = (key - start) * 1e6;
        if (std::fabs(microseconds) < 1e15) times.push_back(std::llround(microseconds));
    }
    std::sort(times.begin(), times.end());
    return times;
}

struct OutputFormat {
    std::uint64_t bytesPerPixel;
    int openCvType;
    ColorFormat colorFormat;
};

OutputFormat outputFormatOf(const std::string &outputPixelFormat) {
    if (outputPixelFormat == "rgb24") return {3, CV_8UC3, ColorFormat::RGB};
    if (outputPixelFormat == "rgba") return {4, CV_8UC4, ColorFormat::RGBA};
    if (outputPixelFormat == "gray16le") return {2, CV_16UC1, ColorFormat::GRAY16};
    if (outputPixelFormat == "gray") return {1, CV_8UC1, ColorFormat::GRAY};
    KELVARO_FAIL(93001);
}

// The pixel format names of raw frame files, as ffmpeg must be told them: the
// recorder's "rgb32" holds R, G, B, A bytes, which ffmpeg calls "rgba" (its
// own "rgb32" is native-endian).
std::string ffmpegRawPixelFormat(const std::string &pixelFormat) {
    if (pixelFormat == "rgb32") return "rgba";
    if (pixelFormat == "bgr32") return "bgra";
    return pixelFormat;
}

std::uint64_t rawBytesPerPixel(const std::string &pixelFormat) {
    if (pixelFormat == "gray") return 1;
    if (pixelFormat == "gray16le") return 2;
    if (pixelFormat == "rgb24" || pixelFormat == "bgr24") return 3;
    return 4;
}

// ffmpeg drops a partial last frame of a raw file without a word; say so.
void warnOnPartialRawFrame(const std::string &path, std::uint64_t frameBytes) {
    struct stat status;
    if (frameBytes == 0 || ::stat(path.c_str(), &status) != 0) return;
    const std::uint64_t trailing = std::uint64_t(status.st_size) % frameBytes;
    if (trailing != 0) {
        util::warnf("Raw video `%s` ends inside frame %llu (%llu of %llu bytes); the frame is dropped.",
            path.c_str(), static_cast<unsigned long long>(std::uint64_t(status.st_size) / frameBytes),
            static_cast<unsigned long long>(trailing), static_cast<unsigned long long>(frameBytes));
    }
}

class FFMpegReader : public Reader {
public:
    explicit FFMpegReader(const VideoInputConfig &config) {
        FfmpegDecodeSettings settings;
        settings.path = config.path;
        settings.videoFilter = config.videoFilter;
        settings.verbose = config.verbose;
        // A replay that decodes ahead may spend two threads per decoder; one
        // that runs on a single thread gets a single-threaded decoder.
        // ffmpeg's own choice (a thread per core) costs CPU and gains little:
        // one thread per camera already keeps up with the odometry.
        settings.threads = config.prefetch ? 2 : 1;
        std::string inputPixelFormat;
        if (util::splitExtension(config.path) == "bin") {
            const std::string sidecarPath = config.path + ".json";
            if (recordingFileExists(sidecarPath, "Video sidecar")) {
                readSidecar(sidecarPath, inputPixelFormat);
            } else {
                width = config.imageWidth;
                height = config.imageHeight;
                if (width < 1 || height < 1) {
                    util::throwErrorf("Could not determine video dimensions for `%s`. Add `imageWidth` and "
                                      "`imageHeight` fields to calibration.json.",
                        config.path.c_str());
                }
                fps = 30.0;
                fpsKnown = true;
                inputPixelFormat = "gray";
            }
            if (!frameSizeAcceptable(width, height, rawBytesPerPixel(inputPixelFormat))) {
                util::throwErrorf("Unusable video size %dx%d for `%s`.", width, height, config.path.c_str());
            }
            warnOnPartialRawFrame(config.path, std::uint64_t(width) * std::uint64_t(height)
                * rawBytesPerPixel(inputPixelFormat));
            settings.rawInput = true;
            settings.inputPixelFormat = ffmpegRawPixelFormat(inputPixelFormat);
            settings.width = width;
            settings.height = height;
        } else {
            // What a recording stopped before its first image reached the
            // video leaves; the probe would only say it found no stream.
            struct stat info;
            if (::stat(config.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
                util::throwErrorf("Video `%s` is empty (0 bytes): its recording stopped before the first image "
                                  "reached it, so no frame of this camera has an image.",
                    config.path.c_str());
            }
            const ProbedVideo probed = probeVideo(config.path);
            fpsKnown = probed.fpsKnown;
            fps = probed.fps;
            if (!probed.sizeKnown || probed.pixelFormat.empty()) return;
            width = probed.width;
            height = probed.height;
            inputPixelFormat = probed.pixelFormat;
            // Raw frames are never lost (a short last frame ends the stream);
            // compressed ones are, where the file is damaged.
            settings.frameTimes = true;
        }
        outputPixelFormat = decodeOutputPixelFormat(inputPixelFormat, config.rgb);
        const OutputFormat format = outputFormatOf(outputPixelFormat);
        // A probe of a damaged file may report any size; refuse it before a
        // frame buffer of that size is ever made.
        if (!frameSizeAcceptable(width, height, format.bytesPerPixel)) {
            util::warnf("Video `%s` reports an unusable size %dx%d.", config.path.c_str(), width, height);
            return;
        }
        bytesPerPixel = format.bytesPerPixel;
        openCvType = format.openCvType;
        colorFormat = format.colorFormat;
        settings.outputPixelFormat = outputPixelFormat;
        path = config.path;
        if (settings.frameTimes) {
            frameIndex.reset(new util::DecodedFrameIndex(config.path, fpsKnown ? fps : 0.0, config.verbose));
            frameIndex->observeOtherLines([this](const std::string &line) { noteDamageLine(line); });
        }
        process.reset(new util::OutputProcess(ffmpegDecodeArguments(settings),
            frameIndex ? util::OutputProcess::ErrorOutput::capture
                       : (config.verbose ? util::OutputProcess::ErrorOutput::show
                                         : util::OutputProcess::ErrorOutput::discard)));
        // Starting the decoder is the availability check.
        if (!process->isOpen()) util::throwError("This video input requires `ffmpeg` to be installed.");
    }

    bool read(cv::Mat &image, int &index) override {
        KELVARO_ASSERT(process != nullptr, 93002);
        if (ended) return false;
        image.create(height, width, openCvType);
        KELVARO_ASSERT(image.rows == height && image.cols == width && image.type() == openCvType, 93003);
        KELVARO_ASSERT(image.data != nullptr && image.isContinuous(), 93004);
        const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * bytesPerPixel;
        const std::size_t got = process->readFully(image.data, frameBytes);
        if (got == frameBytes) {
            // With frame times the index follows from the frame's
            // presentation time: a frame the decoder could not decode leaves
            // a gap, so no later frame ever takes its place.
            index = frameIndex ? frameIndex->next(*process) : int(framesRead);
            const bool damaged = frameIndex && frameDamaged();
            ++framesRead;
            // The decoder conceals a damaged part with other pixels: such a
            // frame is no image of its own moment.
            if (damaged) {
                reportDamagedFrame(index);
                image.release();
            }
            return true;
        }
        // Everything after a short frame is misaligned: the stream ends here.
        ended = true;
        if (got > 0) {
            util::warnf("Video `%s` ended inside frame %llu (%zu of %zu bytes); the frame is dropped.",
                path.c_str(), static_cast<unsigned long long>(framesRead), got, frameBytes);
        }
        process->finish();
        return false;
    }

    bool isOpen() override { return process != nullptr; }

    void getResolution(int &w, int &h) override {
        KELVARO_ASSERT(width >= 1 && height >= 1, 93005);
        w = width;
        h = height;
    }

    bool getFps(double &value) override {
        value = fps;
        return fpsKnown;
    }

    bool getColorFormat(ColorFormat &format) override {
        format = colorFormat;
        return colorFormat != ColorFormat::NONE;
    }

private:
    // A decoder's log line about damage (other lines pass by).
    void noteDamageLine(const std::string &line) {
        long long damagedTime = 0;
        bool damagedTimeKnown = false;
        if (parseDamagedFrameLine(line, damagedTime, damagedTimeKnown)) {
            // A video with checksums says why by them (its frames are also
            // marked corrupt when they come out).
            damageReason = "a checksum does not match";
            checksumsSeen = true;
            if (damagedTimeKnown) addDamagedSpan(damagedTime);
            else damagedWithoutTime = true;
        } else {
            bool frameLost = false;
            if (!isDecodingDamageLine(line, frameLost)) return;
            // Said just before the frame it concerns comes out, or, for a
            // packet that gave no frame, before the next one: that one is
            // damaged unless it is a key frame (which depends on none).
            if (!checksumsSeen) {
                damageReason = "its decoder reported errors in it or in a frame it is predicted from";
            }
            if (frameLost) damagedAfterLostFrame = true;
            else damagedFromNextFrame = true;
        }
    }

    bool isKeyFrameTime(long long microseconds) {
        loadKeyFrameTimes();
        const auto at = std::lower_bound(keyTimes.begin(), keyTimes.end(), microseconds - 1);
        return at != keyTimes.end() && *at <= microseconds + 1;
    }

    // Whether the decoder reported the frame just numbered damaged (matched
    // by time, as a decoder working on several frames at once may report a
    // later frame first).
    bool frameDamaged() {
        bool damaged = damagedWithoutTime;
        damagedWithoutTime = false;
        long long microseconds = 0;
        const bool timeKnown = frameIndex->lastTime(microseconds);
        if (damagedAfterLostFrame && !damagedFromNextFrame && timeKnown && isKeyFrameTime(microseconds)) {
            damagedAfterLostFrame = false;
        }
        if (damagedFromNextFrame || damagedAfterLostFrame) {
            // A concealed frame misleads every frame predicted from it, up
            // to the next key frame.
            damagedFromNextFrame = damagedAfterLostFrame = false;
            if (timeKnown) addDamagedSpan(microseconds);
            else damaged = true;
        }
        if (!timeKnown) return damaged;
        // Times are compared with a microsecond to spare for rounding.
        for (const auto &span : damagedSpans) {
            damaged = damaged || (microseconds >= span.first - 1 && microseconds < span.second - 1);
        }
        damagedSpans.erase(std::remove_if(damagedSpans.begin(), damagedSpans.end(),
                               [microseconds](const std::pair<long long, long long> &span) {
                                   return span.second - 1 <= microseconds;
                               }),
            damagedSpans.end());
        return damaged;
    }

    // A decoder that carries state from frame to frame (FFV1 between its key
    // frames) conceals the damaged part again in every later frame up to the
    // next key frame, without a word: the damage lasts until that key frame's
    // time (the end of the video when there is none). The key frames are
    // probed once, at the first damage.
    long long endOfDamage(long long damagedTime) {
        loadKeyFrameTimes();
        const auto next = std::upper_bound(keyTimes.begin(), keyTimes.end(), damagedTime + 1);
        return next == keyTimes.end() ? std::numeric_limits<long long>::max() : *next;
    }

    // Probed once, at the first damage.
    void loadKeyFrameTimes() {
        if (keyTimesProbed) return;
        keyTimesProbed = true;
        keyTimes = probeKeyFrameTimes(path);
    }

    // Damage up to the same key frame joins one stretch (a frame has many
    // slices, each reported).
    void addDamagedSpan(long long damagedTime) {
        const long long end = endOfDamage(damagedTime);
        for (auto &span : damagedSpans) {
            if (span.second != end) continue;
            span.first = std::min(span.first, damagedTime);
            return;
        }
        damagedSpans.emplace_back(damagedTime, end);
    }

    // One line per damaged frame, up to a limit: a badly damaged file must
    // not flood standard error (the replay counts every frame without image).
    void reportDamagedFrame(int index) {
        if (damagedFrames < MAX_NAMED_DAMAGED_FRAMES) {
            util::warnf("Video `%s`: frame %d is damaged (%s); the frame has no image.", path.c_str(), index,
                damageReason);
        }
        if (++damagedFrames == MAX_NAMED_DAMAGED_FRAMES) {
            util::warnf("Video `%s`: further damaged frames are not named.", path.c_str());
        }
    }

    void readSidecar(const std::string &sidecarPath, std::string &inputPixelFormat) {
        // Refused without exceptions: the parser's own message would not
        // name the file.
        const nlohmann::json sidecar = nlohmann::json::parse(util::readFile(sidecarPath), nullptr, false);
        if (sidecar.is_discarded()) util::throwErrorf("%s: Not valid JSON (a damaged or cut file?).", sidecarPath.c_str());
        if (!sidecar.is_object()) util::throwErrorf("%s: Not a JSON object.", sidecarPath.c_str());
        for (const char *key : {"width", "height", "fps", "pixelFormat"}) {
            if (!sidecar.contains(key)) util::throwErrorf("%s: Missing field `%s`.", sidecarPath.c_str(), key);
        }
        const nlohmann::json &w = sidecar["width"];
        const nlohmann::json &h = sidecar["height"];
        if (!w.is_number_integer() || !h.is_number_integer()) {
            util::throwErrorf("%s: `width` and `height` must be integers.", sidecarPath.c_str());
        }
        const long long widthValue = w.get<long long>();
        const long long heightValue = h.get<long long>();
        if (!frameSizeAcceptable(widthValue, heightValue, 1)) {
            util::throwErrorf("%s: Unusable video size %lldx%lld.", sidecarPath.c_str(), widthValue, heightValue);
        }
        width = static_cast<int>(widthValue);
        height = static_cast<int>(heightValue);
        if (!sidecar["fps"].is_number()) util::throwErrorf("%s: `fps` must be a number.", sidecarPath.c_str());
        fps = sidecar["fps"].get<double>();
        fpsKnown = std::isfinite(fps) && fps > 0.0;
        if (!sidecar["pixelFormat"].is_string()) {
            util::throwErrorf("%s: `pixelFormat` must be a string.", sidecarPath.c_str());
        }
        inputPixelFormat = sidecar["pixelFormat"].get<std::string>();
        if (!isKnownRawPixelFormat(inputPixelFormat)) {
            util::throwErrorf("%s: Unsupported pixel format `%s`.", sidecarPath.c_str(), inputPixelFormat.c_str());
        }
    }

    std::string path;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    bool fpsKnown = false;
    std::string outputPixelFormat;
    std::uint64_t bytesPerPixel = 0;
    int openCvType = 0;
    ColorFormat colorFormat = ColorFormat::NONE;
    std::unique_ptr<util::OutputProcess> process;
    std::unique_ptr<util::DecodedFrameIndex> frameIndex; // compressed video only
    bool ended = false;
    static constexpr int MAX_NAMED_DAMAGED_FRAMES = 20;
    // (first, end) times in microseconds of damaged stretches not yet read past.
    std::vector<std::pair<long long, long long>> damagedSpans;
    bool damagedWithoutTime = false;
    // A decoder error line came: the next frame starts a damaged stretch.
    bool damagedFromNextFrame = false;
    // A packet gave no frame: the next frame is damaged unless it is a key frame.
    bool damagedAfterLostFrame = false;
    const char *damageReason = "a checksum does not match";
    bool checksumsSeen = false;
    bool keyTimesProbed = false;
    std::vector<long long> keyTimes; // sorted
    int damagedFrames = 0;
    std::uint64_t framesRead = 0;
};

class ImageReader : public Reader {
public:
    explicit ImageReader(const VideoInputConfig &config) : folder(config.path) {
        open = decode(0, true, nullptr);
        if (open) lastIndex = lastFileNumber(folder);
    }

    // Every file number up to the last gives a frame; a missing, unreadable
    // or odd-sized file gives an empty image (and is named on standard
    // error), and the files after it are read on.
    bool read(cv::Mat &image, int &frameIndex) override {
        if (nextIndex > lastIndex) return false;
        const std::uint64_t index = nextIndex++;
        if (!decode(index, false, &image)) image.release();
        frameIndex = static_cast<int>(index);
        return true;
    }

    bool isOpen() override { return open; }

    void getResolution(int &w, int &h) override {
        w = static_cast<int>(width);
        h = static_cast<int>(height);
    }

    bool getFps(double &) override { return false; }

    bool getColorFormat(ColorFormat &format) override {
        format = colorFormat;
        return open;
    }

private:
    // The number of the last "%08d.png" file of the sequence that starts at
    // 0: a run of MAX_PNG_GAP numbers without a file ends it, so a stray file
    // far beyond the frames is no frame.
    static std::uint64_t lastFileNumber(const std::string &folder) {
        std::vector<std::uint64_t> numbers;
        DIR *directory = ::opendir(folder.c_str());
        if (!directory) return 0;
        while (const dirent *entry = ::readdir(directory)) {
            const char *name = entry->d_name;
            if (std::strlen(name) != 12 || std::strcmp(name + 8, ".png") != 0) continue;
            std::uint64_t number = 0;
            bool digits = true;
            for (int i = 0; i < 8; ++i) {
                digits = digits && name[i] >= '0' && name[i] <= '9';
                number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
            }
            if (digits) numbers.push_back(number);
        }
        ::closedir(directory);
        std::sort(numbers.begin(), numbers.end());
        std::uint64_t last = 0;
        for (std::uint64_t number : numbers) {
            if (number > last + MAX_PNG_GAP) break;
            last = std::max(last, number);
        }
        return last;
    }

    // One line per bad file, up to a limit: a folder of thousands of broken
    // files must not flood standard error (the replay counts them all).
    void reportBadFile(const std::string &text) {
        if (badFiles < MAX_NAMED_BAD_FILES) util::warn(text);
        if (++badFiles == MAX_NAMED_BAD_FILES) {
            util::warnf("PNG frames of `%s`: further missing or unreadable files are not named.", folder.c_str());
        }
    }

    void reportBadFile(const std::string &file, const char *what, unsigned error) {
        reportBadFile(util::formatString(
            "PNG frame `%s`: %s%u: %s; the frame has no image.", file.c_str(), what, error, lodepng_error_text(error)));
    }

    bool decode(std::uint64_t index, bool probe, cv::Mat *image) {
        char name[32];
        std::snprintf(name, sizeof(name), "%08llu.png", static_cast<unsigned long long>(index));
        const std::string file = util::joinPath(folder, name);
        bool exists = false;
        try {
            exists = recordingFileExists(file, "PNG frame");
        } catch (const std::runtime_error &e) {
            // A FIFO, a folder or a link to nothing in a frame's place costs
            // that frame only; as the first frame it fails the opening.
            if (probe) throw;
            std::string text = e.what();
            const std::string prefix = "Kelvaro error: ";
            if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
            if (!text.empty() && text.back() == '.') text.pop_back();
            reportBadFile(text + "; the frame has no image.");
            return false;
        }
        if (!exists) {
            if (probe) util::throwErrorf("No such file %s", file.c_str());
            reportBadFile(util::formatString("PNG frame `%s` is missing; the frame has no image.", file.c_str()));
            return false;
        }
        fileBytes.clear();
        unsigned error = lodepng::load_file(fileBytes, file);
        if (error) {
            reportBadFile(file, "load_file() error ", error);
            return false;
        }
        // The header's size is checked before the decoder allocates for it.
        unsigned headerWidth = 0, headerHeight = 0;
        LodePNGState state;
        lodepng_state_init(&state);
        error = lodepng_inspect(&headerWidth, &headerHeight, &state, fileBytes.data(), fileBytes.size());
        const unsigned headerDepth = state.info_png.color.bitdepth;
        lodepng_state_cleanup(&state);
        if (error) {
            reportBadFile(file, "decode() error ", error);
            return false;
        }
        if (!frameSizeAcceptable(headerWidth, headerHeight, 8)) {
            const std::string text = util::formatString(
                "PNG frame `%s` has an unusable size %ux%u; the frame has no image.", file.c_str(), headerWidth,
                headerHeight);
            // At the probe the reader does not open: always said.
            if (probe) util::warn(text);
            else reportBadFile(text);
            return false;
        }
        if (probe) {
            width = headerWidth;
            height = headerHeight;
            bitDepth = headerDepth == 8 ? 8 : 16;
            colorType = bitDepth == 8 ? LCT_RGBA : LCT_GREY;
            colorFormat = bitDepth == 8 ? ColorFormat::GRAY : ColorFormat::GRAY16;
            return true;
        }
        if (headerWidth != width || headerHeight != height) {
            reportBadFile(util::formatString("PNG frame `%s` is %ux%u, not %ux%u like the first frame; the frame has "
                                             "no image.",
                file.c_str(), headerWidth, headerHeight, width, height));
            return false;
        }
        unsigned w = 0, h = 0;
        samples.clear();
        error = lodepng::decode(samples, w, h, fileBytes, colorType, bitDepth);
        if (error) {
            reportBadFile(file, "decode() error ", error);
            return false;
        }
        KELVARO_ASSERT(w == width && h == height, 93006);
        if (bitDepth == 8) {
            KELVARO_ASSERT(samples.size() == std::size_t(w) * h * 4, 93007);
            cv::Mat rgba(int(h), int(w), CV_8UC4, samples.data());
            image->create(int(h), int(w), CV_8UC1);
            cv::cvtColor(rgba, *image, cv::COLOR_RGBA2GRAY);
            return true;
        }
        KELVARO_ASSERT(bitDepth == 16, 93008);
        KELVARO_ASSERT(samples.size() == std::size_t(w) * h * 2, 93009);
        swapped.resize(samples.size());
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            swapped[i] = samples[i + 1];
            swapped[i + 1] = samples[i];
        }
        image->create(int(h), int(w), CV_16UC1);
        cv::Mat(int(h), int(w), CV_16UC1, swapped.data()).copyTo(*image);
        return true;
    }

    static constexpr std::uint64_t MAX_PNG_GAP = 1000;
    static constexpr int MAX_NAMED_BAD_FILES = 20;

    bool open = false;
    std::string folder;
    ColorFormat colorFormat = ColorFormat::NONE;
    std::uint64_t nextIndex = 0;
    std::uint64_t lastIndex = 0;
    int badFiles = 0;
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> samples;
    std::vector<unsigned char> swapped;
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitDepth = 8;
    LodePNGColorType colorType = LCT_RGBA;
};

// One decoded frame with its index in the source (an empty bitmap when the
// source has no image for that index); index -1 once the source has ended.
struct DecodedFrame {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    int index = -1;
};

// The frame's bitmap, keeping the pooled frame (and so its pixels) alive as
// long as the bitmap is held.
std::shared_ptr<util::Bitmap> bitmapOf(const std::shared_ptr<DecodedFrame> &frame) {
    return std::shared_ptr<util::Bitmap>(frame, frame->bitmap.get());
}

class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputConfig &config) : config(config) {
        reader = createReader(config);
        ColorFormat format = ColorFormat::NONE;
        if (!reader->getColorFormat(format)) {
            util::warn("Failed to probe color format.");
            format = ColorFormat::NONE;
        }
        colorFormat = format;
        resetQueue();
    }

    ~QueuedVideoInput() override {
        // The worker must stop before the reader it uses.
        queue.reset();
    }

    void getResolution(int &width, int &height) override { reader->getResolution(width, height); }

    bool getFps(double &fps) override { return reader->getFps(fps); }

    bool getColorFormat(ColorFormat &format) override {
        format = colorFormat;
        if (format == ColorFormat::BGR || format == ColorFormat::BGRA) format = ColorFormat::RGB;
        return colorFormat != ColorFormat::NONE;
    }

    // The one place where decoded frames meet the indices asked for: a frame
    // is handed out only for its own index, so a lost frame gives no image
    // instead of the next frame's.
    std::shared_ptr<util::Bitmap> read(int frameIndex) override {
        for (;;) {
            if (!pending) pending = queue->next();
            if (pending->index < 0) return bitmapOf(pending); // ended; it stays so
            if (pending->index < frameIndex) {
                pending.reset(); // a frame nobody asks for
                continue;
            }
            if (pending->index > frameIndex) return nullptr; // kept for its own index
            std::shared_ptr<util::Bitmap> frame = pending->bitmap->empty() ? nullptr : bitmapOf(pending);
            pending.reset();
            return frame;
        }
    }

    // The next decoded frame, whatever its index (-1 at the end; empty when
    // the source has no image for it).
    std::shared_ptr<util::Bitmap> readNext(int &frameIndex) {
        std::shared_ptr<DecodedFrame> frame = pending ? pending : queue->next();
        pending = frame->index < 0 ? frame : nullptr;
        frameIndex = frame->index;
        return bitmapOf(frame);
    }

    void setOutputResolution(int width, int height) override {
        if (width < 1 || height < 1 || !frameSizeAcceptable(width, height, 8)) {
            util::throwErrorf("Invalid output resolution %dx%d.", width, height);
        }
        outputWidth = width;
        outputHeight = height;
    }

    void preload() override {}

    void reset() override {
        queue.reset();
        pending.reset();
        reader = createReader(config);
        resetQueue();
    }

private:
    void resetQueue() {
        queue.reset();
        broken = false;
        queue.reset(new util::BoundedInputQueue<DecodedFrame>(
            config.prefetch ? 4 : 0, "videoInput", [this](DecodedFrame &frame) { return produce(frame); },
            [](DecodedFrame &frame) {
                frame.bitmap->clear();
                frame.index = -1;
            },
            [] { return std::unique_ptr<DecodedFrame>(new DecodedFrame()); }));
    }

    bool produce(DecodedFrame &frame) {
        if (broken) return false;
        try {
            return decodeInto(frame);
        } catch (const std::exception &e) {
            broken = true;
            // On the worker thread nobody else would see it before the
            // consumer's next read, where it is rethrown.
            if (config.prefetch) util::logError(std::string("Video decoding failed: ") + e.what());
            throw;
        }
    }

    bool decodeInto(DecodedFrame &frame) {
        const bool resize = outputWidth > 0 && outputHeight > 0;
        cv::Mat &target = resize ? scratch : frame.bitmap->asMat();
        int index = -1;
        if (!reader->read(target, index)) return false;
        frame.index = index;
        if (target.empty()) {
            frame.bitmap->clear();
            return true;
        }
        if (colorFormat == ColorFormat::BGR) {
            cv::cvtColor(target, target, cv::COLOR_BGR2RGB);
        } else if (colorFormat == ColorFormat::BGRA) {
            cv::cvtColor(target, target, cv::COLOR_BGRA2RGB);
        }
        if (resize) {
            const int interpolation = colorFormat == ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
            cv::resize(scratch, frame.bitmap->asMat(), cv::Size(outputWidth, outputHeight), 0, 0, interpolation);
        }
        return true;
    }

    VideoInputConfig config;
    std::unique_ptr<Reader> reader;
    cv::Mat scratch;
    int outputWidth = -1;
    int outputHeight = -1;
    ColorFormat colorFormat = ColorFormat::NONE;
    bool broken = false;
    std::unique_ptr<util::BoundedInputQueue<DecodedFrame>> queue;
    // The decoded frame read past: it belongs to a later index (or marks the end).
    std::shared_ptr<DecodedFrame> pending;
};

class PreloadedVideoInput : public VideoInput {
public:
    explicit PreloadedVideoInput(const VideoInputConfig &config)
        : path(config.path), preloadLimit_(config.preloadLimit) {
        VideoInputConfig innerConfig = config;
        innerConfig.prefetch = false;
        inner.reset(new QueuedVideoInput(innerConfig));
        inner->getResolution(width, height);
        fpsKnown = inner->getFps(fps);
        colorFormatKnown = inner->getColorFormat(colorFormat);
    }

    void getResolution(int &w, int &h) override {
        w = width;
        h = height;
    }

    bool getFps(double &value) override {
        value = fps;
        return fpsKnown;
    }

    bool getColorFormat(ColorFormat &format) override {
        format = colorFormat;
        return colorFormatKnown;
    }

    std::shared_ptr<util::Bitmap> read(int frameIndex) override {
        KELVARO_ASSERT(frameIndex >= 0, 93010);
        auto found = frames.find(frameIndex);
        if (found != frames.end()) return found->second;
        if (preloadLimit_ >= 1 && frameIndex > preloadLimit_) {
            util::throwErrorf("Frame %d missing from preloaded video input", frameIndex);
        }
        if (frameIndex > lastIndex) return std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty());
        return nullptr; // the source holds no image for it
    }

    void setOutputResolution(int w, int h) override {
        if (inner) inner->setOutputResolution(w, h);
    }

    void preload() override {
        if (!inner) return;
        for (;;) {
            int index = -1;
            std::shared_ptr<util::Bitmap> frame = inner->readNext(index);
            if (index < 0 || (preloadLimit_ >= 1 && index > preloadLimit_)) break;
            lastIndex = std::max(lastIndex, index);
            if (!frame->empty()) frames.emplace(index, std::shared_ptr<util::Bitmap>(frame->clone()));
        }
        inner.reset();
    }

    void reset() override {}

    int preloadLimit() const override { return preloadLimit_ >= 1 ? preloadLimit_ : 0; }

private:
    std::unique_ptr<QueuedVideoInput> inner;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int lastIndex = -1;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    bool fpsKnown = false;
    ColorFormat colorFormat = ColorFormat::NONE;
    bool colorFormatKnown = false;
    std::string path;
    int preloadLimit_ = 0;
};

} // namespace

bool isKnownRawPixelFormat(const std::string &pixelFormat) {
    static const char *const known[] = {"gray", "gray16le", "rgb24", "bgr24", "rgba", "bgra", "rgb32", "bgr32"};
    for (const char *name : known) {
        if (pixelFormat == name) return true;
    }
    return false;
}

std::vector<std::string> ffmpegDecodeArguments(const FfmpegDecodeSettings &settings) {
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner"};
    if (settings.verbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
    } else {
        // The frame times are log lines of the "info" level.
        arguments.insert(
            arguments.end(), {"-nostats", "-loglevel", settings.frameTimes ? util::frameLogLevel(util::FrameLog::times) : "quiet"});
    }
    if (settings.rawInput) {
        arguments.insert(arguments.end(), {"-f", "rawvideo", "-pixel_format", settings.inputPixelFormat,
                                              "-video_size",
                                              std::to_string(settings.width) + "x" + std::to_string(settings.height)});
    }
    // Bit-exact decoding: the same file gives the same frames on every run.
    // No rotation from display metadata: frames must keep the probed size.
    arguments.insert(arguments.end(), {"-flags", "bitexact", "-fflags", "+bitexact", "-noautorotate"});
    // Before the input: the threads of its decoder, not of the raw output.
    if (settings.threads > 0) arguments.insert(arguments.end(), {"-threads", std::to_string(settings.threads)});
    arguments.insert(arguments.end(), {"-i", fileArgument(settings.path)});
    arguments.insert(arguments.end(), {"-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"});
    const std::string filter = settings.frameTimes ? util::withFrameTimeFilters(settings.videoFilter)
                                                   : settings.videoFilter;
    if (!filter.empty()) arguments.insert(arguments.end(), {"-vf", filter});
    arguments.insert(arguments.end(), {"-pix_fmt", settings.outputPixelFormat, "-"});
    return arguments;
}

std::string decodeOutputPixelFormat(const std::string &inputPixelFormat, bool rgb) {
    // The recorder's four-channel frames ("rgb32": R, G, B, A bytes) keep
    // their alpha; ffmpeg must be told that byte order by its explicit name.
    if (inputPixelFormat == "rgb32") return "rgba";
    if (inputPixelFormat == "gray16le" || inputPixelFormat == "gray") return inputPixelFormat;
    return rgb ? "rgb24" : "gray";
}

bool isDecodingDamageLine(const std::string &line, bool &frameLost) {
    // ffmpeg's own lines: "file:x.mkv: corrupt decoded frame in stream 0"
    // for a frame the decoder concealed damage in (lossy codecs say nothing
    // else with a time), and "Error while decoding stream #0:0: ..." for a
    // packet that gave no frame.
    frameLost = line.rfind("Error while decoding stream #", 0) == 0;
    return frameLost || line.find("corrupt decoded frame in stream ") != std::string::npos;
}

bool parseDamagedFrameLine(const std::string &line, long long &microseconds, bool &known) {
    // "[ffv1 @ 0x...] slice CRC mismatch 4CCA41CD!at 6.067000 seconds"; the
    // time is missing where the packet has none.
    const std::size_t mismatch = line.find("] slice CRC mismatch ");
    if (line.empty() || line[0] != '[' || mismatch == std::string::npos) return false;
    known = false;
    const std::size_t at = line.find("!at ", mismatch);
    double seconds = 0.0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at + 4, "%lf", &seconds) == 1
        && std::isfinite(seconds) && std::fabs(seconds) < 1e9) {
        microseconds = std::llround(seconds * 1e6);
        known = true;
    }
    return true;
}

std::unique_ptr<Reader> createReader(const VideoInputConfig &config) {
    std::unique_ptr<Reader> reader;
    if (config.imageFolder) {
        reader.reset(new ImageReader(config));
    } else if (!config.useFfmpeg) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader.reset(new FFMpegReader(config));
    }
    if (!reader->isOpen()) util::throwErrorf("Could not open video: %s", config.path.c_str());
    return reader;
}

std::unique_ptr<VideoInput> createVideoInput(const VideoInputConfig &config) {
    if (config.preload) return std::unique_ptr<VideoInput>(new PreloadedVideoInput(config));
    return std::unique_ptr<VideoInput>(new QueuedVideoInput(config));
}

std::string findVideoFile(const std::string &folder, int cameraIndex, bool &imageFolder, bool warnOfOthers) {
    imageFolder = false;
    std::string base = util::joinPath(folder, "data");
    if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
    const std::string frames = util::joinPath(folder, "frames" + std::to_string(cameraIndex + 1));
    const std::string firstFrame = util::joinPath(frames, "00000000.png");
    std::string found;
    std::vector<std::string> others;
    for (const char *extension : util::RECORDING_VIDEO_EXTENSIONS) {
        const std::string candidate = base + "." + extension;
        if (found.empty()) {
            if (recordingFileExists(candidate, "Video file")) found = candidate;
        } else if (warnOfOthers && util::pathKind(candidate) == util::PathKind::regularFile) {
            others.push_back(candidate);
        }
    }
    if (found.empty()) {
        if (util::isDirectory(frames) && recordingFileExists(firstFrame, "PNG frame")) {
            imageFolder = true;
            return frames;
        }
        return std::string();
    }
    if (warnOfOthers && util::pathKind(firstFrame) == util::PathKind::regularFile) others.push_back(frames + "/");
    if (!others.empty()) {
        std::string list;
        for (const std::string &other : others) list += (list.empty() ? "`" : ", `") + other + "`";
        // Which one the user meant cannot be told: the one read is named.
        util::warnf("Camera #%d has two videos: the replay reads `%s` and leaves out %s.", cameraIndex,
            found.c_str(), list.c_str());
    }
    return found;
}

} // namespace replay
} // namespace kelvaro
