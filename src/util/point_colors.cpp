#include "util/point_colors.hpp"

#include <stdexcept>

namespace kelvaro {
namespace util {

namespace {

std::uint8_t unitToByte(float component) {
    const float scaled = component * 255.0f;
    // Written so that NaN lands on 0 instead of an undefined conversion.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

} // namespace

void PointColors::addGray(int value) {
    if (channels == 0) channels = 1;
    data.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void PointColors::addRgb(const std::uint8_t rgb[3]) {
    if (channels == 0) channels = 3;
    data.insert(data.end(), rgb, rgb + 3);
}

void PointColors::addRgbFloat(const float rgb[3]) {
    if (channels == 0) channels = 3;
    for (int c = 0; c < 3; ++c) data.push_back(unitToByte(rgb[c]));
}

void PointColors::clear() {
    channels = 0;
    data.clear();
}

bool PointColors::empty() const { return channels == 0 || size() == 0; }

std::size_t PointColors::size() const {
    if (channels <= 0) return 0;
    return data.size() / static_cast<std::size_t>(channels);
}

void PointColors::getRgb(std::uint8_t dst[3], std::size_t i) const {
    // A store without colours has nothing to give; the caller's value stays.
    if (channels == 0) return;
    // A trailing partial point (from mixing grey and RGB adds) is not a point.
    if (i >= size()) throw std::out_of_range("invalid vector subscript");
    if (channels == 1) {
        dst[0] = dst[1] = dst[2] = data[i];
        return;
    }
    // Only the point's own bytes are read, whatever count a loader stored.
    const std::size_t start = i * static_cast<std::size_t>(channels);
    for (int c = 0; c < 3; ++c) dst[c] = c < channels ? data[start + c] : 0;
}

std::array<float, 3> PointColors::getRgbFloat(std::size_t i) const {
    if (channels == 0) return {0.0f, 0.0f, 0.0f};
    std::uint8_t rgb[3];
    getRgb(rgb, i);
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
}

} // namespace util
} // namespace kelvaro
