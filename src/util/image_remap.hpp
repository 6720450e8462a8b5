#ifndef KELVARO_UTIL_IMAGE_REMAP_HPP
#define KELVARO_UTIL_IMAGE_REMAP_HPP

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvaro {
namespace util {

// Resamples 8-bit images through a lookup table built once from a mapping
// function (usually a camera projection): for every target pixel the source
// position to sample. Applying the table is integer-only.
//
// Images are tightly packed (no row padding): pixel (x, y) of a W-wide image
// with p bytes per pixel starts at byte p * (x + W * y). Masks are one byte a
// pixel. Both images are limited to 65535 pixels a side.
class ImageRemap {
public:
    struct Point {
        float x;
        float y;
    };
    // (target column, target row) -> source position in pixels. A position
    // outside the source (or not finite) means the target pixel has no source.
    using MapFunction = std::function<Point(int x, int y)>;

    static constexpr int MAX_SIZE = 65535;

    // Bilinear tables interpolate between the 2 x 2 source pixels around the
    // position (8-bit channels only); otherwise the nearest pixel is taken.
    // With halfPixelCenters the mapping works in coordinates where pixel
    // centres are at +0.5; without it pixel centres are at integers.
    // Throws when a size exceeds 65535 or is negative.
    static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight, int targetWidth,
        int targetHeight, const MapFunction &map, bool bilinear, bool halfPixelCenters);

    // Rebuilds the table; must not run concurrently with anything else on
    // this object.
    virtual void initialize(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
        const MapFunction &map, bool bilinear, bool halfPixelCenters) = 0;

    virtual ~ImageRemap();

    // Fills the target image. Pixels without a source (or whose source pixel
    // is masked out) become 0; validMask, when given, receives 1 or 0 per
    // target pixel. A pixel is channels * bytesPerChannel bytes, 1 to 4, each
    // byte resampled on its own. Read-only on the table: concurrent calls on
    // different buffers are safe.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
        std::uint8_t *validMask = nullptr, const std::uint8_t *sourceMask = nullptr) const = 0;
};

} // namespace util
} // namespace kelvaro

#endif
