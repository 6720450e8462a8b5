#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/exceptions.h>

#include "api/camera.hpp"
#include "api/internal_api.hpp"
#include "api/vio_builder.hpp"
#include "api/vio_handle.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_setter.hpp"
#include "replay/input_chain.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay/recording_files.hpp"
#include "replay/replay_tally.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay/video_input.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/profiler.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace replay {
namespace {

constexpr int MAX_REPLAY_QUEUE_SIZE = 100000;

// Recordings of one rig may share the files of the folder above them; one
// taken from there is said, so that a stray file is not used unheard.
std::string fileOfTheFolderAbove(const std::string &own, const std::string &folder) {
    const std::string found = util::findFileUpwards(own, 1);
    if (!found.empty()) {
        const std::string name = own.substr(own.rfind('/') + 1);
        util::warnf("No %s in `%s`: using `%s`.", name.c_str(), folder.c_str(), found.c_str());
    }
    return found;
}

void loadConfigurationText(ParameterParser &parser, const std::string &text, const std::string &source) {
    std::istringstream stream(text);
    try {
        parser.loadYaml(stream);
    } catch (const YAML::Exception &e) {
        util::throwErrorf("%s is not valid YAML: %s", source.c_str(), e.what());
    } catch (const std::runtime_error &e) {
        util::throwErrorf("%s: %s", source.c_str(), e.what());
    }
}

// The colour camera of `rgb_video.mp4`: the first entry of calibration.json's
// "auxiliary" list. Its errors name the entry and what is wrong with it.
void readAuxiliaryCamera(const nlohmann::json &auxiliary, std::array<double, 16> &rgbToPrimary,
    std::shared_ptr<const Camera> &rgbCamera) {
    try {
        const nlohmann::json::array_t entries = auxiliary.get<nlohmann::json::array_t>();
        if (entries.empty()) return;
        const nlohmann::json &entry = entries.front();
        const nlohmann::json::array_t rows = entry.at("rgbToPrimary").get<nlohmann::json::array_t>();
        if (rows.size() != 3 && rows.size() != 4) {
            util::throwErrorf("calibration.json: `rgbToPrimary` of auxiliary camera 0 has %zu rows; it must be a "
                              "3x3 rotation or a 4x4 transform.",
                rows.size());
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const nlohmann::json::array_t row = rows[i].get<nlohmann::json::array_t>();
            if (row.size() != rows.size()) {
                util::throwErrorf("calibration.json: row %zu of `rgbToPrimary` of auxiliary camera 0 has %zu values, "
                                  "not %zu.",
                    i, row.size(), rows.size());
            }
            for (std::size_t j = 0; j < row.size(); ++j) rgbToPrimary[j * 4 + i] = row[j].get<double>();
        }
        tracker::CameraModelParameters model;
        model.focalLengthX = entry.at("focalLengthX").get<double>();
        model.focalLengthY = entry.at("focalLengthY").get<double>();
        model.principalPointX = entry.at("principalPointX").get<double>();
        model.principalPointY = entry.at("principalPointY").get<double>();
        if (entry.contains("distortionCoefficients")) {
            model.model = 2;
            model.distortionCoefficients = entry.at("distortionCoefficients").get<std::vector<double>>();
        }
        std::shared_ptr<const tracker::Camera> camera =
            tracker::Camera::build(model, entry.at("imageWidth").get<int>(), entry.at("imageHeight").get<int>());
        rgbCamera = std::make_shared<api::CameraImpl>(camera);
    } catch (const nlohmann::json::exception &e) {
        util::throwErrorf("Failed to parse calibration.json field `auxiliary` (auxiliary camera 0): %s", e.what());
    }
}

} // namespace

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double paceRecord(std::unique_ptr<PacingOrigin> &origin, bool hasFrames, double recordTime, double speed,
    double now, double &sleepSeconds) {
    sleepSeconds = 0;
    if (!hasFrames) return 0;
    if (!origin) {
        origin.reset(new PacingOrigin());
        origin->dataTime = recordTime;
        origin->wallTime = now;
        origin->speed = speed;
    }
    if (!(origin->speed > 0)) return 0;
    const double lead = (recordTime - origin->dataTime) / origin->speed - (now - origin->wallTime);
    // A gap is a lead of more than a second of data: in wall time every frame
    // interval of a slow-motion replay would count as one.
    const double dataLead = lead * origin->speed;
    if (dataLead > 1.0) {
        // Seconds of the recording, whatever the playback speed.
        util::warnf("Long gap in the data: %f seconds", dataLead);
        // The origin is on the data clock: it moves by the data lead.
        origin->dataTime += dataLead;
    } else if (lead > 0) {
        sleepSeconds = lead;
    }
    return lead > 0 ? lead : 0;
}

