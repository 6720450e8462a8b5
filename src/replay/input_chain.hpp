#ifndef KELVARO_REPLAY_INPUT_CHAIN_HPP
#define KELVARO_REPLAY_INPUT_CHAIN_HPP

// Assembly of the replay's input chain: the reader innermost, then the
// filters the settings ask for, each wrapping the chain built so far.

#include <memory>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"

namespace kelvaro {
struct CommandLineParameters;
namespace replay {

struct ReplayTally;
struct ReplayVideoSetup;

struct InputChain {
    std::shared_ptr<odometry::InputFilter> head;
    // Class names of the filters, innermost first (the reader not included).
    std::vector<std::string> filterNames;
};

// Throws "Kelvaro error: Compiled without OpenVX support." / "... OpenCV
// frontend support." for the options this build cannot honour, and the
// filters' own errors (malformed option texts). `videoCameraIndices` must
// outlive the chain; the image-reading filter takes over `videoSetup` and
// counts frames without images in `tally` when given.
InputChain buildInputChain(std::shared_ptr<odometry::InputI> reader, const CommandLineParameters &parameters,
    std::vector<int> &videoCameraIndices, std::unique_ptr<ReplayVideoSetup> videoSetup,
    const std::string &recordingFolder, std::shared_ptr<ReplayTally> tally = nullptr);

// The on-request filters: kind 0 GNSS pause, kind 1 simulated occlusion. The
// first request wraps the current head in a new filter of the kind (it
// becomes the head); every request toggles it. Returns the filter's new
// active state; false and nothing changed for any other kind.
bool triggerInputFilter(int kind, float occlusionScale, std::shared_ptr<odometry::InputFilter> &head,
    std::shared_ptr<odometry::InputFilter> &gnssPauseFilter, std::shared_ptr<odometry::InputFilter> &occlusionFilter);

} // namespace replay
} // namespace kelvaro

#endif
