// A recording folder as a calibration dataset: data.jsonl for the frame
// times, IMU samples and poses, one video per camera for the images.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "camcalib/io/base_calibration.hpp"
#include "camcalib/io/dataset_io.hpp"
#include "camcalib/io/video_input_ffmpeg.hpp"
#include "camcalib/utils/assert.hpp"
#include "kelvaro/calibration/jsonl_reader.hpp"
#include "odometry/sync/time_jump_filter.hpp"
#include "util/file_util.hpp"
#include "dataset_images.hpp"

namespace camcalib {
namespace {

using kelvaro::calibration::JsonlReader;
using kelvaro::calibration::joinPath;

constexpr int MAX_CAMERAS = 8;

bool pathExists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

constexpr const char *VIDEO_EXTENSIONS[] = {"ts", "mov", "avi", "mp4", "mkv"};

// The first readable `base`.<extension> in the order of preference. A FIFO
// or device of such a name is refused, not passed over: ffprobe would wait
// on it forever, and skipping it would hide the camera. Another video of
// the same camera (a converted copy left beside the original) is left out
// with a warning: the one read may not be the one the user meant.
std::string findVideoFile(const std::string &base, int camera) {
    std::string found;
    for (const char *extension : VIDEO_EXTENSIONS) {
        const std::string candidate = base + "." + extension;
        if (!found.empty()) {
            if (kelvaro::util::pathKind(candidate) == kelvaro::util::PathKind::regularFile) {
                std::fprintf(stderr, "Kelvaro WARN: Camera #%d has two videos: the calibration reads `%s` and leaves "
                                     "out `%s`.\n",
                    camera, found.c_str(), candidate.c_str());
            }
            continue;
        }
        if (inputFileExists(candidate, "Video") && kelvaro::util::fileReadable(candidate)) found = candidate;
    }
    return found;
}

// Seconds a time may run ahead of every time read before it and still count
// as the recording's time; further ahead it is a damaged stamp, unless the
// next records confirm the jump.
constexpr double MAX_IMU_TIME_JUMP_SECONDS = 1.0;
constexpr double MAX_FRAME_TIME_JUMP_SECONDS = 5.0;
constexpr int TIME_JUMP_CONFIRMATIONS = 3;

// Drops the records of one stream whose time jumps far ahead of the
// recording (the newest time accepted from any stream), counting them.
struct StreamTimes {
    explicit StreamTimes(double maxJumpSeconds) : filter(maxJumpSeconds, TIME_JUMP_CONFIRMATIONS) {}

    bool accept(double time, double &newest) {
        if (!std::isfinite(time)) return true; // refused later, with the values
        if (filter.check(time, newest) == kelvaro::odometry::TimeJumpFilter::Verdict::GLITCH) {
            if (dropped++ == 0) firstDropped = time;
            return false;
        }
        if (!(time <= newest)) newest = time;
        return true;
    }

    void report(const char *what, const std::string &path) const {
        if (dropped == 0) return;
        std::fprintf(stderr, "Kelvaro WARN: %s: %zu %s with a time far ahead of the recording (the first at %.9g s); "
                             "skipped\n",
            path.c_str(), dropped, what, firstDropped);
    }

    kelvaro::odometry::TimeJumpFilter filter;
    std::size_t dropped = 0;
    double firstDropped = 0;
};

// Pairs gyroscope samples with the accelerometer interpolated to their
// times. Each stream refuses, and counts, samples with a value beyond any
// sensor's range (one would spoil every pair interpolated from it and make
// every optimisation step fail) or a time that is not finite, and samples
// that do not move its time forward.
class ImuSamplePairer {
public:
    struct Sample {
        double t, x, y, z;
    };
    struct Refused {
        std::size_t implausible = 0;
        std::size_t outOfOrder = 0;
    };
    using Output = std::function<void(const Sample &gyroscope, const Eigen::Vector3d &accelerometer)>;

    explicit ImuSamplePairer(Output output) : output(std::move(output)) {}

