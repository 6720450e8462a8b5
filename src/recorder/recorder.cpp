/*
 * Records a session into a folder: sensor values, poses and frame descriptions become JSON lines
 * in one data file, while images go to video encoders. A recording call copies what it needs,
 * hands pixels to the encoder before it returns and queues a job; a single worker thread then
 * builds and writes the lines in the order of the calls. An encoder can still turn out to have
 * failed after it took an image, so the worker asks it before a line claims the image. Closing
 * runs in a fixed order: encoders first, then the remaining lines, then the checks on the data
 * file.
 */
#include "recorder/recorder.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>


#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kelvaro/vio_output.hpp"
#include "parameters/parameters.hpp"
#include "recorder/descriptor_files.hpp"
#include "recorder/frame_recording.hpp"
#include "recorder/recorder_status.hpp"
#include "recorder/recording_pipe.hpp"
#include "recorder/video_recorder.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/thread_pool.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace recorder {
namespace {

using json = nlohmann::json;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// Writes CPU usage records; this build has no probe, so it writes nothing.
class CpuRecorder {
public:
    virtual ~CpuRecorder() = default;
    virtual void record(double time, std::ostream &sink) = 0;
};

class CpuRecorderStub : public CpuRecorder {
public:
    void record(double, std::ostream &) override {}
};

json array3(const Vector3d &v) { return json::array({v.x, v.y, v.z}); }
json xyz(const Vector3d &v) { return json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
json wxyz(const Quaternion &q) { return json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }
json rows3(const Matrix3 &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
    return rows;
}

// For altitude 10 at time 2.5 this gives
// {"sensor":{"type":"altitude","values":[10.0]},"time":2.5}.
json sensorLine(const char *type, double time, json values) {
    return json{{"sensor", {{"type", type}, {"values", std::move(values)}}}, {"time", time}};
}

// `left` chooses which side of the stereo features is listed; monocular features have one position
// and ignore it.
json featureList(const std::vector<MonocularFeature> &mono, const std::vector<StereoFeature> &stereo, bool left) {
    json list = json::array();
    for (const MonocularFeature &f : mono) {
        list.push_back({{"id", f.id}, {"point", json::array({double(f.x), double(f.y)})}});
    }
    for (const StereoFeature &f : stereo) {
        const double x = left ? f.firstX : f.secondX;
        const double y = left ? f.firstY : f.secondY;
        list.push_back({{"id", f.id}, {"point", json::array({x, y})}});
    }
    return list;
}

// One image element, always built fresh so nothing of an earlier frame
// (features, intrinsics, sizes) leaks into it.
json imageElement(int streamIndex, int width, int height, const Intrinsics *intrinsics, ColorFormat format,
    bool withFeatures, const std::vector<MonocularFeature> &mono, const std::vector<StereoFeature> &stereo) {
    json element = {{"cameraInd", streamIndex}};
    if (width > 0) element["width"] = width;
    if (height > 0) element["height"] = height;
    // NONE stands for an image that is not in the video, whether it was never given or was lost.
    // The element then has missingBitmap in place of a format.
    if (format != ColorFormat::NONE) {
        element["colorFormat"] = colorFormatToRecorderString(format);
    } else {
        element["missingBitmap"] = true;
    }
    // An empty list is still written when features were asked for, which tells a frame without
    // features from one recorded without feature data.
    if (withFeatures) element["features"] = featureList(mono, stereo, streamIndex == 0);
    // Intrinsics with neither a positive focal length X nor a positive principal point X count as
    // unset and are left out.
    if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
        element["cameraParameters"] = {{"focalLengthX", intrinsics->focalLengthX},
            {"focalLengthY", intrinsics->focalLengthY}, {"principalPointX", intrinsics->principalPointX},
            {"principalPointY", intrinsics->principalPointY}};
    }
    return element;
}

// The job reads the intrinsics after the recording call has returned, when the caller's object may
// be gone. Null stays null.
std::shared_ptr<const Intrinsics> copyIntrinsics(const Intrinsics *intrinsics) {
    return intrinsics ? std::make_shared<const Intrinsics>(*intrinsics) : nullptr;
}

template <typename T> std::vector<T> copyArray(const T *items, std::size_t count) {
    if (!items || count == 0) return {};
    return std::vector<T>(items, items + count);
}

// What a frame-set job needs of one frame; the pixels stay with the caller.
struct FrameCopy {
    int width = 0;
    int height = 0;
    bool hasDepth = false;
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0;
    float gain = 0;
    bool missing = false;
    std::shared_ptr<EncoderStart> start; // of the stream that took the image
};

// An advisory lock on a recording's data file, held for the recorder's
// lifetime: a second session recording into the same folder (in this process
// or another) would truncate the first one's data file and write over its
// lines and videos. Taken before the data file is truncated; not waiting.
class DataFileLock {
public:
    DataFileLock(const std::string &path, const std::string &folder) : lock(path, false) {
        if (!lock.busy()) return;
        util::throwErrorf("The recording folder %s is being recorded by another session; two sessions cannot record "
                          "into one folder",
            folder.c_str());
    }

private:
    util::FileLock lock;
};

// One depth unit of a stereo-depth or unaligned-depth line.
struct DepthUnit {
    int width = 0, height = 0;
    int depthWidth = 0, depthHeight = 0; // unaligned only
    bool unaligned = false;
    bool depthPresent = false;
    bool image1Present = false;
    bool image2Present = false;
    ColorFormat depthFormat = ColorFormat::NONE;
    ColorFormat imageFormat = ColorFormat::NONE;
    double depthScale = 1.0;
    // Stream numbers of the depth, the first image and the second image. The second unit of a
    // two-unit frame uses 3, 4 and 5.
    int indices[3] = {0, 1, 2};
    // Whether the video took each stream, in the same order as the indices. The line writer clears
    // a flag when the encoder is found to have lost the image.
    std::array<bool, 3> flags = {true, true, true};
    std::array<std::shared_ptr<EncoderStart>, 3> starts;
    bool dropped = false; // a dropped-frame line is written for this time
};

// State is split between two sides instead of being locked. The line numbers, the sticky keys and,
// between construction and closing, the data stream and the lost-line count belong to the worker's
// jobs. The encoders, the reported video errors and the CPU record times belong to the recording
// calls. New code that touches line state has to go through job().
class RecorderImpl : public Recorder {
public:
    RecorderImpl(const std::string &folder, const odometry::Parameters &parameters, const std::string &jsonlFileName)
        : folder(folder), dataPath(folder + "/" + jsonlFileName), dataFileLock(dataPath, folder) {
        // The lock was taken in the initialiser list, which throws when another session holds it,
        // so this truncation cannot hit a recording in progress.
        dataStream.open(dataPath, std::ios::out | std::ios::trunc);
        // The earlier recording's lines are gone: its videos go with them.
        removeEarlierVideos(folder);
        cpuInterval = parameters.odometry.systemMetricsRecordIntervalSeconds;
        // An interval of 0 or less leaves the pointer null, which recordGyro reads as switched
        // off.
        if (cpuInterval > 0) cpuRecorder.reset(new CpuRecorderStub());
        defaultVpsCamera = parameters.odometry.vpsDefaultCameraIndex;
        const VideoRecordingSettings settings = VideoRecordingSettings::fromParameters(parameters);
        videoSettings = settings;
        const bool depthOnly = parameters.odometry.recordPrimaryImagesOnly;
        if (parameters.odometry.recordRawFrames) {
            video = VideoRecorder::buildBinary(folder, depthOnly);
        } else {
            video = VideoRecorder::buildFfmpeg(folder, settings, depthOnly);
        }
        // One thread, not several: lines come out in submission order, and the jobs can share
        // their counters without a lock.
        processor = util::Processor::createThreadPool(1);
        processor->submit([] { util::setThreadName("RecJSONL"); });
        const json header = {{"sdkVersion", KELVARO_VERSION}, {"version", "1.0.0"}};
        // A file that cannot be opened does not stop the session. Later lines are counted as lost
        // by writeText, and writesLines() reports false.
        if (!dataStream.is_open()) {
            util::logErrorf("Couldn't open file in %s", folder.c_str());
            ++lostLines;
            return;
        }
        dataStream << header.dump() << "\n";
        // Without the flush the header could sit in the buffer and good() would report success
        // before anything reached the disk.
        dataStream.flush();
        struct stat info;
        // Device and inode name the file that was really opened, so a later check can tell it from
        // another file at the same path.
        if (::stat(dataPath.c_str(), &info) == 0) {
            dataFileIdentity = true;
            dataFileDevice = info.st_dev;
            dataFileInode = info.st_ino;
        }
        // A file that opens but takes nothing (a full disk) loses every line.
        headerWritten = dataStream.good();
        if (!headerWritten) {
            util::logErrorf("Failed to write output file: %s", dataPath.c_str());
            ++lostLines;
        }
    }

