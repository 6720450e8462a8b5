#include "support/synthetic_map.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/camera_model.hpp"
#include "support/room_scene.hpp"
#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

std::unique_ptr<slam::Map> renderedMap(const SyntheticMapSettings &settings) {
    const RoomScene room;
    const Eigen::Vector3d centre = 0.5 * (room.settings().minCorner + room.settings().maxCorner);
    const SmoothTrajectory trajectory = SmoothTrajectory::handheld(centre);
    const Eigen::Matrix4d imuToCamera = imuToCameraTransform();
    const Eigen::Matrix3d cameraFromImu = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d cameraInImu = -cameraFromImu.transpose() * imuToCamera.topRightCorner<3, 1>();
    const PinholeIntrinsics &k = settings.intrinsics;

    auto map = slam::Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    // Camera 1 sees points of the keyframe (camera 0) frame shifted by -b in x.
    const Eigen::Vector3d toSecondCamera(-settings.stereoBaseline, 0, 0);
    if (settings.stereoBaseline > 0) {
        slam::Camera &second = map->addCamera(1);
        second.pose = util::SE3(toSecondCamera, Eigen::Quaterniond::Identity());
        second.model = slam::Camera::Model::create(0, nullptr, 0);
    }
    std::mt19937 random(settings.seed);
    std::normal_distribution<double> noise(0.0, settings.pixelNoise > 0 ? settings.pixelNoise / k.focalLength : 1.0);
    const auto noisy = [&](double value) {
        return static_cast<float>(settings.pixelNoise > 0 ? value + noise(random) : value);
    };
    const auto insideImage = [&](const Eigen::Vector3d &inCamera) {
        if (inCamera.z() < 0.1) return false;
        const double u = k.focalLength * inCamera.x() / inCamera.z() + k.principalPointX;
        const double v = k.focalLength * inCamera.y() / inCamera.z() + k.principalPointY;
        return u >= 0 && v >= 0 && u <= k.width - 1 && v <= k.height - 1;
    };
    struct View {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d cameraCentre;
        std::int32_t pointsBefore; // first id of the points made after it
    };
    std::vector<View, Eigen::aligned_allocator<View>> views;
    std::int32_t nextPoint = 1;
    for (std::int32_t id = 1; id <= settings.keyFrames; ++id) {
        const TrajectoryState state = trajectory.at(id * settings.interval);
        const Eigen::Matrix3d cameraToWorld = state.imuToWorld * cameraFromImu.transpose();
        const Eigen::Vector3d cameraCentre = state.position + state.imuToWorld * cameraInImu;
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.frameNumber = id;
        keyFrame.time = state.time;
        keyFrame.pose = util::SE3(cameraCentre, Eigen::Quaterniond(cameraToWorld)).normalized();
        keyFrame.vioPose = keyFrame.pose;
        if (settings.velocities) map->addVelocityAndBiases(id).velocity() = state.velocity;
        if (id > 1) {
            const slam::KeyFrame &previous = map->keyFrame(id - 1, false);
            map->setPreviousKeyFrame(id, id - 1);
            slam::LinkStatistics statistics{};
            statistics.fill(1e-4f);
            slam::KeyFrameLink link =
                slam::makeKeyFrameLinkKind1(keyFrame.pose.inverse() * previous.pose, statistics);
            slam::swapKeyFrameLink(link, map->addLink(id - 1, id));
        }

        // New points on a grid of this keyframe's pixels.
        for (int row = 0; row < settings.gridRows; ++row) {
            for (int column = 0; column < settings.gridColumns; ++column) {
                const double u = (column + 0.5) * k.width / settings.gridColumns;
                const double v = (row + 0.5) * k.height / settings.gridRows;
                const Eigen::Vector3d ray((u - k.principalPointX) / k.focalLength,
                    (v - k.principalPointY) / k.focalLength, 1.0);
                double t = 0;
                int face = 0;
                if (!room.intersect(cameraCentre, cameraToWorld * ray, t, face)) continue;
                map->addMapPoint(nextPoint++).position = cameraCentre + t * (cameraToWorld * ray);
            }
        }
        views.push_back({cameraToWorld, cameraCentre, nextPoint});
    }

    // Each keyframe observes every point inside its image (made by then,
    // unless later points are observed too).
    for (std::int32_t id = 1; id <= settings.keyFrames; ++id) {
        const View &view = views[static_cast<std::size_t>(id - 1)];
        for (const auto &entry : map->mapPoints()) {
            if (!settings.observeLaterPoints && entry.first >= view.pointsBefore) break;
            const Eigen::Vector3d inCamera = view.cameraToWorld.transpose() * (entry.second.position - view.cameraCentre);
            if (!insideImage(inCamera)) continue;
            slam::KeyFrameObservation &observation = map->addObservation(id, entry.first);
            observation.depth = static_cast<float>(inCamera.norm());
            observation.pixels.push_back({0, noisy(inCamera.x() / inCamera.z()), noisy(inCamera.y() / inCamera.z())});
            const Eigen::Vector3d inSecond = inCamera + toSecondCamera;
            if (settings.stereoBaseline > 0 && insideImage(inSecond)) {
                observation.pixels.push_back({1, noisy(inSecond.x() / inSecond.z()), noisy(inSecond.y() / inSecond.z())});
            }
        }
    }
    return map;
}

void perturbMap(slam::Map &map, std::int32_t keep, double metres, double degrees, double pointMetres, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    const auto unit = [&]() {
        return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
    };
    for (auto &entry : map.keyFrames()) {
        if (entry.first == keep) continue;
        const Eigen::Vector3d shift = metres * unit();
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(degrees * M_PI / 180.0, unit()));
        slam::KeyFrame &keyFrame = entry.second;
        keyFrame.pose = util::SE3(
            keyFrame.pose.translation() + shift, (turn * keyFrame.pose.quaternion()).normalized());
    }
    for (auto &entry : map.mapPoints()) entry.second.position += pointMetres * unit();
}

} // namespace test
} // namespace kelvaro
