#ifndef KELVARO_TESTS_TRACKER_TRACKER_SCENE_HPP
#define KELVARO_TESTS_TRACKER_TRACKER_SCENE_HPP

// Frame sets of a textured plane seen by a moving pinhole camera (and a
// second camera 10 cm to its right), with the exact homographies of every
// view, for tracker tests and benchmarks.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "tests/tracker/synthetic_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace testing {

class PlaneScene {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 400;
    static constexpr double BASELINE = 0.1; // metres, camera 1 to the right of camera 0

    // `frames` views; step k moves the plane by k times `step` in camera
    // coordinates and turns the camera by k times `stepDegrees` (about y, and
    // half of it about z).
    PlaneScene(int cameraCount, int frames, unsigned textureSeed = 11,
        const Eigen::Vector3d &step = Eigen::Vector3d(0.01, -0.005, 0.005), double stepDegrees = 0.15)
        : cameraCount(cameraCount) {
        plane.cu = 800;
        plane.cv = 600;
        texture = makeNoiseTexture(1600, 1200, textureSeed);
        K << 400, 0, 319.5, 0, 400, 199.5, 0, 0, 1;
        camera = test::pinholeCamera(test::PinholeIntrinsics{400, 319.5, 199.5, WIDTH, HEIGHT});
        imuToCamera.push_back(Eigen::Matrix4d::Identity());
        Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
        second(0, 3) = -BASELINE;
        imuToCamera.push_back(second);
        for (int k = 0; k < frames; ++k) {
            const double angle = stepDegrees * k * M_PI / 180.0;
            const Eigen::Matrix3d R = (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()) *
                Eigen::AngleAxisd(0.5 * angle, Eigen::Vector3d::UnitZ())).toRotationMatrix();
            const Eigen::Vector3d t = step * static_cast<double>(k);
            std::vector<Eigen::Matrix3d> views;
            std::vector<cv::Mat> images;
            for (int c = 0; c < cameraCount; ++c) {
                const Eigen::Vector3d tc = t + imuToCamera[c].block<3, 1>(0, 3);
                views.push_back(plane.homography(K, R, tc));
                images.push_back(renderHomographyView(texture, views.back(), WIDTH, HEIGHT));
            }
            homographies.push_back(views);
            renders.push_back(images);
        }
        builder = std::make_shared<test::FrameSetBuilder>(
            std::vector<std::shared_ptr<const tracker::Camera>>(static_cast<std::size_t>(cameraCount), camera),
            imuToCamera);
        config = builder->config;
    }

    // Frame set of step k, fed through the configuration like the public
    // interface does. `visualization` attaches a debug record.
    std::shared_ptr<tracker::FrameSet> frameSet(int k, const odometry::Parameters &parameters,
        bool visualization = false) {
        auto set = builder->build(renders[static_cast<std::size_t>(k)], 0.1 * k, k, parameters);
        if (overlaps.empty()) {
            for (std::size_t c = 0; c < config->getCameraCount(); ++c) {
                for (const tracker::OverlapRect &r : config->getCameraEntry(c).overlaps) overlaps.push_back(r);
            }
        }
        if (visualization) set->visualization = std::make_shared<odometry::FrameVisualization>();
        return set;
    }

    // Where a pixel of (step a, camera ca) appears in (step b, camera cb).
    Eigen::Vector2d transfer(int a, int ca, int b, int cb, const Eigen::Vector2d &pixel) const {
        const Eigen::Matrix3d &from = homographies[static_cast<std::size_t>(a)][static_cast<std::size_t>(ca)];
        const Eigen::Matrix3d &to = homographies[static_cast<std::size_t>(b)][static_cast<std::size_t>(cb)];
        return testing::transfer(to * from.inverse(), pixel);
    }

    int cameraCount;
    TexturedPlane plane;
    cv::Mat texture;
    Eigen::Matrix3d K;
    std::shared_ptr<const tracker::Camera> camera;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<std::vector<Eigen::Matrix3d>> homographies;
    std::vector<std::vector<cv::Mat>> renders;
    std::shared_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::vector<tracker::OverlapRect> overlaps;
};

} // namespace testing
} // namespace kelvaro

#endif
