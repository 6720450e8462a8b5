#ifndef KELVARO_REPLAY_VIDEO_INPUT_HPP
#define KELVARO_REPLAY_VIDEO_INPUT_HPP

// Camera frames of a recording: video files decoded by an ffmpeg child
// process, raw frame files with a JSON sidecar, or folders of numbered PNGs.

#include <memory>
#include <string>
#include <vector>

#include "kelvaro/bitmap.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace replay {

struct VideoInputConfig {
    std::string path;         // video file, or the folder of a PNG sequence
    bool rgb = false;         // decode to "rgb24" instead of "gray" (formats not kept as they are)
    bool prefetch = false;    // decode four frames ahead on a "videoInput" worker
    bool useFfmpeg = true;    // video files may be decoded with ffmpeg
    std::string videoFilter;  // extra ffmpeg filter graph, one argument; empty: none
    bool verbose = false;     // let ffmpeg print statistics and log lines
    bool imageFolder = false; // `path` is a folder of PNG frames
    bool preload = false;     // decode every frame up front
    int preloadLimit = 0;     // highest frame number to preload; <= 0: all
    int imageWidth = -1;      // from the calibration; used only for raw video
    int imageHeight = -1;     // without a sidecar
};

class VideoInput {
public:
    virtual ~VideoInput() = default;
    // Size of the decoded frames before any output resize.
    virtual void getResolution(int &width, int &height) = 0;
    // false when the frame rate is unknown.
    virtual bool getFps(double &fps) = 0;
    // Format of the bitmaps `read` returns; false when unknown.
    virtual bool getColorFormat(ColorFormat &format) = 0;
    // The frame of the source with index `frameIndex` (0 for the first
    // frame; a PNG folder's file number). A frame the source holds no image
    // for (the decoder lost it, its file is missing or unreadable) gives a
    // null pointer; a bitmap of width and height 0 marks the end, and reads
    // past the end keep returning empty bitmaps. Streamed inputs are read
    // forward: an index below one asked for before gives nothing useful. A
    // failure of the decoding worker is rethrown here.
    virtual std::shared_ptr<util::Bitmap> read(int frameIndex) = 0;
    // Resize every returned frame to this size; call before the first read.
    virtual void setOutputResolution(int width, int height) = 0;
    // Decodes everything now (preloaded inputs only).
    virtual void preload() = 0;
    // Starts again from the first frame (streamed inputs only).
    virtual void reset() = 0;
    // The highest frame index a preloading input holds frames up to; 0 when
    // every frame is available.
    virtual int preloadLimit() const { return 0; }
};

// A preloading input when `preload` is set, else a streamed one. Throws
// "Kelvaro error: ..." when the source cannot be opened.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputConfig &config);

// The video file or PNG folder of camera `cameraIndex` in a recording folder
// ("data", "data2", ... with the extensions ts, mov, avi, mp4, mkv, bin; then
// "frames<k+1>" holding 00000000.png); `imageFolder` tells which. Empty when
// there is none. With `warnOfOthers`, another video or PNG folder of the
// same camera (a converted copy beside the original, a leftover) is named in
// one warning together with the one used.
std::string findVideoFile(const std::string &folder, int cameraIndex, bool &imageFolder, bool warnOfOthers = false);

// ---- Lower-level pieces, exposed for tests and tools. ----

// Pixel formats accepted from a raw-video sidecar.
bool isKnownRawPixelFormat(const std::string &pixelFormat);

// What a decoder is started with.
struct FfmpegDecodeSettings {
    std::string path;
    std::string inputPixelFormat; // raw video only, else empty
    int width = 0;                // raw video only
    int height = 0;               // raw video only
    bool rawInput = false;
    // Compressed video only: the decoder reports each frame's presentation
    // time on its standard error (util/decoded_frame_index.hpp), so a frame
    // it loses leaves a gap instead of moving every later frame to an
    // earlier index.
    bool frameTimes = false;
    std::string videoFilter;
    std::string outputPixelFormat;
    bool verbose = false;
    // Decoder threads; 0 leaves the choice to ffmpeg (one per core it may
    // run on, each costing CPU whether it helps or not).
    int threads = 0;
};

// The ffmpeg decode argument vector, program name first; paths and the filter
// graph are single arguments and never pass through a shell.
std::vector<std::string> ffmpegDecodeArguments(const FfmpegDecodeSettings &settings);

// One line of a decoder's standard error: true when it reports a damaged
// frame whose damage it concealed (a slice checksum that does not match, as
// lossless FFV1 video carries), with `microseconds` the frame's time; `known`
// is false when the line gives none.
bool parseDamagedFrameLine(const std::string &line, long long &microseconds, bool &known);

// One line of ffmpeg's standard error: true when it says the next frame to
// come out is damaged (concealed by the decoder, as lossy video is), or, with
// `frameLost`, that a packet gave no frame at all.
bool isDecodingDamageLine(const std::string &line, bool &frameLost);

// ffmpeg's name of the output pixel format for an input pixel format: the
// recorder's four-channel "rgb32" (R, G, B, A bytes) is kept as "rgba" (never
// ffmpeg's native-endian "rgb32"), "gray16le" and "gray" are kept, anything
// else becomes "rgb24" or "gray".
std::string decodeOutputPixelFormat(const std::string &inputPixelFormat, bool rgb);

// Frame-level access to a source without resizing or queueing.
class Reader {
public:
    virtual ~Reader() = default;
    // Decodes the next frame and gives its index in the source (frames the
    // source holds no image for leave a gap); false at the end (or when a
    // frame arrives short).
    virtual bool read(cv::Mat &image, int &frameIndex) = 0;
    virtual bool isOpen() = 0;
    virtual void getResolution(int &width, int &height) = 0;
    virtual bool getFps(double &fps) = 0;
    virtual bool getColorFormat(ColorFormat &format) = 0;
};

std::unique_ptr<Reader> createReader(const VideoInputConfig &config);

} // namespace replay
} // namespace kelvaro

#endif
