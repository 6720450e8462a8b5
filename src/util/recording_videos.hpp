#ifndef KELVARO_UTIL_RECORDING_VIDEOS_HPP
#define KELVARO_UTIL_RECORDING_VIDEOS_HPP

// The extensions a camera's video in a recording folder ("data.<ext>",
// "data<k+1>.<ext>") may have, in the order the replay tries them. The
// recorder removes earlier videos by the same list, so that whatever the
// replay would read as a camera is gone when a folder is recorded into again.

namespace kelvaro {
namespace util {

constexpr const char *RECORDING_VIDEO_EXTENSIONS[] = {"ts", "mov", "avi", "mp4", "mkv", "bin"};

} // namespace util
} // namespace kelvaro

#endif
