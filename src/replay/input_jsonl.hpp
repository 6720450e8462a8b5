#ifndef KELVARO_REPLAY_INPUT_JSONL_HPP
#define KELVARO_REPLAY_INPUT_JSONL_HPP

// The innermost stage of the replay's input chain: reads a recording folder's
// data.jsonl one line per `process` call into an `odometry::InputSample`, and
// answers questions about the folder (cameras, video paths, frame rate).

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace replay {

struct ReplayTally;

// Settings the reader uses: `externalPoseSourceName` (named poses that become
// external poses), `vpsDefaultCameraIndex`, `useVps` together with
// `vpsPoseAsGlobalPose` (a VPS line's pose acts as external pose) and
// `recordedFrameTimeOffset` (added to RoboSense M1 XYZIRT point times).
//
// Throws "Kelvaro error: Could not open <folder>/data.jsonl." when the data
// file does not open. The parameters must outlive the reader.
// `readRecordedGlobalPose` makes lines with "globalPose" fill the recorded
// global pose group (used by the recording-initialisation filter). A line
// that cannot be used (not JSON, values of the wrong shape, numbers out of
// any sensor's range, a frames line without "number") is skipped with a
// warning naming it; `tally`, when given, counts the lines read and skipped.
std::shared_ptr<odometry::InputI> createInputJSONL(const std::string &folder,
    const odometry::Parameters &parameters, bool readRecordedGlobalPose, std::shared_ptr<ReplayTally> tally = nullptr);

// Confines a path read from recorded data to its recording folder: true only
// for a non-empty relative path without ".." components (no leading '/', '\\'
// or drive letter). Used for lidar data files and descriptor files.
bool isSafeRecordingRelativePath(const std::string &path);

} // namespace replay
} // namespace kelvaro

#endif
