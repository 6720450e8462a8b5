#ifndef KELVARO_REPLAY_REPLAY_VIDEO_SETUP_HPP
#define KELVARO_REPLAY_REPLAY_VIDEO_SETUP_HPP

// Opens the camera videos of a recording before the replay's `Vio` is built:
// their output sizes and scale factors are inputs of the `Vio` builder.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/video_input.hpp"

namespace kelvaro {
namespace replay {

struct VideoFrameSize {
    int outputWidth = 0;
    int outputHeight = 0;
    int inputWidth = 0;
    int inputHeight = 0;
    double scale = 1.0; // 1.0 when the frames are not resized
};

struct ReplayVideoSetup {
    // Keep every n-th frame; -1 when no subsampling was decided.
    int frameStride = -1;
    std::map<int, VideoFrameSize> frameSizes;
    std::map<int, std::unique_ptr<VideoInput>> inputs;
};

// What the set-up reads of the replay builder.
struct ReplayVideoSource {
    std::string folder; // the recording folder
    bool useFfmpeg = true;
};

// Opens one input per replayed camera (all cameras with `useStereo`, else
// camera 0), decides output sizes from the target widths and the frame stride
// from the frame rate, preloads when asked, and opens "rgb_video.mp4" into
// `rgbVideo` when the folder has it. Fills `videoCameraIndices`. Errors of
// opening an input propagate.
std::unique_ptr<ReplayVideoSetup> setUpReplayVideo(const ReplayVideoSource &source,
    const odometry::Parameters &parameters, const CommandLineOptions &options, odometry::InputI &frameSource,
    std::vector<int> &videoCameraIndices, std::unique_ptr<VideoInput> &rgbVideo,
    const nlohmann::json &calibrationJson);

// Value of a per-camera list setting: element k, else the first, else -1.
int perCameraValue(const std::vector<int> &values, int cameraIndex);

// Frame stride rule: `frameSubsample` >= 2 wins; else round(rate / targetFps)
// (at least 1) when targetFps > 0 and the rate is known; else -1.
int decideFrameStride(int frameSubsample, double targetFps, bool rateKnown, double rate);

// Output size rule: `upsampleWidth` > 0 scales to it (up or down); else
// `targetWidth` > 0 scales down to it (never up); else no resize. Sizes are
// rounded half to even, the height scaled by the width's factor. Returns the
// scale; 1.0 leaves the output size equal to the input size.
double decideFrameSize(int inputWidth, int inputHeight, int targetWidth, int upsampleWidth, int &outputWidth,
    int &outputHeight);

} // namespace replay
} // namespace kelvaro

#endif
