/*
 * Opens the video inputs of a replay and settles how many frames to skip and how large the frames
 * come out. setUpReplayVideo() picks the cameras, opens an input for each, takes the stride from
 * camera 0, then sizes and preloads the inputs one by one. The small rules it relies on,
 * perCameraValue(), decideFrameStride() and decideFrameSize(), depend on their arguments alone.
 * The order matters: an output size has to be set before preload(), which decodes the frames at
 * that size.
 */
#include "replay/replay_video_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "replay/recording_files.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace replay {
namespace {

// Width and height of camera k in the calibration, -1 when not given. A
// calibration that is not an object, or whose "cameras" is not an array, is
// the JSON library's type error.
void calibratedSize(const nlohmann::json &calibration, int k, int &width, int &height) {
    width = -1;
    height = -1;
    if (!calibration.is_object()) (void)calibration.at("cameras");
    const auto found = calibration.find("cameras");
    if (found == calibration.end()) return;
    const nlohmann::json &cameras = *found;
    if (!cameras.is_array()) (void)cameras.at(std::size_t(0));
    // A camera the calibration does not list keeps -1 for both sizes.
    if (k < 0 || cameras.size() <= static_cast<std::size_t>(k)) return;
    const nlohmann::json &camera = cameras[static_cast<std::size_t>(k)];
    if (!camera.is_object() || !camera.contains("imageWidth") || !camera.contains("imageHeight")) return;
    // Sizes that are no whole number in range are left to the calibration
    // reader, which refuses them naming the field and the camera.
    const auto size = [](const nlohmann::json &value) {
        if (!value.is_number()) return false;
        const double number = value.get<double>();
        // A float such as 1280.0 passes, 1280.5 does not; NaN fails the comparisons. The range
        // check makes the conversion to int below well defined.
        return number >= 1 && number <= std::numeric_limits<int>::max() && number == std::trunc(number);
    };
    if (!size(camera["imageWidth"]) || !size(camera["imageHeight"])) return;
    width = camera["imageWidth"].get<int>();
    height = camera["imageHeight"].get<int>();
}

} // namespace

int perCameraValue(const std::vector<int> &values, int cameraIndex) {
    // With {640, 320}, camera 1 gets 320 and camera 2 falls back to 640.
    if (cameraIndex >= 0 && static_cast<std::size_t>(cameraIndex) < values.size()) return values[cameraIndex];
    if (!values.empty()) return values.front();
    return -1;
}

int decideFrameStride(int frameSubsample, double targetFps, bool rateKnown, double rate) {
    // A stride of 0 or 1 does not count as a choice, so the target rate may still decide.
    if (frameSubsample >= 2) return frameSubsample;
    if (targetFps > 0.0 && rateKnown && std::isfinite(rate) && rate > 0.0) {
        const double stride = std::round(rate / targetFps);
        // A source slower than the target keeps every frame: 10 / 30 rounds to 0, which becomes 1.
        if (!(stride >= 1.0)) return 1;
        // A frame rate absurdly above the target still keeps some frames.
        return stride > 1e6 ? 1000000 : static_cast<int>(stride);
    }
    return -1;
}

double decideFrameSize(int inputWidth, int inputHeight, int targetWidth, int upsampleWidth, int &outputWidth,
    int &outputHeight) {
    outputWidth = inputWidth;
    outputHeight = inputHeight;
    // Avoids dividing by zero below; the output size is already the input size.
    if (inputWidth < 1) return 1.0;
    double scale = 1.0;
    if (upsampleWidth > 0) {
        scale = double(upsampleWidth) / double(inputWidth);
    } else if (targetWidth > 0) {
        // 1280x721 with target 640 gives scale 0.5 and 640x360, as 360.5 rounds to the even 360.
        // Target 1920 gives 1.0.
        scale = std::min(1.0, double(targetWidth) / double(inputWidth));
    }
    if (scale != 1.0) {
        // Halves to even, as OpenCV sizes a resize by a scale factor.
        outputWidth = static_cast<int>(std::nearbyint(inputWidth * scale));
        outputHeight = static_cast<int>(std::nearbyint(inputHeight * scale));
    }
    return scale;
}

