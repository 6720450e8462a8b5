#ifndef KELVARO_UTIL_POINT_COLORS_HPP
#define KELVARO_UTIL_POINT_COLORS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaro {
namespace util {

// Per-point colours of a point cloud, grey (1 byte a point) or RGB (3 bytes a
// point). The first value added fixes the channel count; later values of the
// other kind are appended under that count, not converted.
struct PointColors {
    int channels = 0; // 0 while empty, 1 grey, 3 RGB
    std::vector<std::uint8_t> data;

    void addGray(int value);
    void addRgb(const std::uint8_t rgb[3]);
    // Components in [0, 1]; scaled by 255, truncated and clamped to a byte.
    void addRgbFloat(const float rgb[3]);
    void clear();
    bool empty() const;
    std::size_t size() const;
    // Grey points repeat their byte into all three. An index beyond the
    // stored points throws std::out_of_range; a store without channels
    // leaves dst as it was.
    void getRgb(std::uint8_t dst[3], std::size_t i) const;
    std::array<float, 3> getRgbFloat(std::size_t i) const;
};

} // namespace util
} // namespace kelvaro

#endif