    // rad/s and m/s^2: far beyond the range of any inertial sensor.
    static constexpr double GYROSCOPE_LIMIT = 1e3;
    static constexpr double ACCELEROMETER_LIMIT = 1e4;

    void addGyroscope(const Sample &s) {
        if (!accept(s, GYROSCOPE_LIMIT, lastGyroscopeTime, gyroscopeRefused)) return;
        gyroscope.push_back(s);
        pair();
    }
    void addAccelerometer(const Sample &s) {
        if (!accept(s, ACCELEROMETER_LIMIT, lastAccelerometerTime, accelerometerRefused)) return;
        accelerometer.push_back(s);
        pair();
    }

    Refused gyroscopeRefused, accelerometerRefused;

private:
    static bool accept(const Sample &s, double limit, double &lastTime, Refused &refused) {
        const auto within = [limit](double v) { return std::fabs(v) <= limit; }; // false for NaN
        if (!std::isfinite(s.t) || !within(s.x) || !within(s.y) || !within(s.z)) {
            ++refused.implausible;
            return false;
        }
        // Against the last accepted sample: the queues empty as they pair.
        if (!std::isnan(lastTime) && !(s.t > lastTime)) {
            ++refused.outOfOrder;
            return false;
        }
        lastTime = s.t;
        return true;
    }

    void pair() {
        if (gyroscope.empty() || accelerometer.size() < 2) return;
        // Gyroscope samples before the first accelerometer sample get no pair.
        while (!gyroscope.empty() && accelerometer.front().t > gyroscope.front().t) gyroscope.pop_front();
        while (!gyroscope.empty() && accelerometer.back().t >= gyroscope.front().t) {
            const Sample g = gyroscope.front();
            while (accelerometer[1].t < g.t) accelerometer.pop_front();
            gyroscope.pop_front();
            const Sample &a0 = accelerometer[0], &a1 = accelerometer[1];
            const double alpha = (a1.t - g.t) / (a1.t - a0.t);
            const Eigen::Vector3d a = (1 - alpha) * Eigen::Vector3d(a1.x, a1.y, a1.z)
                + alpha * Eigen::Vector3d(a0.x, a0.y, a0.z);
            output(g, a);
        }
    }

    Output output;
    double lastGyroscopeTime = std::numeric_limits<double>::quiet_NaN();
    double lastAccelerometerTime = std::numeric_limits<double>::quiet_NaN();
    std::deque<Sample> gyroscope;
    std::deque<Sample> accelerometer;
};

class JsonlVioDataset : public VioDataset {
public:
    explicit JsonlVioDataset(const LoadDatasetArgs &args) : args(args) {
        calibration.imu_update_rate = 200;
        calibration.gyro_noise_std.setConstant(2.82e-4);
        calibration.accel_noise_std.setConstant(0.016);
        calibration.gyro_bias_std.setConstant(1e-4);
        calibration.accel_bias_std.setConstant(0.001);
    }

    void loadBaseCalibration() {
        const std::string &path = args.baseCalibrationPath;
        if (path.empty()) return;
        if (!inputFileExists(path, "Base calibration")) throwCalibrationError("Base calibration not found at: %s", path.c_str());
        std::printf("Loading base calibration from %s\n", path.c_str());
        hasBaseCalibration = true;
        readBaseCalibration(path, calibration);
    }

