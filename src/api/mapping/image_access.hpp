#ifndef KELVARO_API_MAPPING_IMAGE_ACCESS_HPP
#define KELVARO_API_MAPPING_IMAGE_ACCESS_HPP

// Pixel layouts and packed pixel access for the mapping image operations,
// which walk images as tightly packed rows.

#include <cstdint>
#include <vector>

#include "kelvaro/bitmap.hpp"

namespace kelvaro {
namespace slam {

struct PixelLayout {
    int channels = 0;
    int bytesPerChannel = 0;
    int pixelBytes() const { return channels * bytesPerChannel; }
};

// The layout of a colour format; "Kelvaro error: unsupported colorFormat"
// for formats without one (NONE, H264).
PixelLayout pixelLayout(ColorFormat format);

// The bitmap's pixels as packed rows: its own memory when its rows are
// packed, otherwise a packed copy made in `scratch`.
const std::uint8_t *packedPixels(const Bitmap &bitmap, std::vector<std::uint8_t> &scratch);

} // namespace slam
} // namespace kelvaro

#endif
