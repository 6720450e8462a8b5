/*
 * Turns descriptor files into feature lists and builds the names they are found by. The record
 * layout, which freakLayoutOfFolder can look up in info.json, sets the record size; readFreakFile
 * loads the whole records and hands the bytes to parseFreakRecords, which decodes them at fixed
 * offsets. The path helpers join text and open no file. An absent or unreadable file gives false,
 * while a "freak1/" entry without a known layout throws.
 */
#include "replay/freak_files.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "replay/input_jsonl.hpp"
#include "replay/recording_files.hpp"
#include "util/constant_tables.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace replay {
namespace {

// Files are little-endian whatever the host is.
float readFloatLE(const unsigned char *p) {
    // Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes 00 00 80 3F give 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                               (std::uint32_t(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace

// Must stay a reference: freakLayoutOfFolder compares iterators from two calls, which is valid
// only when both come from the same map.
const std::map<std::string, std::int32_t> &freakLayoutCodes() {
    return util::binaryLayoutCodes;
}

std::size_t freakRecordSize(FreakLayout layout) {
    switch (layout) {
    case FreakLayout::FULL: return 96;
    case FreakLayout::COMPACT: return 78;
    case FreakLayout::PRECOMPUTED: return 84;
    }
    KELVARO_FAIL(9151);
}

std::vector<odometry::FreakDescriptorFeature> parseFreakRecords(
    const unsigned char *data, std::size_t size, FreakLayout layout) {
    const std::size_t recordSize = freakRecordSize(layout);
    // Null data counts as no records whatever the size says. The division drops the tail: 200
    // bytes of COMPACT give 2 records and leave 44 bytes unread.
    const std::size_t count = data ? size / recordSize : 0;
    std::vector<odometry::FreakDescriptorFeature> features(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *r = data + i * recordSize;
        odometry::FreakDescriptorFeature &f = features[i];
        std::memcpy(f.descriptor.data(), r, 64);
        // These offsets need no alignment because readFloatLE goes byte by byte: the second
        // COMPACT record starts at 78, so its x is at 142.
        f.x = readFloatLE(r + 64);
        f.y = readFloatLE(r + 68);
        f.attribute1 = readFloatLE(r + 72);
        switch (layout) {
        case FreakLayout::FULL:
            f.attribute2 = readFloatLE(r + 76);
            // The -1 stands for an attribute this layout does not carry.
            f.attribute3 = -1.0f;
            break;
        case FreakLayout::COMPACT:
            f.attribute2 = static_cast<float>(r[77]);
            f.attribute3 = -1.0f;
            break;
        case FreakLayout::PRECOMPUTED:
            f.attribute2 = -1.0f;
            f.attribute3 = readFloatLE(r + 80);
            break;
        }
    }
    return features;
}

bool readFreakFile(const std::string &path, FreakLayout layout,
    std::vector<odometry::FreakDescriptorFeature> &features, std::size_t maxBytes) {
    // Cleared first, so each false return leaves the list empty instead of holding an earlier
    // frame's features.
    features.clear();
    if (!recordingFileExists(path, "Descriptor file")) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    // A failed tellg gives -1, which the unsigned cast below would turn into a huge size.
    if (end < 0) return false;
    if (static_cast<std::uint64_t>(end) > maxBytes) {
        util::warnf("Descriptor file `%s` is too large (%lld bytes), ignored.", path.c_str(),
            static_cast<long long>(end));
        return false;
    }
    file.seekg(0, std::ios::beg);
    // Only whole records are read; a trailing partial record is no record.
    const std::size_t recordSize = freakRecordSize(layout);
    const std::size_t bytes = static_cast<std::size_t>(end) / recordSize * recordSize;
    std::vector<unsigned char> buffer(bytes);
    // An empty file skips the read and still succeeds with no features; a read that comes up short
    // returns false.
    if (bytes > 0 && !file.read(reinterpret_cast<char *>(buffer.data()), static_cast<std::streamsize>(bytes))) {
        return false;
    }
    features = parseFreakRecords(buffer.data(), buffer.size(), layout);
    return true;
}

bool freakLayoutOfFolder(const std::string &folder, FreakLayout &layout) {
    const std::string path = util::joinPath(folder, "info.json");
    if (!recordingFileExists(path, "Descriptor layout file")) return false;
    const nlohmann::json info = nlohmann::json::parse(util::readFile(path), nullptr, false);
    if (info.is_discarded()) {
        util::warnf("Could not parse `%s`, descriptor files are numbered by frame count.", path.c_str());
        return false;
    }
    if (!info.is_object()) return false;
    const auto data = info.find("data");
    if (data == info.end() || !data->is_array()) return false;
    // The first entry named exactly "freak1/" decides, and later ones are not looked at. `layout`
    // is written just before returning true, so the caller's value survives the other exits.
    for (const nlohmann::json &entry : *data) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || name->get<std::string>() != "freak1/") continue;
        const auto code = entry.find("binary layout");
        if (code == entry.end() || !code->is_string()) {
            util::throwErrorf("`%s`: the \"freak1/\" entry has no \"binary layout\" text.", path.c_str());
        }
        const std::string codeText = code->get<std::string>();
        const auto known = freakLayoutCodes().find(codeText);
        if (known == freakLayoutCodes().end()) {
            util::throwErrorf("`%s`: unknown binary layout `%s`.", path.c_str(), codeText.c_str());
        }
        // Relies on the table's codes being the enumerator values: "64BfffBB" gives 1, which is
        // COMPACT.
        layout = static_cast<FreakLayout>(known->second);
        return true;
    }
    return false;
}

std::string freakFolder(const std::string &folder, std::size_t cameraIndex) {
    return util::formatString("%s/freak%zu", folder.c_str(), cameraIndex + 1);
}

std::string freakBinFolder(const std::string &folder, std::size_t cameraIndex) {
    return util::formatString("%s/freak-bin%zu", folder.c_str(), cameraIndex + 1);
}

// Pads to eight digits, so 42 becomes 00000042.bin; a longer number is written in full.
std::string freakFileName(const std::string &descriptorFolder, std::size_t number) {
    return util::formatString("%s/%08zu.bin", descriptorFolder.c_str(), number);
}

std::string freakDescriptorPath(const std::string &folder, const std::string &descriptorPath) {
    if (descriptorPath.empty()) return ""; // the frame has no descriptors
    if (!isSafeRecordingRelativePath(descriptorPath)) {
        util::warnf("Descriptor path `%s` is not inside the recording folder, ignored.", descriptorPath.c_str());
        return "";
    }
    return util::formatString("%s/%s", folder.c_str(), descriptorPath.c_str());
}

} // namespace replay
} // namespace kelvaro
