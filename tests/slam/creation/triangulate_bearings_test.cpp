// The weighted mid-point triangulation of two bearings: exact geometry,
// boundaries of the distance and cheirality tests, and the degenerate inputs
// that have no point.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "slam/creation/triangulator.hpp"

namespace kelvaro {
namespace triangulate_bearings_test {

Eigen::Matrix4d translation(const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = t;
    return m;
}

struct Case {
    std::string name;
    Eigen::Vector3d f0;
    Eigen::Vector3d f1;
    Eigen::Matrix4d bToA;
    double minDistance;
    double maxDistance;
    bool accepted;
    Eigen::Vector3d point; // when accepted
};

// Frame B sits at (2, 0, 2) in A looking along A's -x; the rays meet exactly
// at (0, 0, 2), |p|² = 4 in floating point.
TEST(TriangulateBearings, BoundaryTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Eigen::Matrix4d meet = translation(Eigen::Vector3d(2, 0, 2));
    const Eigen::Vector3d forward(0, 0, 1);
    const Eigen::Vector3d back(-1, 0, 0);
    const Eigen::Vector3d p(0, 0, 2);
    const Eigen::Matrix4d side = translation(Eigen::Vector3d(1, 0, 0));
    const double tiny = 1e-12;
    const std::vector<Case> cases = {
        {"exact", forward, back, meet, 0.25, 1e6, true, p},
        {"at the minimum distance", forward, back, meet, 2.0, 1e6, false, {}},
        {"just above the minimum", forward, back, meet, 1.999999, 1e6, true, p},
        {"at the maximum distance", forward, back, meet, 0.25, 2.0, true, p},
        {"beyond the maximum", forward, back, meet, 0.25, 1.999999, false, {}},
        // The point at B's centre: both sign choices of B's depth (0) tie.
        {"cheirality tie", Eigen::Vector3d(1, 0, 0), forward, translation(Eigen::Vector3d(2, 0, 0)), 0.25, 1e6,
            true, Eigen::Vector3d(2, 0, 0)},
        {"behind both", forward, Eigen::Vector3d(1, 0, 1).normalized(), side, 0.0, 1e100, false, {}},
        {"parallel", forward, forward, side, 0.0, 1e100, false, {}},
        {"nearly parallel", forward, Eigen::Vector3d(-tiny, 0, 1).normalized(), side, 0.0, 1e100, false, {}},
        {"no baseline", forward, Eigen::Vector3d(1, 0, 1).normalized(), Eigen::Matrix4d::Identity(), 0.0, 1e100,
            false, {}},
        {"baseline along both", Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, 0), side, 0.0, 1e100, false, {}},
        {"NaN bearing", forward, Eigen::Vector3d(nan, 0, 1), side, 0.0, 1e100, false, {}},
        {"infinite transform", forward, back, translation(Eigen::Vector3d(2, 0, std::numeric_limits<double>::infinity())),
            0.0, 1e100, false, {}},
        {"NaN limits", forward, back, meet, nan, nan, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Vector3d out(7, 7, 7);
        const bool accepted = slam::triangulateBearings(c.f0, c.f1, c.bToA, c.minDistance, c.maxDistance, out);
        EXPECT_EQ(c.accepted, accepted);
        if (accepted) {
            EXPECT_LT((out - c.point).norm(), 1e-12) << out.transpose();
        } else {
            EXPECT_EQ(Eigen::Vector3d(7, 7, 7), out); // untouched
        }
    }
}

// Noisy rays of a rotated, translated second view: the point lies between
// the rays, near the true point, and the result does not depend on which
// view is A.
TEST(TriangulateBearings, RotatedViewsAndSymmetry) {
    const Eigen::Vector3d truth(0.3, -0.2, 4.0);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1, 0).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.5, 0.05, 0.1);
    Eigen::Matrix4d bToA = Eigen::Matrix4d::Identity();
    bToA.topLeftCorner<3, 3>() = R;
    bToA.topRightCorner<3, 1>() = t;
    const Eigen::Vector3d f0 = (truth + Eigen::Vector3d(0.002, 0, 0)).normalized();
    const Eigen::Vector3d f1 = (R.transpose() * (truth - t) + Eigen::Vector3d(0, 0.002, 0)).normalized();
    Eigen::Vector3d inA;
    ASSERT_TRUE(slam::triangulateBearings(f0, f1, bToA, 0.25, 1e6, inA));
    EXPECT_LT((inA - truth).norm(), 0.02);
    Eigen::Vector3d inB;
    ASSERT_TRUE(slam::triangulateBearings(f1, f0, bToA.inverse(), 0.25, 1e6, inB));
    EXPECT_LT(((bToA * inB.homogeneous()).head<3>() - inA).norm(), 1e-9);
}

} // namespace triangulate_bearings_test
} // namespace kelvaro
