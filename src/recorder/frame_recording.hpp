#ifndef KELVARO_RECORDER_FRAME_RECORDING_HPP
#define KELVARO_RECORDER_FRAME_RECORDING_HPP

// Names of the pixel formats in recorded frame lines, in both directions.

#include <string>

#include "kelvaro/bitmap.hpp"

namespace kelvaro {
namespace recorder {

// Formats the video keeps as three colour channels (RGBA, BGR, BGRA, YUYV)
// are named "rgb". Throws "Unsupported recorder color format %d" for formats
// without a name.
std::string colorFormatToRecorderString(ColorFormat format);

// "gray", "rgb", "rgba" (read as RGB), "gray16", "none"; anything else throws
// "Unsupported recorder color format %s".
ColorFormat colorFormatFromRecorderString(const std::string &name);

} // namespace recorder
} // namespace kelvaro

#endif
