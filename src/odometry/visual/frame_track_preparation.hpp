#ifndef KELVARO_ODOMETRY_VISUAL_FRAME_TRACK_PREPARATION_HPP
#define KELVARO_ODOMETRY_VISUAL_FRAME_TRACK_PREPARATION_HPP

#include <cstddef>
#include <vector>

#include "odometry/visual/trail_camera_pose.hpp"

namespace kelvaro {
namespace tracker {
struct Feature;
}
namespace odometry {

class TrackStore;
struct FrameVisualization;
struct Parameters;

// Turns the tracker's records of the newest frame into the store's track
// observations (normalised points, readout positions, stereo points in
// inverse-depth form) and lists the usable tracks as update candidates.
// The newest frame must already be in the store. outputFocalLength receives
// the first camera's mean focal length when that camera's frame is present.
// Tracker records may be changed: the depth of a stereo track without one,
// and the second view of a stereo track that is too far or whose second
// frame is missing.
void prepareFrameTracks(
    TrackStore &store,
    std::vector<tracker::Feature> &tracks,
    float &outputFocalLength,
    std::vector<std::size_t> &candidates,
    const TrailFrames &frames,
    const Parameters &parameters,
    FrameVisualization *visualization);

} // namespace odometry
} // namespace kelvaro

#endif
