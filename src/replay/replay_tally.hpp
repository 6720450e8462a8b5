#ifndef KELVARO_REPLAY_REPLAY_TALLY_HPP
#define KELVARO_REPLAY_REPLAY_TALLY_HPP

// What a replay could not replay, counted where it is found (the reader of
// data.jsonl and the image-reading filter, both on the thread that drives the
// replay) and reported once when the replay ends.

#include <cstddef>
#include <map>
#include <string>

namespace kelvaro {
namespace replay {

struct ReplayTally {
    std::size_t lines = 0;        // lines of data.jsonl read
    std::size_t skippedLines = 0; // lines skipped as unreadable, malformed or out of range
    std::size_t dataLines = 0;    // lines read into a record (not the header, not skipped)
    int frameLines = 0;           // frames lines that reached the image reading
    int framesWithoutImages = 0;  // of those, the ones not replayed: an image could not be had
    // Per camera whose images ended before its frames lines did: the number
    // of the first frames line left without an image.
    std::map<int, int> imagesEnd;
    // The video file or PNG folder of such a camera, named with it.
    std::map<int, std::string> imageSources;

    // Whether anything was lost.
    bool incomplete() const { return skippedLines > 0 || framesWithoutImages > 0; }
    // Whether the replay had nothing to work with: no line of data, or no
    // frame with its images.
    bool nothingReplayed() const { return dataLines == 0 || (frameLines > 0 && framesWithoutImages == frameLines); }
    // "3 of 90 frames without images, 1 of 1021 lines of data.jsonl skipped;
    // images of camera 1 end at frame 45 (`rec/data2.mkv` ends before its
    // frames lines)"
    std::string describe() const;
};

} // namespace replay
} // namespace kelvaro

#endif
