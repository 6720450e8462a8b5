/*
 * Maps pixel formats to the names used in recorded frame lines and back; several formats share one
 * name, so the way back does not restore the channel order.
 */
#include "recorder/frame_recording.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace recorder {

std::string colorFormatToRecorderString(ColorFormat format) {
    switch (format) {
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
    case ColorFormat::YUYV:
    case ColorFormat::RGB:
        return "rgb";
    case ColorFormat::NONE:
        return "none";
    case ColorFormat::GRAY:
        return "gray";
    case ColorFormat::GRAY16:
        return "gray16";
    case ColorFormat::H264:
        return "encoded_h264";
    default:
        // This value is matched by number, as it has no case above.
        if (static_cast<int>(format) == 4) return "rgba";
        util::throwErrorf("Unsupported recorder color format %d", static_cast<int>(format));
    }
}

// BGR, BGRA and YUYV are written as "rgb" and therefore come back as RGB.
ColorFormat colorFormatFromRecorderString(const std::string &name) {
    if (name == "gray") return ColorFormat::GRAY;
    if (name == "rgb" || name == "rgba") return ColorFormat::RGB;
    if (name == "gray16") return ColorFormat::GRAY16;
    if (name == "none") return ColorFormat::NONE;
    util::throwErrorf("Unsupported recorder color format %s", name.c_str());
}

} // namespace recorder
} // namespace kelvaro