namespace {

api::BuilderData &vioBuilderState(const Vio::Builder &builder) {
    KELVARO_ASSERT(builder.data != nullptr, 91021);
    auto *data = dynamic_cast<api::BuilderData *>(builder.data.get());
    KELVARO_ASSERT(data != nullptr, 91022);
    return *data;
}

// A folder that is missing, or a file, would otherwise be reported as a
// missing calibration or data file.
void checkRecordingFolder(const std::string &folder) {
    // The system would take the path only up to the NUL: another folder.
    if (folder.find('\0') != std::string::npos) {
        util::throwErrorf("Recording folder %s holds a NUL byte.", util::printablePath(folder).c_str());
    }
    switch (util::pathKind(folder)) {
    case util::PathKind::directory: return;
    case util::PathKind::missing: util::throwErrorf("Recording folder `%s` does not exist.", folder.c_str());
    case util::PathKind::regularFile:
    case util::PathKind::other: break;
    }
    util::throwErrorf("Recording folder `%s` is a %s, not a folder.", folder.c_str(),
        util::pathKind(folder) == util::PathKind::regularFile ? "file" : util::specialFileKindName(folder));
}

// The Vio's recorder starts its folder afresh when the Vio is built: in the
// replayed folder it would replace the recording being read.
void checkNotRecordingInto(const std::string &folder, const std::string &recordingFolder) {
    if (recordingFolder.empty()) return;
    struct stat replayed, recorded;
    if (::stat(folder.c_str(), &replayed) != 0 || ::stat(recordingFolder.c_str(), &recorded) != 0) return;
    if (replayed.st_dev != recorded.st_dev || replayed.st_ino != recorded.st_ino) return;
    util::throwErrorf("The replay records into the folder it replays (`%s`), which would replace the recording it "
                      "reads: record into another folder.",
        folder.c_str());
}

// Cameras the calibration serves frames for: one per calibrated camera, or
// one per entry of `frameToCameraInd` when that maps frames to cameras.
std::size_t calibratedFrameCount(const nlohmann::json &calibration, const odometry::Parameters &p) {
    const std::vector<int> &map = p.odometry.frameToCameraInd;
    if (!(map.size() == 1 && map[0] == 0)) return map.size();
    if (!calibration.is_object()) return 0;
    const auto cameras = calibration.find("cameras");
    return cameras != calibration.end() && cameras->is_array() ? cameras->size() : 0;
}

// Videos are counted from camera 0 up to the first one missing, so a folder
// without data.mkv would look video-less. With `useStereo` every video is one
// camera of the rig: a stereo calibration with one video would quietly replay
// mono, and a second video without a camera for it fails on the first frame
// with nothing to act on.
void checkRecordingVideos(const std::string &folder, const odometry::Parameters &p, odometry::InputI &reader,
    const nlohmann::json &calibration) {
    const int videos = reader.cameraCount();
    bool imageFolder = false;
    const std::string second = videos == 0 ? reader.videoPath(1, imageFolder) : std::string();
    if (!second.empty()) {
        util::throwErrorf("`%s` has a video of camera 1 (%s) but none of camera 0: expected %s.", folder.c_str(),
            second.c_str(), expectedVideoNames(0).c_str());
    }
    if (!p.tracker.useStereo) return;
    const std::size_t frames = calibratedFrameCount(calibration, p);
    if (videos == 1 && frames >= 2) {
        util::throwErrorf("`useStereo` is on and calibration.json describes %zu cameras, but `%s` has no video of "
                          "camera 1: expected %s. Add it, or set `useStereo: false` to replay camera 0 alone.",
            frames, folder.c_str(), expectedVideoNames(1).c_str());
    }
    if (videos >= 2 && frames >= 1 && frames < static_cast<std::size_t>(videos)) {
        util::throwErrorf("`useStereo` is on and `%s` has videos of %d cameras, but calibration.json describes %zu. "
                          "Add the missing camera (for depth registered to camera 0: the camera the depth was "
                          "measured with), or set `useStereo: false` to replay camera 0 alone.",
            folder.c_str(), videos, frames);
    }
}

const char *const TIMING_STATISTICS_NAMES[] = {
    "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction", "Auto exposure", "VPS"};

} // namespace

