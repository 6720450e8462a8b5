// A single video file as a calibration dataset: one camera, frames 0.1 s
// apart, no IMU data and no poses.

#include <cstdio>
#include <map>
#include <stdexcept>

#include "camcalib/io/dataset_io.hpp"
#include "camcalib/io/video_input_ffmpeg.hpp"
#include "camcalib/utils/assert.hpp"
#include "dataset_images.hpp"

namespace camcalib {
namespace {

constexpr int64_t FRAME_INTERVAL_NS = 100000000;

class VideoVioDataset : public VioDataset {
public:
    explicit VideoVioDataset(const LoadDatasetArgs &args) : args(args) {
        if (!probeDecodedResolution(args.datasetPath, args.videoFilter, width, height) || width < 1 || height < 1) {
            warnUnreadableVideo(args.datasetPath, args.videoFilter);
            throwCalibrationError("Failed to determine input video resolution.");
        }
        std::size_t count = 0;
        if (!countVideoFrames(args.datasetPath, count) || count == 0) {
            throwCalibrationError("Failed to count frames in input video. `%s` is cut short, damaged or has no "
                                  "frames.", args.datasetPath.c_str());
        }
        frameCount = count;
        frameTimes.reserve(count);
        for (std::size_t i = 0; i < count; ++i) frameTimes.push_back(static_cast<int64_t>(i) * FRAME_INTERVAL_NS);
        if (args.preload) {
            std::printf("Loading videos/images into RAM. This may take a while.\n");
            for (int64_t t : frameTimes) imagesAt(t);
        }
    }

    // Frames lacked before the last one read are named even when the last
    // frame time never is.
    ~VideoVioDataset() override { reportMissingFrames(); }

    size_t cameraCount() const override { return 1; }
    bool supportsImu() const override { return false; }
    const std::vector<int64_t> &cameraTimestamps(int) const override { return frameTimes; }
    const std::vector<int64_t> &frameTimestamps() const override { return frameTimes; }
    const std::vector<int64_t> &recordedFrameTimestamps() const override { return frameTimes; }
    const std::vector<AccelData> &accelSamples() const override { return accel; }
    const std::vector<GyroData> &gyroSamples() const override { return gyro; }
    const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
    const std::vector<SE3d> &poses() const override { return poseList; }
    int64_t poseClockOffsetNs() const override { return 0; }
    const Calibration<double> *baseCalibration() const override { return nullptr; }
    void resolution(int &w, int &h) const override {
        w = width;
        h = height;
    }

    // The next frame of the file, whatever `t` (it only keys the cache): the
    // k-th call gives frame k of the video, or no image when the video lacks
    // that frame (lost where the file is damaged).
    std::vector<DatasetImage> imagesAt(int64_t t) override {
        const auto cached = imageCache.find(t);
        if (cached != imageCache.end()) return cached->second;
        if (!reader) reader.reset(new VideoInputFfmpeg(args.datasetPath, args.videoFilter));
        std::vector<DatasetImage> result(1);
        cv::Mat frame;
        const int index = nextFrame++;
        const VideoInputFfmpeg::Frame read = ended ? VideoInputFfmpeg::Frame::ended : reader->frameAt(index, frame);
        if (read == VideoInputFfmpeg::Frame::image && !frame.empty()) {
            result[0].img = datasetImageOf(frame, previous, args.duplicateImageThreshold);
            ++framesUsed;
        } else if (read == VideoInputFfmpeg::Frame::missing) {
            missing.add(index); // the frame's set has no image
        } else {
            if (!ended) {
                std::fprintf(stderr, "Kelvaro WARN: Video `%s` ended after %d of the %zu frames ffprobe counted: the "
                                     "calibration uses %zu of them.\n",
                    args.datasetPath.c_str(), reader->framesSeen(), frameCount, framesUsed);
                reportMissingFrames();
            }
            ended = true;
            result.clear();
        }
        if (static_cast<std::size_t>(nextFrame) == frameCount) atLastFrameTime();
        if (args.preload) imageCache[t] = result;
        return result;
    }

private:
    // The frame times come from ffprobe's count of the frames in the file:
    // where the file lost some, the last frames have indices beyond them.
    void atLastFrameTime() {
        reportMissingFrames();
        cv::Mat frame;
        if (ended || reader->frameAt(nextFrame, frame) == VideoInputFfmpeg::Frame::ended) return;
        std::fprintf(stderr, "Kelvaro WARN: Video `%s` has frames beyond the %zu that ffprobe counted (it lacks "
                             "frames before them); the calibration does not use them.\n",
            args.datasetPath.c_str(), frameCount);
    }

    void reportMissingFrames() {
        if (missingReported) return;
        missingReported = true;
        warnMissingVideoFrames({args.datasetPath}, {missing});
    }

    const LoadDatasetArgs args;
    int width = -1, height = -1;
    std::size_t frameCount = 0, framesUsed = 0;
    int nextFrame = 0; // index of the frame the next call gives
    MissingVideoFrames missing;
    bool missingReported = false;
    bool ended = false;
    std::vector<int64_t> frameTimes;
    std::vector<AccelData> accel;
    std::vector<GyroData> gyro;
    std::vector<int64_t> poseTimes;
    std::vector<SE3d> poseList;
    std::unique_ptr<VideoInputFfmpeg> reader;
    std::map<int64_t, std::vector<DatasetImage>> imageCache;
    cv::Mat previous;
};

} // namespace

std::shared_ptr<VioDataset> loadVideoDataset(const LoadDatasetArgs &args) {
    // A FIFO would keep ffprobe waiting for a writer forever.
    if (!inputFileExists(args.datasetPath, "Video")) {
        throwCalibrationError("No dataset found in: %s", args.datasetPath.c_str());
    }
    return std::make_shared<VideoVioDataset>(args);
}

} // namespace camcalib