    // The encoders are closed before the worker is drained. Jobs still queued hold their
    // EncoderStart by shared pointer, so they can ask it after the writers are gone.
    ~RecorderImpl() override {
        encodedWriters.clear();
        video.reset();
        // The pool drops queued jobs when destroyed; let the worker reach a
        // last marker job first so every recorded line is written.
        try {
            processor->submit([] {}).wait();
        } catch (const std::exception &e) {
            util::logErrorf("recording lines may be incomplete: %s", e.what());
        }
        // Once the worker is gone, this thread can read the line state, such as lostLines, without
        // a race.
        processor.reset();
        checkDataFileInPlace();
        if (lostLines > 0) util::logErrorf("%zu lines were not written to %s", lostLines, dataPath.c_str());
    }

    bool writesLines() const { return headerWritten; }

    void recordAcc(double time, const Vector3d &v) override {
        job([this, time, v] { writeLine(sensorLine("accelerometer", time, array3(v))); });
    }

    void recordGyro(double time, const Vector3d &v) override {
        job([this, time, v] { writeLine(sensorLine("gyroscope", time, array3(v))); });
        // The clock is the time of the samples, not of the machine. With an interval of 5 and a
        // first sample at 10.0, a record is due at once and the next one at the first sample later
        // than 15.0.
        if (cpuRecorder && (!cpuRecordWritten || time > lastCpuRecordTime + cpuInterval)) {
            cpuRecordWritten = true;
            lastCpuRecordTime = time;
            job([this, time] { cpuRecorder->record(time, dataStream); });
        }
    }

    void recordMagnetometer(double time, const Vector3d &v) override {
        job([this, time, v] { writeLine(sensorLine("magnetometer", time, array3(v))); });
    }

    void recordWorldMagneticField(double time, const Vector3d &v) override {
        job([this, time, v] { writeLine(json{{"time", time}, {"worldMagneticField", {{"vector", array3(v)}}}}); });
    }

    void recordGlobalPose(const InputGlobalPose &pose) override {
        job([this, pose] {
            static const char *const names[] = {"gps", "external", "groundTruth"};
            // The kind indexes the name table, so it is checked first. The throw happens inside
            // the job, where it is logged and costs this one line.
            if (pose.kind < 0 || pose.kind > 2) util::throwErrorf("Unknown pose type %d in recording", pose.kind);
            json body = {{"altitude", pose.coordinates.altitude}, {"enuPositionCovariance", rows3(pose.covariance)},
                {"latitude", pose.coordinates.latitude}, {"longitude", pose.coordinates.longitude},
                {"name", names[pose.kind]}};
            const Quaternion &q = pose.orientation;
            // A quaternion of four zeros is no rotation and means that no orientation was given,
            // so the key is left out. The same goes for a variance that is not positive.
            if (q.w != 0 || q.x != 0 || q.y != 0 || q.z != 0) body["enuOrientation"] = wxyz(q);
            if (pose.orientationVariance > 0) body["enuOrientationVariance"] = pose.orientationVariance;
            writeLine(json{{"pose", std::move(body)}, {"time", pose.time}});
        });
    }

