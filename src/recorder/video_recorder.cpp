/*
 * Turns camera images into one recording per numbered stream, either through an ffmpeg process or
 * as raw frames, and clears the leavings of an earlier recording from the folder. The public
 * record calls map mono, stereo, RGB-D and stereo-depth sets onto stream numbers and end in the
 * virtual recordStream, which opens a stream's pipe at its first usable image and holds later
 * images to that first shape. A separate writer takes H264 data that is already encoded and
 * remuxes it, or appends it to a plain file when ffmpeg is not available. File names come from
 * streamFileName, and the clean-up recognises the same numbering, so the two must change together.
 */
#include "recorder/video_recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parameters/parameters.hpp"
#include "recorder/recording_pipe.hpp"
#include "util/command.hpp"
#include "util/error.hpp"
#include "util/recording_videos.hpp"

namespace kelvaro {
namespace recorder {
namespace {

// What fixes a stream at its first image; later images must match it, as
// the pipe writes a fixed number of bytes per image from the caller's memory.
struct StreamShape {
    int width = 0;
    int height = 0;
    ColorFormat format = ColorFormat::NONE;
    bool isDepth = false;
    int rowStride = 0;

    // Strides of 0 and below both mean packed rows and compare equal. A positive stride is
    // compared as given: 1920 for 640 RGB pixels differs from 0, so a caller must keep to one of
    // the two within a stream.
    bool operator==(const StreamShape &o) const {
        return width == o.width && height == o.height && format == o.format && isDepth == o.isDepth &&
               std::max(rowStride, 0) == std::max(o.rowStride, 0);
    }
};

// Returns true when the image must be dropped. The stream itself stays open, so a later image of
// the first shape is recorded again. A change in the depth flag or the stride is refused too, not
// just size and format.
bool refuseChangedShape(int streamIndex, const StreamShape &first, const StreamShape &now) {
    if (first == now) return false;
    util::warnf("Image of stream %d is %dx%d in format %d, the stream was made for %dx%d in format %d; "
                "the image is not recorded.",
        streamIndex, now.width, now.height, static_cast<int>(now.format), first.width, first.height,
        static_cast<int>(first.format));
    return true;
}

bool unusableSize(int width, int height, int rowStride, std::uint64_t bytesPerPixel, int streamIndex) {
    // The sign tests come first because width is converted to unsigned in the product, where a
    // negative value would become huge. A positive stride must cover a whole row: 640 RGB pixels
    // need 1920 bytes, so 2048 passes as padded and 1900 is refused.
    if (width > 0 && height > 0 && (rowStride <= 0 || static_cast<std::uint64_t>(rowStride) >= width * bytesPerPixel)) {
        return false;
    }
    util::warnf("Image of stream %d has an unusable size %dx%d (row stride %d); the image is not recorded.",
        streamIndex, width, height, rowStride);
    return true;
}

// How a color format is named to ffmpeg, and which of the two configured encoders takes it.
// encodedPixelFormat is a default that the settings can override.
struct FfmpegFormat {
    const char *inputPixelFormat;
    std::uint64_t bytesPerPixel;
    bool depthEncoder;
    const char *encodedPixelFormat;
};

// isDepth matters for GRAY alone: as depth it keeps its gray format and goes to the depth encoder,
// as an image it becomes yuv420p. GRAY16 takes the depth encoder whatever the flag says. Other
// formats without a case throw, which marks the stream as broken in recordStream.
FfmpegFormat ffmpegFormat(ColorFormat format, bool isDepth) {
    switch (format) {
    case ColorFormat::GRAY:
        return isDepth ? FfmpegFormat{"gray", 1, true, "gray"} : FfmpegFormat{"gray", 1, false, "yuv420p"};
    case ColorFormat::RGB:
        return {"rgb24", 3, false, "yuv420p"};
    case ColorFormat::RGBA:
        return {"rgb32", 4, false, "yuv420p"};
    case ColorFormat::BGR:
        return {"bgr24", 3, false, "yuv420p"};
    case ColorFormat::BGRA:
        return {"bgr32", 4, false, "yuv420p"};
    case ColorFormat::GRAY16:
        return {"gray16le", 2, true, "gray16le"};
    case ColorFormat::YUYV:
        return {"yuyv422", 2, false, "yuv420p"};
    default:
        util::throwErrorf("Unsupported recorder color format %d", static_cast<int>(format));
    }
}

// An unknown container only warns and gives an empty format name; the stream is still started,
// with the container string as its file extension.
std::string ffmpegOutputFormat(const std::string &container) {
    if (container == "ts") return "mpegts";
    if (container == "mkv") return "matroska";
    if (container == "h264") return "h264";
    if (container == "mp4") return "mp4";
    util::warnf("Unregonized video container '%s', video may not be recorded correctly", container.c_str());
    return "";
}

// Keeps one ffmpeg pipe per stream index. The two maps have no lock, so calls on one recorder must
// not overlap.
class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string &folder, const VideoRecordingSettings &settings, bool depthOnly)
        : folder(folder), settings(settings), depthOnly(depthOnly) {}

