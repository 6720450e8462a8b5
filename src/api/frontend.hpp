#ifndef KELVARO_API_FRONTEND_HPP
#define KELVARO_API_FRONTEND_HPP

#include <cstdint>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {

// A user-supplied feature front end that detects and tracks features itself
// on the 8-bit grey pixels the engine hands it (rows packed, width bytes a
// row). Called on the tracker's thread.
class Frontend {
public:
    virtual ~Frontend() = default;
    // New features of the image into `points`.
    virtual void detect(int width, int height, std::uint8_t *pixels, std::vector<tracker::Feature::Point> &points) = 0;
    // Follows `previousPoints` from the previous image into the current one:
    // one output point and one tracked flag per previous point.
    virtual void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *currentPixels,
        const std::vector<tracker::Feature::Point> &previousPoints, std::vector<tracker::Feature::Point> &points,
        std::vector<bool> &tracked, bool flag) = 0;
};

} // namespace kelvaro

#endif
