#ifndef KELVARO_TRACKER_VISUAL_UPDATE_DEBUG_HPP
#define KELVARO_TRACKER_VISUAL_UPDATE_DEBUG_HPP

// Records that the visual update leaves in a frame's visualisation.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

// A track's pixels through the trail, newest first.
struct TrailTrack {
    std::vector<Eigen::Vector2d> pixels;
    std::uint64_t counter = 0;
    bool inNewestFrame = false;
};

// Measured and compensated point and velocity of one rolling-shutter
// compensation (normalised units, pixels once the preparation converted them).
using RollingShutterEntry = std::array<double, 6>;

// One measured track of a visual update.
struct VisualUpdateEntry {
    std::int32_t measurementResult = 0;   // 0 ok, 1 zero depth, 2 behind a camera
    std::int8_t triangulationResult = 0;  // kernel status; 1 for a known point, 6 out of range
    std::int32_t selectionKind = 0;       // frame-selection listing kind
    std::int8_t gatePassed = 0;
    std::int8_t blacklisted = 0;
    // Two values per trail index up to the largest selected one; zero where
    // the projection to pixels failed or nothing was selected.
    std::vector<double> predictedFirst;
    std::vector<double> measuredFirst;
    std::vector<double> predictedSecond;
    std::vector<double> measuredSecond;
    std::int32_t firstCamera = -1;
    std::int32_t secondCamera = -1;
};

} // namespace odometry
} // namespace kelvaro

#endif