thread_local const InternalReplayImpl *ReplayThreadMark::current = nullptr;

// One call drives a replay at a time: two would read its recording at once.
// `counted`: the caller has counted the call already (the replay thread's,
// counted by startReplay).
class InternalReplayImpl::DrivingCall {
public:
    DrivingCall(InternalReplayImpl &replay, const char *operation, bool counted = false)
        : replay(replay), mark(&replay) {
        if (!counted) replay.countDrivingCall(operation);
    }
    ~DrivingCall() {
        std::lock_guard<std::mutex> lock(replay.gateMutex);
        --replay.drivingCalls;
        replay.gateChanged.notify_all();
    }
    DrivingCall(const DrivingCall &) = delete;
    DrivingCall &operator=(const DrivingCall &) = delete;

private:
    InternalReplayImpl &replay;
    // A close from a callback on the driving thread must not wait for the
    // call it runs inside.
    const ReplayThreadMark mark;
};

void InternalReplayImpl::countDrivingCall(const char *operation) {
    std::lock_guard<std::mutex> lock(gateMutex);
    if (drivingCalls > 0) {
        util::throwErrorf("%s: the replay is already being replayed (by startReplay, or runReplay or replayOneLine "
                          "on another thread or from a callback); one call replays it at a time.",
            operation);
    }
    ++drivingCalls;
}

bool InternalReplayImpl::enterCallback() {
    std::lock_guard<std::mutex> lock(gateMutex);
    if (callbacksClosed) return false;
    ++callbacksInFlight;
    return true;
}

void InternalReplayImpl::leaveCallback() {
    std::lock_guard<std::mutex> lock(gateMutex);
    --callbacksInFlight;
    gateChanged.notify_all();
}

void InternalReplayImpl::closeCallbacks() {
    std::unique_lock<std::mutex> lock(gateMutex);
    // A runReplay on another thread sees the stop at its next record, ends
    // the replay (its last outputs still reach the callbacks) and returns.
    gateChanged.wait(lock, [this] { return drivingCalls == 0; });
    callbacksClosed = true;
    gateChanged.wait(lock, [this] { return callbacksInFlight == 0; });
}

ReplayLatency::ReplayLatency(bool perFrameSeries) : statistics(new util::Profiler("Latency", perFrameSeries)) {}

ReplayLatency::~ReplayLatency() = default;

InternalReplayImpl::InternalReplayImpl(const ReplayBuilderData &builderData) {
    try {
        construct(builderData);
    } catch (...) {
        // Members are torn down in reverse order by the failed construction;
        // the chain and the Vio go before the worker they may still use.
        chainHead.reset();
        reader.reset();
        vio.reset();
        throw;
    }
}

