#ifndef KELVARO_TESTS_SUPPORT_DENSE_SCENE_HPP
#define KELVARO_TESTS_SUPPORT_DENSE_SCENE_HPP

// The dense-reconstruction scene: the room with a box and a sphere, every
// surface painted one colour, and RGB-D key frames of it as the mapper hands
// them out (pose from the truth, colour image, depth point cloud).

#include <cstdint>
#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "kelvaro/mapping.hpp"
#include "support/camera_rig.hpp"
#include "support/room_scene.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace test {

// Default room, a box standing on the floor and a sphere, distinct colours.
RoomSettings denseSceneSettings();

struct DenseKeyFrameOptions {
    PinholeIntrinsics intrinsics; // 640 x 400 by default
    int pixelStep = 1;            // use every n-th depth pixel along both axes
    bool cloudColors = true;      // the cloud carries the colour image's pixels
    bool colorImage = true;       // the frame set carries the colour frame
};

// Key frame i of `count` on a circle around the objects, 1.7 m up for even
// i and 0.9 m for odd i, looking at them.
util::SE3 denseScenePose(int i, int count);

// The key frame `id` seen from `cameraToWorld`; the cloud holds every
// `pixelStep`-th depth pixel that meets a surface, in camera coordinates.
mapping::KeyFrame denseKeyFrame(const RoomScene &scene, const util::SE3 &cameraToWorld, std::int64_t id,
    const DenseKeyFrameOptions &options = DenseKeyFrameOptions());

// A key frame at `cameraToWorld` whose cloud holds the given camera-frame
// points (and RGB colours and normals, when not empty); no colour frame.
mapping::KeyFrame pointKeyFrame(std::int64_t id, const util::SE3 &cameraToWorld,
    const std::vector<Eigen::Vector3f> &points, const std::vector<std::array<std::uint8_t, 3>> &colors = {},
    const std::vector<Eigen::Vector3f> &normals = {});

} // namespace test
} // namespace kelvaro

#endif
