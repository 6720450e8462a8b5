#include "util/sac/p3p.hpp"

#include <cmath>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>

namespace kelvaro {
namespace util {
namespace sac {

namespace {

// Sine of the largest angle between a sample ray and its point's direction
// under a solution: genuine roots stay below 1e-7, the real parts of
// complex roots lie above 1e-5.
constexpr double MAX_SAMPLE_SINE = 1e-6;

} // namespace

bool solveP3p(const Eigen::Vector3d rays[3], const Eigen::Vector3d worldPoints[3],
    Matrix3dList &rotations, Vector3dList &positions) {
    rotations.clear();
    positions.clear();
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    for (int i = 0; i < 3; ++i) {
        const double norm = rays[i].norm();
        if (!(norm > 0) || !std::isfinite(norm) || !worldPoints[i].allFinite()) return false;
        bearings.push_back(rays[i] / norm);
        points.push_back(worldPoints[i]);
    }
    // A degenerate triangle makes the solver divide by zero.
    const Eigen::Vector3d normal = (points[1] - points[0]).cross(points[2] - points[0]);
    if (!(normal.norm() > 1e-12 * (points[1] - points[0]).squaredNorm())) return false;

    const opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    // Each result is [R_cw | c]: camera-to-world rotation and camera position.
    const opengv::transformations_t solutions = opengv::absolute_pose::p3p_kneip(adapter, 0, 1, 2);
    for (const opengv::transformation_t &T : solutions) {
        if (!T.allFinite()) continue;
        const Eigen::Matrix3d R = T.leftCols<3>().transpose();
        const Eigen::Vector3d c = T.col(3);
        // The quartic's complex roots come back as their real parts; such
        // poses do not see the sample along its rays.
        bool fits = true;
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector3d p = (R * (points[i] - c)).normalized();
            fits = fits && p.dot(bearings[i]) > 0 && p.cross(bearings[i]).norm() < MAX_SAMPLE_SINE;
        }
        if (!fits) continue;
        rotations.push_back(R);
        positions.push_back(c);
    }
    return !rotations.empty();
}

} // namespace sac
} // namespace util
} // namespace kelvaro
