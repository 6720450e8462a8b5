#ifndef KELVARO_TESTS_ICP_ICP_FIXTURES_HPP
#define KELVARO_TESTS_ICP_ICP_FIXTURES_HPP

// Depth clouds of the test room for the ICP tests: keyframes whose clouds a
// depth camera at their true pose saw, with a chosen map pose.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_records.hpp"
#include "support/room_scene.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace icp_fixtures {

using namespace kelvaro;

constexpr double kDegree = M_PI / 180.0;

inline const test::RoomScene &room() {
    static const test::RoomScene scene([] {
        test::RoomSettings settings;
        settings.texelSize = 0.1; // only the geometry is used
        return settings;
    }());
    return scene;
}

// A corridor 40 m long along x, 2 m wide, 2.5 m high.
inline const test::RoomScene &corridor() {
    static const test::RoomScene scene([] {
        test::RoomSettings settings;
        settings.minCorner = Eigen::Vector3d(-20, -1, 0);
        settings.maxCorner = Eigen::Vector3d(20, 1, 2.5);
        settings.texelSize = 0.1;
        return settings;
    }());
    return scene;
}

// Camera looking along `forward` with image x to the right of it and
// image y down (world z up); returned as camera-to-world.
inline util::SE3 lookingAlong(const Eigen::Vector3d &centre, const Eigen::Vector3d &forward) {
    const Eigen::Vector3d z = forward.normalized();
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r << x, y, z;
    return util::SE3(centre, Eigen::Quaterniond(r));
}

// About width x height points (fewer where rays pass maxDistance).
inline std::shared_ptr<util::PointCloud> depthCloud(const test::RoomScene &scene, const util::SE3 &cameraToWorld,
    int width = 160, int height = 125, double maxDistance = 8.0, bool withNormals = true) {
    test::PinholeIntrinsics intrinsics;
    intrinsics.width = width;
    intrinsics.height = height;
    intrinsics.focalLength = 0.6 * width;
    intrinsics.principalPointX = 0.5 * (width - 1);
    intrinsics.principalPointY = 0.5 * (height - 1);
    auto cloud = std::make_shared<util::PointCloud>();
    scene.depthPoints(intrinsics, cameraToWorld.rotationMatrix(), cameraToWorld.translation(), maxDistance,
        cloud->points, cloud->normals);
    if (!withNormals) cloud->normals.clear();
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &p : cloud->points) sum += p;
    if (!cloud->points.empty()) cloud->centroid = sum / static_cast<float>(cloud->points.size());
    return cloud;
}

// A rotation of `degrees` about axis and a translation.
inline util::SE3 offset(const Eigen::Vector3d &translation, const Eigen::Vector3d &axis, double degrees) {
    return util::SE3(translation, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis.normalized())));
}

inline double angleDegrees(const util::SE3 &a, const util::SE3 &b) {
    return a.quaternion().normalized().angularDistance(b.quaternion().normalized()) / kDegree;
}

inline double distance(const util::SE3 &a, const util::SE3 &b) { return (a.translation() - b.translation()).norm(); }

// A keyframe with the cloud seen from truePose, placed at mapPose.
inline slam::KeyFrame keyFrameAt(std::uint32_t id, const util::SE3 &mapPose, std::shared_ptr<util::PointCloud> cloud) {
    slam::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.pose = mapPose;
    keyFrame.pointCloud = std::move(cloud);
    return keyFrame;
}

// Keyframe i (1-based) of a path that goes out along x for 15 keyframes and
// comes back, always facing the room corner (-3, -3, 0): keyframe 31 - i
// stands where keyframe i stood (for i up to 15).
inline util::SE3 pathPose(int i) {
    const int step = i <= 15 ? i - 1 : 29 - (i - 1);
    const double s = 0.1 * step;
    const Eigen::Vector3d centre(0.2 + s, 0.5 + 0.3 * s, 1.5 + 0.05 * std::sin(i));
    const Eigen::Vector3d forward(-1, -1 + 0.05 * std::cos(0.7 * i), -0.5);
    return lookingAlong(centre, forward);
}

// count keyframes along pathPose with linked odometry and depth clouds (80 x
// 60); keyframes from `driftFrom` on are placed with `drift` applied (the
// odometry jumped there), the clouds are always seen from the true poses.
inline std::unique_ptr<slam::Map> pathMap(int count, int driftFrom, const util::SE3 &drift) {
    auto map = slam::Map::create();
    for (int i = 1; i <= count; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(i);
        keyFrame.time = i;
        keyFrame.pose = i >= driftFrom ? drift * pathPose(i) : pathPose(i);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.pointCloud = depthCloud(room(), pathPose(i), 80, 60);
        if (i > 1) {
            map->setPreviousKeyFrame(i, i - 1);
            slam::LinkStatistics statistics{};
            for (std::size_t a = 0; a < 3; ++a) {
                statistics[4 * a] = 1e4f;
                statistics[9 + 4 * a] = 1e4f;
            }
            slam::KeyFrameLink link =
                slam::makeKeyFrameLinkKind1(keyFrame.pose.inverse() * map->keyFrame(i - 1, false).pose, statistics);
            slam::swapKeyFrameLink(link, map->addLink(i - 1, i));
        }
    }
    return map;
}

// Distance of a world point to the nearest face of the room.
inline double distanceToRoom(const Eigen::Vector3d &p, const test::RoomScene &scene = room()) {
    double nearest = INFINITY;
    for (int a = 0; a < 3; ++a) {
        nearest = std::min(nearest, std::abs(p(a) - scene.settings().minCorner(a)));
        nearest = std::min(nearest, std::abs(p(a) - scene.settings().maxCorner(a)));
    }
    return nearest;
}

} // namespace icp_fixtures

#endif