    void recordAltitude(double time, float altitude) override {
        job([this, time, altitude] { writeLine(sensorLine("altitude", time, json::array({double(altitude)}))); });
    }

    void recordHeading(double time, float heading) override {
        job([this, time, heading] { writeLine(sensorLine("heading", time, json::array({double(heading)}))); });
    }

    void recordVps(double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) override {
        std::vector<Vector3d> rays, targets;
        std::vector<double> variances;
        bool withVariances = false;
        for (const CameraRayToWgsMatch &m : matches) {
            rays.push_back(m.cameraRay);
            targets.push_back({m.coordinates.latitude, m.coordinates.longitude, m.coordinates.altitude});
            variances.push_back(m.variance);
            // A variance of -1 means not given. One match with another value is enough to write
            // the whole list, -1 entries included, so that the variances stay in step with the
            // rays by index.
            withVariances = withVariances || m.variance != -1;
        }
        vpsJob(time, "latLonAlt", std::move(rays), std::move(targets), std::move(variances), withVariances, cameraIndex);
    }

    void recordVps(double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) override {
        std::vector<Vector3d> rays, targets;
        std::vector<double> variances;
        bool withVariances = false;
        for (const CameraRayTo3DMatch &m : matches) {
            rays.push_back(m.cameraRay);
            targets.push_back(m.point);
            variances.push_back(m.variance);
            withVariances = withVariances || m.variance != -1;
        }
        // Differs from the WGS overload in the key and meaning of the targets: points here,
        // latitude, longitude and altitude there.
        vpsJob(time, "points", std::move(rays), std::move(targets), std::move(variances), withVariances, cameraIndex);
    }

    void recordBarometer(double time, double pressure, Optional<double> temperature) override {
        job([this, time, pressure, temperature] {
            json body = {{"pressureHectopascals", pressure}};
            if (temperature.present) body["temperatureKelvins"] = temperature.value;
            writeLine(json{{"barometer", std::move(body)}, {"time", time}});
        });
    }

    void recordMonoFrame(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, const std::uint8_t *pixels, const Intrinsics *intrinsics, ColorFormat colorFormat,
        double frameRate) override {
        // This overload writes a feature list even when the count is 0; the one without feature
        // arguments leaves the key out.
        monoFrame(time, width, height, copyArray(features, featureCount), true, pixels, intrinsics, colorFormat,
            frameRate);
    }

    void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels, const Intrinsics *intrinsics,
        ColorFormat colorFormat, double frameRate) override {
        monoFrame(time, width, height, {}, false, pixels, intrinsics, colorFormat, frameRate);
    }

    void recordMonoFeatures(
        double time, int width, int height, const MonocularFeature *features, std::size_t featureCount) override {
        // With no pixels the element is marked as missing its bitmap, but no dropped-frame line is
        // written, because no image was lost.
        monoFrame(time, width, height, copyArray(features, featureCount), true, nullptr, nullptr, ColorFormat::NONE, 0);
    }

    void recordStereoFeatures(
        double time, int width, int height, const StereoFeature *features, std::size_t featureCount) override {
        // Both image elements are built from this one copy, the first with the left positions and
        // the second with the right ones.
        auto stereo = copyArray(features, featureCount);
        job([this, time, width, height, stereo] {
            json frames = json::array();
            for (int i = 0; i < 2; ++i) {
                frames.push_back(imageElement(i, width, height, nullptr, ColorFormat::NONE, true, {}, stereo));
            }
            writeFramesLine(time, std::move(frames));
        });
    }

    void recordStereoFrame(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics, ColorFormat colorFormat,
        double frameRate) override {
        // With neither image given the video is not called and both flags stay false.
        std::array<bool, 2> flags = {false, false};
        if (left || right) {
            flags = guardVideo([&] { return video->recordStereo(width, height, left, right, colorFormat, frameRate); },
                std::array<bool, 2>{false, false});
        }
        const bool recorded[2] = {left && flags[0], right && flags[1]};
        // A drop is an image that was given and not taken. A side passed as null is merely absent.
        const bool dropped = (left && !flags[0]) || (right && !flags[1]);
        if (dropped) frameDrop(time);
        auto intrinsics0 = copyIntrinsics(leftIntrinsics);
        auto intrinsics1 = copyIntrinsics(rightIntrinsics);
        const ColorFormat formats[2] = {
            recorded[0] ? colorFormat : ColorFormat::NONE, recorded[1] ? colorFormat : ColorFormat::NONE};
        // Only a taken image has an encoder to ask; kept() treats a null start as nothing lost.
        auto s0 = recorded[0] ? startOf(0) : nullptr, s1 = recorded[1] ? startOf(1) : nullptr;
        job([this, time, width, height, intrinsics0, intrinsics1, f0 = formats[0], f1 = formats[1], s0, s1,
                dropped]() mutable {
            // This question may wait for the encoder, which is why it is asked on the worker and
            // not in the recording call.
            const bool lost0 = !kept(s0), lost1 = !kept(s1);
            if (lost0) f0 = ColorFormat::NONE;
            if (lost1) f1 = ColorFormat::NONE;
            // When the call itself saw a drop, a line for this time is already queued ahead of
            // this job, so a second one is not added.
            if ((lost0 || lost1) && !dropped) writeDropLine(time);
            json frames = json::array();
            json first = imageElement(0, width, height, intrinsics0.get(), f0, false, {}, {});
            // The stream numbers advance for both sides even when an image is missing.
            first["number"] = nextStreamNumber(0);
            json second = imageElement(1, width, height, intrinsics1.get(), f1, false, {}, {});
            second["number"] = nextStreamNumber(1);
            frames.push_back(std::move(first));
            frames.push_back(std::move(second));
            writeFramesLine(time, std::move(frames));
        });
    }

