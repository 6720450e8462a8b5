#ifndef CAMCALIB_IMAGE_MANAGED_IMAGE_HPP
#define CAMCALIB_IMAGE_MANAGED_IMAGE_HPP

// An image that owns its pixels: rows top to bottom, no padding between rows.
// The calibration's datasets hand out 16-bit grey images of this kind.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camcalib {

template <typename T>
class ManagedImage {
public:
    ManagedImage(std::size_t width, std::size_t height)
        : pitch(width * sizeof(T)), w(width), h(height), buffer(width * height) {}

    T &operator()(std::size_t x, std::size_t y) { return buffer[y * w + x]; }
    const T &operator()(std::size_t x, std::size_t y) const { return buffer[y * w + x]; }
    T *data() { return buffer.data(); }
    const T *data() const { return buffer.data(); }

    const std::size_t pitch; // bytes per row
    const std::size_t w;
    const std::size_t h;

private:
    std::vector<T> buffer;
};

} // namespace camcalib

#endif
