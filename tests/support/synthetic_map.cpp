#include "support/synthetic_map.hpp"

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
        map->addVelocityAndBiases(id).velocity() = state.velocity;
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

        // This keyframe observes every point inside its image.
        for (const auto &entry : map->mapPoints()) {
            const Eigen::Vector3d inCamera = cameraToWorld.transpose() * (entry.second.position - cameraCentre);
            if (inCamera.z() < 0.1) continue;
            const double u = k.focalLength * inCamera.x() / inCamera.z() + k.principalPointX;
            const double v = k.focalLength * inCamera.y() / inCamera.z() + k.principalPointY;
            if (u < 0 || v < 0 || u > k.width - 1 || v > k.height - 1) continue;
            slam::KeyFrameObservation &observation = map->addObservation(id, entry.first);
            observation.depth = static_cast<float>(inCamera.norm());
            observation.pixels.push_back(
                {0, static_cast<float>(inCamera.x() / inCamera.z()), static_cast<float>(inCamera.y() / inCamera.z())});
        }
    }
    return map;
}

} // namespace test
} // namespace kelvaro