    ~FfmpegRecorderImpl() override {
        // Highest stream first; each pipe waits for its encoder to finish.
        while (!pipes.empty()) pipes.erase(std::prev(pipes.end()));
    }

    // True means the image was handed to the encoder or was left out on purpose, false that it is
    // lost, and an exception that the stream cannot be started at all.
    bool recordStream(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool isDepth, double fps,
        int streamIndex, int rowStride) override {
        if (!pixels) return false;
        // An image skipped on purpose is not a loss, so it counts as a success. No pipe is made
        // for it and its format is not checked.
        if (depthOnly && !isDepth) return true;
        const StreamShape shape{width, height, format, isDepth, rowStride};
        auto found = pipes.find(streamIndex);
        if (found == pipes.end()) {
            // A stream that could not start (no ffmpeg, a format without an
            // encoding) fails the same way at every image, without retrying.
            auto broken = brokenStreams.find(streamIndex);
            if (broken != brokenStreams.end()) throw std::runtime_error(broken->second);
            try {
                found = startStream(streamIndex, shape, fps);
            } catch (const std::exception &e) {
                // Only the text is kept. The first failure travels on as the original exception,
                // later ones as a runtime_error with the same message.
                brokenStreams.emplace(streamIndex, e.what());
                throw;
            }
            // The size was unusable and has been warned about. Nothing is remembered in this case,
            // so the next image with a good size can still start the stream.
            if (found == pipes.end()) return false;
        } else if (refuseChangedShape(streamIndex, found->second.shape, shape)) {
            return false;
        }
        double fullest = 0;
        // The fullest pipe decides for every stream, so that one slow encoder holds back the
        // others too. With a threshold of 0.9, stream 0 at 0.95 also drops an image for stream 1,
        // even if that one is at 0.1.
        for (const auto &entry : pipes) fullest = std::max(fullest, entry.second.pipe->bufferUsage());
        if (fullest > settings.bufferFullThreshold) {
            util::warn("ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting steps, "
                       "refer to the user manual.");
            return false;
        }
        return found->second.pipe->writeFrame(pixels);
    }

    // Null until the stream has a pipe. The shared pointer lets a caller go on asking about the
    // start after this recorder is destroyed.
    std::shared_ptr<EncoderStart> encoderStart(int streamIndex) override {
        const auto found = pipes.find(streamIndex);
        return found == pipes.end() ? nullptr : found->second.pipe->encoderStart();
    }

private:
    // The shape is stored beside the pipe because the pipe's bytes per image were fixed from it.
    struct Stream {
        StreamShape shape;
        std::unique_ptr<FfmpegRecordingPipe> pipe;
    };

