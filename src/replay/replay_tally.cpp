/*
 * Turns the counters of a finished replay into one line of text: the frame and line totals first,
 * then a clause per camera in imagesEnd, by ascending camera number.
 */
#include "replay/replay_tally.hpp"

#include "util/format_string.hpp"

namespace kelvaro {
namespace replay {

std::string ReplayTally::describe() const {
    std::string text = util::formatString("%d of %d frames without images, %zu of %zu lines of data.jsonl skipped",
        framesWithoutImages, frameLines, skippedLines, lines);
    for (const auto &camera : imagesEnd) {
        text += util::formatString("; images of camera %d end at frame %d", camera.first, camera.second);
        // A camera without a named source still keeps the clause above.
        const auto source = imageSources.find(camera.first);
        if (source != imageSources.end() && !source->second.empty()) {
            text += util::formatString(" (`%s` ends before its frames lines)", source->second.c_str());
        }
    }
    return text;
}

} // namespace replay
} // namespace kelvaro
