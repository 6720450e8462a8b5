#ifndef KELVARO_TRACKER_ORB_PATTERN_HPP
#define KELVARO_TRACKER_ORB_PATTERN_HPP

#include <array>
#include <cstdint>

namespace kelvaro {
namespace slam {

// The learned sampling pattern of the ORB descriptor: 256 point pairs
// (x0, y0, x1, y1), coordinates -13 .. 12 around the key point.
extern const std::array<std::int8_t, 256 * 4> ORB_PATTERN;

} // namespace slam
} // namespace kelvaro

#endif
