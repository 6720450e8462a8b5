#include "util/decoded_frame_index.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/command.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

// The filter instance that prints each frame's presentation time (in
// microseconds, after `settb=AVTB`) to the decoder's log.
const char *const FRAME_TIME_FILTER = "kelvaro_frame_time";

} // namespace

const char *frameLogLevel(FrameLog log) {
    // "level+" puts each line's level in brackets before its text.
    return log == FrameLog::timesAndDamage ? "level+info" : "info";
}

std::string withFrameTimeFilters(const std::string &videoFilter, FrameLog log) {
    std::string filter = videoFilter;
    if (!filter.empty()) filter += ",";
    filter += "settb=AVTB,";
    // showinfo also says whether each frame is a key frame; the metadata
    // printer costs less (no pass over the pixels) and prints only frames
    // that carry metadata.
    if (log == FrameLog::timesAndDamage) {
        filter += std::string("showinfo@") + FRAME_TIME_FILTER;
    } else {
        filter += std::string("metadata=mode=add:key=") + FRAME_TIME_FILTER + ":value=1,metadata@" + FRAME_TIME_FILTER
            + "=mode=print";
    }
    // The frames written are numbered afresh: a frame that comes twice with
    // its time would make the muxer refuse it (after its line was printed)
    // and report an error that is no damage of the video.
    return filter + ",setpts=N";
}

bool parseDecodedFrameLine(const std::string &line, long long &microseconds, bool &known, bool *keyFrame) {
    // "[metadata@kelvaro_frame_time @ 0x...] frame:12   pts:400000  pts_time:0.4", or
    // "[showinfo@kelvaro_frame_time @ 0x...] [info] n:  12 pts: 400000 pts_time:0.4 ... iskey:0 type:P ..."
    const std::size_t tag = line.find(std::string("@") + FRAME_TIME_FILTER + " @");
    if (tag == std::string::npos) return false;
    const std::size_t pts = line.find(" pts:", tag);
    if (pts == std::string::npos) return false;
    if (keyFrame) {
        const std::size_t key = line.find(" iskey:", pts);
        int flag = 0;
        if (key == std::string::npos || std::sscanf(line.c_str() + key + 7, "%d", &flag) != 1) return false;
        *keyFrame = flag == 1;
    }
    known = std::sscanf(line.c_str() + pts + 5, "%lld", &microseconds) == 1;
    return true;
}

bool isDamageLine(const std::string &line) {
    // The level stands first, or after the "[name @ 0x...] " of the part of
    // ffmpeg that wrote the line; what follows may quote a file name.
    std::size_t level = 0;
    const std::size_t close = line.find("] ");
    if (close != std::string::npos && line.compare(0, 1, "[") == 0 && line.find(" @ ") < close) level = close + 2;
    for (const char *tag : {"[error] ", "[fatal] ", "[panic] "}) {
        if (line.compare(level, std::strlen(tag), tag) == 0) return true;
    }
    // A decoder may mark a frame it concealed without an error line.
    return line.compare(level, 10, "[warning] ") == 0
        && line.find(": corrupt decoded frame in stream ", level) != std::string::npos;
}

bool parseProbedFrameRate(const std::string &text, double &fps) {
    int numerator = 0, denominator = 0;
    fps = 0.0;
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2) return false;
    if (denominator == 0) return false;
    const double rate = double(numerator) / double(denominator);
    if (!std::isfinite(rate) || rate <= 0.0) return false;
    fps = rate;
    return true;
}

DecodedFrameIndex::DecodedFrameIndex(const std::string &path, double fps, bool showOtherLines)
    : path(path), fps(fps), fpsKnown(std::isfinite(fps) && fps > 0.0), showOtherLines(showOtherLines) {}

void DecodedFrameIndex::detectDamage(int depth) {
    damageDetected = true;
    reorderDepth = depth < 0 || depth > MAX_REORDER_DEPTH ? MAX_REORDER_DEPTH : depth;
}

