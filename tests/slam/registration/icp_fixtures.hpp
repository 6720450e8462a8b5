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
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "support/depth_scenes.hpp"
#include "support/room_scene.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace icp_fixtures {

using namespace kelvaro;

constexpr double kDegree = M_PI / 180.0;

using test::depthCloud;
using test::lookingAlong;
inline util::SE3 pathPose(int i) { return test::depthPathPose(i); }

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

inline std::unique_ptr<slam::Map> pathMap(int count, int driftFrom, const util::SE3 &drift) {
    return test::depthPathMap(room(), count, driftFrom, drift);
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
