#ifndef CAMCALIB_IO_VIDEO_INPUT_FFMPEG_HPP
#define CAMCALIB_IO_VIDEO_INPUT_FFMPEG_HPP

// The calibration's video layer: frame sizes, rates and counts from ffprobe,
// raw RGB frames from one ffmpeg decoder per video, each frame with its
// index in the video. The programs are started from argument vectors (no
// shell): paths and filter texts are single arguments whatever characters
// they hold. ffprobe's error output goes to /dev/null; the decoder's is read
// for the frame times and otherwise dropped.

#include <cstddef>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "util/command.hpp"
#include "util/decoded_frame_index.hpp"

namespace kelvaro {
namespace calibration {

// The process helpers the calibration uses are the engine's own.
using util::isCommandAvailable;
using util::runCommand;

} // namespace calibration
} // namespace kelvaro

namespace camcalib {

// The size of the first video stream. False, after a line on standard
// output ("Failed to extract resolution information from video. Tried to
// parse: `...`"), when ffprobe fails or prints no size; fails with "`ffmpeg`
// must be installed (looking for `ffprobe`)." when ffprobe cannot be run.
bool probeVideoResolution(const std::string &path, int &width, int &height);

// The frame size ffmpeg delivers with `filter` applied (the stream's own
// size when the filter is empty). False when no frame comes out.
bool probeDecodedResolution(const std::string &path, const std::string &filter, int &width, int &height);

// The average frame rate of the first video stream and the decoder's
// reorder depth (frames it delivers after the one it decodes; -1 when
// unknown). False when ffprobe gives no rate (or one that is not finite and
// positive): `fps` is then 0.
bool probeVideoTiming(const std::string &path, double &fps, int &reorderDepth);

// The packet count of the first video stream (ffprobe reads the whole file).
// False, after a line on standard output, when it cannot be parsed; the
// count is then unchanged.
bool countVideoFrames(const std::string &path, std::size_t &count);

// One decoder: frames in file order, three 8-bit channels (RGB byte order),
// at the size they come out of the filter, each with its index in the video
// (from its presentation time and the video's frame rate). Where a file is
// damaged, a frame the decoder cannot decode and the frames decoded after an
// error up to the next sound key frame (they may show parts of other frames)
// are left out, and their indices stay unused: no later frame ever takes
// their place.
class VideoInputFfmpeg {
public:
    // Fails with "Failed to determine video resolution." when the size cannot
    // be probed, "`ffmpeg` must be installed." without ffmpeg, and "Video
    // filter `%s` delivers no frames of `%s`." when a filter is given and no
    // filtered frame can be probed.
    VideoInputFfmpeg(const std::string &path, const std::string &filter);
    // Closes the pipe (a decoder still writing ends) and waits for ffmpeg.
    ~VideoInputFfmpeg();
    VideoInputFfmpeg(const VideoInputFfmpeg &) = delete;
    VideoInputFfmpeg &operator=(const VideoInputFfmpeg &) = delete;

    // The next frame the decoder delivers (height x width, CV_8UC3; empty
    // when damage spoiled it) and its index; false at the end of the video
    // or when the decoder stops mid-frame.
    bool readFrame(cv::Mat &frame, int &frameIndex);

    enum class Frame {
        image,   // `frame` holds the frame of the index asked for
        missing, // the video has no sound frame of that index (lost or spoiled where it is damaged)
        ended    // the video ends before that index
    };
    // The frame of index `frameIndex`. Read forward only: frames below an
    // index asked for before are passed over and not kept.
    Frame frameAt(int frameIndex, cv::Mat &frame);

    // One more than the highest index delivered so far: the frames of the
    // video read or passed over.
    int framesSeen() const;

    int width() const { return frameWidth; }
    int height() const { return frameHeight; }

private:
    int frameWidth = 0;
    int frameHeight = 0;
    std::unique_ptr<kelvaro::util::OutputProcess> decoder;
    std::unique_ptr<kelvaro::util::DecodedFrameIndex> indices;
    // A frame read ahead of the index asked for, kept for its own index.
    cv::Mat pending;
    int pendingIndex = -1;
    bool ended = false;
};

} // namespace camcalib

#endif
