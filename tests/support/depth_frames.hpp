#ifndef KELVARO_TESTS_SUPPORT_DEPTH_FRAMES_HPP
#define KELVARO_TESTS_SUPPORT_DEPTH_FRAMES_HPP

// (image, depth) frame sets of one pinhole camera in the rendered room, as
// an RGB-D sensor delivers them: the grey image and a 16-bit depth map
// registered to it (millimetres along the optical axis, 0 where the ray
// meets nothing) that carries the frame's depth frame.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "support/room_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace kelvaro {
namespace test {

// The room's depth map seen by a camera at `centre` with orientation
// `cameraToWorld` (walls only: pictures hang on them).
cv::Mat renderDepthMillimetres(const RoomScene &room, const PinholeIntrinsics &intrinsics,
    const Eigen::Matrix3d &cameraToWorld, const Eigen::Vector3d &centre);

// The frame set of `pair` (the image and its depth map, which must outlive
// it); `config` is created on first use and reused.
std::shared_ptr<tracker::FrameSet> imageDepthFrameSet(std::shared_ptr<tracker::FrameSetConfig> &config,
    const std::vector<cv::Mat> &pair, const std::shared_ptr<const tracker::Camera> &camera,
    const Eigen::Matrix4d &imuToCamera, double time, int number, const odometry::Parameters &parameters);

} // namespace test
} // namespace kelvaro

#endif
