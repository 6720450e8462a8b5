/*
 * Renders depth maps of the room and packs an image with its depth map into one frame set. Casting
 * one ray per pixel gives metres, stored as whole millimetres; the frame set carries the scale of
 * 0.001 that turns them back. Frame 0 is the image and frame 1 the depth map, and the
 * configuration update and the depth frame rely on that order.
 */
#include "support/depth_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace test {

cv::Mat renderDepthMillimetres(const RoomScene &room, const PinholeIntrinsics &in,
    const Eigen::Matrix3d &cameraToWorld, const Eigen::Vector3d &centre) {
    // Starting from zero lets a ray that hits nothing simply skip its pixel.
    cv::Mat depth(in.height, in.width, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            const Eigen::Vector3d ray(
                (x - in.principalPointX) / in.focalLength, (y - in.principalPointY) / in.focalLength, 1.0);
            double t = 0;
            int face = 0;
            // The ray has z = 1: t is the depth along the optical axis.
            if (!room.intersect(centre, cameraToWorld * ray, t, face)) continue;
            // Rounds to the nearest millimetre, so 2.3456 m becomes 2346. The clamp keeps depths
            // beyond 65.535 m from overflowing 16 bits.
            depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::min(65535.0, std::round(t * 1000.0)));
        }
    }
    return depth;
}

std::shared_ptr<tracker::FrameSet> imageDepthFrameSet(std::shared_ptr<tracker::FrameSetConfig> &config,
    const std::vector<cv::Mat> &pair, const std::shared_ptr<const tracker::Camera> &camera,
    const Eigen::Matrix4d &imuToCamera, double time, int number, const odometry::Parameters &parameters) {
    // The pointer is taken by reference, so the configuration made here reaches the caller and
    // serves the next call.
    if (!config) config = tracker::FrameSetConfig::buildEmpty();
    auto set = std::make_shared<tracker::FrameSet>();
    set->resizeFrames(2);
    set->config = config;
    set->time = time;
    set->number = number;
    set->inputIndex = number;
    for (std::size_t i = 0; i < 2; ++i) {
        // The at() call throws if the pair has fewer than two images.
        cv::Mat header = pair.at(i); // shares the caller's pixels
        set->frames[i]->bitmap = util::Bitmap::createReference(header);
        set->frames[i]->camera = camera;
        set->frames[i]->hasData = true;
    }
    set->frames[1]->isDepthMap = true;
    set->frames[1]->depthScale = 0.001;
    config->update(*set, {0, 1}, {imuToCamera, imuToCamera}, {}, parameters);
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(parameters);
    // The same camera twice and an identity transform state that depth and image share one
    // viewpoint.
    depth->initialize(pair.at(0).cols, pair.at(0).rows, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    depth->setDepthBitmap(set->frames[1]->bitmap, nullptr);
    set->frames[1]->depthFrame = depth;
    return set;
}

} // namespace test
} // namespace kelvaro
