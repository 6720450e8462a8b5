/*
 * Checks triangulateTwoViews, which takes one normalised image point per view and the pose between
 * the cameras, and returns the point in camera 1 as (x/z, y/z, 1/z). viewsOf projects a known 3D
 * point into both views, so the right answer is known in advance. The tests cover exact results,
 * refused input, which outputs stay untouched, and the Jacobian against a numerical derivative.
 * Matrices travel as raw pointers to Eigen's column-major storage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <algorithm>

#include <Eigen/Dense>

#include "tracker/triangulation.hpp"

namespace {

using kelvaro::odometry::triangulateTwoViews;

// Central differences of a smooth map with step 1e-6 agree with exact
// derivatives to about 1e-8 relative; this leaves margin for the conditioning.
constexpr double TWO_VIEW_JACOBIAN_TOLERANCE = 1e-6;

// Inputs of one call. The pose maps camera-2 coordinates to camera 1, p1 = R * p2 + t, so t is the
// centre of camera 2 seen from camera 1.
struct TwoViews {
    Eigen::Matrix4d camera2ToCamera1 = Eigen::Matrix4d::Identity();
    Eigen::Vector2d point1, point2;
};

Eigen::Vector2d normalised(const Eigen::Vector3d &p) { return p.head<2>() / p.z(); }

// Both cameras see the camera-1 point exactly.
TwoViews viewsOf(const Eigen::Vector3d &pointInCamera1, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    TwoViews v;
    v.camera2ToCamera1.topLeftCorner<3, 3>() = R;
    v.camera2ToCamera1.block<3, 1>(0, 3) = t;
    v.point1 = normalised(pointInCamera1);
    // The transpose undoes R because R is orthonormal. For (0.3, -0.2, 4) with t = (0.1, 0, 0) and
    // no rotation, point2 is (0.05, -0.05) and point1 is (0.075, -0.05).
    v.point2 = normalised(R.transpose() * (pointInCamera1 - t));
    return v;
}

// Angles are in radians. A real rotation is needed to notice R being mixed up with its transpose;
// for the identity both are the same.
Eigen::Matrix3d someRotation() {
    return (Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX())).toRotationMatrix();
}

// The rays meet exactly, so 1e-9 only has to absorb rounding. The last case pins the limit: a
// baseline of 1e-3 is accepted, while the next test expects 5e-4 to be refused.
TEST(TriangulateTwoViews, IntersectingRaysGiveTheMeetingPoint) {
    const struct {
        const char *name;
        Eigen::Vector3d point;
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
    } cases[] = {
        {"stereo baseline", {0.3, -0.2, 4.0}, Eigen::Matrix3d::Identity(), {0.1, 0, 0}},
        {"rotated second camera", {-0.5, 0.4, 2.5}, someRotation(), {0.2, 0.05, -0.1}},
        {"far point", {1.0, 2.0, 80.0}, someRotation(), {0.3, 0, 0}},
        {"smallest accepted baseline", {0.0, 0.0, 0.5}, Eigen::Matrix3d::Identity(), {0.001, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TwoViews v = viewsOf(c.point, c.R, c.t);
        double inverseDepth[3];
        ASSERT_TRUE(triangulateTwoViews(v.point1.data(), v.point2.data(), v.camera2ToCamera1.data(),
            inverseDepth, nullptr, nullptr));
        // The result is bearing and inverse depth, not x, y, z: (0.3, -0.2, 4) must come back as
        // (0.075, -0.05, 0.25).
        EXPECT_NEAR(c.point.x() / c.point.z(), inverseDepth[0], 1e-9);
        EXPECT_NEAR(c.point.y() / c.point.z(), inverseDepth[1], 1e-9);
        EXPECT_NEAR(1.0 / c.point.z(), inverseDepth[2], 1e-9);
    }
}

TEST(TriangulateTwoViews, FailuresWriteNothing) {
    const Eigen::Vector3d ahead(0.2, 0.1, 3.0);
    TwoViews shortBaseline = viewsOf(ahead, Eigen::Matrix3d::Identity(), {0.0005, 0, 0});
    TwoViews parallel = viewsOf(ahead, Eigen::Matrix3d::Identity(), {0.2, 0, 0});
    parallel.point2 = parallel.point1;
    // Swapping the views of a point ahead makes the rays diverge: their lines
    // meet at depth -3, behind both cameras.
    TwoViews behind = viewsOf(ahead, Eigen::Matrix3d::Identity(), {0.2, 0, 0});
    // point1.x becomes 0 and point2.x becomes 0.2 / 3, so the disparity is -0.2 / 3 and the depth
    // 0.2 / disparity = -3.
    std::swap(behind.point1, behind.point2);

    const struct {
        const char *name;
        TwoViews views;
    } cases[] = {
        {"baseline below 1e-3", shortBaseline},
        {"parallel rays", parallel},
        {"meeting behind the cameras", behind},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool withCovariance : {false, true}) {
            // The sevens reveal any write: a caller's earlier values must survive a failed call,
            // whether or not the optional outputs are requested.
            double inverseDepth[3] = {7, 7, 7};
            double covariance[9], jacobian[12];
            std::fill(covariance, covariance + 9, 7.0);
            std::fill(jacobian, jacobian + 12, 7.0);
            EXPECT_FALSE(triangulateTwoViews(c.views.point1.data(), c.views.point2.data(),
                c.views.camera2ToCamera1.data(), inverseDepth,
                withCovariance ? covariance : nullptr, withCovariance ? jacobian : nullptr));
            for (double v : inverseDepth) EXPECT_EQ(7.0, v);
            for (double v : covariance) EXPECT_EQ(7.0, v);
            for (double v : jacobian) EXPECT_EQ(7.0, v);
        }
    }
}

TEST(TriangulateTwoViews, PointAtCameraOnePlaneIsNotFinite) {
    // Camera 2 sits behind camera 1 and looks straight at its centre: the
    // weighted midpoint collapses onto camera 1's centre (depth 0).
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Camera 2's centre is at (0, 0, -1), and point2 = (0, 0) sends its ray along the z axis
    // through the origin, where camera 1's ray starts.
    pose(2, 3) = -1.0;
    const double point1[2] = {0.3, 0.0};
    const double point2[2] = {0.0, 0.0};
    double inverseDepth[3], covariance[9], jacobian[12];
    EXPECT_FALSE(triangulateTwoViews(point1, point2, pose.data(), inverseDepth, nullptr, nullptr));
    // Unlike the failures above, this one is expected to write its result, so only the return
    // value tells whether the output can be used.
    EXPECT_FALSE(std::isfinite(inverseDepth[2]));
    EXPECT_FALSE(triangulateTwoViews(point1, point2, pose.data(), inverseDepth, covariance, jacobian));
}

TEST(TriangulateTwoViews, NullCovarianceLeavesJacobianUntouched) {
    const TwoViews v = viewsOf({0.3, -0.2, 4.0}, Eigen::Matrix3d::Identity(), {0.1, 0, 0});
    double inverseDepth[3];
    double jacobian[12];
    std::fill(jacobian, jacobian + 12, 7.0);
    ASSERT_TRUE(triangulateTwoViews(v.point1.data(), v.point2.data(), v.camera2ToCamera1.data(),
        inverseDepth, nullptr, jacobian));
    for (double x : jacobian) EXPECT_EQ(7.0, x);
}

TEST(TriangulateTwoViews, JacobianMatchesCentralDifferences) {
    // The second case perturbs the image points so the rays miss each other
    // and every term of the weighted midpoint contributes.
    const struct {
        const char *name;
        Eigen::Vector3d point;
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        Eigen::Vector4d noise;
    } cases[] = {
        {"exact", {0.3, -0.2, 4.0}, Eigen::Matrix3d::Identity(), {0.1, 0, 0}, Eigen::Vector4d::Zero()},
        {"skew rays", {-0.5, 0.4, 2.5}, someRotation(), {0.2, 0.05, -0.1}, {0.003, -0.002, 0.001, 0.004}},
        {"near point", {0.1, 0.1, 0.8}, someRotation(), {-0.15, 0.02, 0.03}, {-0.01, 0.004, 0.0, -0.003}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TwoViews v = viewsOf(c.point, c.R, c.t);
        Eigen::Vector4d coords;
        // The order is (x1, y1, x2, y2): x.data() + 2 is the second image point, and Jacobian
        // column k belongs to coordinate k.
        coords << v.point1, v.point2;
        coords += c.noise;

        const auto evaluate = [&](const Eigen::Vector4d &x, Eigen::Vector3d &out) {
            return triangulateTwoViews(x.data(), x.data() + 2, v.camera2ToCamera1.data(), out.data(),
                nullptr, nullptr);
        };
        Eigen::Vector3d inverseDepth;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        ASSERT_TRUE(triangulateTwoViews(coords.data(), coords.data() + 2, v.camera2ToCamera1.data(),
            inverseDepth.data(), covariance.data(), jacobian.data()));

        const double h = 1e-6;
        Eigen::Matrix<double, 3, 4> numeric;
        for (int k = 0; k < 4; ++k) {
            Eigen::Vector4d plus = coords, minus = coords;
            plus(k) += h;
            minus(k) -= h;
            Eigen::Vector3d a, b;
            ASSERT_TRUE(evaluate(plus, a));
            ASSERT_TRUE(evaluate(minus, b));
            numeric.col(k) = (a - b) / (2 * h);
        }
        // The bound grows with the derivative, which is large for short baselines: at 0.1, inverse
        // depth = disparity / 0.1 changes ten times as fast as the disparity.
        EXPECT_LT((numeric - jacobian).norm(), TWO_VIEW_JACOBIAN_TOLERANCE * (1.0 + numeric.norm()))
            << "analytic\n" << jacobian << "\nnumeric\n" << numeric;
        // J * J^T is the covariance for independent noise of unit variance on the four
        // coordinates; any other noise level has to be scaled in by the caller.
        EXPECT_LT((covariance - jacobian * jacobian.transpose()).norm(), 1e-12);
    }
}

} // namespace
