// Frame numbers and damage from a decoder's log: scripted logs in the shape
// ffmpeg writes them, each with the frames it delivers.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "util/decoded_frame_index.hpp"

namespace decoded_frame_index_test {

using kelvaro::util::DecodedFrameIndex;

// The log line of one delivered frame at `tenths` of a second (a 10 Hz video).
std::string frameLine(int tenths, bool key) {
    return "[showinfo@kelvaro_frame_time @ 0x55d1] [info] n:  " + std::to_string(tenths) + " pts:"
        + std::to_string(tenths * 100000) + " pts_time:" + std::to_string(tenths / 10.0)
        + " pos: 1234 fmt:yuv420p sar:0/1 s:64x40 i:P iskey:" + (key ? "1" : "0") + " type:P checksum:1A2B";
}

const char *const INPUT = "[info] Input #0, matroska,webm, from 'file:/rec/[error] x/data.mkv':";
const char *const DECODER_ERROR = "[h264 @ 0x55d2] [error] error while decoding MB 6 2";
const char *const NOT_DECODED = "[error] Error while decoding stream #0:0: Invalid data found when processing input";
const char *const DEMUXER_ERROR =
    "[matroska,webm @ 0x55d3] [error] Element at 0x14f095 ending at 0x3e0b exceeds containing master element";
const char *const CORRUPT = "[warning] file:/rec/data.mkv: corrupt decoded frame in stream 0";

// One scripted step: log lines, then a frame delivered whole (`frame` < 0:
// the frame has no line of its own).
struct Step {
    std::vector<std::string> lines;
    int frame;
    bool key;
};

// Each delivered frame as "index" or "index!" (damaged).
std::vector<std::string> numbered(const std::vector<Step> &steps, int reorderDepth) {
    std::deque<std::string> log;
    DecodedFrameIndex index("/rec/data.mkv", 10.0, false);
    index.detectDamage(reorderDepth);
    std::vector<std::string> frames;
    for (const Step &step : steps) {
        log.insert(log.end(), step.lines.begin(), step.lines.end());
        if (step.frame >= 0) log.push_back(frameLine(step.frame, step.key));
        const int n = index.next([&log](std::string &line) {
            if (log.empty()) return false;
            line = log.front();
            log.pop_front();
            return true;
        });
        frames.push_back(std::to_string(n) + (index.damaged() ? "!" : ""));
    }
    return frames;
}

TEST(DecodedFrameIndex, LostAndSpoiledFrames) {
    struct Case {
        const char *name;
        int reorderDepth;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"sound video", 0, {{{INPUT}, 0, true}, {{}, 1, false}, {{}, 2, false}}, {"0", "1", "2"}},
        // A lost frame leaves its number unused; the next keeps its own.
        {"a frame lost without a word", 0, {{{INPUT}, 0, true}, {{}, 2, false}}, {"0", "2"}},
        // A frame delivered again keeps its index; the ones after it theirs.
        {"a frame delivered twice", 0,
            {{{INPUT}, 0, true}, {{}, 1, false}, {{}, 1, false}, {{}, 2, false}, {{}, 4, false}, {{}, 4, false}},
            {"0", "1", "1", "2", "4", "4"}},
        // The frames after an error may show parts of other frames, up to
        // the next key frame.
        {"a concealed frame and those after it", 0,
            {{{INPUT}, 0, true}, {{DECODER_ERROR, CORRUPT}, 1, false}, {{}, 2, false}, {{}, 3, true}, {{}, 4, false}},
            {"0", "1!", "2!", "3", "4"}},
        // An error just before a key frame may be that key frame's own.
        {"a damaged key frame", 0,
            {{{INPUT}, 0, true}, {{DECODER_ERROR}, 3, true}, {{}, 4, false}, {{}, 6, true}},
            {"0", "3!", "4!", "6"}},
        // The decoder gave no frame for the damaged packet: the key frame
        // after it is sound, the frames before it are not.
        {"a frame the decoder dropped", 0,
            {{{INPUT}, 0, true}, {{DECODER_ERROR, NOT_DECODED}, 2, false}, {{}, 3, true}},
            {"0", "2!", "3"}},
        // The demuxer skipped data: a key frame after it decodes on its own,
        // other frames may refer to the skipped ones.
        {"data the demuxer skipped", 0,
            {{{INPUT}, 0, true}, {{DEMUXER_ERROR}, 5, false}, {{}, 6, true}, {{DEMUXER_ERROR}, 9, true}},
            {"0", "5!", "6", "9"}},
        // With reordering the decoder reports a frame's errors up to that
        // many frames before delivering it.
        {"reordering holds back key frames", 2,
            {{{INPUT}, 0, true}, {{DECODER_ERROR}, 1, false}, {{}, 2, true}, {{}, 3, false}, {{}, 4, true},
                {{}, 5, false}},
            {"0", "1!", "2!", "3!", "4", "5"}},
        // Quoted file names and warnings are not damage; a frame without its
        // line is.
        {"other lines", 0,
            {{{INPUT, "[warning] -vsync is deprecated. Use -fps_mode"}, 0, true}, {{}, -1, false}, {{}, 2, true}},
            {"0", "1!", "2"}},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(numbered(c.steps, c.reorderDepth), c.expected) << c.name;
        testing::internal::GetCapturedStderr();
    }
}

TEST(DecodedFrameIndex, DamageLinesAreTheLevelsOfALog) {
    using kelvaro::util::isDamageLine;
    for (const char *line : {DECODER_ERROR, NOT_DECODED, DEMUXER_ERROR, CORRUPT, "[ffv1 @ 0x1] [fatal] x"}) {
        EXPECT_TRUE(isDamageLine(line)) << line;
    }
    for (const char *line : {INPUT, "[warning] -vsync is deprecated. Use -fps_mode", "[h264 @ 0x1] [info] [error] x",
             "[info] Stream #0:0 -> #0:0 (h264 (native) -> rawvideo (native))", "", "[error]"}) {
        EXPECT_FALSE(isDamageLine(line)) << line;
    }
}

} // namespace decoded_frame_index_test
