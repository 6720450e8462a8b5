#ifndef KELVARO_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP
#define KELVARO_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP

#include <array>
#include <cstdint>

namespace kelvaro {
namespace odometry {

// A FREAK key point with its descriptor, attached to a frame from the input
// or from recorded descriptor files. Attributes a source does not give are -1.
struct FreakDescriptorFeature {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0; // pixels
    float y = 0;
    float attribute1 = -1;
    float attribute2 = -1; // key-point size
    float attribute3 = -1;
};

} // namespace odometry
} // namespace kelvaro

#endif