    // Returns pipes.end() for an unusable size and throws when the format or ffmpeg fails. The
    // entry is added only after the pipe was built, so a failure leaves no half-made stream in the
    // map.
    std::map<int, Stream>::iterator startStream(int streamIndex, const StreamShape &shape, double fps) {
        const int width = shape.width, height = shape.height, rowStride = shape.rowStride;
        const ColorFormat format = shape.format;
        const bool isDepth = shape.isDepth;
        {
            const FfmpegFormat f = ffmpegFormat(format, isDepth);
            if (unusableSize(width, height, rowStride, f.bytesPerPixel, streamIndex)) return pipes.end();
            FfmpegPipeSettings pipeSettings;
            pipeSettings.fps = fps;
            pipeSettings.width = width;
            pipeSettings.height = height;
            pipeSettings.rowStride = rowStride;
            pipeSettings.bytesPerPixel = f.bytesPerPixel;
            pipeSettings.inputPixelFormat = f.inputPixelFormat;
            pipeSettings.inputFormat = "rawvideo";
            pipeSettings.outputPixelFormat =
                settings.outputPixelFormat.empty() ? std::string(f.encodedPixelFormat) : settings.outputPixelFormat;
            // Half-size chroma needs even sides: the encoder refuses odd ones
            // and the whole stream would be lost. Full chroma keeps the size.
            if (settings.outputPixelFormat.empty() && pipeSettings.outputPixelFormat == "yuv420p" &&
                (width % 2 != 0 || height % 2 != 0)) {
                // A 641x480 image would need 320.5 chroma samples per row in yuv420p. A pixel
                // format named in the settings is left as it is, whatever the size.
                pipeSettings.outputPixelFormat = "yuv444p";
            }
            pipeSettings.outputFormat = ffmpegOutputFormat(settings.container);
            pipeSettings.encoder = f.depthEncoder ? settings.depthEncoder : settings.videoEncoder;
            // Stream 0 with container mkv gives folder/data.mkv, stream 1 gives folder/data2.mkv.
            // The data folder prefix must exist, as nothing here creates it.
            pipeSettings.outputPath = streamFileName(folder + "/data", streamIndex, settings.container);
            pipeSettings.previewInterval = settings.previewInterval;
            pipeSettings.previewScale = settings.previewScale;
            pipeSettings.verbose = settings.verbose;
            pipeSettings.useWriteBuffer = settings.useWriteBuffer;
            pipeSettings.writeBufferBytes = settings.writeBufferBytes;
            pipeSettings.dropWhenFull = settings.dropWhenFull;
            Stream stream{shape, FfmpegRecordingPipe::build(pipeSettings)};
            return pipes.emplace(streamIndex, std::move(stream)).first;
        }
    }

    const std::string folder;
    // A copy, so streams that start later in the recording use the same values as the first.
    const VideoRecordingSettings settings;
    const bool depthOnly;
    std::map<int, Stream> pipes;
    // Start-up error text by stream index. Entries are never erased, so a broken stream stays
    // broken for the life of the recorder.
    std::map<int, std::string> brokenStreams;
};

// Gives 0 for a format it does not list. Any positive stride then fails the packed-row test in
// recordStream, while a stride of 0 passes on to the format checks there.
int bytesPerPixelOf(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY:
        return 1;
    case ColorFormat::GRAY16:
    case ColorFormat::YUYV:
        return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
        return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
    case ColorFormat::GRAY32F:
        return 4;
    default:
        return 0;
    }
}

// Writes images unencoded, one raw file per stream. It accepts fewer formats than the ffmpeg
// recorder, and since it does not remember failures, an unsupported format is examined and thrown
// anew at each image.
class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string &folder, bool depthOnly) : depthOnly(depthOnly), folder(folder) {}

    ~BinaryRecorderImpl() override {
        while (!pipes.empty()) pipes.erase(std::prev(pipes.end()));
    }

    bool recordStream(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool isDepth, double fps,
        int streamIndex, int rowStride) override {
        if (!pixels) return false;
        // For 640 RGBA pixels a stride of 2560 is packed and passes, while 2688 has padding and is
        // refused. A stride of 0 or less is taken as packed.
        if (rowStride > 0 && rowStride != width * bytesPerPixelOf(format)) {
            // Raw files hold packed rows; other strides would be read wrongly
            // or past the end of the caller's image.
            util::warnf("Image of stream %d has row stride %d; raw recording needs packed rows, the image is not "
                        "recorded.",
                streamIndex, rowStride);
            return false;
        }
        // The stride is stored as 0 because any positive one that got this far equals the packed
        // size. One stream may therefore mix images with stride 0 and with the packed stride
        // spelled out.
        const StreamShape shape{width, height, format, isDepth, 0};
        auto found = pipes.find(streamIndex);
        if (found == pipes.end()) {
            // Tested before the format, so a depth-only recorder does not throw for color formats
            // that raw files cannot hold.
            if (depthOnly && !isDepth) return true;
            const char *pixelFormat = nullptr;
            std::uint64_t bytesPerPixel = 0;
            if (isDepth) {
                if (format == ColorFormat::GRAY) pixelFormat = "gray", bytesPerPixel = 1;
                else if (format == ColorFormat::GRAY16) pixelFormat = "gray16le", bytesPerPixel = 2;
                else util::throwErrorf("Unsupported recorder depth format %d", static_cast<int>(format));
            } else {
                if (format == ColorFormat::GRAY) pixelFormat = "gray", bytesPerPixel = 1;
                else if (format == ColorFormat::RGB) pixelFormat = "rgb24", bytesPerPixel = 3;
                else if (format == ColorFormat::RGBA) pixelFormat = "rgb32", bytesPerPixel = 4;
                else util::throwErrorf("Unsupported recorder color format %d", static_cast<int>(format));
            }
            // Stride 0 is passed because the packed-row test above has already dealt with it; only
            // width and height are left to check.
            if (unusableSize(width, height, 0, bytesPerPixel, streamIndex)) return false;
            Stream stream{shape, BinaryRecordingPipe::build(streamFileName(folder + "/data", streamIndex, "bin"),
                                     pixelFormat, static_cast<std::uint64_t>(width),
                                     static_cast<std::uint64_t>(height), bytesPerPixel, fps)};
            found = pipes.emplace(streamIndex, std::move(stream)).first;
        } else if (refuseChangedShape(streamIndex, found->second.shape, shape)) {
            return false;
        }
        return found->second.pipe->writeFrame(pixels);
    }

