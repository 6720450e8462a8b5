/*
 * Looks up how many bytes a colour format takes per pixel and hands out bitmap pixels without row
 * padding, copying them only when the stride differs from the packed row size.
 */
#include "api/mapping/image_access.hpp"

#include <cstring>

#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

PixelLayout pixelLayout(ColorFormat format) {
    int channels = 0;
    util::ChannelDataType dataType = util::ChannelDataType::UINT8;
    if (!util::colorFormatLayout(format, channels, dataType)) util::throwError("unsupported colorFormat");
    return {channels, util::Bitmap::bytesPerChannel(dataType)};
}

const std::uint8_t *packedPixels(const Bitmap &bitmap, std::vector<std::uint8_t> &scratch) {
    const int rowBytes = bitmap.getWidth() * pixelLayout(bitmap.getColorFormat()).pixelBytes();
    const auto *engineBitmap = dynamic_cast<const util::Bitmap *>(&bitmap);
    // Bitmaps of other origins carry no stride: they are packed by contract.
    if (engineBitmap == nullptr || engineBitmap->getStride() == rowBytes) return bitmap.getConstData();
    const int stride = engineBitmap->getStride();
    const std::uint8_t *source = bitmap.getConstData();
    // The returned pointer will refer to scratch, so the caller must keep it alive and unresized
    // while reading. With rows of 10 bytes at stride 16, row 2 moves from offset 32 to offset 20.
    scratch.resize(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(bitmap.getHeight()));
    for (int y = 0; y < bitmap.getHeight(); ++y) {
        std::memcpy(scratch.data() + static_cast<std::size_t>(y) * rowBytes,
            source + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(rowBytes));
    }
    return scratch.data();
}

} // namespace slam
} // namespace kelvaro