    void findInputs() {
        inputs.clear();
        for (int k = 0; k < MAX_CAMERAS; ++k) {
            const std::string suffix = k == 0 ? "" : std::to_string(k + 1);
            const std::string folder = joinPath(args.datasetPath, "video" + suffix);
            const std::string file = findVideoFile(joinPath(args.datasetPath, "data" + suffix), k);
            if (pathExists(folder)) {
                imageFolders = true;
                inputs.push_back(folder);
            } else if (!file.empty()) {
                inputs.push_back(file);
                int w = 0, h = 0;
                if (!probeDecodedResolution(file, args.videoFilter, w, h) || w < 1 || h < 1) {
                    warnUnreadableVideo(file, args.videoFilter);
                    throwCalibrationError("Failed to determine input video resolution.");
                }
                if (width >= 0 && (w != width || h != height)) {
                    throwCalibrationError("Multiple cameras with different resolutions are not supported. Found %dx%d and %dx%d",
                        width, height, w, h);
                }
                width = w;
                height = h;
            } else {
                break;
            }
        }
        if (inputs.empty()) {
            // A recording of PNG frames (frames1/, ...) is the commonest such folder: say what is read instead.
            throwCalibrationMessage("Failed to find any input video data. In " + args.datasetPath
                + " the calibration reads camera 0 from data.ts, data.mov, data.avi, data.mp4 or data.mkv (camera 1 "
                  "from data2.*, ...)" + (pathExists(joinPath(args.datasetPath, "frames1"))
                    ? "; PNG frame folders (frames1/, ...) are not read: make a lossless video of them."
                    : "."));
        }
        cameras = inputs.size();
        for (std::size_t c = 0; c < cameras; ++c) cameraTimes[static_cast<int>(c)].clear();
        preload = args.preload && !imageFolders;
    }

    void readData() {
        JsonlReader reader;
        reader.onGyroscope = [this](double t, double x, double y, double z) {
            if (gyroscopeTimes.accept(t, newestTime)) pairer.addGyroscope({t, x, y, z});
        };
        reader.onAccelerometer = [this](double t, double x, double y, double z) {
            if (accelerometerTimes.accept(t, newestTime)) pairer.addAccelerometer({t, x, y, z});
        };
        reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) { addFrames(frames); };
        reader.onPose = [this](JsonlReader::Pose pose) { addPose(pose); };
        reader.checkInterrupt = args.checkInterrupt;
        if (preload) std::printf("Loading videos/images into RAM. This may take a while.\n");
        const std::string dataPath = joinPath(args.datasetPath, "data.jsonl");
        reader.read(dataPath, args.poseName);
        gyroscopeTimes.report("gyroscope samples", dataPath);
        accelerometerTimes.report("accelerometer samples", dataPath);
        frameRecordTimes.report("frame records", dataPath);
        mendGlitchedNumbers(dataPath);
        if (camerasRecorded > cameras) {
            std::fprintf(stderr,
                "Kelvaro WARN: %s has images of %zu cameras, but %s has no video of camera #%zu (data%zu.ts, .mov, "
                ".avi, .mp4 or .mkv): only the %zu camera%s with a video %s calibrated.\n",
                dataPath.c_str(), camerasRecorded, args.datasetPath.c_str(), cameras, cameras + 1, cameras,
                cameras == 1 ? "" : "s", cameras == 1 ? "is" : "are");
        }
        // Otherwise the run would end saying it found no pattern corners.
        if (recordTimes.empty()) {
            throwCalibrationMessage(dataPath + " has no frame records (lines with \"frames\"): no image of the videos "
                "can be given a time.");
        }
        if (framesNotForward > 0) {
            std::fprintf(stderr, "Kelvaro WARN: %s: %zu frame records not after the frame before them in time; their "
                                 "images are not used\n",
                dataPath.c_str(), framesNotForward);
        }
        checkLackingEntries(dataPath);
        reportRefused("gyroscope", ImuSamplePairer::GYROSCOPE_LIMIT, pairer.gyroscopeRefused);
        reportRefused("accelerometer", ImuSamplePairer::ACCELEROMETER_LIMIT, pairer.accelerometerRefused);
        loaded = true;
        if (preload) reportMissingFrames(); // every image was read while loading
    }

    // Frames lacked before the last one read are named even when the last
    // frame time never is.
    ~JsonlVioDataset() override { reportMissingFrames(); }