    void recordStereoDepthFrame(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, const std::uint8_t *depthPixels, ColorFormat depthFormat,
        const std::uint8_t *firstPixels, const std::uint8_t *secondPixels, ColorFormat colorFormat, double depthScale,
        double frameRate) override {
        // The video is called before the method returns, since the pixels belong to the caller.
        // The job queued afterwards carries only descriptions and features.
        const std::array<bool, 3> flags = guardVideo(
            [&] {
                // The depth image has the size of the camera images here, so the same width and
                // height are passed twice.
                return video->recordStereoDepth(width, height, width, height, depthPixels, depthFormat, firstPixels,
                    secondPixels, colorFormat, frameRate);
            },
            std::array<bool, 3>{false, false, false});
        DepthUnit unit;
        unit.dropped = !flags[0] || !flags[1] || !flags[2];
        if (unit.dropped) frameDrop(time);
        unit.width = width;
        unit.height = height;
        unit.depthPresent = depthPixels != nullptr;
        unit.image1Present = firstPixels != nullptr;
        unit.image2Present = secondPixels != nullptr;
        unit.depthFormat = depthFormat;
        unit.imageFormat = colorFormat;
        unit.depthScale = depthScale;
        unit.flags = flags;
        // Has to follow the assignment of the flags, because it fetches an encoder start only for
        // streams whose flag is set.
        setStarts(unit);
        recordStereoDepthFeatures(time, unit, copyArray(features, featureCount));
    }

    void recordUnalignedStereoDepth(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
        ColorFormat depthFormat, double depthScale, const std::uint8_t *pixels, ColorFormat colorFormat,
        double frameRate) override {
        const std::array<bool, 3> flags = guardVideo(
            [&] {
                // There is one camera image at most, so the second is passed as null.
                // image2Present stays false and the line gets no element for it.
                return video->recordStereoDepth(width, height, depthWidth, depthHeight, depthPixels, depthFormat,
                    pixels, nullptr, colorFormat, frameRate);
            },
            std::array<bool, 3>{false, false, false});
        DepthUnit unit;
        unit.dropped = !flags[0] || !flags[1] || !flags[2];
        if (unit.dropped) frameDrop(time);
        unit.width = width;
        unit.height = height;
        // The depth size is written in addition to the camera image size, and only for unaligned
        // units.
        unit.depthWidth = depthWidth;
        unit.depthHeight = depthHeight;
        unit.unaligned = true;
        unit.depthPresent = depthPixels != nullptr;
        unit.image1Present = pixels != nullptr;
        unit.depthFormat = depthFormat;
        unit.imageFormat = colorFormat;
        unit.depthScale = depthScale;
        unit.flags = flags;
        setStarts(unit);
        recordStereoDepthFeatures(time, unit, copyArray(features, featureCount));
    }

