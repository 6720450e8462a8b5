#ifndef KELVARO_REPLAY_RECORDING_FILES_HPP
#define KELVARO_REPLAY_RECORDING_FILES_HPP

// The check every file a recording names goes through before it is opened:
// a FIFO or device in a recording folder would otherwise block the replay
// forever when opened, and a folder would fail on every read.

#include <string>

namespace kelvaro {
namespace replay {

// True for a regular file, false when nothing is there. Anything else (a
// folder, FIFO, device) is refused, without opening it, with
// "Kelvaro error: <what> `<path>` is a <kind>, not a regular file."; a
// symbolic link to nothing is refused too.
bool recordingFileExists(const std::string &path, const char *what);

// The names a camera's images are looked for under, for messages: "data.mkv
// (or .ts, .mov, .avi, .mp4, .bin) or frames1/00000000.png" for camera 0.
std::string expectedVideoNames(int camera);

} // namespace replay
} // namespace kelvaro

#endif