private:
    struct Stream {
        StreamShape shape;
        std::unique_ptr<BinaryRecordingPipe> pipe;
    };
    const int depthOnly;
    const std::string folder;
    std::map<int, Stream> pipes;
};

} // namespace

VideoRecordingSettings VideoRecordingSettings::fromParameters(const odometry::Parameters &parameters) {
    const auto &p = parameters.odometry;
    VideoRecordingSettings s;
    s.videoEncoder = p.videoEncoderOptions;
    s.depthEncoder = p.losslessVideoEncoderOptions;
    s.container = p.videoContainer;
    s.outputPixelFormat = p.videoPixelFormat;
    s.previewInterval = p.videoPreviewInterval;
    s.previewScale = p.videoPreviewScale;
    s.verbose = p.ffmpegVerbose;
    s.useWriteBuffer = p.ffmpegOutputToPipe;
    // The cast comes before the multiplication so the product is formed in 64 bits: 8192 MiB is
    // 8589934592 bytes, more than 32 bits can hold.
    s.writeBufferBytes = static_cast<std::uint64_t>(p.ffmpegWriteBuffer) * 1048576u;
    s.dropWhenFull = p.ffmpegDropOnOverflow;
    s.bufferFullThreshold = p.ffmpegWriteBufferMaxFill;
    return s;
}

namespace {

// "data", "data2", "data3", ...: the stem of a stream's file.
bool isStreamStem(const std::string &stem) {
    // A stem shorter than four characters compares unequal here, so the substr(4) below never
    // starts past the end and cannot throw.
    if (stem.compare(0, 4, "data") != 0) return false;
    const std::string number = stem.substr(4);
    if (number.empty()) return true;
    // Nine digits at most keep the value within int (999999999 is below 2147483647), so stoi below
    // cannot overflow. Leading zeros are refused because streamFileName never writes them.
    if (number.size() > 9 || number[0] == '0') return false;
    for (const char c : number) {
        if (c < '0' || c > '9') return false;
    }
    // "data1" is not a recording's name: stream 0 has no number and stream 1 is already "data2".
    return std::stoi(number) >= 2;
}

bool isEarlierVideoName(const std::string &name) {
    // The first dot splits the name, so "data2.bin.json" gives the stem "data2" and the extension
    // "bin.json" that is tested below.
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || !isStreamStem(name.substr(0, dot))) return false;
    const std::string extension = name.substr(dot + 1);
    // The raw recording's sidecar describes its frames: it goes with them.
    if (extension == "bin.json") return true;
    for (const char *video : util::RECORDING_VIDEO_EXTENSIONS) {
        if (extension == video) return true;
    }
    return false;
}

// Only ASCII digits: the locale's isdigit may take others.
bool allDigits(std::string::const_iterator begin, std::string::const_iterator end) {
    return std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; });
}