    void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, double frameRate, bool aligned) override {
        const std::array<bool, 2> flags = guardVideo(
            [&] {
                return video->recordRgbd(colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
                    colorFormat, depthFormat, frameRate);
            },
            std::array<bool, 2>{false, false});
        const bool dropped = !flags[0] || !flags[1];
        if (dropped) frameDrop(time);
        // Only a pair reaches the video: a lone image of either kind is not in it.
        const bool pair = colorPixels && depthPixels;
        // The two orders differ: the video's flags list depth first and colour second, while the
        // stream numbers are 0 for colour and 1 for depth.
        bool depthRecorded = pair && flags[0];
        bool colorRecorded = pair && flags[1];
        auto depthStart = depthRecorded ? startOf(1) : nullptr, colorStart = colorRecorded ? startOf(0) : nullptr;
        // The capture copies what the body uses. The pixel pointers are not among it, as `pair`
        // and the two recorded values were worked out before.
        job([=]() mutable {
            const bool depthLost = !kept(depthStart), colorLost = !kept(colorStart);
            if (depthLost) depthRecorded = false;
            if (colorLost) colorRecorded = false;
            if ((depthLost || colorLost) && !dropped) writeDropLine(time);
            // Unlike imageElement, this keeps the real colour format in the element even when the
            // bitmap is missing.
            json color = {{"cameraInd", 0}, {"width", colorWidth}, {"height", colorHeight},
                {"colorFormat", colorFormatToRecorderString(colorFormat)}};
            if (!colorRecorded) color["missingBitmap"] = true;
            // The depth element repeats the number of its frame line, so it has to be built before
            // writeFramesLine advances the counter.
            json depth = {{"cameraInd", 1}, {"type", "depth"}, {"width", depthWidth}, {"height", depthHeight},
                {"hasDepth", true}, {"colorFormat", colorFormatToRecorderString(depthFormat)},
                {"depthScale", depthScale}, {"aligned", aligned}, {"number", frameSetNumber}};
            if (!depthRecorded) depth["missingBitmap"] = true;
            writeFramesLine(time, json::array({std::move(color), std::move(depth)}));
        });
    }

    void recordTwoStereoDepthFrames(double time, int width, int height, const MonocularFeature *featuresA,
        const MonocularFeature *featuresB, std::size_t featureCountA, std::size_t featureCountB,
        const std::uint8_t *depthPixelsA, const std::uint8_t *depthPixelsB, ColorFormat depthFormat,
        const std::uint8_t *pixelsA1, const std::uint8_t *pixelsA2, const std::uint8_t *pixelsB1,
        const std::uint8_t *pixelsB2, ColorFormat colorFormat, double depthScale, double frameRate) override {
        const std::array<bool, 6> flags = guardVideo(
            [&] {
                return video->recordTwoStereoDepth(width, height, width, height, depthPixelsA, depthPixelsB,
                    depthFormat, pixelsA1, pixelsA2, pixelsB1, pixelsB2, colorFormat, frameRate);
            },
            std::array<bool, 6>{false, false, false, false, false, false});
        bool dropped = false;
        // One drop line covers all six images. Both units carry the shared result, so neither adds
        // another line for the same time.
        for (bool flag : flags) dropped = dropped || !flag;
        if (dropped) frameDrop(time);
        const std::uint8_t *depths[2] = {depthPixelsA, depthPixelsB};
        const std::uint8_t *images[2][2] = {{pixelsA1, pixelsA2}, {pixelsB1, pixelsB2}};
        const MonocularFeature *features[2] = {featuresA, featuresB};
        const std::size_t counts[2] = {featureCountA, featureCountB};
        for (int u = 0; u < 2; ++u) {
            DepthUnit unit;
            unit.dropped = dropped;
            unit.width = width;
            unit.height = height;
            unit.depthPresent = depths[u] != nullptr;
            unit.image1Present = images[u][0] != nullptr;
            unit.image2Present = images[u][1] != nullptr;
            unit.depthFormat = depthFormat;
            unit.imageFormat = colorFormat;
            unit.depthScale = depthScale;
            for (int k = 0; k < 3; ++k) {
                // The six flags and streams lie three to a unit: A has 0 to 2 and B has 3 to 5, so
                // the second image of B is 3 * 1 + 2 = 5. Each unit is written as a frame line of
                // its own with the same time.
                unit.indices[k] = 3 * u + k;
                unit.flags[k] = flags[3 * u + k];
            }
            setStarts(unit);
            recordStereoDepthFeatures(time, unit, copyArray(features[u], counts[u]));
        }
    }

    void recordFrameSet(const InputFrameSet &frameSet, double frameRate) override;

    void recordVioOutput(std::shared_ptr<const VioOutput> output) override {
        if (!output) return;
        std::string text = output->asJson();
        // The text is made in the call and this reference is given up before queuing, so a long
        // queue holds strings and does not keep outputs alive.
        output.reset();
        job([this, text = std::move(text)] { writeText(text); });
    }

    void recordPose(std::string name, Pose pose) override {
        job([this, name = std::move(name), pose] {
            writeLine(json{{"pose", {{"name", name}, {"orientation", wxyz(pose.orientation)},
                                        {"position", xyz(pose.position)}}},
                {"time", pose.time}});
        });
    }

    void recordPoseWgs(std::string name, double time, WgsCoordinates c, Quaternion orientation) override {
        job([this, name = std::move(name), time, c, orientation] {
            // The rotation is carried by enuOrientation; the plain orientation is written as four
            // zeros in each of these lines.
            const json zero = {{"w", 0.0}, {"x", 0.0}, {"y", 0.0}, {"z", 0.0}};
            writeLine(json{{"pose", {{"altitude", c.altitude}, {"enuOrientation", wxyz(orientation)},
                                        {"latitude", c.latitude}, {"longitude", c.longitude}, {"name", name},
                                        {"orientation", zero}}},
                {"time", time}});
        });
    }

    void recordExternalPose(const Pose &pose, const Matrix3 &positionCovariance, double orientationVariance) override {
        job([this, pose, positionCovariance, orientationVariance] {
            writeLine(json{{"externalPose", {{"orientation", wxyz(pose.orientation)},
                                                {"orientationVariance", orientationVariance},
                                                {"position", xyz(pose.position)},
                                                {"positionCovariance", rows3(positionCovariance)}}},
                {"time", pose.time}});
        });
    }

    void recordVelocity(double time, const Vector3d &velocity, const Matrix3 &covariance) override {
        job([this, time, velocity, covariance] {
            writeLine(json{
                {"externalVelocity", {{"velocity", xyz(velocity)}, {"velocityCovariance", rows3(covariance)}}},
                {"time", time}});
        });
    }

    void recordSpeed(double time, double speed, double variance) override {
        job([this, time, speed, variance] {
            // The variance sits beside the values inside the sensor object, which sensorLine has
            // no place for.
            writeLine(json{{"sensor", {{"type", "speed"}, {"values", json::array({speed})}, {"variance", variance}}},
                {"time", time}});
        });
    }

    void recordJsonString(const std::string &text) override {
        job([this, text] {
            // Parsing comes first so that text which is not valid JSON throws and is reported
            // instead of being written as a broken line.
            const json value = json::parse(text);
            const std::size_t newline = text.find('\n');
            // The data file holds one value per line. Text without a newline is written as it is,
            // and a single newline at the very end is cut off. With a newline further in, the
            // parsed value is written in compact form: an object spread over three lines becomes
            // one.
            if (newline == std::string::npos) {
                writeText(text);
            } else if (newline + 1 < text.size()) {
                writeLine(value);
            } else {
                writeText(text.substr(0, newline));
            }
        });
    }

    void recordJson(const nlohmann::json &value) override {
        job([this, value] { writeLine(value); });
    }

    // These copies are written in the call itself, not by the worker. Calibration text and
    // calibration JSON share one file, so the later of the two replaces the earlier.
    void recordCalibrationJson(const std::string &text) override { writeCopy("/calibration.json", text); }
    void recordCalibrationText(const std::string &text) override { writeCopy("/calibration.json", text); }
    void recordConfigurationJson(const std::string &text) override { writeCopy("/configuration.json", text); }
    void recordConfigurationYaml(const std::string &text) override { writeCopy("/vio_config.yaml", text); }

    void frameDrop(double time) {
        // Queued before the job of the frame it concerns, so the drop line stands ahead of that
        // frame's line.
        job([this, time] { writeDropLine(time); });
    }

