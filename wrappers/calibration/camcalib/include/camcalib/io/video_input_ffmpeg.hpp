#ifndef CAMCALIB_IO_VIDEO_INPUT_FFMPEG_HPP
#define CAMCALIB_IO_VIDEO_INPUT_FFMPEG_HPP

// The calibration's video layer: frame sizes and counts from ffprobe, raw
// RGB frames from one ffmpeg decoder per video. The programs are started
// from argument vectors (no shell): paths and filter texts are single
// arguments whatever characters they hold, and their error output goes to
// /dev/null.

#include <cstddef>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "util/command.hpp"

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

// The packet count of the first video stream (ffprobe reads the whole file).
// False, after a line on standard output, when it cannot be parsed; the
// count is then unchanged.
bool countVideoFrames(const std::string &path, std::size_t &count);

// One decoder: frames in file order, three 8-bit channels (RGB byte order),
// at the size they come out of the filter.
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

    // The next frame (height x width, CV_8UC3); false at the end of the
    // video or when the decoder stops mid-frame.
    bool readFrame(cv::Mat &frame);

    int width() const { return frameWidth; }
    int height() const { return frameHeight; }

private:
    int frameWidth = 0;
    int frameHeight = 0;
    std::unique_ptr<kelvaro::util::OutputProcess> decoder;
};

} // namespace camcalib

#endif