// "frames<k+1>", "freak<k+1>" and "freak-bin<k+1>" for a number k + 1 from 1 up.
bool isNumberedFolder(const std::string &name, const char *prefix) {
    const std::size_t length = std::char_traits<char>::length(prefix);
    if (name.compare(0, length, prefix) != 0) return false;
    const std::string number = name.substr(length);
    // Here the number 1 is accepted, unlike in isStreamStem: "frames1" matches, while "frames",
    // "frames0" and "frames01" do not.
    return !number.empty() && number.size() <= 9 && number[0] != '0' && allDigits(number.begin(), number.end());
}

// "00000012.png": eight digits and the extension.
bool isNumberedFile(const std::string &name, const char *extension) {
    // The length test has to come first: it guarantees the eight characters and the dot that the
    // next line reads. For "png" the name must be 8 + 1 + 3 = 12 characters long.
    if (name.size() != 8 + 1 + std::char_traits<char>::length(extension)) return false;
    return allDigits(name.begin(), name.begin() + 8) && name[8] == '.'
        && name.compare(9, std::string::npos, extension) == 0;
}

// The numbered files of an earlier recording in one of its folders. The
// folder and files of other names stay: they are not the recording's.
void removeNumberedFiles(const std::string &directoryPath, const char *extension) {
    DIR *directory = ::opendir(directoryPath.c_str());
    if (!directory) return;
    // Names are gathered first and removed after the directory is closed, because POSIX leaves
    // open what readdir returns for entries removed during the walk.
    std::vector<std::string> earlier;
    while (const dirent *entry = ::readdir(directory)) {
        if (isNumberedFile(entry->d_name, extension)) earlier.push_back(entry->d_name);
    }
    ::closedir(directory);
    std::size_t kept = 0;
    for (const std::string &name : earlier) {
        const std::string path = directoryPath + "/" + name;
        struct stat info;
        // lstat looks at a link itself, and remove then deletes the link and not its target.
        // Folders, special files and entries that have vanished since the listing are passed over
        // without counting as kept.
        if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) continue;
        // Failures are only counted, so a folder with thousands of frames gives one warning and
        // not one per file.
        if (std::remove(path.c_str()) != 0) ++kept;
    }
    if (kept > 0) {
        util::warnf("Could not remove %zu files of an earlier recording from %s: a replay of the new recording may "
                    "read them as its own",
            kept, directoryPath.c_str());
    }
}

// PNG frames of a camera and descriptor files: a replay reads them when the
// new recording has no video of that camera, or by counting frames; preview
// images are left by a recorder with previews on.
const char *earlierNumberedFilesExtension(const std::string &name) {
    // The result is the extension of the numbered files to clear inside the named folder, or null
    // when the name is not one a recording uses.
    if (isNumberedFolder(name, "frames")) return "png";
    // Descriptors made for the earlier recording's frames, by number.
    if (isNumberedFolder(name, "freak") || isNumberedFolder(name, "freak-bin")) return "bin";
    const std::string suffix = "_preview";
    // "data2_preview" leaves the stem "data2". The size test keeps the subtraction from wrapping
    // around on names shorter than the suffix.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
        && isStreamStem(name.substr(0, name.size() - suffix.size()))) {
        return "png";
    }
    return nullptr;
}

} // namespace

// Must run before a recorder opens files in this folder, since new files carry the same names,
// such as data.bin.json, and would be deleted too. It throws nothing of its own on failure: a
// missing folder means no work, and what cannot be removed is warned about.
void removeEarlierVideos(const std::string &folder) {
    DIR *directory = ::opendir(folder.c_str());
    if (!directory) return;
    std::vector<std::string> earlier;
    // The second member points to a string literal, so it stays valid and nobody has to free it.
    std::vector<std::pair<std::string, const char *>> numbered;
    while (const dirent *entry = ::readdir(directory)) {
        // The colour video a replay adds to the frames it hands out.
        if (isEarlierVideoName(entry->d_name) || std::string(entry->d_name) == "rgb_video.mp4") {
            earlier.push_back(entry->d_name);
        } else if (const char *extension = earlierNumberedFilesExtension(entry->d_name)) {
            numbered.emplace_back(entry->d_name, extension);
        }
    }
    ::closedir(directory);
    for (const auto &entry : numbered) {
        const std::string path = folder + "/" + entry.first;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            // The files behind a link are the user's, not ours to remove, but
            // a replay would read them through it: the link itself goes
            // (unlink never follows it).
            if (::unlink(path.c_str()) != 0) {
                util::warnf("Could not remove the link %s of an earlier recording: a replay of the new recording "
                            "may read the files it leads to as its own",
                    path.c_str());
            }
            continue;
        }
        // Only the numbered files inside go, the folder stays. A plain file that happens to be
        // called "frames1" is left alone.
        if (S_ISDIR(info.st_mode)) removeNumberedFiles(path, entry.second);
    }
    for (const std::string &name : earlier) {
        const std::string path = folder + "/" + name;
        struct stat info;
        // A folder or special file in its place is not a video to remove:
        // the replay names it when it comes to it.
        if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) continue;
        // A failure does not end the loop, so one file that cannot be removed does not keep the
        // others in place.
        if (std::remove(path.c_str()) != 0) {
            util::warnf("Could not remove %s of an earlier recording in the recording folder: a replay of the new "
                        "recording may read it as one of its cameras",
                path.c_str());
        }
    }
}