private:
    void writeDropLine(double time) { writeLine(json{{"droppedFrame", true}, {"time", time}}); }

    // The start of the encoder that took a stream's image; its line asks it,
    // when written, whether the image is in the video.
    std::shared_ptr<EncoderStart> startOf(int streamIndex) { return video->encoderStart(streamIndex); }

    // Line writer: false when the encoder failed at its start and lost the
    // images it had taken (waits for it to tell, see EncoderStart).
    static bool kept(const std::shared_ptr<EncoderStart> &start) { return !start || start->imagesKept(); }

    void setStarts(DepthUnit &unit) {
        // Streams that were not taken keep a null start, which later counts as nothing lost.
        for (int k = 0; k < 3; ++k) {
            if (unit.flags[static_cast<std::size_t>(k)]) unit.starts[static_cast<std::size_t>(k)] = startOf(unit.indices[k]);
        }
    }

    // Video trouble (no ffmpeg, a format without an encoding) loses images,
    // never the session: the images count as not recorded and each distinct
    // problem is reported once.
    template <typename F, typename R> R guardVideo(F &&call, R failed) {
        try {
            return call();
        } catch (const std::exception &e) {
            // insert tells whether the message is new, so the same failure in each frame of a long
            // session is logged once.
            if (reportedVideoErrors.insert(e.what()).second) {
                util::logErrorf("camera images are not recorded: %s", e.what());
            }
            return failed;
        }
    }

    // Queues work for the line writer. A failing job costs its own line
    // only: it is reported and the worker goes on.
    template <typename F> void job(F &&work) {
        // The work runs after the recording call has returned, so it has to own its data and must
        // not capture references or caller pointers. It is mutable because some jobs correct their
        // captured formats and flags before writing.
        processor->submit([work = std::forward<F>(work)]() mutable {
            try {
                work();
            } catch (const std::exception &e) {
                util::logErrorf("a recording line was not written: %s", e.what());
            }
        });
    }

    // A data file removed or replaced under the recorder (its folder deleted
    // while recording) takes every later line into a file nobody can open:
    // said once, checked now and then and at the end.
    void checkDataFileInPlace() {
        if (!dataFileIdentity || dataFileGoneReported) return;
        struct stat info;
        // On Unix an open file can still be written after its name is gone, so the stream reports
        // no error. A new file at the same path has another inode, which is why the path existing
        // is not enough.
        if (::stat(dataPath.c_str(), &info) == 0 && info.st_dev == dataFileDevice && info.st_ino == dataFileInode) {
            return;
        }
        dataFileGoneReported = true;
        util::logErrorf("%s was removed or replaced during the recording (was its folder deleted?): what was recorded "
                        "into it is lost",
            dataPath.c_str());
    }

    void writeText(const std::string &text) {
        // The file system is asked once per 1000 lines, which keeps the cost per line low. The
        // destructor checks once more for the lines since then.
        if (++linesSinceFileCheck >= LINES_PER_FILE_CHECK) {
            linesSinceFileCheck = 0;
            checkDataFileInPlace();
        }
        // A stream that failed once stays failed, so from then on each line is counted as lost
        // without an attempt to write it.
        if (!dataStream.is_open() || !dataStream.good()) {
            ++lostLines;
            return;
        }
        dataStream << text << '\n';
        // Flushing each line puts it into the file at once, so a program that is killed leaves the
        // earlier lines behind, and a write error is charged to the line that met it.
        dataStream.flush();
        if (!dataStream.good()) ++lostLines;
    }

    void writeLine(const json &line) { writeText(line.dump()); }

    void writeFramesLine(double time, json frames) {
        // All kinds of frame lines share this counter, and it advances even when the write fails.
        // A gap in the file's numbers therefore marks a lost frame line.
        const json line = {{"frames", std::move(frames)}, {"number", frameSetNumber}, {"time", time}};
        ++frameSetNumber;
        writeLine(line);
    }

    int nextStreamNumber(int streamIndex) {
        auto found = streamFrameNumbers.find(streamIndex);
        if (found == streamFrameNumbers.end()) {
            streamFrameNumbers[streamIndex] = 0;
            return 0;
        }
        // The first frame of a stream is 0, stored above; the increment comes before the return,
        // so the next ones are 1, 2 and so on.
        return ++found->second;
    }

    // targetKey is kept as a pointer and read later in the job, so callers have to pass a string
    // literal or something that lives as long.
    void vpsJob(double time, const char *targetKey, std::vector<Vector3d> rays, std::vector<Vector3d> targets,
        std::vector<double> variances, bool withVariances, int cameraIndex) {
        // A negative index asks for the configured default camera.
        if (cameraIndex < 0) cameraIndex = defaultVpsCamera;
        job([this, time, targetKey, rays = std::move(rays), targets = std::move(targets),
                variances = std::move(variances), withVariances, cameraIndex] {
            json rayList = json::array(), targetList = json::array();
            for (const Vector3d &r : rays) rayList.push_back(array3(r));
            for (const Vector3d &t : targets) targetList.push_back(array3(t));
            json body = {{"cameraInd", cameraIndex}, {"rays", std::move(rayList)}, {targetKey, std::move(targetList)}};
            if (withVariances) body["variances"] = variances;
            writeLine(json{{"time", time}, {"vps", std::move(body)}});
        });
    }

    void monoFrame(double time, int width, int height, std::vector<MonocularFeature> features, bool withFeatures,
        const std::uint8_t *pixels, const Intrinsics *intrinsics, ColorFormat colorFormat, double frameRate) {
        // Stays false when there are no pixels, which gives the line a missing bitmap without
        // counting a drop.
        bool recorded = false;
        if (pixels) {
            recorded = guardVideo(
                [&] { return video->recordMono(width, height, pixels, colorFormat, frameRate); }, false);
            if (!recorded) frameDrop(time);
        }
        auto intrinsicsCopy = copyIntrinsics(intrinsics);
        ColorFormat format = recorded ? colorFormat : ColorFormat::NONE;
        // The start is null unless the image was taken. A refused image therefore cannot produce a
        // second drop line in the job.
        auto start = recorded ? startOf(0) : nullptr;
        job([this, time, width, height, features = std::move(features), withFeatures, intrinsicsCopy, format,
                start]() mutable {
            if (!kept(start)) {
                format = ColorFormat::NONE;
                writeDropLine(time);
            }
            writeFramesLine(time, json::array({imageElement(0, width, height, intrinsicsCopy.get(), format,
                                      withFeatures, features, {})}));
        });
    }

    void recordStereoDepthFeatures(double time, const DepthUnit &unit, std::vector<MonocularFeature> features) {
        // The capture `unit = unit` makes a copy that can be changed. A plain capture of the const
        // reference would give a const copy, and the flags below could not be cleared.
        job([this, time, unit = unit, features = std::move(features)]() mutable {
            const bool given[3] = {unit.depthPresent, unit.image1Present, unit.image2Present};
            bool lost = false;
            for (std::size_t k = 0; k < 3; ++k) {
                // Only an image that was given and taken can be lost at this point, so the encoder
                // is not asked about the others.
                if (!given[k] || !unit.flags[k] || kept(unit.starts[k])) continue;
                unit.flags[k] = false;
                lost = true;
            }
            if (lost && !unit.dropped) writeDropLine(time);
            json depth = {{"cameraInd", unit.indices[0]}, {"type", "depth"}, {"width", unit.width},
                {"height", unit.height}, {"hasDepth", true},
                {"colorFormat",
                    colorFormatToRecorderString(unit.depthPresent ? unit.depthFormat : ColorFormat::NONE)},
                {"depthScale", unit.depthScale}, {"aligned", !unit.unaligned},
                {"features", featureList(features, {}, true)}, {"number", frameSetNumber}};
            if (unit.unaligned) {
                depth["depthWidth"] = unit.depthWidth;
                depth["depthHeight"] = unit.depthHeight;
            }
            // Covers three cases: no depth was given, the video refused it, or its encoder failed
            // later.
            if (!unit.depthPresent || !unit.flags[0]) depth["missingBitmap"] = true;
            json frames = json::array({std::move(depth)});
            const bool present[2] = {unit.image1Present, unit.image2Present};
            for (int k = 0; k < 2; ++k) {
                // An image that was not given has no element at all and does not advance its
                // stream number. One that was given but not recorded stays in the line with its
                // bitmap marked as missing.
                if (!present[k] || unit.imageFormat == ColorFormat::NONE) continue;
                const int index = unit.indices[k + 1];
                json image = imageElement(index, unit.width, unit.height, nullptr,
                    unit.flags[k + 1] ? unit.imageFormat : ColorFormat::NONE, false, {}, {});
                image["number"] = nextStreamNumber(index);
                frames.push_back(std::move(image));
            }
            writeFramesLine(time, std::move(frames));
        });
    }

    // Written under a staging name and renamed when whole: a program killed
    // meanwhile, or a full disk, never leaves half a copy for a replay to
    // read (nor spoils the copy an earlier recording left there).
    void writeCopy(const char *name, const std::string &text) {
        const std::string path = folder + name;
        // A failure is logged and does not reach the caller. The added newline ends the file's
        // last line.
        if (!util::writeStagedText(path, text + "\n")) util::logErrorf("Failed to write output file: %s", path.c_str());
    }

    // `dropped`: a dropped-frame line was queued for this time already.
    void writeFrameSetLine(double time, const std::vector<FrameCopy> &frames,
        const std::vector<std::vector<MonocularFeature>> &features,
        const std::vector<std::vector<std::uint8_t>> &descriptors, bool dropped);

    const std::string folder;
    const std::string dataPath;
    // The position matters: members are built in this order and destroyed in reverse. The lock
    // needs dataPath, has to be held before the constructor opens the stream, and is released only
    // after the stream is closed.
    DataFileLock dataFileLock;
    std::ofstream dataStream;
    bool headerWritten = false;
    std::size_t lostLines = 0;
    // The data file as opened, to tell when it is no longer at its path.
    static constexpr int LINES_PER_FILE_CHECK = 1000;
    bool dataFileIdentity = false;
    dev_t dataFileDevice = 0;
    ino_t dataFileInode = 0;
    bool dataFileGoneReported = false;
    int linesSinceFileCheck = 0;
    double cpuInterval = -1;
    // Tells whether any CPU record was made yet, so that a session whose times start near 0 or
    // below still gets its first one.
    bool cpuRecordWritten = false;
    double lastCpuRecordTime = 0;
    std::unique_ptr<CpuRecorder> cpuRecorder;
    int frameSetNumber = 0;
    // The last number given out per stream; a stream is absent until its first frame.
    std::map<int, int> streamFrameNumbers;
    int defaultVpsCamera = 0;
    // Keys that, once written into a frame-set element, are written into
    // every later frame-set element (with that frame's own value).
    std::set<std::string> frameSetKeys;
    VideoRecordingSettings videoSettings;
    std::unique_ptr<VideoRecorder> video;
    // One writer per position in the frame set, for frames that arrive already encoded.
    std::map<int, std::unique_ptr<EncodedStreamWriter>> encodedWriters;
    std::set<std::string> reportedVideoErrors; // frame operations run one at a time
    // Declared last so that it goes first if the constructor throws after creating it: its jobs
    // use the members above.
    std::unique_ptr<util::Processor> processor;
};

