#ifndef KELVARO_TESTS_SUPPORT_MAPPING_SCENE_HPP
#define KELVARO_TESTS_SUPPORT_MAPPING_SCENE_HPP

// What the mapper reads, made by hand: a SLAM map whose keyframes observe map
// points through live camera models, and the tracker frame set each keyframe
// came from (grey images, optionally a second camera, colour and depth).
// Header-only, so that the Python test fixtures and the benchmarks can use
// it without the test-support library.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "tests/support/fixed_frame_set_config.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace test {

struct MappingSceneOptions {
    int width = 64;
    int height = 48;
    double focalLength = 50.0;
    bool stereo = false;     // a second camera, 0.1 m to the right of the first
    bool color = false;      // camera 0 also delivers an RGB image
    bool depth = false;      // a 16-bit depth image on frame 0
    bool depthInPrimary = false; // the depth is registered to camera 0 (second depth pair)
    int depthWidth = 64;
    int depthHeight = 48;
    double depthScale = 0.001; // metres per depth unit
};

class MappingScene {
public:
    explicit MappingScene(const MappingSceneOptions &options = MappingSceneOptions())
        : options(options), map(slam::Map::create()) {
        tracker::CameraModelParameters intrinsics;
        intrinsics.focalLengthX = intrinsics.focalLengthY = options.focalLength;
        intrinsics.principalPointX = (options.width - 1) * 0.5;
        intrinsics.principalPointY = (options.height - 1) * 0.5;
        const int cameraCount = options.stereo ? 2 : 1;
        for (int i = 0; i < cameraCount; ++i) {
            cameras.push_back(tracker::Camera::build(intrinsics, options.width, options.height));
            slam::Camera &camera = map->addCamera(i);
            camera.id = static_cast<std::uint32_t>(i);
            camera.model = slam::Camera::Model::wrap(0, cameras.back());
            auto entry = std::make_unique<tracker::FrameSetConfig::CameraEntry>();
            entry->index = i;
            entry->width = options.width;
            entry->height = options.height;
            entry->imuToCamera = Eigen::Matrix4d::Identity();
            // Camera 1's centre sits at x = +0.1 in camera 0's frame.
            if (i == 1) entry->imuToCamera(0, 3) = -0.1;
            entries.push_back(std::move(entry));
        }
        config->legacyList.clear();
        for (int i = 0; i < cameraCount; ++i) config->legacyList.push_back(static_cast<std::uint64_t>(i));
        if (options.depth && options.depthInPrimary) config->second = {{0, 0}};
        frameSet.resizeFrames(static_cast<std::size_t>(cameraCount));
        refill(0.0, 0);
    }

    // Refills the frame set with fresh images for frame `number`: grey value
    // `number` (mod 256) in every image, depth 1000 units everywhere.
    void refill(double time, int number) {
        frameSet.reset(time, number, config);
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            tracker::FrameImpl &frame = *frameSet.frames[i];
            frame.hasData = true;
            frame.camera = cameras[i];
            frame.cameraEntry = entries[i].get();
            frame.bitmap = util::Bitmap::createZeroed(options.width, options.height, 1, util::ChannelDataType::UINT8);
            frame.bitmap->asMat().setTo(cv::Scalar(number % 256));
        }
        tracker::FrameImpl &first = *frameSet.frames[0];
        if (options.color) {
            first.colorBitmap = util::Bitmap::createZeroed(options.width, options.height, 3, util::ChannelDataType::UINT8);
            first.colorBitmap->asMat().setTo(cv::Scalar(10, 20, 30));
        }
        if (options.depth) {
            std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(parameters);
            const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
            depth->initialize(options.depthWidth, options.depthHeight, options.depthScale, options.depthInPrimary,
                cameras[0], cameras[0], identity, nullptr);
            auto bitmap = std::shared_ptr<util::Bitmap>(
                util::Bitmap::createZeroed(options.depthWidth, options.depthHeight, 1, util::ChannelDataType::UINT16));
            bitmap->asMat().setTo(cv::Scalar(1000));
            depth->setDepthBitmap(bitmap, nullptr);
            first.depthFrame = depth;
        }
    }

    // A committed keyframe at `pose` (camera 0 to world) that observes, with
    // every camera, `pointCount` map points from `firstPointId` on, spread
    // over a plane 2 m ahead. The frame set is refilled for it.
    slam::KeyFrame &addKeyFrame(std::int32_t id, const util::SE3 &pose, int pointCount, std::int32_t firstPointId) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id * 0.5;
        keyFrame.frameNumber = id;
        keyFrame.pose = pose;
        keyFrame.vioPose = pose;
        for (int k = 0; k < pointCount; ++k) observe(id, firstPointId + k);
        refill(keyFrame.time, id);
        return keyFrame;
    }

    // Keyframe `keyFrameId` observes map point `pointId` with every camera
    // (the point is made when new).
    void observe(std::int32_t keyFrameId, std::int32_t pointId) {
        const slam::KeyFrame &keyFrame = map->keyFrame(keyFrameId, false);
        if (!map->hasMapPoint(pointId)) {
            const double u = (pointId % 17) / 17.0 - 0.5;
            const double v = (pointId % 13) / 13.0 - 0.5;
            map->addMapPoint(pointId).position = keyFrame.pose.transformPoint(Eigen::Vector3d(u, v, 2.0));
        }
        const Eigen::Vector3d world = map->mapPoint(pointId).position;
        slam::KeyFrameObservation &observation = map->addObservation(keyFrameId, pointId);
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            // Camera c's centre is at x = 0.1 c in camera 0's frame.
            const Eigen::Vector3d p = keyFrame.pose.inverse().transformPoint(world) - Eigen::Vector3d(0.1 * c, 0, 0);
            observation.pixels.push_back({static_cast<std::int32_t>(c), static_cast<float>(p.x() / p.z()),
                static_cast<float>(p.y() / p.z())});
        }
    }

    MappingSceneOptions options;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<std::unique_ptr<tracker::FrameSetConfig::CameraEntry>> entries;
    std::shared_ptr<FixedFrameSetConfig> config = std::make_shared<FixedFrameSetConfig>();
    tracker::FrameSet frameSet;
};

inline util::SE3 mappingPose(double x, double yawRadians) {
    return util::SE3(Eigen::Vector3d(x, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(yawRadians, Eigen::Vector3d::UnitY())));
}

} // namespace test
} // namespace kelvaro

#endif
