#ifndef KELVARO_ODOMETRY_VISUAL_MAP_UPDATES_HPP
#define KELVARO_ODOMETRY_VISUAL_MAP_UPDATES_HPP

// Filter corrections from 3-D information the filter's own tracks do not
// give: a VPS sample (camera rays matched to world points) and a SLAM result
// (map points, keyframes and their poses). Both run on the odometry
// processing thread, through the visual update module that owns the random
// engine they shuffle with.

#include <cstdint>
#include <random>
#include <vector>

#include "odometry/visual/trail_camera_pose.hpp"
#include "slam/map/slam.hpp"

namespace kelvaro {
namespace odometry {

class EKF;
class TrackStore;
struct Parameters;
struct VpsSample;

// A keyframe of a SLAM result whose frame is still in the pose trail.
struct SlamMatchedFrame {
    std::int32_t trailIndex = 0;  // into the track store's trail (0: the newest frame)
    std::uint64_t keyFrame = 0;   // into the result's keyFrames
    std::int32_t frameNumber = 0;
};

// What vpsUpdate reports.
enum class VpsUpdateResult : std::int32_t {
    USED = 0,         // a point was used, or the sample had none
    NONE_USED = 1,    // points were tried, none was used
    TOO_FAR = 2,      // more than 0.2 s from the closest trail frame
    NO_FRAME = 3,     // no frame to measure with
};

// One VPS sample against the trail frame closest to it in time.
VpsUpdateResult applyVpsUpdate(EKF &ekf, const TrackStore &store, const TrailFrames &frames, const VpsSample &sample,
    const Parameters &parameters, std::mt19937 &engine);

// One SLAM result in the odometry's world frame, by `vioMapPointMode`:
// 1 and 2 map-point measurements (falling back to the keyframe's pose when
// none was applied), 4 map points into feature slots, 5 and 6 keyframe-pose
// priors on the trail. Returns the number of map-point updates.
int applySlamMapUpdate(EKF &ekf, TrackStore &store, const TrailFrames &frames, const slam::Slam::Result &result,
    const std::vector<SlamMatchedFrame> &matched, const Parameters &parameters, std::mt19937 &engine);

// Fisher-Yates from the last position down, one draw of `engine` a swap.
template <typename T>
void shuffleWithEngine(std::vector<T> &values, std::mt19937 &engine) {
    for (std::size_t j = values.size(); j-- > 1;) {
        const std::size_t k = static_cast<std::size_t>(engine() % (j + 1));
        std::swap(values[j], values[k]);
    }
}

} // namespace odometry
} // namespace kelvaro

#endif