void InternalReplayImpl::construct(const ReplayBuilderData &builderData) {
    Vio::Builder vioBuilder = builderData.vioBuilder;
    api::BuilderData &vioData = vioBuilderState(vioBuilder);
    const std::string &folder = builderData.dataFolder;
    checkRecordingFolder(folder);
    checkNotRecordingInto(folder, vioData.recordingFolder);

    parameters = std::make_shared<CommandLineParameters>(0, nullptr, true);
    odometry::Parameters &p = parameters->parameters;
    CommandLineOptions &o = parameters->options;
    playbackSpeed.store(1.0);

    if (builderData.stopTimeSet) o.runUntilSeconds = builderData.stopTime;
    if (builderData.startTimeSet) p.odometry.skipInputSeconds = builderData.startTime;

    std::string configPath;
    if (!builderData.ignoreFolderConfiguration) {
        const std::string own = util::joinPath(folder, "vio_config.yaml");
        configPath = recordingFileExists(own, "Configuration file") ? own : fileOfTheFolderAbove(own, folder);
    }
    const std::string folderConfiguration = configPath.empty() ? std::string() : util::readFile(configPath);
    {
        // The two texts are read one after the other, so that an error names
        // the text it is in, with that text's line numbers; the overrides'
        // keys replace the file's.
        ParameterParser parser;
        loadConfigurationText(parser, folderConfiguration, "Configuration file `" + configPath + "`");
        loadConfigurationText(parser, vioData.configurationYaml, "The configuration overrides");
        odometry::applyParameters(p, parser);
        parser.checkUnused();
    }
    // The copy a recording keeps reads back the same: the overrides follow
    // as a document of their own (a repeated key in one document warns).
    std::string configuration = folderConfiguration;
    if (!vioData.configurationYaml.empty()) {
        configuration += (configuration.empty() ? "" : "\n---\n") + vioData.configurationYaml;
    }
    vioData.configurationYaml = configuration;

    // Processed synchronously on the worker, nothing discarded, SLAM results
    // at fixed points whatever the machine's speed.
    p.odometry.vioThread = false;
    p.odometry.discardOldOutputs = false;
    p.odometry.pollVioOutputs = false;
    p.odometry.suppressVioOutputs = false;
    p.slam.slamLimitQueuedInputs = false;
    if (!vioData.configurationJson.empty()) {
        std::istringstream stream(vioData.configurationJson);
        p.setFromJson(stream);
    }
    if (p.odometry.threadedReplay) {
        p.odometry.vioThread = true;
        p.odometry.discardOldOutputs = true;
        p.slam.slamLimitQueuedInputs = true;
    }
    // Outputs are delivered on the thread that makes them: a delivery thread
    // would still hold queued outputs when the Vio goes away at the end.
    p.odometry.outputThreads = false;

    p.tracker.displayOpticalFlow = o.displayOpticalFlow;
    p.tracker.displayStereoEpipolarCurves = o.displayStereoEpipolarCurves;
    p.tracker.displayFeatureDetectionMask = o.displayFeatureDetectionMask;
    if (o.logLevel >= 2) p.verbosityLevel = 2;
    if (o.logLevel >= 3) p.verbosityLevel = 3;

    vioData.parsedParameters = parameters;

    // A negative capacity would widen to an absurd ring size; the ring is
    // allocated whole, so a huge one is refused before it is.
    if (p.odometry.replayQueueSize > MAX_REPLAY_QUEUE_SIZE) {
        util::throwErrorf("replayQueueSize must be at most %d (current value %d)", MAX_REPLAY_QUEUE_SIZE,
            p.odometry.replayQueueSize);
    }
    const std::uint64_t capacity =
        p.odometry.replayQueueSize > 0 ? static_cast<std::uint64_t>(p.odometry.replayQueueSize) : 0;
    processingQueue.reset(new util::BoundedProcessingQueue(capacity, "replayQueue"));

    if (p.odometry.printTimingStatistics) {
        const bool series = p.odometry.printTimingPercentiles;
        for (const char *name : TIMING_STATISTICS_NAMES) {
            util::setGlobalProfiler(name, std::make_shared<util::Profiler>(name, series));
        }
        replayProfiler.reset(new util::Profiler("Replay", series));
        latency.reset(new ReplayLatency(series));
    }

    std::string calibrationPath;
    if (!o.calibrationPath.empty()) {
        calibrationPath = o.calibrationPath;
        if (!recordingFileExists(calibrationPath, "Calibration file")) {
            util::throwErrorf("Custom calibration not found at %s.", calibrationPath.c_str());
        }
    } else {
        const std::string own = util::joinPath(folder, "calibration.json");
        calibrationPath = recordingFileExists(own, "Calibration file") ? own : fileOfTheFolderAbove(own, folder);
    }
    std::string calibrationText = vioData.calibrationJson;
    if (calibrationText.empty() && !calibrationPath.empty()) {
        calibrationText = util::readFile(calibrationPath);
        // The file is there, cut to nothing: it is not missing.
        if (calibrationText.empty()) {
            util::throwErrorf("The calibration `%s` is not valid JSON: the file is empty", calibrationPath.c_str());
        }
    }
    if (calibrationText.empty()) {
        util::throwError("No calibration found. Place `calibration.json` in the data folder.");
    }
    nlohmann::json calibration;
    try {
        calibration = nlohmann::json::parse(calibrationText, nullptr, true, false);
    } catch (const nlohmann::json::exception &e) {
        // Which file, and where in it: a cut or hand-edited one is found at
        // once (also a number beyond the double range, not a syntax error).
        const std::string source =
            vioData.calibrationJson.empty() ? " `" + calibrationPath + "`" : std::string(" given to the Vio builder");
        util::throwErrorf("The calibration%s is not valid JSON: %s", source.c_str(), e.what());
    }

    tally = std::make_shared<ReplayTally>();
    reader = createInputJSONL(folder, p, o.recordingInitSeconds >= 0, tally);

    ReplayVideoSource source;
    source.folder = folder;
    source.useFfmpeg = builderData.useFfmpeg;
    checkRecordingVideos(folder, p, *reader, calibration);
    std::unique_ptr<ReplayVideoSetup> videoSetup =
        setUpReplayVideo(source, p, o, *reader, videoCameraIndices, rgbVideo, calibration);

    vioBuilder.setCalibrationJSON(calibrationText);
    vioData.scaleFactors.clear();
    vioData.imageWidths.clear();
    for (const auto &entry : videoSetup->frameSizes) {
        vioData.scaleFactors.push_back(entry.second.scale);
        vioData.imageWidths.push_back(entry.second.outputWidth);
    }

    rgbToPrimary = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (rgbVideo && calibration.contains("auxiliary")) {
        readAuxiliaryCamera(calibration.at("auxiliary"), rgbToPrimary, rgbCamera);
    }

    std::unique_ptr<Vio> built = vioBuilder.build();
    auto *internal = dynamic_cast<api::InternalAPI *>(built.get());
    KELVARO_ASSERT(internal != nullptr, 91025);
    built.release();
    vio.reset(internal);
    vioHandle = internal;

    // Installed now so the end of a replay can tell when its last outputs
    // are out, whether or not the caller sets a callback (polling, when a
    // configuration turned it back on, takes no callback).
    if (!p.odometry.pollVioOutputs) setOutputCallbacks();

    InputChain chain =
        buildInputChain(reader, *parameters, videoCameraIndices, std::move(videoSetup), folder, tally);
    chainHead = chain.head;

    if (!p.odometry.workerCpuAffinity.empty()) {
        const std::string cores = p.odometry.workerCpuAffinity;
        processingQueue->push([cores] { util::setCpuAffinity(cores); }, true);
    }
}

