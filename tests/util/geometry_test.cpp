/*
 * Exercises small geometry helpers with inputs whose results are known in closed form. Rotations
 * are built from an axis and an angle, pushed through the helper and compared with the matrix they
 * came from. For rigid alignment, point pairs are first reduced to two centroids and a 3x3 matrix,
 * the form the solver takes, and the solver's 4x4 result is then checked block by block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "util/geometry.hpp"

namespace {

using namespace kelvaro::util;

constexpr double kTolerance = 1e-10;

// The axis may have any non-zero length: AngleAxisd needs a unit vector, so it is normalised here.
Eigen::Matrix3d rotation(const Eigen::Vector3d &axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(Geometry, PositiveModulo) {
    struct Case {
        int a, b, expected;
    };
    // C++ remainders take the sign of the dividend, so -6 % 5 is -1 and has to be lifted to 4. The
    // last row is the smallest int, written as a difference because 2147483648 does not fit an
    // int; its remainder is -2, which becomes 1.
    for (const Case &c : std::vector<Case>{{-1, 5, 4}, {5, 5, 0}, {-5, 5, 0}, {-6, 5, 4}, {7, 5, 2}, {0, 3, 0},
             {-2147483647 - 1, 3, 1}}) {
        EXPECT_EQ(c.expected, positiveModulo(c.a, c.b)) << c.a << " mod " << c.b;
    }
}

TEST(Geometry, HorizontalUncertainty) {
    Eigen::Matrix3d c;
    // Only the top left 2x2 block may count: its Frobenius norm is sqrt(36) = 6, and the result is
    // sqrt(6). The 7s and the 100 would show up if the vertical terms leaked in.
    c << 3, 1, 7, 1, 5, 7, 7, 7, 100;
    EXPECT_DOUBLE_EQ(std::sqrt(std::sqrt(9.0 + 1 + 1 + 25)), horizontalUncertainty(c));
    EXPECT_DOUBLE_EQ(0.0, horizontalUncertainty(Eigen::Vector3d(0, 0, 50).asDiagonal()));
}

TEST(Geometry, ExtractYawRotation) {
    const double yaw = 0.8;
    const Eigen::Matrix3d rz = rotation({0, 0, 1}, yaw);
    EXPECT_TRUE(extractYawRotation(rz).isApprox(rz, kTolerance));
    EXPECT_TRUE(extractYawRotation(rotation({1, 0, 0}, 0.5)).isApprox(Eigen::Matrix3d::Identity(), kTolerance));
    EXPECT_TRUE(extractYawRotation(rotation({0, 1, 0}, -0.4)).isApprox(Eigen::Matrix3d::Identity(), kTolerance));
    // Yaw survives a pitch applied before it.
    EXPECT_TRUE(extractYawRotation(rz * rotation({0, 1, 0}, 0.3)).isApprox(rz, kTolerance));
    // Compared exactly, because these entries have to be set to 0 and 1 rather than come out of
    // rounded arithmetic.
    EXPECT_EQ(0.0, extractYawRotation(rz)(2, 0));
    EXPECT_EQ(1.0, extractYawRotation(rz)(2, 2));
}

// M and the centroids of the pairs (pᵢ, qᵢ), as the pose finder builds them.
Eigen::Matrix4d align(const std::vector<Eigen::Vector3d> &p, const std::vector<Eigen::Vector3d> &q) {
    // Both lists need the same non-zero length: q is indexed by p's size, and the means divide by
    // the counts.
    Eigen::Vector3d pMean = Eigen::Vector3d::Zero(), qMean = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i) {
        pMean += p[i];
        qMean += q[i];
    }
    pMean /= double(p.size());
    qMean /= double(q.size());
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    // The order p times q transposed fixes the direction: the resulting transform maps p onto q.
    // The sum is left undivided, since a positive scale does not change the best rotation.
    for (std::size_t i = 0; i < p.size(); ++i) m += (p[i] - pMean) * (q[i] - qMean).transpose();
    return kabschTransform(m, pMean, qMean);
}

TEST(Geometry, KabschRecoversRigidTransform) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-5.0, 5.0);
    std::vector<Eigen::Vector3d> spread, planar;
    for (int i = 0; i < 12; ++i) {
        spread.emplace_back(uniform(rng), uniform(rng), uniform(rng));
        planar.emplace_back(uniform(rng), uniform(rng), 2.0); // rank-2 spread: the SVD alone may reflect
    }
    struct Case {
        const char *name;
        const std::vector<Eigen::Vector3d> *points;
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation;
    };
    const std::vector<Case> cases = {
        {"identity", &spread, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()},
        {"general", &spread, rotation({1, -2, 0.5}, 2.2), Eigen::Vector3d(3, -1, 8)},
        {"half turn", &spread, rotation({0, 1, 1}, std::acos(-1.0)), Eigen::Vector3d(-2, 0, 1)},
        {"coplanar", &planar, rotation({0.3, 1, -0.2}, 1.3), Eigen::Vector3d(0.5, 0.5, -4)},
    };
    for (const Case &c : cases) {
        std::vector<Eigen::Vector3d> q;
        // The targets are exact images of the points, so the known rotation and translation must
        // come back up to rounding.
        for (const Eigen::Vector3d &p : *c.points) q.push_back(c.rotation * p + c.translation);
        const Eigen::Matrix4d t = align(*c.points, q);
        EXPECT_TRUE((t.topLeftCorner<3, 3>().isApprox(c.rotation, 1e-9))) << c.name << "\n" << t;
        // The length of the difference is tested instead of isApprox, whose tolerance is relative
        // and would be useless against the zero translation of the identity row.
        EXPECT_NEAR(0.0, (t.topRightCorner<3, 1>() - c.translation).norm(), 1e-9) << c.name;
        EXPECT_EQ(Eigen::RowVector4d(0, 0, 0, 1), t.row(3)) << c.name;
    }
}

TEST(Geometry, KabschNeverReturnsAReflection) {
    // Q is a mirror image of P: the unconstrained best fit would be a reflection.
    const std::vector<Eigen::Vector3d> p = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-1, 2, -2}};
    std::vector<Eigen::Vector3d> q;
    for (const Eigen::Vector3d &x : p) q.emplace_back(x.x(), x.y(), -x.z());
    // Storing the block as a Matrix3d copies it before the temporary returned by align is
    // destroyed.
    const Eigen::Matrix3d r = align(p, q).topLeftCorner<3, 3>();
    EXPECT_NEAR(1.0, r.determinant(), kTolerance);
    EXPECT_TRUE((r.transpose() * r).isApprox(Eigen::Matrix3d::Identity(), kTolerance));
}

TEST(Geometry, RemovePairsOutOfRange) {
    const std::vector<Eigen::Vector3d> p = {{1, 0, 0}, {0, 3, 4}, {0, 0, 9}, {2, 0, 0}, {0, 0, 0}};
    const std::vector<Eigen::Vector3d> q = {{0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 6, 0}, {5, 0, 0}};
    std::vector<int> indices = {4, 3, 2, 1, 0, 1};
    // Works like std::remove: kept indices move to the front in their old order, repeats included,
    // and the returned iterator marks their end, so the caller has to cut off the rest.
    const auto end = removePairsOutOfRange(indices, 5.0, p, q);
    indices.resize(static_cast<std::size_t>(end - indices.begin()));
    // |p1| = 5 and |q4| = 5 equal the limit and stay; 2 and 3 exceed it on one side.
    EXPECT_EQ((std::vector<int>{4, 1, 0, 1}), indices);

    // With five points, 5 is the first index past the end; it must be reported, not read.
    std::vector<int> bad = {0, 5};
    EXPECT_THROW(removePairsOutOfRange(bad, 5.0, p, q), std::out_of_range);
    std::vector<int> negative = {-1};
    EXPECT_THROW(removePairsOutOfRange(negative, 5.0, p, q), std::out_of_range);
}

} // namespace
