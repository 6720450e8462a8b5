#ifndef KELVARO_SLAM_MAP_TRANSFORM_HPP
#define KELVARO_SLAM_MAP_TRANSFORM_HPP

// Whole-map moves for when the map frame should change: a rigid transform of
// every keyframe, velocity and map point, the turn and shift that keep one
// keyframe in place, and the re-alignment of the map's vertical with the
// vertical of the odometry (VIO) poses.

#include <cstdint>

namespace kelvaro {
namespace util {
class SE3;
}
namespace slam {

class Map;

// Map poses of the committed keyframes become T * pose, their velocities are
// rotated, map points move; VIO poses, biases and keyframe-frame data stay.
void transformMap(Map &map, const util::SE3 &transform);

// Turns the map about the vertical and shifts it so that keyframe `id` is
// back at `place`'s position and heading; its tilt, and the map's vertical,
// stay as they are. False, with the map untouched, when the keyframe is
// missing or either pose is not finite.
bool restorePositionAndHeading(Map &map, std::int32_t id, const util::SE3 &place);

// Rotates the map about a horizontal axis so that its vertical agrees with
// the VIO poses': from the newest keyframe alone, or from the down direction
// averaged over all keyframes. Heading differences are left alone. False,
// with the map untouched, when there is no keyframe, when the estimate is
// degenerate or not finite, or when its angle is below the threshold.
bool alignMapVertical(Map &map, bool newestOnly, double thresholdDegrees);

} // namespace slam
} // namespace kelvaro

#endif