// Hands the images to their encoders in the call and gathers the rest into vectors indexed by
// camera, which then move into one job. A camera's place in the set is its stream number, so the
// caller has to keep the order the same from set to set.
void RecorderImpl::recordFrameSet(const InputFrameSet &frameSet, double frameRate) {
    // A null array or a count that is not positive gives an empty set, which is still written as a
    // line with no elements.
    const std::size_t count =
        frameSet.frames && frameSet.frameCount > 0 ? static_cast<std::size_t>(frameSet.frameCount) : 0;
    const double time = frameSet.time;
    std::vector<FrameCopy> frames(count);
    std::vector<std::vector<MonocularFeature>> features;
    std::vector<std::vector<std::uint8_t>> descriptors;
    bool dropped = false;
    for (std::size_t i = 0; i < count; ++i) {
        const InputFrame &in = frameSet.frames[i];
        FrameCopy &out = frames[i];
        out.width = in.width;
        out.height = in.height;
        out.hasDepth = in.hasDepth;
        out.depthScale = in.depthScale;
        out.exposureTimeSeconds = in.exposureTimeSeconds;
        out.gain = in.gain;
        out.missing = in.data == nullptr;
        const int stream = static_cast<int>(i);
        if (in.data) {
            bool failed = false;
            const auto *pixels = static_cast<const std::uint8_t *>(in.data);
            if (in.colorFormat == ColorFormat::H264) {
                // Encoded data has no size that could be worked out from width and height, so
                // without dataSize the frame counts as dropped.
                if (in.dataSize == 0) {
                    util::warn("Data is encoded video, yet dataSize is zero, cannot record video!");
                    failed = true;
                } else {
                    failed = !guardVideo(
                        [&] {
                            // The lookup creates an empty slot. If building the writer throws, the
                            // slot stays empty and the next frame of this camera tries again.
                            // Width, height and rate are those of the first frame that succeeds.
                            auto &writer = encodedWriters[stream];
                            if (!writer) {
                                writer.reset(new EncodedStreamWriter(videoSettings, folder, stream, ColorFormat::H264,
                                    static_cast<float>(frameRate), in.width, in.height));
                            }
                            const bool written = writer->write(pixels, static_cast<std::size_t>(in.dataSize));
                            if (written) out.start = writer->encoderStart();
                            return written;
                        },
                        false);
                }
            } else {
                failed = !guardVideo(
                    [&] {
                        return video->recordStream(
                            in.width, in.height, pixels, in.colorFormat, in.hasDepth, frameRate, stream, in.stride);
                    },
                    false);
                if (!failed) out.start = startOf(stream);
            }
            if (failed) {
                // From here on the frame counts as missing, so the job does not ask an encoder
                // about it.
                out.missing = true;
                frameDrop(time);
                dropped = true;
            }
        }
        if (in.features && in.featureCount > 0) {
            // Sized for the whole set as soon as one frame has features. The writer can then take
            // an empty vector as no features anywhere, and otherwise index it for any camera.
            if (features.empty()) features.resize(count);
            features[i].assign(in.features, in.features + in.featureCount);
        }
        if (in.extraData && in.extraDataType == InputFrame::EXTRA_DATA_FREAK_FEATURES) {
            const auto *freak = static_cast<const InputFreakFeatures *>(in.extraData);
            if (freak->features && freak->count > 0) {
                if (descriptors.empty()) descriptors.resize(count);
                // Packed in the call because the features are reached through the caller's
                // pointers. Extra data of another type is not recorded.
                descriptors[i] = packFreakFeatures(freak->features, freak->count);
            }
        }
    }
    job([this, time, frames = std::move(frames), features = std::move(features), descriptors = std::move(descriptors),
            dropped] { writeFrameSetLine(time, frames, features, descriptors, dropped); });
}

