#ifndef KELVARO_UTIL_GEOMETRY_HPP
#define KELVARO_UTIL_GEOMETRY_HPP

// Storage conversions between the column-major matrices of the numerical code
// and the row-major arrays of the public interface, and small geometry helpers.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace kelvaro {

// Element (r, c) sits at position 3r + c (4r + c) of the row-major array.
std::array<double, 9> matrix3dToRowMajor(const Eigen::Matrix3d &m);
Eigen::Matrix3d matrix3dFromRowMajor(const std::array<double, 9> &values);
std::array<double, 16> matrix4dToRowMajor(const Eigen::Matrix4d &m);
Eigen::Matrix4d matrix4dFromRowMajor(const std::array<double, 16> &values);

// Plain copies between public records and internal storage.
inline void copyVector3d(const double *from, double *to) {
    for (int i = 0; i < 3; ++i) to[i] = from[i];
}
// A quaternion in (w, x, y, z) order.
inline void copyVector4d(const double *from, double *to) {
    for (int i = 0; i < 4; ++i) to[i] = from[i];
}
// Triangle vertex indices.
inline void copyVector3i(const std::int32_t *from, std::int32_t *to) {
    for (int i = 0; i < 3; ++i) to[i] = from[i];
}
// A pixel position.
inline Eigen::Vector2f loadFloatPair(const float *from) { return Eigen::Vector2f(from[0], from[1]); }
// Two 32-bit integers packed into one 64-bit value (e.g. width and height), low half first.
std::pair<std::int32_t, std::int32_t> unpackIntPair(std::uint64_t packed);

namespace util {

// Stored (x, y, z, w) to the (w, x, y, z) order of the public interface, and back.
Eigen::Vector4d quaternionToWxyz(const Eigen::Quaterniond &q);
Eigen::Quaterniond quaternionFromWxyz(const Eigen::Vector4d &wxyz);

// a mod b in [0, b) for b > 0, also for negative a.
int positiveModulo(int a, int b);

// sqrt of the Frobenius norm of the top-left 2x2 block of a position covariance.
double horizontalUncertainty(const Eigen::Matrix3d &covariance);

// The rotation about z closest to R in yaw, θ = atan2(R10 - R01, R00 + R11).
Eigen::Matrix3d extractYawRotation(const Eigen::Matrix3d &rotation);

// Least-squares rigid transform taking point set P onto point set Q, from
// M = Σ (pᵢ - p̄)(qᵢ - q̄)ᵀ and the two centroids: [R | q̄ - R p̄], det R = +1.
Eigen::Matrix4d kabschTransform(const Eigen::Matrix3d &m, const Eigen::Vector3d &pMean,
    const Eigen::Vector3d &qMean);

// Moves to the front, in order, the indices i with max(|pᵢ|², |qᵢ|²) <= limit²
// and returns the new end; the caller erases the rest. An index outside P or Q
// throws std::out_of_range.
std::vector<int>::iterator removePairsOutOfRange(std::vector<int> &indices, double limit,
    const std::vector<Eigen::Vector3d> &p, const std::vector<Eigen::Vector3d> &q);

} // namespace util
} // namespace kelvaro

#endif
