#ifndef KELVARO_KELVARO_REPLAY_HPP
#define KELVARO_KELVARO_REPLAY_HPP

// Plays a recording folder back through a freshly built `Vio`, paced to a
// chosen speed, as if the sensors were live. Made only through
// `Replay::builder(folder, vioBuilder).build()`.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/camera_pose.hpp"
#include "kelvaro/vio.hpp"

namespace kelvaro {

class VioOutput;

// One camera image handed with an output to the extended output callback.
struct Frame {
    int index = 0; // camera index; 2 for the colour video, 1 for a depth frame
    CameraPose cameraPose;
    std::shared_ptr<const Bitmap> image; // may be null
};

class Replay {
public:
    class Builder;

    static Builder builder(const std::string &folder, Vio::Builder vioBuilder);

    virtual ~Replay();

    // Replays on a thread of its own. Throws std::runtime_error on a replay
    // that has ended or was closed (while its thread runs, it only warns).
    virtual void startReplay() = 0;
    // Replays on the caller's thread until the data ends or `close` is called.
    // A frame whose image cannot be had (lost by a damaged video, a missing
    // or unreadable PNG, or named again by a line that repeats or goes back
    // after the video was read past it) is left out, never given another
    // frame's image: each frames line gets the frames its number names, and
    // a data line that cannot be used is skipped; at the end of the data one
    // "Kelvaro WARN: Replay incomplete: ..." line on standard error counts
    // both, and a replay that could replay nothing (no data line, no frame
    // with its images) throws std::runtime_error. On an ended replay it
    // returns at once; on one closed before its end it throws. One call
    // replays a replay at a time: runReplay, replayOneLine or startReplay
    // while another call replays it (startReplay's thread, a runReplay on
    // another thread or around the calling callback) throws.
    virtual void runReplay() = 0;
    // Reads and queues one record; false once the replay has ended and its
    // `Vio` is gone. The call that ends the replay reports (and throws) as
    // `runReplay` does.
    virtual bool replayOneLine() = 0;
    // 1 is real time, 2 twice as fast, 0.01 a hundredth; 0 or negative: as
    // fast as possible. NaN or infinity throws std::invalid_argument.
    virtual void setPlaybackSpeed(double speed) = 0;
    // true: pace and hand records to the record callbacks without processing.
    virtual void setVioProcessing(bool recordsOnly) = 0;
    // Both callbacks must be set before the replay starts; on a replay that
    // has ended or was closed they throw std::runtime_error. They run on the
    // replay's processing thread (or the odometry's own thread when it has
    // one). An output and its frames come from bounded pools (100 each):
    // release them when done, or copy what you keep.
    virtual void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) = 0;
    virtual void setExtendedOutputCallback(
        const std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>
            &callback) = 0;
    // Ends a running replay and joins its thread; called on another thread
    // than a runReplay in progress, it waits for that call to return. Once
    // it has returned no callback runs. From a callback (which runs on one
    // of the replay's own threads) it only asks for the stop and returns;
    // the replay then ends after the current record.
    virtual void close() = 0;
};

// Copies share one state; every setter returns a copy so calls chain.
class Replay::Builder {
public:
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    // Decode video through ffmpeg (true) or only from image folders.
    Builder setFfmpeg(bool useFfmpeg);
    // Skip the folder's vio_config.yaml.
    Builder setIgnoreFolderConfiguration(bool ignore);
    // Seconds of data time after the first record. A stop time must be
    // positive and after the start time (build() refuses one that is not).
    Builder setStartTime(double seconds);
    Builder setStopTime(double seconds);

    // Throws std::runtime_error "Kelvaro error: ..." when the folder, its
    // calibration or the configuration cannot be used.
    std::unique_ptr<Replay> build();

    std::shared_ptr<Data> data;
};

} // namespace kelvaro

#endif
