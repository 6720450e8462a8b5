#ifndef KELVARO_TESTS_ODOMETRY_TRAIL_SCENE_HPP
#define KELVARO_TESTS_ODOMETRY_TRAIL_SCENE_HPP

// Small synthetic camera trails for the triangulation and measurement tests.

#include <array>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "odometry/trail_camera_pose.hpp"

namespace kelvaro {
namespace test {

// (w, x, y, z) of a rotation from world to IMU.
inline Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &worldToImu) {
    const Eigen::Quaterniond q(worldToImu);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// IMU axes: the camera looks along IMU +x; a small lever arm and tilt make
// the IMU-to-camera transform non-trivial.
inline Eigen::Matrix4d imuToCameraTransform(const Eigen::Vector3d &translation = Eigen::Vector3d(0.03, -0.01, 0.02)) {
    Eigen::Matrix3d A;
    A << 0, -1, 0,
         0, 0, -1,
         1, 0, 0;
    A = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitX()).toRotationMatrix() * A;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = A;
    T.block<3, 1>(0, 3) = translation;
    return T;
}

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
