#ifndef KELVARO_TESTS_ODOMETRY_VISUAL_TRAIL_SCENE_HPP
#define KELVARO_TESTS_ODOMETRY_VISUAL_TRAIL_SCENE_HPP

// Small synthetic camera trails for the triangulation and measurement tests.

#include <array>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "support/camera_rig.hpp"

namespace kelvaro {
namespace test {

// (w, x, y, z) of a rotation from world to IMU.
inline Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &worldToImu) {
    const Eigen::Quaterniond q(worldToImu);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Camera rigs look along IMU +x through `imuToCameraTransform` (shared test
// support), with a small lever arm and tilt.

struct FilterPose {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // (w, x, y, z), world to IMU
};

// Poses along a gentle curve, moving sideways past points ahead (+x).
inline std::vector<FilterPose> trailPoses(int count, double step = 0.15) {
    std::vector<FilterPose> poses;
    for (int i = 0; i < count; ++i) {
        const double s = i * step;
        const Eigen::Matrix3d imuToWorld = (Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d::UnitZ())
            * Eigen::AngleAxisd(0.02 * i, Eigen::Vector3d::UnitY())).toRotationMatrix();
        poses.push_back({Eigen::Vector3d(0.1 * s, s, 0.05 * s * s), quaternionOf(imuToWorld.transpose())});
    }
    return poses;
}

// A camera record with an explicitly given centre (held fixed when the
// rotation changes), as the midpoint and stereo kernels differentiate.
inline odometry::TrailCameraPose poseWithCentre(const Eigen::Vector3d &centre, const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera)
{
    odometry::TrailCameraPose pose = odometry::cameraPoseOf(Eigen::Vector3d::Zero(), orientation, imuToCamera);
    pose.centre = centre;
    return pose;
}

inline Eigen::Vector2d project(const odometry::TrailCameraPose &pose, const Eigen::Vector3d &point) {
    const Eigen::Vector3d p = pose.worldToCamera * (point - pose.centre);
    return p.head<2>() / p.z();
}

} // namespace test
} // namespace kelvaro

#endif
