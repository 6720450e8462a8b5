#ifndef KELVARO_TRACKER_ORB_DESCRIPTOR_FEATURE_HPP
#define KELVARO_TRACKER_ORB_DESCRIPTOR_FEATURE_HPP

#include <array>
#include <cstdint>

namespace kelvaro {
namespace tracker {

// An ORB key point with its descriptor, attached to a frame by the replay's
// ORB input.
struct OrbDescriptorFeature {
    float x = 0; // sub-pixel position
    float y = 0;
    std::array<std::uint8_t, 32> descriptor{};
    std::int32_t octave = 0; // pyramid level the descriptor was computed on
    float angle = 0;         // degrees
};

} // namespace tracker
} // namespace kelvaro

#endif
