#ifndef KELVARO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP
#define KELVARO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP

// A SLAM map of the textured room as a camera sees it along the hand-held
// trajectory: one keyframe per interval (the camera as reference frame, its
// pose camera to world), map points where a grid of pixel rays of each
// keyframe meets the walls, and every keyframe observing every point that
// falls inside its image (the room is convex, so nothing is hidden), in
// normalised image coordinates with the distance as depth. Consecutive
// keyframes are chained and joined by exact relative-pose links; each
// keyframe has its velocity. Camera 0 has the normalised model.

#include <memory>

#include "slam/map.hpp"
#include "support/camera_rig.hpp"

namespace kelvaro {
namespace test {

struct SyntheticMapSettings {
    int keyFrames = 10;
    double interval = 0.25; // seconds between keyframes along the trajectory
    int gridColumns = 8;    // new points per keyframe: columns x rows
    int gridRows = 6;
    PinholeIntrinsics intrinsics;
};

std::unique_ptr<slam::Map> renderedMap(const SyntheticMapSettings &settings = SyntheticMapSettings());

} // namespace test
} // namespace kelvaro

#endif