InternalReplayImpl::~InternalReplayImpl() {
    shutDown();
    // Filters and the reader first (video decoders end), then the Vio, whose
    // last outputs may still reach the output handler, then the worker.
    chainHead.reset();
    gnssPauseFilter.reset();
    occlusionFilter.reset();
    reader.reset();
    vio.reset();
    processingQueue.reset();
}

void InternalReplayImpl::shutDown() noexcept {
    try {
        close();
    } catch (...) {
        // Already reported when it happened.
    }
}

void InternalReplayImpl::recordWorkerError(const char *where) {
    std::exception_ptr error = std::current_exception();
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!workerFailed.exchange(true)) {
        util::logErrorf("Replay stopped: %s failed: %s", where, util::exceptionMessage(error).c_str());
        pendingError = error;
    }
}

void InternalReplayImpl::rethrowPendingError() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        std::swap(error, pendingError);
    }
    if (error) std::rethrow_exception(error);
}

double InternalReplayImpl::pace(const odometry::InputSample &record) {
    double sleepSeconds = 0;
    const double lead = paceRecord(
        pacingOrigin, record.frames.present, record.time, playbackSpeed.load(), monotonicSeconds(), sleepSeconds);
    if (sleepSeconds > 0) {
        // Slow motion waits seconds for a frame, and close waits for the
        // queued records: a close ends the wait instead of sitting it out.
        const double until = monotonicSeconds() + sleepSeconds;
        for (double left = sleepSeconds; left > 0 && !closedBeforeEnd.load() && !stopRequested.load();
             left = until - monotonicSeconds()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
        }
    }
    return lead;
}

void InternalReplayImpl::readRecordTask(const odometry::InputSample &record) {
    if (feedVio) {
        processRecord(record);
        return;
    }
    {
        const CallbackScope scope(*this);
        if (scope && recordCallback) recordCallback(record);
    }
    const double lead = pace(record);
    const CallbackScope scope(*this);
    if (scope && pacedRecordCallback) pacedRecordCallback(record, lead);
}

