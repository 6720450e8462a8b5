#ifndef KELVARO_RECORDER_RECORDING_PIPE_HPP
#define KELVARO_RECORDER_RECORDING_PIPE_HPP

// Where the images of one video stream go: an ffmpeg child process fed
// through its standard input, or a file of raw frames with a JSON sidecar.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro {
namespace recorder {

struct FfmpegPipeSettings {
    double fps = 0;  // 0 or less: not given to ffmpeg
    int width = 0;   // 0: not given
    int height = 0;  // 0: not given
    int rowStride = 0; // bytes between rows; 0 or less: tightly packed
    std::uint64_t bytesPerPixel = 0;
    std::string inputPixelFormat;  // may be empty
    std::string inputFormat;       // "rawvideo" or "h264"
    std::string outputPixelFormat; // may be empty
    std::string outputFormat;      // "mpegts", "matroska", "h264", "mp4" or empty
    std::string encoder;           // encoder and its options; empty: copy the stream
    std::string outputPath;
    int previewInterval = 0;
    double previewScale = 1.0;
    bool verbose = false;
    bool useWriteBuffer = true;
    std::uint64_t writeBufferBytes = 20u * 1048576u;
    bool dropWhenFull = true;
};

// The ffmpeg argument vector for a stream, program name first. Options that
// the settings give as one string (the encoder) are split on white space;
// paths stay single arguments. Throws for a preview with the write buffer.
// `settings` are the working values (after the alpha handling of the pipe).
std::vector<std::string> ffmpegEncodeArguments(const FfmpegPipeSettings &settings);

// Whether the images an encoder took before its first output reached the
// file are in the video: an encoder that fails at its start (options it
// refuses, an encoder the machine lacks) takes some images and loses them.
// Shared by a pipe and the data lines naming its images, which may be
// written after the pipe has gone.
class EncoderStart {
public:
    explicit EncoderStart(std::chrono::milliseconds patience) : patience(patience) {}
    // Waits until the encoder's first output has reached the file (true) or
    // the encoder or its file failed before that (false). After the patience
    // given at construction without either, true from then on: nothing tells
    // against the images.
    bool imagesKept() { return imagesKept(patience); }
    // The same with another patience; 0 only asks, deciding nothing.
    bool imagesKept(std::chrono::milliseconds wait);
    void succeeded();
    void failed();

private:
    const std::chrono::milliseconds patience;
    std::mutex mutex;
    std::condition_variable changed;
    int state = 0; // 0 unknown, 1 output in the file, -1 failed first
};

class FfmpegRecordingPipe {
public:
    // Starts ffmpeg (and, with the write buffer, the threads that move its
    // output into the file). Throws "Kelvaro error: ..." when ffmpeg is
    // missing or cannot be started; no process is then left running. An
    // output file that cannot be opened is reported here and leaves the pipe
    // failed from the start (no ffmpeg is run). With the write buffer the
    // video is written under a staging name and takes its own name with the
    // encoder's first output: a program killed before that, or an encoder
    // that fails at its start, leaves no empty video behind.
    static std::unique_ptr<FfmpegRecordingPipe> build(const FfmpegPipeSettings &settings);

    // Both writes return true when the data went to the encoder. Once the
    // encoder has gone (a broken pipe, an early exit) or its file cannot be
    // written, the pipe is failed for good: this is reported once on
    // standard error, never thrown, and every later write returns false
    // without writing, so callers can mark what the video does not hold.
    // Bytes as they are, to ffmpeg's standard input.
    virtual bool write(const void *data, std::size_t bytes) = 0;
    // One image of the size and format the pipe was made for.
    virtual bool writeFrame(const std::uint8_t *pixels) = 0;
    // Fill of the write buffer, 0 to 1.
    virtual double bufferUsage() const = 0;
    // Never null.
    virtual std::shared_ptr<EncoderStart> encoderStart() const = 0;
    // Ends the input, waits for ffmpeg to finish and the file to be complete.
    virtual ~FfmpegRecordingPipe();
};

class BinaryRecordingPipe {
public:
    // Opens nothing until the first image.
    static std::unique_ptr<BinaryRecordingPipe> build(const std::string &path, const std::string &pixelFormat,
        std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel, double fps);

    // False when the image did not reach the file (it, or path + ".json"
    // written with the first image, cannot be opened or written; reported
    // once).
    virtual bool writeFrame(const std::uint8_t *pixels) = 0;
    virtual ~BinaryRecordingPipe();
};

} // namespace recorder
} // namespace kelvaro

#endif