void DecodedFrameIndex::noteDamage(const std::string &line) {
    // "Input #0, matroska,webm, from 'file:...':" names the demuxer, whose
    // lines start "[matroska,webm @ 0x...]".
    const std::size_t input = demuxerPrefix.empty() ? line.find("Input #0, ") : std::string::npos;
    if (input != std::string::npos) {
        const std::size_t from = line.find(", from '", input);
        if (from != std::string::npos) demuxerPrefix = "[" + line.substr(input + 10, from - input - 10) + " @ ";
    }
    if (!isDamageLine(line)) return;
    inDamage = true;
    static const std::string DROPPED = "[error] Error while decoding stream #";
    if (line.compare(0, DROPPED.size(), DROPPED) == 0) {
        // The decoder gave no frame for the packet whose errors it just
        // reported: they hold back no frame to come.
        framesSinceDecodingError = reorderDepth + 1;
    } else if (demuxerPrefix.empty() || line.compare(0, demuxerPrefix.size(), demuxerPrefix) != 0) {
        framesSinceDecodingError = 0;
    }
    // A demuxer error tells of data it skipped (the frames after it may
    // refer to lost ones), not of the next frame it delivers: that frame's
    // own errors come from the decoder.
}

int DecodedFrameIndex::next(OutputProcess &decoder) {
    return next([&decoder](std::string &line) { return decoder.takeErrorLine(line); });
}

int DecodedFrameIndex::next(const std::function<bool(std::string &)> &takeLine) {
    int index = lastIndex + 1;
    long long microseconds = 0;
    bool known = false;
    bool keyFrame = false;
    bool found = false;
    std::string line;
    while (takeLine(line)) {
        found = parseDecodedFrameLine(line, microseconds, known, damageDetected ? &keyFrame : nullptr);
        if (found) break;
        if (damageDetected) noteDamage(line);
        if (otherLines) otherLines(line);
        if (showOtherLines) std::fprintf(stderr, "%s\n", line.c_str());
    }
    lastTimeKnown = found && known;
    lastMicroseconds = lastTimeKnown ? microseconds : 0;
    const double exact = static_cast<double>(microseconds) * 1e-6 * fps;
    const char *problem = nullptr;
    int repeated = -1;
    if (found && known) {
        for (const std::pair<long long, int> &frame : recent) {
            if (frame.first == microseconds) repeated = frame.second;
        }
    }
    if (repeated >= 0) {
        index = repeated;
        if (!warnedRepeat) {
            warnedRepeat = true;
            warnf("Video `%s`: frame %d comes again (stored or decoded twice); such repeats are left out.",
                path.c_str(), repeated);
        }
    } else if (!found || !known) {
        problem = "has no time";
    } else if (!fpsKnown) {
        problem = "has a time, but the video no frame rate";
    } else if (!(exact > -0.5 && exact < 2e9) || std::llround(exact) <= lastIndex) {
        problem = "has the time of an earlier frame";
    } else {
        index = static_cast<int>(std::llround(exact));
        recent.emplace_back(microseconds, index);
        if (recent.size() > std::size_t(MAX_REORDER_DEPTH) + 1) recent.pop_front();
    }
    if (problem && !warned) {
        warned = true;
        warnf("Video `%s`: frame %d %s; such frames are taken in decoding order.", path.c_str(), lastIndex + 1,
            problem);
    }
    if (index > lastIndex) lastIndex = index;
    if (damageDetected) {
        // Without its line nothing is known of the frame: it may be damaged.
        if (inDamage && found && keyFrame && framesSinceDecodingError > reorderDepth) inDamage = false;
        lastDamaged = inDamage || !found;
        if (framesSinceDecodingError <= reorderDepth) ++framesSinceDecodingError;
    }
    return index;
}

} // namespace util
} // namespace kelvaro