    size_t cameraCount() const override { return cameras; }
    bool supportsImu() const override { return true; }
    const std::vector<int64_t> &cameraTimestamps(int camera) const override {
        const auto found = cameraTimes.find(camera);
        if (found == cameraTimes.end()) throw std::out_of_range("no camera " + std::to_string(camera) + " in the dataset");
        return found->second;
    }
    const std::vector<int64_t> &frameTimestamps() const override { return frameTimes; }
    const std::vector<int64_t> &recordedFrameTimestamps() const override { return recordedFrameTimes; }
    const std::vector<AccelData> &accelSamples() const override { return accel; }
    const std::vector<GyroData> &gyroSamples() const override { return gyro; }
    const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
    const std::vector<SE3d> &poses() const override { return poseList; }
    int64_t poseClockOffsetNs() const override { return 0; }
    const Calibration<double> *baseCalibration() const override {
        return hasBaseCalibration ? &calibration : nullptr;
    }

    void resolution(int &w, int &h) const override {
        // Image folders are never probed: there is no size to hand out.
        if (width < 1 || height < 1) throwCalibrationError("The image size of %s is unknown.", args.datasetPath.c_str());
        w = width;
        h = height;
    }

    std::vector<DatasetImage> imagesAt(int64_t t) override;

private:
    static void reportRefused(const char *stream, double limit, const ImuSamplePairer::Refused &refused) {
        if (refused.implausible > 0) {
            std::fprintf(stderr,
                "Kelvaro WARN: %zu %s samples with a value beyond %g or a time that is not finite; skipped\n",
                refused.implausible, stream, limit);
        }
        if (refused.outOfOrder > 0) {
            std::fprintf(stderr, "Kelvaro WARN: %zu %s samples not after the previous sample in time; skipped\n",
                refused.outOfOrder, stream);
        }
    }

    // Records without an entry of a camera are taken as records without its
    // image, whose video then holds no frame for them. A video holding more
    // frames than the records with its image says otherwise (the entries
    // were lost, not the frames): its images would be given the times of
    // other records, and the failure would show in another camera.
    void checkLackingEntries(const std::string &dataPath) const {
        for (std::size_t c = 1; c < cameras; ++c) {
            if (lackingEntries[c] == 0 || imageFolders) continue;
            std::size_t frames = 0;
            if (!countVideoFrames(inputs[c], frames) || frames <= recordedFrames[c]) continue;
            throwCalibrationMessage(dataPath + ": " + std::to_string(lackingEntries[c]) + " of "
                + std::to_string(recordTimes.size()) + " frame records have no entry for camera #" + std::to_string(c)
                + " (the first at time " + formatTime(firstLackingTime[c]) + " s), yet its video `" + inputs[c]
                + "` holds " + std::to_string(frames) + " frames, more than the " + std::to_string(recordedFrames[c])
                + " records with an image of camera #" + std::to_string(c) + ": its images cannot be matched to their "
                "times. Each frames record lists every camera (a camera without an image with \"missingBitmap\": "
                "true).");
        }
    }

    static std::string formatTime(double seconds) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.9g", seconds);
        return text;
    }

    // The first time of any record is the dataset's time origin.
    double origin(double time) {
        if (!originSet) {
            t0 = time;
            originSet = true;
        }
        return t0;
    }

    void addImu(const ImuSamplePairer::Sample &g, const Eigen::Vector3d &a) {
        const int64_t t = secondsToNanoseconds(g.t - origin(g.t));
        ImuData<double> sample;
        sample.t_ns = t;
        sample.accel = a;
        sample.gyro = Eigen::Vector3d(g.x, g.y, g.z);
        imu.push_back(sample);
        accel.push_back({t, a});
        gyro.push_back({t, sample.gyro});
    }

