#ifndef KELVARO_TESTS_TRACKER_STEREO_RIG_SCENE_HPP
#define KELVARO_TESTS_TRACKER_STEREO_RIG_SCENE_HPP

// Track lists of a moving stereo rig looking at random points, with exact
// pixels, for the outlier-rejection tests. The world frame is the rig (IMU)
// frame at the reference time; camera 1 sits 10 cm to the right of camera 0.

#include <memory>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace testing {

constexpr int RIG_WIDTH = 640;
constexpr int RIG_HEIGHT = 480;

inline std::shared_ptr<const tracker::Camera> rigCamera() {
    return test::pinholeCamera(test::PinholeIntrinsics{400, 319.5, 239.5, RIG_WIDTH, RIG_HEIGHT});
}

// A frame set whose frames carry a camera and the rig's extrinsics.
struct RigFrames {
    RigFrames(int cameraCount, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const odometry::Parameters &parameters)
        : config(tracker::FrameSetConfig::buildEmpty()), set(std::make_unique<tracker::FrameSet>()) {
        const auto camera = rigCamera();
        set->resizeFrames(static_cast<std::size_t>(cameraCount));
        set->config = config;
        std::vector<std::uint64_t> frameToCamera;
        for (int c = 0; c < cameraCount; ++c) {
            tracker::FrameImpl &frame = *set->frames[static_cast<std::size_t>(c)];
            frame.camera = camera;
            frame.width = RIG_WIDTH;
            frame.height = RIG_HEIGHT;
            frame.hasData = true;
            frameToCamera.push_back(static_cast<std::uint64_t>(c));
        }
        config->update(*set, frameToCamera, imuToCamera, {}, parameters);
        // Frames without bitmaps: list them directly, by camera.
        for (auto &frame : set->frames) frames.push_back(frame.get());
    }

    std::shared_ptr<tracker::FrameSetConfig> config;
    std::unique_ptr<tracker::FrameSet> set;
    std::vector<tracker::FrameImpl *> frames;
};

inline std::vector<Eigen::Matrix4d> rigExtrinsics() {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(0, 3) = -0.1;
    return {Eigen::Matrix4d::Identity(), second};
}

// Pixel of a world point seen by camera c of the rig at pose
// (x_imu = R x_world + t); false when it is not in view.
inline bool rigPixel(const Eigen::Matrix3d &R, const Eigen::Vector3d &t, const Eigen::Matrix4d &imuToCamera,
    const Eigen::Vector3d &world, tracker::Feature::Point &pixel) {
    const Eigen::Vector3d imu = R * world + t;
    const Eigen::Vector3d camera = imuToCamera.topLeftCorner<3, 3>() * imu + imuToCamera.topRightCorner<3, 1>();
    if (camera.z() < 0.1) return false;
    const double x = 400 * camera.x() / camera.z() + 319.5;
    const double y = 400 * camera.y() / camera.z() + 239.5;
    if (x < 0 || y < 0 || x >= RIG_WIDTH || y >= RIG_HEIGHT) return false;
    pixel.x = static_cast<float>(x);
    pixel.y = static_cast<float>(y);
    return true;
}

// Reference and current track lists of one motion step: stereo tracks seen by
// both cameras at both times, and (from `monoEvery`-th point on) tracks that
// only camera 0 sees. The index map is the identity.
struct RigTracks {
    std::vector<Eigen::Vector3d> world;
    std::vector<tracker::Feature> reference;
    std::vector<tracker::Feature> current;
    std::vector<std::uint64_t> indexMap;
};

inline RigTracks makeRigTracks(std::mt19937 &rng, int count, const Eigen::Matrix3d &R, const Eigen::Vector3d &t,
    int monoEvery = 0) {
    const auto extrinsics = rigExtrinsics();
    RigTracks tracks;
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> depth(2, 10);
    while (static_cast<int>(tracks.reference.size()) < count) {
        const double z = depth(rng);
        const Eigen::Vector3d world(unit(rng) * 0.7 * z, unit(rng) * 0.5 * z, z);
        tracker::Feature reference, current;
        if (!rigPixel(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), extrinsics[0], world, reference.point[0])
            || !rigPixel(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), extrinsics[1], world, reference.point[1])
            || !rigPixel(R, t, extrinsics[0], world, current.point[0])
            || !rigPixel(R, t, extrinsics[1], world, current.point[1])) {
            continue;
        }
        const bool mono = monoEvery > 0 && static_cast<int>(tracks.reference.size()) % monoEvery == monoEvery - 1;
        for (tracker::Feature *f : {&reference, &current}) {
            f->id = static_cast<int>(tracks.reference.size()) + 1;
            f->camera = {0, mono ? -1 : 1};
            f->status = {tracker::TrackStatus::TRACKED, mono ? tracker::TrackStatus::NONE : tracker::TrackStatus::TRACKED};
            if (mono) f->point[1] = {-1, -1};
        }
        tracks.world.push_back(world);
        tracks.indexMap.push_back(tracks.reference.size());
        tracks.reference.push_back(reference);
        tracks.current.push_back(current);
    }
    return tracks;
}

} // namespace testing
} // namespace kelvaro

#endif
