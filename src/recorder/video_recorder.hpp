#ifndef KELVARO_RECORDER_VIDEO_RECORDER_HPP
#define KELVARO_RECORDER_VIDEO_RECORDER_HPP

// Turns the camera images of a recording into one file per stream: ffmpeg
// videos, or raw frames with a JSON sidecar. Already encoded H.264 frames go
// through an EncodedStreamWriter instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "kelvaro/bitmap.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace recorder {

class EncoderStart;
class FfmpegRecordingPipe;

struct VideoRecordingSettings {
    std::string videoEncoder = "libx264 -crf 15 -preset ultrafast";
    std::string depthEncoder = "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    std::string container = "mkv";
    std::string outputPixelFormat;
    int previewInterval = 0;
    double previewScale = 1.0;
    bool verbose = false;
    bool useWriteBuffer = true;
    std::uint64_t writeBufferBytes = 20u * 1048576u;
    bool dropWhenFull = true;
    double bufferFullThreshold = 0.8;

    static VideoRecordingSettings fromParameters(const odometry::Parameters &parameters);
};

// prefix, then streamIndex + 1 unless the index is 0, then "." and extension.
std::string streamFileName(const std::string &prefix, int streamIndex, const std::string &extension);

// Removes from `folder` the camera videos of an earlier recording there:
// every file named as the replay looks for a camera's video (data.mkv,
// data2.ts, data3.bin with its .json sidecar, ...), the colour video
// rgb_video.mp4, and the numbered files of its frames<k>/ PNG folders,
// freak<k>/ and freak-bin<k>/ descriptor folders and data<k>_preview/
// folders. A new recording
// would otherwise leave those of the streams it does not record beside its
// own lines, to be replayed as its cameras. Other files and the folders
// themselves stay, and so does a raw H.264 stream (data.h264), which a new
// recording continues.
void removeEarlierVideos(const std::string &folder);

// Each operation returns true when the image was recorded, or skipped because
// only depth images are recorded. The first image of a stream fixes its size
// and format; a later image that differs is refused (false). A stream whose
// encoder has gone or whose file cannot be written gives false from then on.
class VideoRecorder {
public:
    virtual ~VideoRecorder();
    virtual bool recordStream(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool isDepth,
        double fps, int streamIndex, int rowStride) = 0;
    // Stream 0.
    virtual bool recordMono(int width, int height, const std::uint8_t *pixels, ColorFormat format, double fps);
    // Streams 0 and 1; an absent image gives false.
    virtual std::array<bool, 2> recordStereo(int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, ColorFormat format, double fps);
    // Depth (when given) to stream 0; with an image format other than NONE,
    // image1 to stream 1 (false when absent) and image2 (when given) to 2.
    virtual std::array<bool, 3> recordStereoDepth(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *image1, const std::uint8_t *image2,
        ColorFormat imageFormat, double fps);
    // Only when both are given: colour to stream 0, depth to stream 1.
    // Results in the order depth, colour.
    virtual std::array<bool, 2> recordRgbd(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double fps);
    virtual bool recordDepth(
        int width, int height, const std::uint8_t *depth, ColorFormat depthFormat, int streamIndex, double fps);
    // Two depth units on streams 0-2 and 3-5; results in stream order.
    virtual std::array<bool, 6> recordTwoStereoDepth(int imageWidth, int imageHeight, int depthWidth,
        int depthHeight, const std::uint8_t *depthA, const std::uint8_t *depthB, ColorFormat depthFormat,
        const std::uint8_t *imageA1, const std::uint8_t *imageA2, const std::uint8_t *imageB1,
        const std::uint8_t *imageB2, ColorFormat imageFormat, double fps);

    // What tells whether the images a stream took so far are in its video
    // (see EncoderStart); null when nothing can take them back (raw frames,
    // or a stream not started).
    virtual std::shared_ptr<EncoderStart> encoderStart(int streamIndex);

    // Neither starts a process nor opens a file before the first image.
    static std::unique_ptr<VideoRecorder> buildFfmpeg(
        const std::string &folder, const VideoRecordingSettings &settings, bool depthOnly);
    static std::unique_ptr<VideoRecorder> buildBinary(const std::string &folder, bool depthOnly);
};

// The file of one stream of already encoded H.264 frames: remuxed to a
// transport stream by ffmpeg when it is installed, else appended raw.
class EncodedStreamWriter {
public:
    EncodedStreamWriter(const VideoRecordingSettings &settings, const std::string &folder, int streamIndex,
        ColorFormat format, float fps, int width, int height);
    ~EncodedStreamWriter();

    // False when the data did not reach the file: the pipe has failed, a
    // file write failed, or there is neither a pipe nor an open file (with a
    // warning).
    bool write(const std::uint8_t *data, std::size_t bytes);
    const std::string &filePath() const { return rawPath; }
    // As VideoRecorder::encoderStart.
    std::shared_ptr<EncoderStart> encoderStart() const;

private:
    std::ofstream file;
    std::string rawPath;
    std::string remuxPath;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

} // namespace recorder
} // namespace kelvaro

#endif