    void addFrames(const std::vector<JsonlReader::FrameParameters> &frames) {
        const double time = frames.front().time;
        // A record with fewer entries than there are cameras gives the
        // missing cameras no image.
        for (std::size_t c = cameras; c < frames.size(); ++c) {
            if (frames[c].hasBitmap) camerasRecorded = std::max(camerasRecorded, c + 1);
        }
        std::vector<bool> present(cameras, false);
        for (std::size_t c = 0; c < cameras && c < frames.size(); ++c) {
            present[c] = frames[c].hasBitmap;
            if (present[c]) ++recordedFrames[c];
        }
        for (std::size_t c = frames.size(); c < cameras; ++c) {
            if (lackingEntries[c]++ == 0) firstLackingTime[c] = time;
        }
        recordVideoFrames.push_back(videoFramesOf(frames.front().number, present));
        recordNumbers.push_back(frames.front().number);
        if (!frameRecordTimes.accept(time, newestTime)) {
            // Its images are still in the videos: read past, never used.
            recordTimes.push_back(std::numeric_limits<int64_t>::min());
            recordSkipped.push_back(true);
            recordPresence.push_back(present);
            return;
        }
        const int64_t t = secondsToNanoseconds(time - origin(time) + args.frameTimeShiftSeconds);
        const int64_t recorded = secondsToNanoseconds(time);
        const bool forward = frameTimes.empty() || t > frameTimes.back();
        // A record at or before the time of the one before it (a repeated
        // line, a damaged time) is read past: no camera has an image at its time.
        for (std::size_t c = 0; c < cameras && forward; ++c) {
            if (present[c]) cameraTimes[static_cast<int>(c)].push_back(t);
        }
        recordTimes.push_back(t);
        recordSkipped.push_back(!forward);
        recordPresence.push_back(present);
        if (!forward) ++framesNotForward;
        if (forward) {
            frameTimes.push_back(t);
            recordedFrameTimes.push_back(recorded);
            if (preload) imagesAt(t);
        }
    }

    // The index in each camera's video of a record's frame. The record's
    // `number` is its frame set's number in the videos, less the earlier
    // numbers without an image of that camera: a frames line lost or written
    // twice must not move the images of every later line to another time.
    // Without a number, the camera's next frame.
    std::vector<int> videoFramesOf(int32_t number, const std::vector<bool> &present) {
        std::vector<int> indices(cameras, -1);
        for (std::size_t c = 0; c < cameras; ++c) {
            if (number < 0) {
                indices[c] = nextRecordedFrame[c];
            } else {
                std::vector<int32_t> &without = numbersWithoutImage[c];
                const auto at = std::lower_bound(without.begin(), without.end(), number);
                if (!present[c] && (at == without.end() || *at != number)) without.insert(at, number);
                indices[c] = int(number - (std::lower_bound(without.begin(), without.end(), number) - without.begin()));
            }
            if (present[c]) nextRecordedFrame[c] = indices[c] + 1;
        }
        return indices;
    }

    // A number out of order with the numbers around it (a damaged digit)
    // would send its video far ahead, losing every later image, or back: its
    // record takes the frames after the record before it instead.
    void mendGlitchedNumbers(const std::string &dataPath) {
        std::vector<std::size_t> numbered;
        for (std::size_t k = 0; k < recordNumbers.size(); ++k) {
            if (recordNumbers[k] >= 0) numbered.push_back(k);
        }
        std::size_t mended = 0;
        for (std::size_t i = 0; i < numbered.size(); ++i) {
            const int32_t n = recordNumbers[numbered[i]];
            const bool hasPrevious = i > 0, hasNext = i + 1 < numbered.size();
            const int32_t previous = hasPrevious ? recordNumbers[numbered[i - 1]] : 0;
            const int32_t next = hasNext ? recordNumbers[numbered[i + 1]] : 0;
            bool glitch = false;
            if (hasPrevious && hasNext) {
                glitch = previous < next && (n > next || n < previous);
            } else if (hasNext) {
                glitch = n > next;
            } else if (hasPrevious) {
                glitch = n < previous;
            }
            if (!glitch) continue;
            ++mended;
            const std::size_t k = numbered[i];
            for (std::size_t c = 0; c < cameras; ++c) {
                int index = 0;
                for (std::size_t j = k; j-- > 0;) {
                    if (recordPresence[j][c]) {
                        index = recordVideoFrames[j][c] + 1;
                        break;
                    }
                }
                recordVideoFrames[k][c] = index;
            }
        }
        if (mended > 0) {
            std::fprintf(stderr, "Kelvaro WARN: %s: %zu frame records with a `number` out of order with the records "
                                 "around them; each takes the video frames after the record before it\n",
                dataPath.c_str(), mended);
        }
    }

