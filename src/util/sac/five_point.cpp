#include "util/sac/five_point.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/relative_pose/methods.hpp>

namespace kelvaro {
namespace util {
namespace sac {

bool solveFivePoint(const Eigen::Vector2d features1[5], const Eigen::Vector2d features2[5],
    Matrix3dList &essentialMatrices) {
    essentialMatrices.clear();
    opengv::bearingVectors_t bearings1;
    opengv::bearingVectors_t bearings2;
    for (int i = 0; i < 5; ++i) {
        if (!features1[i].allFinite() || !features2[i].allFinite()) return false;
        bearings1.push_back(features1[i].homogeneous().normalized());
        bearings2.push_back(features2[i].homogeneous().normalized());
    }
    const opengv::relative_pose::CentralRelativeAdapter adapter(bearings1, bearings2);
    // The solver's matrices satisfy f1ᵀ E f2 = 0; ours are their transposes.
    // Stewénius' Gröbner-basis form of the five-point problem is used: it
    // keeps every root where the Sturm-sequence form loses some.
    const opengv::complexEssentials_t solutions =
        opengv::relative_pose::fivept_stewenius(adapter, {0, 1, 2, 3, 4});
    for (const opengv::complexEssential_t &E : solutions) {
        const double norm = E.real().norm();
        if (!E.allFinite() || !(norm > 0) || E.imag().norm() > 1e-6 * norm) continue;
        essentialMatrices.push_back(E.real().transpose() / norm);
    }
    return !essentialMatrices.empty();
}

void decomposeEssentialMatrix(const Eigen::Matrix3d &essential, Matrix3dList &rotations,
    Vector3dList &translations) {
    rotations.clear();
    translations.clear();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    // E = U diag(1, 1, 0) Vᵀ is unchanged by flipping the last singular
    // vectors, which makes both factors proper rotations.
    if (U.determinant() < 0) U.col(2) *= -1;
    if (V.determinant() < 0) V.col(2) *= -1;
    Eigen::Matrix3d W;
    W << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const Eigen::Matrix3d Ra = U * W * V.transpose();
    const Eigen::Matrix3d Rb = U * W.transpose() * V.transpose();
    const Eigen::Vector3d t = U.col(2);
    for (const Eigen::Matrix3d *R : {&Ra, &Rb}) {
        for (double sign : {1.0, -1.0}) {
            rotations.push_back(*R);
            translations.push_back(sign * t);
        }
    }
}

bool isInFrontOfBothCameras(const Eigen::Vector2d &feature1, const Eigen::Vector2d &feature2,
    const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
    // Least squares over d1, d2 of |d1 a - (c + d2 b)|², a = x1, b = Rᵀ x2:
    //   [a·a  -a·b] [d1]   [ a·c]
    //   [-a·b  b·b] [d2] = [-b·c]
    const Eigen::Vector3d a = feature1.homogeneous();
    const Eigen::Vector3d b = rotation.transpose() * feature2.homogeneous();
    const double aa = a.dot(a);
    const double bb = b.dot(b);
    const double ab = a.dot(b);
    const double ac = a.dot(position);
    const double bc = b.dot(position);
    const double det = aa * bb - ab * ab; // >= 0
    if (!(det > 1e-15 * aa * bb)) return false;
    const double d1 = (ac * bb - ab * bc) / det;
    const double d2 = (ab * ac - aa * bc) / det;
    return d1 > 0 && d2 > 0;
}

} // namespace sac
} // namespace util
} // namespace kelvaro
