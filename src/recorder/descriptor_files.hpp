#ifndef KELVARO_RECORDER_DESCRIPTOR_FILES_HPP
#define KELVARO_RECORDER_DESCRIPTOR_FILES_HPP

// FREAK descriptor files of a recording: one file per camera frame, records
// back to back in the "64BfffBB" layout (78 bytes: descriptor, x, y, one
// attribute as little-endian f32, then two bytes), and the info.json that
// names the layout for readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvaro/input_frame_set.hpp"

namespace kelvaro {
namespace recorder {

constexpr std::size_t FREAK_RECORD_BYTES = 78;
extern const char *const FREAK_RECORDED_LAYOUT; // "64BfffBB"

// Packs `count` input features into 78-byte records.
std::vector<std::uint8_t> packFreakFeatures(const InputFreakFeature *features, std::size_t count);

// Writes folder/freak<camera+1>/<number as %08zu>.bin and, once per folder,
// folder/info.json naming the layout. Returns the path relative to the
// folder, or an empty string when the file could not be written completely.
std::string writeFreakFile(
    const std::string &folder, std::size_t cameraIndex, std::size_t number, const std::vector<std::uint8_t> &records);

} // namespace recorder
} // namespace kelvaro

#endif
