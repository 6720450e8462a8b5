#ifndef KELVARO_TRACKER_TRACKER_MASKS_HPP
#define KELVARO_TRACKER_TRACKER_MASKS_HPP

#include <cstdint>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class Frame;

// A configured exclusion rectangle in pixels (bounds inclusive) of one
// frame index.
struct MaskRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::uint64_t camera = 0;
};

// The rectangles of one tracker, parsed from the configuration on first use
// and kept until the tracker is rebuilt.
struct MaskCache {
    bool parsed = false;
    std::vector<MaskRect> rectangles;
};

// Sets status MASKED on the views of `tracks` that lie inside a rectangle of
// their frame. The first call parses `trackerMasks` (or, when empty,
// `trackerMaskRectangles`) with the sizes of `frames` (null entries: missing
// cameras, which get no rectangles and a warning). Numbers that do not parse
// throw std::invalid_argument / std::out_of_range.
void applyTrackerMasks(const std::vector<const Frame *> &frames, std::vector<Feature> &tracks,
    MaskCache &cache, const odometry::Parameters &parameters);

} // namespace tracker
} // namespace kelvaro

#endif
