// Keyframe geometry for SLAM (see slam_keyframe_geometry.hpp).

#include "odometry/session/slam_keyframe_geometry.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace odometry {

// Each pose takes 7 consecutive rows, position first and quaternion after: with camOffset 20, a =
// 0 and b = 1, the blocks start at 20 and 27. The result starts as zeros, so an early return hands
// back the all-zero answer.
std::array<double, 18> relativePoseUncertainty(const Eigen::MatrixXd &covariance, int camOffset, int a, int b,
    const Eigen::Matrix3d &imuToCameraRotation, const Eigen::Vector4d &orientationB) {
    std::array<double, 18> out{};
    const Eigen::Index ia = camOffset + 7 * a;
    const Eigen::Index ib = camOffset + 7 * b;
    const Eigen::Matrix<double, 7, 7> saa = covariance.block<7, 7>(ia, ia);
    const Eigen::Matrix<double, 7, 7> sab = covariance.block<7, 7>(ia, ib);
    const Eigen::Matrix<double, 7, 7> sba = covariance.block<7, 7>(ib, ia);
    const Eigen::Matrix<double, 7, 7> sbb = covariance.block<7, 7>(ib, ib);
    if (!sbb.allFinite()) return out;
    // Conditional covariance of a given b: C = Saa - Sab Sbb^-1 Sba.
    const Eigen::LDLT<Eigen::Matrix<double, 7, 7>> ldlt(sbb);
    // A semi-definite block factorises with zero pivots; its inverse would
    // be meaningless.
    const Eigen::Matrix<double, 7, 1> pivots = ldlt.vectorD();
    // The limit is relative to the largest pivot: with a largest of 1e-2, the smallest must exceed
    // 1e-16. Writing the test negated also rejects NaN pivots, and an all-zero block fails because
    // 0 > 0 is false.
    if (ldlt.info() != Eigen::Success || !(pivots.minCoeff() > 1e-14 * pivots.cwiseAbs().maxCoeff())) return out;
    const Eigen::Matrix<double, 7, 7> sbbInverse = ldlt.solve(Eigen::Matrix<double, 7, 7>::Identity());
    const Eigen::Matrix<double, 7, 7> c = saa - sab * sbbInverse * sba;
    const Eigen::Matrix3d rotation = c.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d g = imuToCameraRotation * quaternionToRotationMatrix(orientationB);
    const Eigen::Matrix3d position = g * c.block<3, 3>(0, 0) * g.transpose();
    // Both blocks are checked before either is written, so a caller does not get one valid block
    // beside a zero one.
    if (!rotation.allFinite() || !position.allFinite()) return out;
    Eigen::Map<Eigen::Matrix3d>(out.data()) = rotation;
    Eigen::Map<Eigen::Matrix3d>(out.data() + 9) = position;
    return out;
}

// The filter's velocity belongs to the IMU, so the camera's adds the rotation rate crossed with
// the lever arm. At 1 rad/s about z, an offset of 0.1 m along x adds 0.1 m/s along y.
std::array<double, 6> cameraMotion(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &gyroscopeBias,
    const Eigen::Vector4d &orientation, const Eigen::Vector3d &velocity, const Eigen::Matrix4d &imuToCamera) {
    const Eigen::Matrix3d r = quaternionToRotationMatrix(orientation);
    const Eigen::Matrix3d a = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = imuToCamera.topRightCorner<3, 1>();
    const Eigen::Vector3d bodyRate = gyroscope - gyroscopeBias;
    const Eigen::Vector3d worldRate = r.transpose() * bodyRate;
    // The camera centre relative to the IMU, in world axes.
    const Eigen::Vector3d offset = r.transpose() * (-a.transpose() * t);
    const Eigen::Vector3d angular = a * bodyRate;
    const Eigen::Vector3d linear = a * r * (velocity + worldRate.cross(offset));
    return {linear.x(), linear.y(), linear.z(), angular.x(), angular.y(), angular.z()};
}

// A point at (0, 0, 2) seen by a camera moving at 0.4 m/s along x flows at 0.4 / 2 = 0.2, which
// scores -10.
float keyframeScore(
    const std::vector<tracker::Feature> &features, const tracker::Camera &camera, const std::array<double, 6> &motion) {
    const Eigen::Vector3d velocity(motion[0], motion[1], motion[2]);
    const Eigen::Vector3d angular(motion[3], motion[4], motion[5]);
    float sum = 0;
    int count = 0;
    for (const tracker::Feature &feature : features) {
        // The negated comparison skips NaN depths as well as missing ones.
        if (!(feature.depth >= 2e-6f)) continue;
        Eigen::Vector3d ray;
        const Eigen::Vector2d pixel(feature.point[0].x, feature.point[0].y);
        if (!camera.pixelToRay(pixel, ray)) continue;
        const Eigen::Vector3d p = static_cast<double>(feature.depth) * ray;
        // Points behind the camera or almost in its plane would make the division by z
        // meaningless.
        if (p.z() < 1e-6) continue;
        // Image motion of a static point seen by a moving camera.
        const Eigen::Vector3d flow = -velocity - angular.cross(p);
        sum += static_cast<float>(flow.head<2>().norm() / p.z());
        ++count;
    }
    // This ranks below a measured score as long as the mean speed stays under 20000.
    if (count == 0) return -1000000.0f;
    return -50.0f * sum / static_cast<float>(count);
}

// The strict comparison keeps the earliest of equal scores: {-10, -4, -4} gives 1. An empty list
// also gives 0, so the caller must check for it before indexing.
std::size_t bestKeyFrameCandidate(const std::vector<float> &scores) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[best]) best = i;
    }
    return best;
}

} // namespace odometry
} // namespace kelvaro
