#include "util/image_remap.hpp"

#include <stdexcept>
#include <vector>

#include "util/error.hpp"

namespace kelvaro {
namespace util {

ImageRemap::~ImageRemap() = default;

namespace {

constexpr std::uint16_t NO_SOURCE = 0xffff;

// One target pixel. Weights are in 1/255 and sum to 255 in bilinear tables;
// cells outside the source always have weight 0, so they are never read.
struct MapEntry {
    std::uint16_t x0; // source column (top-left of the 2 x 2 cell); NO_SOURCE if none
    std::uint16_t y0;
    std::uint8_t w[4]; // (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1)
};
static_assert(sizeof(MapEntry) == 8, "map entries are packed into 8 bytes");

constexpr MapEntry NO_SOURCE_ENTRY = {NO_SOURCE, 0, {0, 0, 0, 0}};

class ImageRemapImpl : public ImageRemap {
public:
    void initialize(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const MapFunction &map,
        bool bilinear, bool halfPixelCenters) override;

    void remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
        std::uint8_t *validMask, const std::uint8_t *sourceMask) const override;

private:
    MapEntry nearestEntry(Point p, bool halfPixelCenters) const;
    MapEntry bilinearEntry(Point p, bool halfPixelCenters) const;

    template <int P>
    void dispatch(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validMask,
        const std::uint8_t *sourceMask) const;

    template <int P, bool BILINEAR, bool MASKS>
    void apply(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validMask,
        const std::uint8_t *sourceMask) const;

    bool bilinear = false;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int targetWidth = 0;
    int targetHeight = 0;
    std::vector<MapEntry> table; // x + targetWidth * y
};

void ImageRemapImpl::initialize(int sw, int sh, int tw, int th, const MapFunction &map, bool bilinearTable,
    bool halfPixelCenters) {
    bilinear = bilinearTable;
    sourceWidth = sw;
    sourceHeight = sh;
    targetWidth = tw;
    targetHeight = th;
    table.clear();
    // Coordinates are stored as 16 bits with 0xffff reserved as the no-source
    // mark, hence the limit.
    if (sw > MAX_SIZE || sh > MAX_SIZE) throwErrorf("Source image is too large (%dx%d). Maximum=%d", sw, sh, MAX_SIZE);
    if (tw > MAX_SIZE || th > MAX_SIZE) throwErrorf("Target image is too large (%dx%d). Maximum=%d", tw, th, MAX_SIZE);
    if (sw < 0 || sh < 0) throwErrorf("Invalid source image size (%dx%d)", sw, sh);
    if (tw < 0 || th < 0) throwErrorf("Invalid target image size (%dx%d)", tw, th);

    table.reserve(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th));
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const Point p = map(x, y);
            table.push_back(bilinear ? bilinearEntry(p, halfPixelCenters) : nearestEntry(p, halfPixelCenters));
        }
    }
}

MapEntry ImageRemapImpl::nearestEntry(Point p, bool halfPixelCenters) const {
    float sx = p.x;
    float sy = p.y;
    // Pixel centres at integers: +0.5 then truncation rounds to the nearest.
    if (!halfPixelCenters) {
        sx += 0.5f;
        sy += 0.5f;
    }
    // Written so that NaN fails the test.
    if (!(sx >= 0.0f && sy >= 0.0f && sx < sourceWidth && sy < sourceHeight)) return NO_SOURCE_ENTRY;
    return {static_cast<std::uint16_t>(sx), static_cast<std::uint16_t>(sy), {0, 0, 0, 0}};
}

MapEntry ImageRemapImpl::bilinearEntry(Point p, bool halfPixelCenters) const {
    float sx = p.x;
    float sy = p.y;
    if (halfPixelCenters) {
        sx -= 0.5f;
        sy -= 0.5f;
    }
    if (!(sx >= 0.0f && sy >= 0.0f && sx < sourceWidth && sy < sourceHeight)) return NO_SOURCE_ENTRY;
    const int x0 = static_cast<int>(sx);
    const int y0 = static_cast<int>(sy);
    const float fx = sx - static_cast<float>(x0);
    const float fy = sy - static_cast<float>(y0);
    const bool rightInside = x0 + 1 < sourceWidth;

    // Bilinear weights w(dx, dy) = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy),
    // scaled to 255 and truncated; neighbours outside the source keep 0.
    MapEntry e = {static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), {0, 0, 0, 0}};
    for (int k = 0; k < 2; ++k) {
        if (y0 + k >= sourceHeight) continue;
        const float rowWeight = k == 0 ? 1.0f - fy : fy;
        e.w[2 * k] = static_cast<std::uint8_t>((1.0f - fx) * rowWeight * 255.0f);
        if (rightInside) e.w[2 * k + 1] = static_cast<std::uint8_t>(rowWeight * fx * 255.0f);
    }
    // (x0, y0) takes the truncation remainder and the weight of missing
    // neighbours, so the weights sum to 255 and edges are not darkened.
    const int rest = 255 - e.w[1] - e.w[2] - e.w[3];
    e.w[0] = static_cast<std::uint8_t>(rest > 0 ? rest : 0);
    return e;
}