void RecorderImpl::writeFrameSetLine(double time, const std::vector<FrameCopy> &given,
    const std::vector<std::vector<MonocularFeature>> &features,
    const std::vector<std::vector<std::uint8_t>> &descriptors, bool dropped) {
    // A copy is needed because frames whose encoder failed are marked as missing here.
    std::vector<FrameCopy> frames = given;
    bool lost = false;
    for (FrameCopy &f : frames) {
        if (f.missing || kept(f.start)) continue;
        f.missing = true;
        lost = true;
    }
    if (lost && !dropped) writeDropLine(time);
    bool anyMissing = false;
    for (const FrameCopy &f : frames) anyMissing = anyMissing || f.missing;
    // Records that a key has been used and tells whether to write it. With gains of 0, 2 and 0 in
    // three sets of one camera, the first line has no gain, the second has 2.0 and the third has
    // 0.0. Elements are handled in camera order, so in the set where a key first appears, the
    // cameras before the one that brought it go without.
    auto sticky = [this](const char *key, bool now) {
        if (now) frameSetKeys.insert(key);
        return frameSetKeys.count(key) > 0;
    };
    json elements = json::array();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameCopy &f = frames[i];
        json element = {{"cameraInd", static_cast<int>(i)}, {"width", f.width}, {"height", f.height}};
        if (sticky("hasDepth", f.hasDepth)) element["hasDepth"] = f.hasDepth;
        if (sticky("depthScale", f.depthScale != 1.0f)) element["depthScale"] = double(f.depthScale);
        // Takes the state of the whole set, not of this frame, so one missing image puts the key
        // into all elements of the line, true or false for each.
        if (sticky("missingBitmap", anyMissing)) element["missingBitmap"] = f.missing;
        if (sticky("exposureTimeSeconds", f.exposureTimeSeconds > 0)) {
            element["exposureTimeSeconds"] = double(f.exposureTimeSeconds);
        }
        if (sticky("gain", f.gain > 0)) element["gain"] = double(f.gain);
        if (sticky("features", !features.empty())) {
            element["features"] = features.empty() ? json::array() : featureList(features[i], {}, true);
        }
        std::string path;
        if (!descriptors.empty() && !descriptors[i].empty()) {
            path = writeFreakFile(folder, i, static_cast<std::size_t>(frameSetNumber), descriptors[i]);
            if (path.empty()) {
                util::logErrorf("FREAK descriptors of camera %zu were not written to %s/freak%zu", i,
                    folder.c_str(), i + 1);
            }
        }
        // A file that failed to write is not referenced: a reader must not
        // look for descriptors that are not there.
        if (sticky("descriptorPath", !path.empty())) element["descriptorPath"] = path;
        elements.push_back(std::move(element));
    }
    writeFramesLine(time, std::move(elements));
}

} // namespace

std::unique_ptr<Recorder> Recorder::build(
    const std::string &folder, const odometry::Parameters &parameters, const std::string &jsonlFileName) {
    // The system would take the path only up to the NUL: another folder.
    if (folder.find('\0') != std::string::npos) {
        util::throwErrorf("The recording folder %s holds a NUL byte", util::printablePath(folder).c_str());
    }
    // The folder has to exist before the constructor runs, because that opens the lock and the
    // data file inside it.
    util::createDirectories(folder);
    return std::unique_ptr<Recorder>(new RecorderImpl(folder, parameters, jsonlFileName));
}

bool writesDataLines(const Recorder &recorder) {
    // A recorder of another type gives null here and counts as writing no lines.
    const auto *impl = dynamic_cast<const RecorderImpl *>(&recorder);
    return impl && impl->writesLines();
}

} // namespace recorder
} // namespace kelvaro
