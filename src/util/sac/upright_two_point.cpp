#include "util/sac/upright_two_point.hpp"

#include <cmath>

#include <Eigen/Geometry>

namespace kelvaro {
namespace util {
namespace sac {

namespace {

// Rays closer than this (as |axis · ray| for unit rays) to the horizontal
// plane cannot fix their depth from the vertical offset.
constexpr double HORIZONTAL_TOLERANCE = 1e-9;

} // namespace

bool solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d points[2],
    const Eigen::Vector3d rays[2], QuaterniondList &rotations, Vector3dList &translations) {
    rotations.clear();
    translations.clear();
    const Eigen::Vector3d a = axis.normalized();
    Eigen::Vector3d f[2] = {rays[0].normalized(), rays[1].normalized()};
    Eigen::Vector3d p[2] = {points[0], points[1]};
    if (!a.allFinite() || !f[0].allFinite() || !f[1].allFinite() || !p[0].allFinite() || !p[1].allFinite()) {
        return false;
    }
    // The first ray's depth is solved from the vertical equation, so it must
    // not be horizontal.
    if (std::abs(a.dot(f[0])) < HORIZONTAL_TOLERANCE) {
        if (std::abs(a.dot(f[1])) < HORIZONTAL_TOLERANCE) return false;
        std::swap(f[0], f[1]);
        std::swap(p[0], p[1]);
    }

    // With d = p1 - p2 and R d = λ1 f1 - λ2 f2 (subtracting the two point
    // equations), a rotation about a keeps both the axial part and the length
    // of the perpendicular part of d:
    //   a·d = λ1 (a·f1) - λ2 (a·f2)                      (1)
    //   |P(λ1 f1 - λ2 f2)|² = |P d|²,  P = I - a aᵀ      (2)
    // (1) gives λ1 = α + β λ2; (2) becomes a quadratic in λ2.
    const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - a * a.transpose();
    const Eigen::Vector3d d = p[0] - p[1];
    const Eigen::Vector3d dPerp = P * d;
    const double dPerpNorm2 = dPerp.squaredNorm();
    if (!(dPerpNorm2 > 1e-24 * d.squaredNorm()) || !(dPerpNorm2 > 0)) return false;
    const double a1 = a.dot(f[0]);
    const double alpha = a.dot(d) / a1;
    const double beta = a.dot(f[1]) / a1;
    // P(λ1 f1 - λ2 f2) = α g1 + λ2 (β g1 - g2) with g = P f.
    const Eigen::Vector3d g1 = P * f[0];
    const Eigen::Vector3d g2 = P * f[1];
    const Eigen::Vector3d u = alpha * g1;
    const Eigen::Vector3d v = beta * g1 - g2;
    // |u + λ2 v|² = |P d|²  ->  (v·v) λ2² + 2 (u·v) λ2 + (u·u - |P d|²) = 0
    const double qa = v.dot(v);
    const double qb = 2.0 * u.dot(v);
    const double qc = u.dot(u) - dPerpNorm2;
    double roots[2];
    int rootCount = 0;
    if (std::abs(qa) < 1e-15) {
        if (std::abs(qb) < 1e-15) return false;
        roots[rootCount++] = -qc / qb;
    } else {
        const double discriminant = qb * qb - 4 * qa * qc;
        if (discriminant < 0) return false;
        // Numerically stable pair of roots.
        const double s = -0.5 * (qb + std::copysign(std::sqrt(discriminant), qb));
        roots[rootCount++] = s / qa;
        if (s != 0) roots[rootCount++] = qc / s;
    }

    for (int k = 0; k < rootCount; ++k) {
        const double lambda2 = roots[k];
        const double lambda1 = alpha + beta * lambda2;
        if (!(lambda1 > 0) || !(lambda2 > 0)) continue;
        // The rotation about a takes P d onto w = P(λ1 f1 - λ2 f2); the angle
        // is the signed angle between them around a.
        const Eigen::Vector3d w = u + lambda2 * v;
        const double angle = std::atan2(a.dot(dPerp.cross(w)), dPerp.dot(w));
        const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, a));
        rotations.push_back(q);
        translations.push_back(lambda1 * f[0] - q.toRotationMatrix() * p[0]);
    }
    return !rotations.empty();
}

} // namespace sac
} // namespace util
} // namespace kelvaro
