#include "tracker/track.hpp"

#include <stdexcept>

namespace kelvaro {
namespace tracker {

namespace {

// Padded to 20 characters so that tables of counts line up when printed.
constexpr const char *TRACK_STATUS_LABELS[TRACK_STATUS_COUNT] = {
    "none                ",
    "TRACKED             ",
    "TRACKED (promoted)  ",
    "flow                ",
    "ransac              ",
    "flow range          ",
    "range               ",
    "epipolar            ",
    "culled              ",
    "masked              ",
};

} // namespace

const char *trackStatusLabel(TrackStatus status) {
    const auto index = static_cast<std::int32_t>(status);
    if (index < 0 || static_cast<std::size_t>(index) >= TRACK_STATUS_COUNT) {
        throw std::out_of_range("invalid vector subscript");
    }
    return TRACK_STATUS_LABELS[index];
}

} // namespace tracker
} // namespace kelvaro
