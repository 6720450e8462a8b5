#ifndef KELVARO_TESTS_SUPPORT_DEPTH_SCENES_HPP
#define KELVARO_TESTS_SUPPORT_DEPTH_SCENES_HPP

// Depth-camera clouds of the room scene and a SLAM map of keyframes that
// carry them: what point-cloud registration is tested and measured on.

#include <memory>

#include <Eigen/Core>

#include "support/room_scene.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace util {
struct PointCloud;
}
namespace slam {
class Map;
}
namespace test {

// Camera-to-world pose of a camera at `centre` looking along `forward`,
// image x to its right and image y down (world z up).
util::SE3 lookingAlong(const Eigen::Vector3d &centre, const Eigen::Vector3d &forward);

// Points (camera frame) and face normals of what a width x height pinhole
// depth camera (horizontal field of view about 80°) at cameraToWorld sees
// within maxDistance; the reference point is the mean position.
std::shared_ptr<util::PointCloud> depthCloud(const RoomScene &scene, const util::SE3 &cameraToWorld, int width = 160,
    int height = 125, double maxDistance = 8.0, bool withNormals = true);

// Keyframe i (1-based) of a path through the default room that goes out
// along x for 15 keyframes and comes back, always facing the corner
// (-3, -3, 0): keyframe 31 - i stands where keyframe i stood (i <= 15).
util::SE3 depthPathPose(int i);

// count keyframes along depthPathPose with linked odometry (information 1e4
// on the diagonal) and depth clouds of width x height; keyframes from
// driftFrom on are placed with drift applied (the odometry jumped there),
// their clouds are always seen from the true poses.
std::unique_ptr<slam::Map> depthPathMap(const RoomScene &scene, int count, int driftFrom, const util::SE3 &drift,
    int width = 80, int height = 60);

} // namespace test
} // namespace kelvaro

#endif
