#ifndef KELVARO_TRACKER_TRACK_HPP
#define KELVARO_TRACKER_TRACK_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvaro {
namespace tracker {

// Status of one view of a track. Every tracker step writes one of these; only
// TRACKED and TRACKED_PROMOTED mean the view is usable.
enum class TrackStatus : std::int32_t {
    NONE = 0,             // not observed (also the missing second view)
    TRACKED = 1,          // flow converged, new detection, stereo match, ...
    TRACKED_PROMOTED = 2, // a single-view track gained its second view
    FLOW = 3,             // flow lost the point, pre-tracked id gone, ...
    RANSAC = 4,           // outlier of the RANSAC step
    FLOW_RANGE = 5,       // flow ended outside the image
    RANGE = 6,            // outside the tracking area or the overlap
    EPIPOLAR = 7,         // stereo pair failed the epipolar check
    CULLED = 8,           // removed by the driver (duplicate, surplus)
    MASKED = 9,           // inside a configured mask rectangle
};

constexpr std::size_t TRACK_STATUS_COUNT = 10;

// The one test for a usable view: every other value is a failure.
inline bool isTracked(TrackStatus status) {
    return status == TrackStatus::TRACKED || status == TrackStatus::TRACKED_PROMOTED;
}

// Display name of a status, left-aligned in a 20-character field. A value
// outside the table throws std::out_of_range.
const char *trackStatusLabel(TrackStatus status);

// One feature track as the trackers hand it to the odometry: a first view and
// an optional second view (stereo). Plain value, copied between lists.
struct Feature {
    struct Point {
        float x = 0;
        float y = 0;
    };

    std::int32_t id = -1;       // track id, assigned once by the driver
    std::int32_t sourceId = -1; // id in a pre-tracked input, else -1
    // Frame index (position in the frame set's tracker frames) of each view;
    // the second is -1 when the track has no second view.
    std::array<std::int32_t, 2> camera{{-1, -1}};
    std::array<TrackStatus, 2> status{{TrackStatus::NONE, TrackStatus::NONE}};
    std::array<Point, 2> point{{{-1, -1}, {-1, -1}}};
    float depth = -1;            // distance at the first-view pixel; negative = none
    std::int32_t unused = 0;     // carried, never read by the trackers
    std::uint64_t age = 0;       // frame sets output in, capped by the trail length
    std::int32_t frameIndex = -1; // input index of the frame set that last updated it
    // Free slots for the producer (the descriptor tracker keeps feature-list
    // positions here).
    std::array<std::int32_t, 2> extra{{-1, -1}};
};

// Overlap of an ordered camera pair, in the second camera's pixels
// (x0, y0 inclusive; x1, y1 exclusive).
struct OverlapRect {
    std::uint64_t firstFrameIndex = 0;
    std::uint64_t secondFrameIndex = 0;
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
};

} // namespace tracker
} // namespace kelvaro

#endif
