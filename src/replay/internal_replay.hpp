#ifndef KELVARO_REPLAY_INTERNAL_REPLAY_HPP
#define KELVARO_REPLAY_INTERNAL_REPLAY_HPP

// The replay as the engine's own tools see it (record taps, on-request
// filters, the parameters and the `Vio`), and the one implementation, whose
// work is split over replay.cpp (construction, loop, pacing, threads),
// record_processing.cpp (record -> Vio input calls) and replay_outputs.cpp
// (output handler, frame lists, latency statistics).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <array>
#include <vector>

#include "kelvaro/input_frame_set.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {
struct CommandLineParameters;
namespace api {
class InternalAPI;
}
namespace odometry {
class DebugAPI;
class InputFilter;
class InputI;
struct InputSample;
} // namespace odometry
namespace tracker {
class FrameSet;
class Undistorter;
} // namespace tracker
namespace util {
class Bitmap;
class BoundedProcessingQueue;
class Profiler;
template <typename T>
class Allocator;
} // namespace util

namespace replay {

class VideoInput;
struct ReplayTally;

// The state behind `Replay::Builder`.
struct ReplayBuilderData : public Replay::Builder::Data {
    std::string dataFolder;
    Vio::Builder vioBuilder{nullptr};
    bool useFfmpeg = true;
    bool ignoreFolderConfiguration = false;
    double startTime = 0;
    double stopTime = 0;
    bool startTimeSet = false;
    bool stopTimeSet = false;
};

class InternalReplay : public Replay {
public:
    using RecordCallback = std::function<void(const odometry::InputSample &)>;
    using PacedRecordCallback = std::function<void(const odometry::InputSample &, double)>;

    // Called on the processing worker with every record, before it is paced.
    virtual void setRecordCallback(const RecordCallback &callback) = 0;
    // Called after the record was paced (and processed), with the lead in seconds.
    virtual void setPacedRecordCallback(const PacedRecordCallback &callback) = 0;
    virtual void setVioVisualization(bool enabled) = 0;
    virtual void connectVioDebugApi(odometry::DebugAPI &debugApi) = 0;
    // 0: GNSS pause, 1: simulated occlusion; every call flips the filter
    // (the first one creates it switched on). Other kinds do nothing.
    virtual void triggerInputFilter(int kind) = 0;
    virtual CommandLineParameters &getParameters() = 0;
    // Null once the replay has ended.
    virtual api::InternalAPI *getVio() = 0;
    // Throws, naming `operation`, when `close` came before the replay ended:
    // for a loop of `replayOneLine` calls, which cannot tell that apart from
    // an ended replay.
    virtual void refuseIfClosed(const char *operation) const = 0;
    // Warns, naming `operation`, when the replay has ended: running it again
    // replays nothing, which the caller would otherwise not hear of.
    virtual void warnIfEnded(const char *operation) const = 0;
};

// Input -> output latencies, measured only with timing statistics on.
struct ReplayLatency {
    static constexpr std::int32_t FIRST_TRIGGER_TAG = 1073741823;

    struct TagTime {
        std::int32_t tag;
        std::int64_t wallNanoseconds;
    };
    struct DataTime {
        double time;
        std::int64_t wallNanoseconds;
    };

    std::mutex frameMutex;
    std::mutex triggerMutex;
    std::mutex gyroMutex;
    std::deque<TagTime> frames;
    std::deque<TagTime> triggers;
    std::deque<DataTime> gyros;
    std::int32_t nextFrameTag = 1;
    std::int32_t nextTriggerTag = FIRST_TRIGGER_TAG;
    std::unique_ptr<util::Profiler> statistics;

    explicit ReplayLatency(bool perFrameSeries);
    ~ReplayLatency();
};

// Monotonic clock, for pacing and latencies.
double monotonicSeconds();
std::int64_t monotonicNanoseconds();

// Pacing origin of a replay: the first frame record's data time and the wall
// time it was paced at, and the speed read then.
struct PacingOrigin {
    double dataTime = 0;
    double wallTime = 0;
    double speed = 1;
};

// The pacing rule. Creates `origin` at the first frame record; returns the
// lead in seconds (0 when none) and sets `sleepSeconds` to how long to wait
// now. A lead of more than one second of data (the lead times the speed) is
// a gap in the data: it is warned about and skipped by shifting the origin's
// data time by that much, so later records keep their pace. Judged in data
// time, slow motion waits out its frame intervals however long they last.
double paceRecord(std::unique_ptr<PacingOrigin> &origin, bool hasFrames, double recordTime, double speed,
    double now, double &sleepSeconds);

class InternalReplayImpl;

// Marks, for its lifetime, the current thread as running a task or callback
// of one replay (the replay thread, the processing worker, an output
// delivery), so that a `close` called from a callback there does not wait
// for the thread it runs on.
struct ReplayThreadMark {
    explicit ReplayThreadMark(const InternalReplayImpl *replay) : previous(current) { current = replay; }
    ~ReplayThreadMark() { current = previous; }
    ReplayThreadMark(const ReplayThreadMark &) = delete;
    ReplayThreadMark &operator=(const ReplayThreadMark &) = delete;