    void addPose(const JsonlReader::Pose &pose) {
        const int64_t t = secondsToNanoseconds(pose.time - origin(pose.time));
        const Eigen::Quaterniond q(pose.orientationW, pose.orientationX, pose.orientationY, pose.orientationZ);
        if (!(q.norm() >= 1e-10)) {
            std::fprintf(stderr, "Kelvaro WARN: pose at time %.9f has no orientation (quaternion norm %g); skipped\n",
                pose.time, q.norm());
            return;
        }
        if (!poseTimes.empty() && !(t > poseTimes.back())) {
            std::fprintf(stderr, "Warning: duplicate timestamp in pose data\n");
            return;
        }
        poseTimes.push_back(t);
        poseList.emplace_back(q.normalized(), Eigen::Vector3d(pose.positionX, pose.positionY, pose.positionZ));
    }

    // The data ends where a video ends: nothing after it can be matched to
    // its time any more.
    std::vector<DatasetImage> endOfData(int64_t t, std::size_t camera) {
        ended = true;
        if (preload) imageCache[t] = {};
        std::size_t unread = 0;
        for (int64_t time : frameTimes) unread += time >= t ? 1 : 0;
        std::fprintf(stderr,
            "Kelvaro WARN: Video `%s` ended after %d frames, but data.jsonl has %zu frame records with an image of "
            "camera #%zu: the calibration uses the first %zu image sets and leaves out the last %zu.\n",
            inputs[camera].c_str(), readers[camera]->framesSeen(), recordedFrames[camera], camera, imageSetsRead,
            unread);
        reportMissingFrames();
        return {};
    }

    // One warning for all frames the videos lacked.
    void reportMissingFrames() {
        if (missingReported) return;
        missingReported = true;
        warnMissingVideoFrames(inputs, missing);
    }

    const LoadDatasetArgs args;
    std::size_t cameras = 0;
    std::vector<std::string> inputs;
    bool imageFolders = false;
    bool preload = false;
    int width = -1, height = -1;

    bool originSet = false;
    double t0 = 0;
    std::vector<int64_t> frameTimes, recordedFrameTimes;
    // Every frame record in file order (repeated and earlier times too) with
    // the cameras that have an image in it: the videos hold one frame per
    // record and camera.
    std::vector<int64_t> recordTimes;
    std::vector<bool> recordSkipped; // a glitched time: its images are never used
    std::vector<std::vector<bool>> recordPresence;
    std::vector<std::vector<int>> recordVideoFrames; // per record and camera (videoFramesOf)
    std::vector<int32_t> recordNumbers;              // per record; -1: none
    std::vector<int> nextRecordedFrame = std::vector<int>(MAX_CAMERAS, 0);
    std::vector<std::vector<int32_t>> numbersWithoutImage = std::vector<std::vector<int32_t>>(MAX_CAMERAS);
    std::vector<std::size_t> recordedFrames = std::vector<std::size_t>(MAX_CAMERAS, 0); // per camera
    std::size_t framesNotForward = 0;
    std::vector<std::size_t> lackingEntries = std::vector<std::size_t>(MAX_CAMERAS, 0); // records without the camera
    std::vector<double> firstLackingTime = std::vector<double>(MAX_CAMERAS, 0.0);
    std::size_t camerasRecorded = 0; // cameras beyond those with a video that frame records give an image
    double newestTime = std::numeric_limits<double>::quiet_NaN();
    StreamTimes gyroscopeTimes{MAX_IMU_TIME_JUMP_SECONDS};
    StreamTimes accelerometerTimes{MAX_IMU_TIME_JUMP_SECONDS};
    StreamTimes frameRecordTimes{MAX_FRAME_TIME_JUMP_SECONDS};
    std::unordered_map<int, std::vector<int64_t>> cameraTimes;