// Index 0 gets no number and any other index gets index + 1: prefix "/rec/data" with index 2 and
// "mkv" gives "/rec/data3.mkv".
std::string streamFileName(const std::string &prefix, int streamIndex, const std::string &extension) {
    return prefix + (streamIndex != 0 ? std::to_string(streamIndex + 1) : std::string()) + "." + extension;
}

VideoRecorder::~VideoRecorder() = default;

// The default for recorders without an encoder, such as the raw one. Callers must be ready for
// null.
std::shared_ptr<EncoderStart> VideoRecorder::encoderStart(int) { return nullptr; }

bool VideoRecorder::recordMono(int width, int height, const std::uint8_t *pixels, ColorFormat format, double fps) {
    return recordStream(width, height, pixels, format, false, fps, 0, 0);
}

// Left is stream 0 and right stream 1. A braced list is evaluated in order, so left is recorded
// first; a false for it does not stop the right image, but an exception does.
std::array<bool, 2> VideoRecorder::recordStereo(int width, int height, const std::uint8_t *left,
    const std::uint8_t *right, ColorFormat format, double fps) {
    return {recordStream(width, height, left, format, false, fps, 0, 0),
        recordStream(width, height, right, format, false, fps, 1, 0)};
}

// Depth is stream 0 and the images are streams 1 and 2, in the same order as the results. Inputs
// left out keep their true, except image1: with an image format set, a null image1 reaches
// recordStream and comes back false.
std::array<bool, 3> VideoRecorder::recordStereoDepth(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
    const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *image1, const std::uint8_t *image2,
    ColorFormat imageFormat, double fps) {
    std::array<bool, 3> result = {true, true, true};
    if (depth) result[0] = recordDepth(depthWidth, depthHeight, depth, depthFormat, 0, fps);
    if (imageFormat != ColorFormat::NONE) {
        result[1] = recordStream(imageWidth, imageHeight, image1, imageFormat, false, fps, 1, 0);
        if (image2) result[2] = recordStream(imageWidth, imageHeight, image2, imageFormat, false, fps, 2, 0);
    }
    return result;
}

// The results do not follow the stream numbers: result[0] is depth, recorded as stream 1, and
// result[1] is color, recorded as stream 0. If either image is null, neither is recorded and both
// results stay true.
std::array<bool, 2> VideoRecorder::recordRgbd(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
    double fps) {
    std::array<bool, 2> result = {true, true};
    if (color && depth) {
        result[0] = recordDepth(depthWidth, depthHeight, depth, depthFormat, 1, fps);
        result[1] = recordStream(colorWidth, colorHeight, color, colorFormat, false, fps, 0, 0);
    }
    return result;
}

bool VideoRecorder::recordDepth(
    int width, int height, const std::uint8_t *depth, ColorFormat depthFormat, int streamIndex, double fps) {
    return recordStream(width, height, depth, depthFormat, true, fps, streamIndex, 0);
}