template <int P, bool BILINEAR, bool MASKS>
void ImageRemapImpl::apply(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validMask,
    const std::uint8_t *sourceMask) const {
    const std::size_t sw = static_cast<std::size_t>(sourceWidth);
    const std::size_t sh = static_cast<std::size_t>(sourceHeight);
    const std::size_t count = static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight);
    const MapEntry *entries = table.data();
    for (std::size_t i = 0; i < count; ++i) {
        const MapEntry &e = entries[i];
        std::uint8_t *out = target + P * i;
        const std::size_t s = e.x0 + sw * e.y0;
        bool valid = e.x0 != NO_SOURCE;
        if (MASKS && valid && sourceMask) valid = sourceMask[s] != 0;
        if (MASKS && validMask) validMask[i] = valid ? 1 : 0;
        if (!valid) {
            for (int c = 0; c < P; ++c) out[c] = 0;
            continue;
        }
        if (!BILINEAR) {
            const std::uint8_t *in = source + P * s;
            for (int c = 0; c < P; ++c) out[c] = in[c];
            continue;
        }
        if (!MASKS && e.x0 + 1u < sw && e.y0 + 1u < sh) {
            // Interior cell: all four pixels exist, so read them without
            // testing the weights (a zero weight adds nothing).
            const std::uint8_t *in = source + P * s;
            const std::uint8_t *below = in + P * sw;
            for (int c = 0; c < P; ++c) {
                const unsigned sum = e.w[0] * in[c] + e.w[1] * in[P + c] + e.w[2] * below[c] + e.w[3] * below[P + c];
                out[c] = static_cast<std::uint8_t>(sum / 255u);
            }
            continue;
        }
        // Source pixel index of each of the four cells.
        const std::size_t cells[4] = {s, s + 1, s + sw, s + sw + 1};
        std::uint16_t sum[P] = {};
        for (int k = 0; k < 4; ++k) {
            const std::uint16_t w = e.w[k];
            if (w == 0) continue;
            // Masked-out neighbours are dropped without renormalising.
            if (MASKS && sourceMask && sourceMask[cells[k]] == 0) continue;
            const std::uint8_t *in = source + P * cells[k];
            for (int c = 0; c < P; ++c) sum[c] = static_cast<std::uint16_t>(sum[c] + w * in[c]);
        }
        for (int c = 0; c < P; ++c) out[c] = static_cast<std::uint8_t>(sum[c] / 255);
    }
}

template <int P>
void ImageRemapImpl::dispatch(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validMask,
    const std::uint8_t *sourceMask) const {
    const bool masks = validMask != nullptr || sourceMask != nullptr;
    if (bilinear) {
        if (masks) apply<P, true, true>(source, target, validMask, sourceMask);
        else apply<P, true, false>(source, target, validMask, sourceMask);
    } else {
        if (masks) apply<P, false, true>(source, target, validMask, sourceMask);
        else apply<P, false, false>(source, target, validMask, sourceMask);
    }
}

void ImageRemapImpl::remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
    std::uint8_t *validMask, const std::uint8_t *sourceMask) const {
    // Interpolation is defined for 8-bit channels only.
    if (bilinear && bytesPerChannel != 1) KELVARO_FAIL(232);
    if (channels < 1 || channels > 4 || bytesPerChannel < 1 || bytesPerChannel > 4 ||
        channels * bytesPerChannel > 4) {
        throwError("unsupported bytes per pixel");
    }
    const int p = channels * bytesPerChannel;
    const std::size_t count = static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight);
    if (table.size() < count) throw std::out_of_range("invalid vector subscript");
    if (count == 0) return;
    KELVARO_ASSERT(source != nullptr && target != nullptr, 2311);

    // One loop per pixel size; grey without masks is the common case.
    switch (p) {
    case 1: dispatch<1>(source, target, validMask, sourceMask); break;
    case 2: dispatch<2>(source, target, validMask, sourceMask); break;
    case 3: dispatch<3>(source, target, validMask, sourceMask); break;
    case 4: dispatch<4>(source, target, validMask, sourceMask); break;
    }
}

} // namespace

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight, int targetWidth,
    int targetHeight, const MapFunction &map, bool bilinear, bool halfPixelCenters) {
    auto remap = std::make_unique<ImageRemapImpl>();
    remap->initialize(sourceWidth, sourceHeight, targetWidth, targetHeight, map, bilinear, halfPixelCenters);
    return remap;
}

} // namespace util
} // namespace kelvaro