bool InternalReplayImpl::step() {
    rethrowPendingError();
    started.exchange(true);
    if (finished.load()) {
        // An ended replay stays ended (its Vio is gone), also when its data
        // goes on past a stop time.
        processingQueue->push([] {}, true);
        return false;
    }
    odometry::InputSample record;
    std::shared_ptr<odometry::InputFilter> head;
    {
        std::lock_guard<std::mutex> lock(chainMutex);
        head = chainHead;
    }
    if (stopRequested.load() || workerFailed.load() || !head || !head->process(record)) {
        endSequence();
        // A failure of the last queued records still reaches the caller.
        rethrowPendingError();
        reportTally();
        return false;
    }
    if (record.frames.present) ++frameRecords;
    auto copy = std::make_shared<const odometry::InputSample>(std::move(record));
    if (processingQueue->getCapacity() == 0) {
        // Runs right here: failures reach the caller directly.
        const ReplayThreadMark mark(this);
        readRecordTask(*copy);
    } else {
        processingQueue->push(
            [this, copy] {
                if (workerFailed.load()) return;
                const ReplayThreadMark mark(this);
                try {
                    readRecordTask(*copy);
                } catch (...) {
                    recordWorkerError("record processing");
                }
            },
            false);
    }
    return true;
}

void InternalReplayImpl::waitForLastOutputs() {
    // The odometry's own thread would drop what it has not processed when the
    // Vio goes away: wait until the last frame's output is out, or until
    // outputs have stopped coming (a frame may give no output at all); on a
    // busy machine the odometry can pause for a good part of a second.
    constexpr double QUIET_SECONDS = 2.0;
    constexpr double MAX_WAIT_SECONDS = 30.0;
    const double start = monotonicSeconds();
    for (;;) {
        if (lastOutputTag.load() >= lastFedFrameTag.load()) return;
        const double now = monotonicSeconds();
        if (now - std::max(start, lastOutputWallTime.load()) > QUIET_SECONDS) return;
        if (now - start > MAX_WAIT_SECONDS) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void InternalReplayImpl::endSequence() {
    processingQueue->push([] {}, true);
    if (vio && parameters->parameters.odometry.vioThread && !workerFailed.load()) waitForLastOutputs();
    std::unique_ptr<api::InternalAPI> ending;
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        ending = std::move(vio);
    }
    ending.reset();
    finished.exchange(true);
}

void InternalReplayImpl::reportTally() {
    if (tallyReported || !tally) return;
    tallyReported = true;
    const std::string data = reader ? reader->dataPath() : std::string("data.jsonl");
    // Which file a user has to look at: the camera number alone does not say.
    for (const auto &camera : tally->imagesEnd) {
        bool imageFolder = false;
        if (reader) tally->imageSources[camera.first] = reader->videoPath(camera.first, imageFolder);
    }
    // A replay the caller stopped has not lost what it did not read.
    if (!stopRequested.load() && tally->nothingReplayed()) {
        util::throwErrorf("Nothing could be replayed from `%s`: %s.", data.c_str(), tally->describe().c_str());
    }
    // Data lines without a single frame (IMU alone, say) give no output. A
    // failure that ended the replay early has been reported already.
    if (!stopRequested.load() && !workerFailed.load() && frameRecords == 0) {
        // Frames with images that the start time left out: the data ends before it.
        const double startTime = parameters->parameters.odometry.skipInputSeconds;
        if (startTime > 0 && tally->framesWithoutImages < tally->frameLines) {
            util::throwErrorf("Nothing could be replayed from `%s`: no frame at or after the start time %g s (seconds "
                              "after the first frame): the data ends before it (%s).",
                data.c_str(), startTime, tally->describe().c_str());
        }
        util::throwErrorf("Nothing could be replayed from `%s`: no frame with its images (%s).", data.c_str(),
            tally->describe().c_str());
    }
    if (tally->incomplete()) util::warnf("Replay incomplete: %s.", tally->describe().c_str());
}

bool InternalReplayImpl::replayOneLine() {
    const DrivingCall call(*this, "replayOneLine");
    return step();
}

void InternalReplayImpl::runReplay() {
    // An ended replay returns at once; one closed before its end is refused.
    refuseIfClosed("runReplay");
    warnIfEnded("runReplay");
    const DrivingCall call(*this, "runReplay");
    runToEnd();
}

void InternalReplayImpl::runToEnd() {
    while (step()) {
    }
}

void InternalReplayImpl::refuseIfClosed(const char *operation) const {
    if (closedBeforeEnd.load()) {
        util::throwErrorf("%s: the replay was closed; build a new Replay to replay again.", operation);
    }
}

void InternalReplayImpl::warnIfEnded(const char *operation) const {
    if (finished.load()) {
        util::warnf("%s: the replay has ended, nothing is replayed again; build a new Replay to replay again.",
            operation);
    }
}

void InternalReplayImpl::startReplay() {
    // A close on another thread either finds the thread made here, or has
    // marked the replay closed before this looks.
    std::lock_guard<std::mutex> lock(threadMutex);
    if (replayThread) {
        util::warn("Replay thread already exists!");
        return;
    }
    refuseIfClosed("startReplay");
    if (finished.load()) {
        util::throwError("startReplay: the replay has ended; build a new Replay to replay again.");
    }
    countDrivingCall("startReplay");
    try {
        replayThread.reset(new std::thread([this] { runReplayThread(); }));
    } catch (...) {
        std::lock_guard<std::mutex> gate(gateMutex);
        --drivingCalls;
        throw;
    }
}

void InternalReplayImpl::runReplayThread() {
    util::setThreadName("replay");
    const DrivingCall call(*this, "startReplay", true);
    try {
        runToEnd();
    } catch (...) {
        // Also a worker failure rethrown here: the caller of close gets it.
        std::exception_ptr error = std::current_exception();
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!workerFailed.exchange(true)) {
                util::logErrorf("Replay stopped: replay thread failed: %s", util::exceptionMessage(error).c_str());
            }
            if (!pendingError) pendingError = error;
        }
        try {
            // Still end the replay, so the caller's close finds it finished.
            endSequence();
        } catch (...) {
        }
        finished.exchange(true);
    }
}