    ImuSamplePairer pairer{[this](const ImuSamplePairer::Sample &g, const Eigen::Vector3d &a) { addImu(g, a); }};
    std::vector<AccelData> accel;
    std::vector<GyroData> gyro;
    std::vector<ImuData<double>> imu;
    std::vector<int64_t> poseTimes;
    std::vector<SE3d> poseList;

    bool hasBaseCalibration = false;
    Calibration<double> calibration;

    // Image access (imagesAt).
    std::map<int64_t, std::vector<DatasetImage>> imageCache;
    std::vector<cv::Mat> previousImages;
    std::size_t nextRecord = 0;
    int32_t imageSetCounter = 0;
    std::vector<std::unique_ptr<VideoInputFfmpeg>> readers;
    std::vector<MissingVideoFrames> missing = std::vector<MissingVideoFrames>(MAX_CAMERAS);
    bool missingReported = false;
    bool loaded = false; // the frame time list is complete
    std::size_t imageSetsRead = 0;
    bool ended = false;
};

std::vector<DatasetImage> JsonlVioDataset::imagesAt(int64_t t) {
    const auto cached = imageCache.find(t);
    if (cached != imageCache.end()) return cached->second;
    if (imageFolders) throwCalibrationError("Built without image inputs support.");
    if (ended) return {};
    if (readers.empty()) {
        for (const std::string &input : inputs) readers.emplace_back(new VideoInputFfmpeg(input, args.videoFilter));
    }
    // Records before t (repeated or earlier times) pass over their frames,
    // so that each video stays at its camera's next record.
    while (nextRecord < recordTimes.size() && (recordSkipped[nextRecord] || recordTimes[nextRecord] < t)) {
        ++nextRecord;
    }
    if (nextRecord >= recordTimes.size() || recordTimes[nextRecord] != t) {
        throwCalibrationError("Unexpected timestamp after skipping frames.");
    }
    const std::vector<bool> &present = recordPresence[nextRecord];
    const std::vector<int> &videoFrames = recordVideoFrames[nextRecord];
    ++nextRecord;

    std::vector<DatasetImage> result(cameras);
    for (DatasetImage &image : result) image.frameIndex = imageSetCounter;
    ++imageSetCounter;
    if (previousImages.empty()) previousImages.resize(cameras);
    cv::Mat frame;
    for (std::size_t c = 0; c < cameras; ++c) {
        if (present[c]) {
            // Each record's frame by its index in the video: a frame the
            // video lacks leaves this camera without an image here, never
            // with the image of another frame.
            const int index = videoFrames[c];
            const VideoInputFfmpeg::Frame read = readers[c]->frameAt(index, frame);
            if (read == VideoInputFfmpeg::Frame::ended) return endOfData(t, c);
            if (read == VideoInputFfmpeg::Frame::missing) {
                missing[c].add(index);
                continue;
            }
        } else {
            frame = cv::Mat::zeros(height, width, CV_8UC1);
        }
        if (frame.empty()) return endOfData(t, c);
        result[c].img = datasetImageOf(frame, previousImages[c], args.duplicateImageThreshold);
    }
    if (preload) imageCache[t] = result;
    ++imageSetsRead;
    if (loaded && t == frameTimes.back()) reportMissingFrames();
    return result;
}

} // namespace

std::shared_ptr<VioDataset> load_jsonl(const LoadDatasetArgs &args) {
    if (!pathExists(args.datasetPath)) throwCalibrationError("No dataset found in: %s", args.datasetPath.c_str());
    if (!kelvaro::util::isDirectory(args.datasetPath)) {
        throwCalibrationError("Dataset `%s` is a %s, not a recording folder or a video file (.ts, .mov, .avi, .mp4, "
                              ".mkv).",
            args.datasetPath.c_str(),
            kelvaro::util::pathKind(args.datasetPath) == kelvaro::util::PathKind::regularFile
                ? "file"
                : kelvaro::util::specialFileKindName(args.datasetPath));
    }
    auto dataset = std::make_shared<JsonlVioDataset>(args);
    dataset->loadBaseCalibration();
    dataset->findInputs();
    dataset->readData();
    return dataset;
}

} // namespace camcalib
