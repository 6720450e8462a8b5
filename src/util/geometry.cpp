/*
 * Converts matrices, quaternions and packed integers between storage orders and supplies small
 * rotation and point-pair computations. The functions keep no state and depend only on their
 * arguments. For rigid alignment, kabschTransform expects the centroids and the correlation sum
 * already computed, while removePairsOutOfRange only reorders the index list it is given.
 */
#include "util/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/SVD>

namespace kelvaro {

std::array<double, 9> matrix3dToRowMajor(const Eigen::Matrix3d &m) {
    std::array<double, 9> values;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) values[3 * r + c] = m(r, c);
    return values;
}

Eigen::Matrix3d matrix3dFromRowMajor(const std::array<double, 9> &values) {
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = values[3 * r + c];
    return m;
}

std::array<double, 16> matrix4dToRowMajor(const Eigen::Matrix4d &m) {
    std::array<double, 16> values;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) values[4 * r + c] = m(r, c);
    return values;
}

Eigen::Matrix4d matrix4dFromRowMajor(const std::array<double, 16> &values) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = values[4 * r + c];
    return m;
}

// Going through uint32_t keeps the bit pattern of each half, so negative values survive:
// 0xFFFFFFFF in the low half comes out as -1. 0x000001E000000280 gives {640, 480}.
std::pair<std::int32_t, std::int32_t> unpackIntPair(std::uint64_t packed) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(packed & 0xffffffffu)),
        static_cast<std::int32_t>(static_cast<std::uint32_t>(packed >> 32))};
}

namespace util {

Eigen::Vector4d quaternionToWxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Quaterniond quaternionFromWxyz(const Eigen::Vector4d &wxyz) {
    // Eigen's four-scalar constructor takes (w, x, y, z).
    return Eigen::Quaterniond(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
}

// The remainder in C++ takes the sign of a, so -7 % 3 is -1 and adding b gives 2.
int positiveModulo(int a, int b) {
    const int r = a % b;
    return r < 0 ? r + b : r;
}

// Covariance entries are squared lengths, so the root gives a length: variances 3 and 4 without
// correlation give sqrt(5), about 2.24.
double horizontalUncertainty(const Eigen::Matrix3d &covariance) {
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

Eigen::Matrix3d extractYawRotation(const Eigen::Matrix3d &rotation) {
    // For a pure yaw the two arguments are 2 sin θ and 2 cos θ; atan2 ignores the common factor.
    const double yaw = std::atan2(rotation(1, 0) - rotation(0, 1), rotation(0, 0) + rotation(1, 1));
    const double c = std::cos(yaw), s = std::sin(yaw);
    Eigen::Matrix3d yawRotation;
    yawRotation << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
    return yawRotation;
}

Eigen::Matrix4d kabschTransform(const Eigen::Matrix3d &m, const Eigen::Vector3d &pMean,
    const Eigen::Vector3d &qMean) {
    // Kabsch: with M = U S Vᵀ, R = V diag(1, 1, sign det(V Uᵀ)) Uᵀ maximises
    // tr(R M), i.e. minimises Σ |R (pᵢ - p̄) - (qᵢ - q̄)|² over proper rotations.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    Eigen::Matrix3d r = v * u.transpose();
    if (r.determinant() < 0.0) {
        // A negative determinant means a reflection. Flipping the last singular direction, which
        // has the smallest singular value, restores a proper rotation at the least loss of tr(R
        // M).
        r = v * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * u.transpose();
    }
    // [I | q̄] [R | 0] [I | -p̄]
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = r;
    transform.topRightCorner<3, 1>() = qMean - r * pMean;
    return transform;
}

std::vector<int>::iterator removePairsOutOfRange(std::vector<int> &indices, double limit,
    const std::vector<Eigen::Vector3d> &p, const std::vector<Eigen::Vector3d> &q) {
    const double limitSquared = limit * limit;
    // remove_if compacts in place, so a throw can leave the list partly rewritten, and entries
    // past the returned end have unspecified values.
    return std::remove_if(indices.begin(), indices.end(), [&](int i) {
        if (i < 0 || static_cast<std::size_t>(i) >= p.size() || static_cast<std::size_t>(i) >= q.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
        return std::max(p[i].squaredNorm(), q[i].squaredNorm()) > limitSquared;
    });
}

} // namespace util
} // namespace kelvaro