void InternalReplayImpl::setPlaybackSpeed(double speed) {
    if (!std::isfinite(speed)) {
        throw std::invalid_argument(util::formatString(
            "Kelvaro error: the playback speed must be a number (1 is real time; 0 or negative: as fast as "
            "possible), not %g.",
            speed));
    }
    if (parameters->parameters.odometry.threadedReplay && speed < 0) {
        util::warn("Should use positive playback speed with liveReplay.");
    }
    playbackSpeed.exchange(speed);
}

void InternalReplayImpl::setVioProcessing(bool recordsOnly) { feedVio = !recordsOnly; }

bool InternalReplayImpl::runsOwnCallback() const {
    return ReplayThreadMark::current == this || api::runsCallbackOf(vioHandle);
}

void InternalReplayImpl::close() {
    if (!finished.load()) closedBeforeEnd.store(true);
    if (runsOwnCallback()) {
        // Called from a callback on a thread that close would wait for (the
        // replay's own, an output delivery, the SLAM step with the mapper
        // callback): only ask for the stop. The loop that drives the replay
        // ends it after the current record.
        stopRequested.exchange(true);
        return;
    }
    std::lock_guard<std::mutex> lock(closeMutex);
    processingQueue->push([] {}, true);
    stopRequested.exchange(true);
    // Taken out, so that a start on another thread meanwhile finds the
    // replay closed rather than a thread being joined.
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> threadLock(threadMutex);
        thread = std::move(replayThread);
    }
    while (thread && started.load() && !finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread && thread->joinable()) thread->join();
    thread.reset();
    // After close returns no callback runs, also with the replay driven on
    // another thread.
    closeCallbacks();
    rethrowPendingError();
}

void InternalReplayImpl::setRecordCallback(const RecordCallback &callback) { recordCallback = callback; }

void InternalReplayImpl::setPacedRecordCallback(const PacedRecordCallback &callback) {
    pacedRecordCallback = callback;
}

void InternalReplayImpl::setVioVisualization(bool enabled) {
    std::lock_guard<std::mutex> lock(vioMutex);
    if (vio) vio->setVisualizationEnabled(enabled);
}

void InternalReplayImpl::connectVioDebugApi(odometry::DebugAPI &debugApi) {
    std::lock_guard<std::mutex> lock(vioMutex);
    if (vio) vio->connectDebugAPI(debugApi);
}

void InternalReplayImpl::triggerInputFilter(int kind) {
    std::lock_guard<std::mutex> lock(chainMutex);
    replay::triggerInputFilter(
        kind, parameters->parameters.tracker.occlusionBrightness, chainHead, gnssPauseFilter, occlusionFilter);
}

CommandLineParameters &InternalReplayImpl::getParameters() { return *parameters; }

api::InternalAPI *InternalReplayImpl::getVio() {
    std::lock_guard<std::mutex> lock(vioMutex);
    return vio.get();
}

} // namespace replay
} // namespace kelvaro
