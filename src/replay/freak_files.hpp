#ifndef KELVARO_REPLAY_FREAK_FILES_HPP
#define KELVARO_REPLAY_FREAK_FILES_HPP

// FREAK descriptor files of a recording folder: binary records of one camera
// frame each, in one of a few little-endian layouts, plus the optional
// info.json that names the layout of the recorded descriptor folders.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tracker/freak_descriptor_feature.hpp"

namespace kelvaro {
namespace replay {

// Record layouts of descriptor files.
enum class FreakLayout : int {
    // "64Bfffffii", 96 bytes: descriptor, x, y, attribute1, attribute2, unused.
    FULL = 0,
    // "64BfffBB", 78 bytes: descriptor, x, y, attribute1, unused byte,
    // attribute2 as an unsigned byte. The recorder writes this layout.
    COMPACT = 1,
    // Precomputed binaries (freak-bin folders), 84 bytes: descriptor, x, y,
    // attribute1, 4 unused bytes, attribute3.
    PRECOMPUTED = 2,
};

// Layout code strings of info.json: "64Bfffffii" -> 0, "64BfffBB" -> 1.
const std::map<std::string, std::int32_t> &freakLayoutCodes();

// Bytes per record of a layout.
std::size_t freakRecordSize(FreakLayout layout);

// Decodes records stored back to back; a trailing partial record is ignored.
std::vector<odometry::FreakDescriptorFeature> parseFreakRecords(
    const unsigned char *data, std::size_t size, FreakLayout layout);

// Reads a whole descriptor file. False when the file does not open or its size
// cannot be read; a file larger than `maxBytes` is refused (false, warning).
bool readFreakFile(const std::string &path, FreakLayout layout,
    std::vector<odometry::FreakDescriptorFeature> &features,
    std::size_t maxBytes = std::size_t(256) << 20);

// The layout info.json of a recording folder names for its recorded
// descriptor folders (the entry named "freak1/"). Returns false when there is
// no usable info.json (missing file, not JSON, no "data" list, no "freak1/"
// entry): the caller then numbers files by frame-set count. Throws
// "Kelvaro error: ..." when the "freak1/" entry's "binary layout" is missing,
// not a string or an unknown code.
bool freakLayoutOfFolder(const std::string &folder, FreakLayout &layout);

// "<folder>/freak<camera+1>" and "<folder>/freak-bin<camera+1>".
std::string freakFolder(const std::string &folder, std::size_t cameraIndex);
std::string freakBinFolder(const std::string &folder, std::size_t cameraIndex);
// "<descriptorFolder>/<number as %08zu>.bin".
std::string freakFileName(const std::string &descriptorFolder, std::size_t number);

// The file a frame's recorded "descriptorPath" names inside the recording
// folder; empty when the path is empty, and (with a warning) when it is
// absolute or has a ".." component.
std::string freakDescriptorPath(const std::string &folder, const std::string &descriptorPath);

} // namespace replay
} // namespace kelvaro

#endif