std::unique_ptr<ReplayVideoSetup> setUpReplayVideo(const ReplayVideoSource &source,
    const odometry::Parameters &parameters, const CommandLineOptions &options, odometry::InputI &frameSource,
    std::vector<int> &videoCameraIndices, std::unique_ptr<VideoInput> &rgbVideo,
    const nlohmann::json &calibrationJson) {
    std::unique_ptr<ReplayVideoSetup> setup(new ReplayVideoSetup());

    const int maxFrames = options.maxFrames;
    // The cap keeps the unsigned setting within int.
    const int frameSubsample = static_cast<int>(std::min<unsigned>(parameters.odometry.replayFrameStride, 1u << 30));
    const bool preload = parameters.odometry.preloadVideo || parameters.tracker.videoPreload;
    int preloadLimit = maxFrames;
    if (maxFrames >= 1 && frameSubsample >= 1) {
        // The preload limit is compared with source frame indices, so it grows with the stride:
        // 100 frames at stride 3 give 300. The product is formed in 64 bits because it can exceed
        // int.
        const long long limit = static_cast<long long>(maxFrames) * frameSubsample;
        preloadLimit = static_cast<int>(std::min<long long>(limit, 0x7fffffff));
    }

    const int cameraCount = frameSource.cameraCount();
    videoCameraIndices.clear();
    // With no cameras the loop adds nothing, so camera 0 is not opened either.
    if (parameters.tracker.useStereo || cameraCount <= 0) {
        for (int k = 0; k < cameraCount; ++k) videoCameraIndices.push_back(k);
    } else {
        videoCameraIndices.push_back(0);
    }

    for (int k : videoCameraIndices) {
        VideoInputConfig config;
        // The reader needs this size only for a raw ".bin" video without a sidecar, and refuses
        // such a file when it is -1.
        calibratedSize(calibrationJson, k, config.imageWidth, config.imageHeight);
        bool imageFolder = false;
        config.path = frameSource.videoPath(k, imageFolder);
        config.rgb = parameters.slam.colorFrames;
        config.prefetch = parameters.tracker.decodeVideoAhead;
        config.useFfmpeg = source.useFfmpeg;
        config.videoFilter = parameters.tracker.videoFilter;
        config.verbose = parameters.odometry.ffmpegVerbose;
        config.imageFolder = imageFolder;
        config.preload = preload;
        config.preloadLimit = preloadLimit;
        setup->inputs[k] = createVideoInput(config);
        setup->frameSizes[k] = VideoFrameSize();
    }

    if (setup->inputs.count(0)) {
        double rate = 0.0;
        bool rateKnown = frameSource.estimateFrameRate(rate);
        // The video's own rate is asked for only when the frame source has no estimate.
        if (!rateKnown) rateKnown = setup->inputs.at(0)->getFps(rate);
        setup->frameStride = decideFrameStride(frameSubsample, parameters.slam.targetFps, rateKnown, rate);
    }

    // A second loop, so that an input that cannot be opened fails the set-up before time goes into
    // preloading another.
    for (auto &entry : setup->frameSizes) {
        VideoInput &input = *setup->inputs.at(entry.first);
        VideoFrameSize &size = entry.second;
        input.getResolution(size.inputWidth, size.inputHeight);
        const int upsample = perCameraValue(options.targetFrameWidthUpsample, entry.first);
        const int target = perCameraValue(parameters.tracker.targetFrameWidth, entry.first);
        size.scale = decideFrameSize(
            size.inputWidth, size.inputHeight, target, upsample, size.outputWidth, size.outputHeight);
        // An upsample width below the input width shrinks the frame, hence the check of the scale
        // too.
        if (upsample > 0 && size.scale > 1.0) util::warn("Upsampling algorithm frame input.");
        if (size.scale != 1.0) input.setOutputResolution(size.outputWidth, size.outputHeight);
        // Last, because a preloaded input drops its decoder here and ignores a later output size.
        // Without preloading this does nothing.
        input.preload();
    }

    const std::string rgbPath = util::joinPath(source.folder, "rgb_video.mp4");
    // Without this file `rgbVideo` stays as the caller passed it. The colour video is opened at
    // its own size, with no output resolution set.
    if (!rgbPath.empty() && recordingFileExists(rgbPath, "Colour video")) {
        VideoInputConfig config;
        config.path = rgbPath;
        config.rgb = parameters.slam.colorFrames;
        config.prefetch = false;
        config.useFfmpeg = source.useFfmpeg;
        config.verbose = parameters.odometry.ffmpegVerbose;
        config.imageFolder = false;
        config.preload = preload;
        config.preloadLimit = maxFrames;
        rgbVideo = createVideoInput(config);
    }
    return setup;
}

} // namespace replay
} // namespace kelvaro