std::array<bool, 6> VideoRecorder::recordTwoStereoDepth(int imageWidth, int imageHeight, int depthWidth,
    int depthHeight, const std::uint8_t *depthA, const std::uint8_t *depthB, ColorFormat depthFormat,
    const std::uint8_t *imageA1, const std::uint8_t *imageA2, const std::uint8_t *imageB1, const std::uint8_t *imageB2,
    ColorFormat imageFormat, double fps) {
    std::array<bool, 6> result = {true, true, true, true, true, true};
    const std::uint8_t *depths[2] = {depthA, depthB};
    const std::uint8_t *images[2][2] = {{imageA1, imageA2}, {imageB1, imageB2}};
    for (int unit = 0; unit < 2; ++unit) {
        // Each unit takes three streams, depth first and then its two images: unit 0 has streams 0
        // to 2 (data to data3), unit 1 has 3 to 5 (data4 to data6). The result index equals the
        // stream index.
        const int base = 3 * unit;
        if (depths[unit]) result[base] = recordDepth(depthWidth, depthHeight, depths[unit], depthFormat, base, fps);
        if (imageFormat != ColorFormat::NONE) {
            result[base + 1] =
                recordStream(imageWidth, imageHeight, images[unit][0], imageFormat, false, fps, base + 1, 0);
            if (images[unit][1]) {
                result[base + 2] =
                    recordStream(imageWidth, imageHeight, images[unit][1], imageFormat, false, fps, base + 2, 0);
            }
        }
    }
    return result;
}

// Only stores the settings; ffmpeg is started by the first image of each stream, so a missing
// ffmpeg shows up there and not here.
std::unique_ptr<VideoRecorder> VideoRecorder::buildFfmpeg(
    const std::string &folder, const VideoRecordingSettings &settings, bool depthOnly) {
    return std::unique_ptr<VideoRecorder>(new FfmpegRecorderImpl(folder, settings, depthOnly));
}

std::unique_ptr<VideoRecorder> VideoRecorder::buildBinary(const std::string &folder, bool depthOnly) {
    return std::unique_ptr<VideoRecorder>(new BinaryRecorderImpl(folder, depthOnly));
}

EncodedStreamWriter::EncodedStreamWriter(const VideoRecordingSettings &settings, const std::string &folder,
    int streamIndex, ColorFormat format, float fps, int width, int height) {
    // Checked before a path is made or a file opened, so a refused format leaves nothing on disk.
    if (format != ColorFormat::H264) util::throwError("Unsupported ColorFormat, cannot record video");
    remuxPath = streamFileName(folder + "/data", streamIndex, "ts");
    if (util::isCommandAvailable("ffmpeg")) {
        // The encoder stays empty, which makes ffmpeg copy the stream into the new container
        // without encoding it again. Stride, pixel size and pixel formats keep their defaults
        // because this class sends bytes through write and never whole images.
        FfmpegPipeSettings s;
        s.fps = static_cast<double>(fps);
        s.width = width;
        s.height = height;
        s.inputFormat = "h264";
        s.outputFormat = "mpegts";
        s.outputPath = remuxPath;
        s.previewInterval = settings.previewInterval;
        s.previewScale = settings.previewScale;
        s.verbose = settings.verbose;
        s.useWriteBuffer = settings.useWriteBuffer;
        s.writeBufferBytes = settings.writeBufferBytes;
        s.dropWhenFull = settings.dropWhenFull;
        pipe = FfmpegRecordingPipe::build(s);
        return;
    }
    rawPath = streamFileName(folder + "/data", streamIndex, "h264");
    // Append mode keeps what the file already holds and puts the new data after it.
    file.open(rawPath, std::ios::binary | std::ios::app);
    // The object is still constructed after this failure; each later write then warns and returns
    // false.
    if (!file.is_open()) util::warnf("Error opening file, cannot record video: %s", rawPath.c_str());
}

std::shared_ptr<EncoderStart> EncodedStreamWriter::encoderStart() const {
    return pipe ? pipe->encoderStart() : nullptr;
}

EncodedStreamWriter::~EncodedStreamWriter() {
    if (!pipe && file.is_open()) file.close();
    // Destroying the pipe ends ffmpeg's input and waits for it to finish, so this destructor can
    // block.
    pipe.reset();
}

bool EncodedStreamWriter::write(const std::uint8_t *data, std::size_t bytes) {
    if (pipe) return pipe->write(data, bytes);
    if (file.is_open()) {
        file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(bytes));
        // True means the stream accepted the bytes; some may still sit in its buffer until a later
        // flush or the close.
        if (file.good()) return true;
        util::logErrorf("Failed to write output file: %s", rawPath.c_str());
        // Closing makes the failure final: later calls find the file not open and return false, so
        // no data is added after a gap.
        file.close();
        return false;
    }
    util::warnf("File is not open for writing: %s", rawPath.c_str());
    return false;
}

} // namespace recorder
} // namespace kelvaro
