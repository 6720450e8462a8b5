#ifndef KELVARO_UTIL_SE3_HPP
#define KELVARO_UTIL_SE3_HPP

// Rigid transforms shared by every subsystem that handles poses. A transform T
// maps p to R(T) p + t(T). The quaternion is kept as four doubles (x, y, z, w),
// which is also Eigen's coefficient order; unit length is the caller's duty
// (see normalized()).

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace kelvaro {
namespace util {

// Rotation matrix of a quaternion as stored, without normalising it:
//   [1 - 2(y² + z²)   2(xy - zw)       2(xz + yw)    ]
//   [2(xy + zw)       1 - 2(x² + z²)   2(yz - xw)    ]
//   [2(xz - yw)       2(yz + xw)       1 - 2(x² + y²)]
// A zero quaternion gives the identity.
Eigen::Matrix3d quaternionRotationMatrix(const Eigen::Quaterniond &q);

// Single-precision twin, only built and composed onto an SE3.
struct SE3f {
    SE3f() = default;
    SE3f(const Eigen::Vector3f &translation, const Eigen::Quaternionf &quaternion)
        : translation(translation), quaternion(quaternion) {}

    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
    Eigen::Quaternionf quaternion = Eigen::Quaternionf::Identity();
};

class SE3 {
public:
    // The identity.
    SE3() = default;
    // Both copied unchanged.
    SE3(const Eigen::Vector3d &translation, const Eigen::Quaterniond &quaternion)
        : translation_(translation), quaternion_(quaternion) {}

    const Eigen::Vector3d &translation() const { return translation_; }
    Eigen::Vector3d &translation() { return translation_; }
    const Eigen::Quaterniond &quaternion() const { return quaternion_; }
    Eigen::Quaterniond &quaternion() { return quaternion_; }

    // Translation -Rᵀ t, quaternion conjugated: the inverse only for a unit quaternion.
    SE3 inverse() const;
    // The rotation of the quaternion as stored (no normalisation).
    Eigen::Matrix3d rotationMatrix() const;
    // Homogeneous 4x4 matrix of the transform with its quaternion normalised.
    Eigen::Matrix4d matrix() const;
    // Copy with a unit quaternion; a zero quaternion is left as is.
    SE3 normalized() const;
    // R p + t, with the quaternion as stored.
    Eigen::Vector3d transformPoint(const Eigen::Vector3d &point) const;

    // From the top-left 3x3 (quaternion normalised) and the last column; the
    // bottom row is ignored.
    static SE3 fromMatrix(const Eigen::Matrix4d &m);
    // a after b, with b widened to double first.
    static SE3 composeWithSingle(const SE3 &a, const SE3f &b);

private:
    Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();
    Eigen::Quaterniond quaternion_ = Eigen::Quaterniond::Identity();
};

// a after b: translation R(a) t(b) + t(a), quaternion q(a) q(b); no normalisation.
SE3 operator*(const SE3 &a, const SE3 &b);

// A transform with its rotation matrix built once, for moving many points:
// each comes out exactly as SE3::transformPoint gives it.
class PointTransform {
public:
    PointTransform() = default;
    explicit PointTransform(const SE3 &pose)
        : rotation_(quaternionRotationMatrix(pose.quaternion())), translation_(pose.translation()) {}

    Eigen::Vector3d operator()(const Eigen::Vector3d &point) const { return rotation_ * point + translation_; }

private:
    Eigen::Matrix3d rotation_ = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();
};

} // namespace util
} // namespace kelvaro

#endif
