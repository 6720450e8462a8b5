/*
 * Builds a row of pinhole cameras as tracker frames and computes the pixel where a world point
 * should appear in each. The frames share one camera model and differ in the sideways offset of
 * their IMU-to-camera transform. The rig owns entries and frames but hands out plain pointers and
 * references, so it must outlive their users.
 */
#ifndef KELVARO_TESTS_ODOMETRY_VISUAL_CAMERA_RIG_HPP
#define KELVARO_TESTS_ODOMETRY_VISUAL_CAMERA_RIG_HPP

// A stereo pair of pinhole cameras as frames of one frame set.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual/trail_camera_pose.hpp"
#include "support/camera_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "trail_scene.hpp"

namespace kelvaro {
namespace test {

struct CameraRig {
    static constexpr double FOCAL_LENGTH = 400.0;
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;

    std::vector<std::unique_ptr<tracker::FrameSetConfig::CameraEntry>> entries;
    std::vector<std::unique_ptr<tracker::FrameImpl>> frames;

    explicit CameraRig(int cameras = 2, double baseline = 0.1) {
        std::shared_ptr<const tracker::Camera> camera =
            pinholeCamera(PinholeIntrinsics{FOCAL_LENGTH, WIDTH / 2.0, HEIGHT / 2.0, WIDTH, HEIGHT});
        for (int i = 0; i < cameras; ++i) {
            auto entry = std::make_unique<tracker::FrameSetConfig::CameraEntry>();
            entry->index = i;
            entry->width = WIDTH;
            entry->height = HEIGHT;
            Eigen::Vector3d lever(0.03, -0.01, 0.02);
            // The offset belongs to the transform into camera axes, so moving a camera right
            // lowers x: with baseline 0.1 it is 0.03 for camera 0 and -0.07 for camera 1.
            lever.x() -= baseline * i; // camera i sits baseline x i to the right
            entry->imuToCamera = imuToCameraTransform(lever);
            auto frame = std::make_unique<tracker::FrameImpl>();
            frame->camera = camera;
            // This plain pointer stays valid after the move below, because the entry's heap
            // address does not change when ownership moves or the vector grows.
            frame->cameraEntry = entry.get();
            entries.push_back(std::move(entry));
            frames.push_back(std::move(frame));
        }
    }

    odometry::TrailFrames trailFrames() const {
        odometry::TrailFrames out;
        for (const auto &f : frames) out.push_back(f.get());
        return out;
    }

    // Needs a rig built with at least one camera.
    const tracker::Camera &camera() const { return *frames[0]->camera; }

    // Pixel of a world point seen from a filter pose through camera i.
    bool pixelOf(const FilterPose &pose, int i, const Eigen::Vector3d &point, Eigen::Vector2d &pixel) const {
        const odometry::TrailCameraPose cameraPose =
            odometry::cameraPoseOf(pose.position, pose.orientation, entries[i]->imuToCamera);
        const Eigen::Vector3d inCamera = cameraPose.worldToCamera * (point - cameraPose.centre);
        // A point in or behind the camera plane has no image, and pixel is left unwritten.
        if (inCamera.z() <= 0) return false;
        return camera().rayToPixel(inCamera, pixel);
    }
};

} // namespace test
} // namespace kelvaro

#endif
