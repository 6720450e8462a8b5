#ifndef KELVARO_TESTS_ICP_ICP_FIXTURES_HPP
#define KELVARO_TESTS_ICP_ICP_FIXTURES_HPP

// Depth clouds of the test room for the ICP tests: keyframes whose clouds a
// depth camera at their true pose saw, with a chosen map pose.

#include <cmath>
#include <memory>
#include <string>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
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

} // namespace icp_fixtures

#endif
