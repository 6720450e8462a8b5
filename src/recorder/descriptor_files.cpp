/*
 * Packs FREAK features into fixed-size records and stores one frame's records as a numbered binary
 * file in a folder per camera. The caller packs first, then passes the bytes to the writer, which
 * returns the relative path to put into the recording's data line. An empty path tells the caller
 * not to refer to the file.
 */
#include "recorder/descriptor_files.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "util/file_util.hpp"

namespace kelvaro {
namespace recorder {

const char *const FREAK_RECORDED_LAYOUT = "64BfffBB";

// The fields are copied one by one so that padding in the struct cannot enter the record: 64 + 3 *
// 4 + 2 = 78 bytes. Record i starts at byte 78 * i.
std::vector<std::uint8_t> packFreakFeatures(const InputFreakFeature *features, std::size_t count) {
    std::vector<std::uint8_t> records(count * FREAK_RECORD_BYTES);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t *out = records.data() + i * FREAK_RECORD_BYTES;
        const InputFreakFeature &f = features[i];
        std::memcpy(out, f.descriptor, 64);
        std::memcpy(out + 64, &f.x, 4);
        std::memcpy(out + 68, &f.y, 4);
        std::memcpy(out + 72, &f.attribute1, 4);
        out[76] = f.attributeBytes[0];
        out[77] = f.attributeBytes[1];
    }
    return records;
}

// Folders count cameras from 1: camera 0 with number 12 gives freak1/00000012.bin.
std::string writeFreakFile(
    const std::string &folder, std::size_t cameraIndex, std::size_t number, const std::vector<std::uint8_t> &records) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08zu.bin", number);
    const std::string relativeFolder = "freak" + std::to_string(cameraIndex + 1);
    const std::string directory = folder + "/" + relativeFolder;
    if (!util::isDirectory(directory)) util::createDirectories(directory);

    // Readers find the files through the paths of data.jsonl only when
    // info.json names the layout; without it they would guess by counting.
    const std::string infoPath = folder + "/info.json";
    // An info.json that is already there is left as it is.
    if (!util::fileReadable(infoPath)) {
        nlohmann::json entry = {{"name", "freak1/"}, {"binary layout", FREAK_RECORDED_LAYOUT}};
        nlohmann::json info = {{"data", nlohmann::json::array({entry})}};
        std::ofstream infoFile(infoPath, std::ios::trunc);
        if (infoFile.is_open()) infoFile << info.dump() << "\n";
    }

    std::ofstream file(directory + "/" + name, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) return "";
    file.write(reinterpret_cast<const char *>(records.data()), static_cast<std::streamsize>(records.size()));
    // Closing flushes the buffer, so a failure at that late point is still seen by the test below.
    file.close();
    if (!file) return "";
    return relativeFolder + "/" + name;
}

} // namespace recorder
} // namespace kelvaro