    static thread_local const InternalReplayImpl *current;
    const InternalReplayImpl *previous;
};

class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(const ReplayBuilderData &builderData);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    void setVioProcessing(bool recordsOnly) override;
    void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) override;
    void setExtendedOutputCallback(
        const std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>
            &callback) override;
    // From a callback of this replay (on whichever thread it runs) close
    // only asks for the stop: the loop that drives the replay ends it.
    void close() override;
    // Whether the calling thread runs a task or callback of this replay.
    bool runsOwnCallback() const;

    void setRecordCallback(const RecordCallback &callback) override;
    void setPacedRecordCallback(const PacedRecordCallback &callback) override;
    void setVioVisualization(bool enabled) override;
    void connectVioDebugApi(odometry::DebugAPI &debugApi) override;
    void triggerInputFilter(int kind) override;
    CommandLineParameters &getParameters() override;
    api::InternalAPI *getVio() override;
    void refuseIfClosed(const char *operation) const override;
    void warnIfEnded(const char *operation) const override;

private:
    // replay.cpp
    void construct(const ReplayBuilderData &builderData);
    void readRecordTask(const odometry::InputSample &record);
    bool step();
    // `runReplay` without its refusal of a closed replay: the replay thread
    // runs it, also when a close comes before the thread gets going.
    void runToEnd();
    void endSequence();
    // Once, when the data has ended: warns about what could not be replayed,
    // and fails when nothing could.
    void reportTally();
    void rethrowPendingError();
    void recordWorkerError(const char *where);
    double pace(const odometry::InputSample &record);
    void shutDown() noexcept;
    void waitForLastOutputs();

    // record_processing.cpp
    void processRecord(const odometry::InputSample &record);
    void processFrames(const odometry::InputSample &record);
    // The record's image of a camera; a missing one is refused naming the
    // camera and where its images come from.
    util::Bitmap &recordImage(const odometry::InputSample &record, int camera) const;
    // Refuses an image whose size or pixel layout is not what a frame input
    // is about to read it as.
    void checkImage(const util::Bitmap &bitmap, int frame, int camera, int width, int height,
        std::int32_t format) const;
    // The video file or PNG folder of a camera, for messages.
    std::string imageSource(int camera) const;

    // Counts a call that drives the replay on the caller's thread, so that a
    // close on another thread can wait for it to return.
    class DrivingCall;
    // Throws, naming `operation`, when a call drives the replay already.
    void countDrivingCall(const char *operation);
    // The body of the thread of startReplay.
    void runReplayThread();
    // A user callback runs only between these two: false when close has
    // closed the replay to callbacks.
    bool enterCallback();
    void leaveCallback();
    class CallbackScope;
    // Waits for calls driving the replay on other threads to return, then
    // closes it to callbacks and waits for those still running.
    void closeCallbacks();

    // replay_outputs.cpp
    // The handler is installed once; later calls only check that no output
    // has come yet, since replacing the Vio's callback while it delivers
    // would race with the delivery.
    void setOutputCallbacks();
    void handleOutput(const std::shared_ptr<const VioOutput> &output);
    void handleFrameSet(const std::shared_ptr<const tracker::FrameSet> &frameSet);
    void appendColorFrame(const VioOutput &output, std::vector<std::shared_ptr<const Frame>> &frames);
    void appendFrameSetFrames(const VioOutput &output, std::vector<std::shared_ptr<const Frame>> &frames);
    void recordLatency(const VioOutput &output);
    std::shared_ptr<const util::Bitmap> copyBitmap(const util::Bitmap &bitmap);

    std::shared_ptr<CommandLineParameters> parameters;
    bool feedVio = true;
    std::unique_ptr<std::thread> replayThread;
    std::unique_ptr<util::BoundedProcessingQueue> processingQueue;
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    // `close` was called before the end: nothing is left to run.
    std::atomic<bool> closedBeforeEnd{false};
    // One close at a time waits for and joins the replay thread: callers on
    // several threads would join it at once.
    std::mutex closeMutex;
    // Guards `replayThread` between a start and a close on other threads.
    // Never held while waiting, so that a start holding the interpreter lock
    // cannot wait for a close whose join waits for a Python callback.
    std::mutex threadMutex;
    // Records with frames handed on by the filter chain (driving thread).
    std::size_t frameRecords = 0;
    RecordCallback recordCallback;
    PacedRecordCallback pacedRecordCallback;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;
    // Swapped under `callbackMutex` by the setters while outputs may be
    // delivered; a delivery calls the copy it took, so that a replaced
    // callback is destroyed by its last user, never while it runs.
    std::mutex callbackMutex;
    std::shared_ptr<const OutputCallback> outputCallback;
    std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback;
    bool outputHandlerInstalled = false;    // under vioMutex
    bool frameSetHandOverInstalled = false; // under vioMutex
    std::atomic<bool> outputsCame{false};
    // Calls on the caller's thread driving the replay, and user callbacks
    // running; a close waits for both (see closeCallbacks).
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    int drivingCalls = 0;
    int callbacksInFlight = 0;
    bool callbacksClosed = false;
    std::unique_ptr<VideoInput> rgbVideo;
    std::shared_ptr<const Camera> rgbCamera;
    std::array<double, 16> rgbToPrimary{}; // column-major
    std::unique_ptr<tracker::Undistorter> rgbUndistorter;
    std::shared_ptr<const Camera> rgbPinholeCamera;
    std::mutex frameSetMutex;
    std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> copyBitmapPools;
    std::deque<std::shared_ptr<const tracker::FrameSet>> recentFrameSets;
    std::unique_ptr<ReplayLatency> latency;
    std::unique_ptr<api::InternalAPI> vio;
    // Guards `vio` between the end of the replay, which takes it away, and
    // the setters that use it on other threads. Not held while the Vio is
    // destroyed: its last outputs reach the callbacks then.
    mutable std::mutex vioMutex;
    // The Vio's address, kept after the Vio is gone: its callbacks mark
    // their threads with it.
    const api::InternalAPI *vioHandle = nullptr;
    std::shared_ptr<odometry::InputI> reader;
    // Filled by the reader and the image-reading filter on the driving thread.
    std::shared_ptr<ReplayTally> tally;
    bool tallyReported = false;
    std::int32_t rgbFrameCounter = 1;
    std::shared_ptr<odometry::InputFilter> chainHead;
    // `triggerInputFilter` may swap the head while the replay thread reads.
    std::mutex chainMutex;
    std::shared_ptr<odometry::InputFilter> gnssPauseFilter;
    std::shared_ptr<odometry::InputFilter> occlusionFilter;
    std::vector<int> videoCameraIndices;
    std::unique_ptr<util::Profiler> replayProfiler;
    std::unique_ptr<PacingOrigin> pacingOrigin;
    std::unique_ptr<tracker::FrameSet> workFrameSet; // reused by the frame-set input
    // Reused by the feature frame-set input: the public frame records and the
    // feature and descriptor lists they point into.
    std::vector<InputFrame> workInputFrames;
    std::vector<std::vector<MonocularFeature>> workFeatures;
    std::vector<std::vector<InputFreakFeature>> workFreakFeatures;
    std::vector<InputFreakFeatures> workFreakLists;
    // Set by the record processing, read by the output road; false -> true only.
    std::atomic<bool> depthFirstFramesSeen{false};
    std::atomic<bool> alignedDepthSeen{false};

    // With the odometry on its own thread: the tag of the last frame fed and
    // what the output handler has seen, so the end can wait for its outputs.
    std::atomic<int> lastFedFrameTag{-1};
    std::atomic<int> lastOutputTag{-1};
    std::atomic<double> lastOutputWallTime{0.0};

    // A failure on the replay thread or the processing worker, rethrown to
    // the caller at its next call.
    std::mutex errorMutex;
    std::exception_ptr pendingError;
    std::atomic<bool> workerFailed{false};
};

// Holds a user callback open; false when the replay is closed to callbacks.
class InternalReplayImpl::CallbackScope {
public:
    explicit CallbackScope(InternalReplayImpl &replay) : replay(replay), open(replay.enterCallback()) {}
    ~CallbackScope() {
        if (open) replay.leaveCallback();
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    explicit operator bool() const { return open; }

private:
    InternalReplayImpl &replay;
    const bool open;
};

// The Replay that Replay::Builder::build hands out: it forwards to an
// InternalReplayImpl and may be destroyed from the replay's own callbacks.
std::unique_ptr<InternalReplay> createReplayHandle(const ReplayBuilderData &builderData);

} // namespace replay
} // namespace kelvaro

#endif
