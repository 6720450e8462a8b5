// Depth clouds of the room scene and the keyframe path that carries them.

#include "support/depth_scenes.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace test {

// The direction must be neither zero nor vertical: its cross product with world up would vanish
// and leave no x axis. For forward (1, 0, 0), x is (0, -1, 0) and y is (0, 0, -1), which points
// down.
util::SE3 lookingAlong(const Eigen::Vector3d &centre, const Eigen::Vector3d &forward) {
    const Eigen::Vector3d z = forward.normalized();
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r << x, y, z;
    return util::SE3(centre, Eigen::Quaterniond(r));
}

std::shared_ptr<util::PointCloud> depthCloud(const RoomScene &scene, const util::SE3 &cameraToWorld, int width,
    int height, double maxDistance, bool withNormals) {
    PinholeIntrinsics intrinsics;
    intrinsics.width = width;
    intrinsics.height = height;
    // Focal length scales with width, so resolution does not change the horizontal view; width 160
    // gives 96 pixels.
    intrinsics.focalLength = 0.6 * width;
    intrinsics.principalPointX = 0.5 * (width - 1);
    intrinsics.principalPointY = 0.5 * (height - 1);
    auto cloud = std::make_shared<util::PointCloud>();
    scene.depthPoints(intrinsics, cameraToWorld.rotationMatrix(), cameraToWorld.translation(), maxDistance,
        cloud->points, cloud->normals);
    if (!withNormals) cloud->normals.clear();
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &p : cloud->points) sum += p;
    // The guard avoids dividing by zero when nothing lies within range.
    if (!cloud->points.empty()) cloud->centroid = sum / static_cast<float>(cloud->points.size());
    return cloud;
}

util::SE3 depthPathPose(int i) {
    // Steps run 0 to 14 for i = 1 to 15, then 14 back to 0 for i = 16 to 30. The sine and cosine
    // terms below use i itself, so paired keyframes share x and y but differ slightly in height
    // and heading.
    const int step = i <= 15 ? i - 1 : 29 - (i - 1);
    const double s = 0.1 * step;
    const Eigen::Vector3d centre(0.2 + s, 0.5 + 0.3 * s, 1.5 + 0.05 * std::sin(i));
    const Eigen::Vector3d forward(-1, -1 + 0.05 * std::cos(0.7 * i), -0.5);
    return lookingAlong(centre, forward);
}

std::unique_ptr<slam::Map> depthPathMap(const RoomScene &scene, int count, int driftFrom, const util::SE3 &drift,
    int width, int height) {
    auto map = slam::Map::create();
    for (int i = 1; i <= count; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(i);
        keyFrame.time = i;
        // Drift multiplies on the left, moving poses in the world. It cancels in the relative pose
        // of two drifted neighbours, so only the link into driftFrom carries the jump.
        keyFrame.pose = i >= driftFrom ? drift * depthPathPose(i) : depthPathPose(i);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.pointCloud = depthCloud(scene, depthPathPose(i), width, height);
        if (i > 1) {
            map->setPreviousKeyFrame(i, i - 1);
            slam::LinkStatistics statistics{};
            for (std::size_t a = 0; a < 3; ++a) {
                // Fills the diagonals of two 3x3 blocks stored one after the other: entries 0, 4,
                // 8 and 9, 13, 17.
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

} // namespace test
} // namespace kelvaro
