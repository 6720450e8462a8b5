#include "tracker/triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/inverse_depth.hpp"

namespace kelvaro {
namespace odometry {
namespace {

using Vec2 = Eigen::Vector2d;
using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Mat32 = Eigen::Matrix<double, 3, 2>;
using Row3 = Eigen::RowVector3d;

Mat3 crossMatrix(const Vec3 &v) {
    Mat3 m;
    m << 0, -v.z(), v.y(),
         v.z(), 0, -v.x(),
         -v.y(), v.x(), 0;
    return m;
}

// Unit ray f = (x, y, 1) / n, n = sqrt(x² + y² + 1), and, when asked,
// df/d(x, y) = first two columns of (I - f fᵀ) / n.
Vec3 unitRay(const Vec2 &point, Mat32 *derivative) {
    const double n = std::sqrt(point.squaredNorm() + 1.0);
    const Vec3 f(point.x() / n, point.y() / n, 1.0 / n);
    if (derivative) {
        const Mat3 projector = (Mat3::Identity() - f * f.transpose()) / n;
        *derivative = projector.leftCols<2>();
    }
    return f;
}

// d|v|/dx for dv/dx = dv: vᵀ dv / |v|.
Row3 normDerivative(const Vec3 &v, double norm, const Mat3 &dv) {
    return (v.transpose() * dv) / norm;
}

} // namespace

bool triangulateTwoViews(
    const double *point1,
    const double *point2,
    const double *relativePose,
    double *inverseDepthOut,
    double *covarianceOut,
    double *jacobianOut)
{
    const Eigen::Map<const Eigen::Matrix4d> pose(relativePose);
    const Mat3 R = pose.topLeftCorner<3, 3>();
    const Vec3 t = pose.block<3, 1>(0, 3);
    if (t.squaredNorm() < 1e-6) return false;

    const bool withDerivatives = covarianceOut != nullptr;
    Mat32 df1, df2;
    const Vec3 f1 = unitRay(Vec2(point1[0], point1[1]), withDerivatives ? &df1 : nullptr);
    const Vec3 f2 = unitRay(Vec2(point2[0], point2[1]), withDerivatives ? &df2 : nullptr);

    // Generalised weighted midpoint: g is camera 2's ray in camera 1.
    const Vec3 g = R * f2;
    const Vec3 p = g.cross(f1);
    const Vec3 q = g.cross(t);
    const Vec3 r = f1.cross(t);
    const double pn = p.norm();
    if (pn == 0.0) return false;
    const double qn = q.norm();
    const double rn = r.norm();
    const double lambda0 = rn / pn; // depth along g from camera 2
    const double lambda1 = qn / pn; // depth along f1 from camera 1
    const double w = qn / (qn + rn);
    const Vec3 gf = g + f1;
    const Vec3 base = t + lambda0 * gf;
    const Vec3 X = w * base;

    // Depth signs: the combination "both depths positive" must give the
    // closest pair of ray points among the four sign choices.
    const auto s = [&](double a, double b) {
        return (t + a * lambda0 * g + b * lambda1 * f1).squaredNorm();
    };
    const double sPlusMinus = s(1, -1);
    if (sPlusMinus > std::min({s(1, 1), s(-1, -1), s(-1, 1)})) return false;

    const Vec3 inverseDepth(X.x() / X.z(), X.y() / X.z(), 1.0 / X.z());
    Eigen::Map<Vec3> inverseDepthMap(inverseDepthOut);
    inverseDepthMap = inverseDepth;
    if (!withDerivatives) return inverseDepth.allFinite();

    // Derivatives of steps above with respect to the unit rays f1 and f2.
    // a × b = [a]x b, so d(g × f1) = [g]x df1 - [f1]x R df2 etc.
    const Mat3 dpDf1 = crossMatrix(g);
    const Mat3 dpDf2 = -crossMatrix(f1) * R;
    const Mat3 dqDf2 = -crossMatrix(t) * R;
    const Mat3 drDf1 = -crossMatrix(t);

    const Row3 dpnDf1 = normDerivative(p, pn, dpDf1);
    const Row3 dpnDf2 = normDerivative(p, pn, dpDf2);
    const Row3 dqnDf1 = Row3::Zero();
    const Row3 dqnDf2 = qn > 0 ? normDerivative(q, qn, dqDf2) : Row3::Zero();
    const Row3 drnDf1 = rn > 0 ? normDerivative(r, rn, drDf1) : Row3::Zero();
    const Row3 drnDf2 = Row3::Zero();

    // λ0 = |r| / |p|; w = |q| / (|q| + |r|).
    const double qr = qn + rn;
    const auto dLambda0 = [&](const Row3 &drn, const Row3 &dpn) -> Row3 {
        return (drn * pn - rn * dpn) / (pn * pn);
    };
    const auto dW = [&](const Row3 &dqn, const Row3 &drn) -> Row3 {
        return (dqn * rn - qn * drn) / (qr * qr);
    };
    const Row3 dLambda0Df1 = dLambda0(drnDf1, dpnDf1);
    const Row3 dLambda0Df2 = dLambda0(drnDf2, dpnDf2);
    const Row3 dWDf1 = dW(dqnDf1, drnDf1);
    const Row3 dWDf2 = dW(dqnDf2, drnDf2);

    // X = w (t + λ0 (g + f1)), g = R f2.
    const Mat3 dXDf1 = base * dWDf1 + w * (gf * dLambda0Df1 + lambda0 * Mat3::Identity());
    const Mat3 dXDf2 = base * dWDf2 + w * (gf * dLambda0Df2 + lambda0 * R);

    Mat3 dInverse;
    projectWithInverseDepth(X, dInverse);

    Eigen::Map<Eigen::Matrix<double, 3, 4>> J(jacobianOut);
    J.leftCols<2>() = dInverse * dXDf1 * df1;
    J.rightCols<2>() = dInverse * dXDf2 * df2;
    Eigen::Map<Mat3> covariance(covarianceOut);
    covariance = J * J.transpose();
    return inverseDepth.allFinite() && J.allFinite() && covariance.allFinite();
}

} // namespace odometry
} // namespace kelvaro
