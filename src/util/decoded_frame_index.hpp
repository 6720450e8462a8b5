#ifndef KELVARO_UTIL_DECODED_FRAME_INDEX_HPP
#define KELVARO_UTIL_DECODED_FRAME_INDEX_HPP

// Which frame of a video each frame an ffmpeg decoder delivers is, and
// whether damage in the file spoiled it. A decoder run with `-vsync 0` drops
// the frames it cannot decode (where a file is damaged) instead of keeping
// their places, so counting delivered frames would move every later image to
// an earlier frame. Filters appended to the decoder's filter graph print each
// frame's presentation time to its log just before the frame is written; the
// frame's index follows from that time and the video's frame rate.

#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace kelvaro {
namespace util {

class OutputProcess;

// What the decoder's log carries about each frame.
enum class FrameLog {
    // The presentation time of every frame.
    times,
    // Also whether it is a key frame, and the level of every log line: a
    // frame decoded after an error from a frame before it (or a lost one)
    // is told apart from a sound one.
    timesAndDamage,
};

// The decoder's log level ("-loglevel") the frame lines need.
const char *frameLogLevel(FrameLog log);

// `videoFilter` (none when empty) followed by the filters that print each
// frame's presentation time in microseconds, so that the times are those of
// the frames written; the frames then go out with fresh increasing times,
// which the output muxer takes whatever the input's. One argument for "-vf".
std::string withFrameTimeFilters(const std::string &videoFilter, FrameLog log = FrameLog::times);

// One line of a decoder's standard error: true when it is the line about a
// decoded frame, with `microseconds` its presentation time; `known` is false
// for a frame without one. With `keyFrame`, only lines that also say whether
// the frame is a key frame (FrameLog::timesAndDamage) count.
bool parseDecodedFrameLine(const std::string &line, long long &microseconds, bool &known, bool *keyFrame = nullptr);

// A line of a log with levels (FrameLog::timesAndDamage) that reports damage:
// an error of the demuxer or decoder, or a frame the decoder marked corrupt.
bool isDamageLine(const std::string &line);

// Frame rate from ffprobe's "num/den" text; false (rate unknown) for text that
// does not parse, "0/0", or a rate that is not finite and positive.
bool parseProbedFrameRate(const std::string &text, double &fps);

// Numbers the frames read from one decoder started with the time filters and
// with its standard error captured (OutputProcess::ErrorOutput::capture).
// Indices grow: a frame the decoder lost leaves its index unused, and no
// later frame ever takes it. A frame delivered again (the very time of one of
// the last frames numbered: a frame stored or decoded twice) gets that
// frame's index again, so callers that keep the first frame of each index
// leave it out; the first repeat is named in one warning. A frame without a
// usable time (none printed, an unknown frame rate, a time before the frames
// numbered) follows the one before it; the first such frame is named in one
// warning.
class DecodedFrameIndex {
public:
    // `fps` not finite and positive: the rate is unknown. `showOtherLines`:
    // the decoder's other log lines go to standard error (else they are
    // dropped).
    DecodedFrameIndex(const std::string &path, double fps, bool showOtherLines);

    // For a decoder with a FrameLog::timesAndDamage log and no frame
    // threads ("-thread_type slice"): from now on `damaged` tells the frames
    // spoiled by damage. After a damage line every frame counts as damaged
    // (it may refer to the damaged or a lost frame) up to a key frame that
    // comes more than `reorderDepth` frames after the last error of the
    // decoder: it reports a frame's errors when it decodes it, and delivers
    // it at most that many frames later. An error of the demuxer (data it
    // skipped) does not hold back the next key frame. `reorderDepth` < 0:
    // unknown, the most any common codec reorders (16).
    void detectDamage(int reorderDepth);

    // The index of the frame just read whole from `decoder`: the decoder
    // printed its line before writing it, so the line has been taken in.
    int next(OutputProcess &decoder);
    // The same with the log lines from `takeLine` (false when none is left).
    int next(const std::function<bool(std::string &)> &takeLine);
    // Each log line that is not a frame's line goes to `observer` as it is
    // taken in (for a reader's own damage reports).
    void observeOtherLines(std::function<void(const std::string &)> observer) { otherLines = std::move(observer); }
    // The presentation time of the frame last numbered; false when it had none.
    bool lastTime(long long &microseconds) const {
        microseconds = lastMicroseconds;
        return lastTimeKnown;
    }
    // The highest index given; -1 before the first frame.
    int last() const { return lastIndex; }
    // Whether damage spoiled the frame last numbered (with detectDamage).
    bool damaged() const { return lastDamaged; }

private:
    // Follows the damage lines of the log.
    void noteDamage(const std::string &line);

    // Frames a decoder may deliver after the one it decodes: the largest
    // reorder buffer of the common codecs.
    static constexpr int MAX_REORDER_DEPTH = 16;

    std::string path;
    double fps = 0.0;
    bool fpsKnown = false;
    bool showOtherLines = false;
    bool warned = false;
    bool warnedRepeat = false;
    int lastIndex = -1;
    long long lastMicroseconds = 0;
    bool lastTimeKnown = false;
    std::function<void(const std::string &)> otherLines;
    // The times and indices of the last frames numbered from their times,
    // to know a repeat: as many as a decoder may reorder.
    std::deque<std::pair<long long, int>> recent;

    bool damageDetected = false;
    int reorderDepth = MAX_REORDER_DEPTH;
    std::string demuxerPrefix;        // "[<demuxer name> @ " once the log named it
    bool inDamage = false;            // since the last damage line, no clean key frame yet
    int framesSinceDecodingError = 0; // frame lines after the decoder's last damage line
    bool lastDamaged = false;
};

} // namespace util
} // namespace kelvaro

#endif
