#ifndef KELVARO_TESTS_TRACKER_SYNTHETIC_SCENE_HPP
#define KELVARO_TESTS_TRACKER_SYNTHETIC_SCENE_HPP

// Synthetic textured views with exactly known motion, for tracker tests and
// benchmarks: a random texture lies on a plane; each view is the texture
// warped by a known homography (texture pixels -> image pixels).

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "support/texture.hpp"

namespace kelvaro {
namespace testing {

// Texture and homography rendering come from the shared test support.
using test::makeNoiseTexture;
using test::renderHomographyView;

inline Eigen::Matrix3d translation(double dx, double dy) {
    Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
    h(0, 2) = dx;
    h(1, 2) = dy;
    return h;
}

inline Eigen::Vector2d transfer(const Eigen::Matrix3d &h, const Eigen::Vector2d &p) {
    const Eigen::Vector3d q = h * p.homogeneous();
    return q.hnormalized();
}

// A textured plane z = depth (world frame) seen by pinhole cameras. Texture
// pixel (u, v) lies at world ((u - cu) * scale, (v - cv) * scale, depth).
struct TexturedPlane {
    double scale = 0.005; // metres per texture pixel
    double depth = 3.0;
    double cu = 0;
    double cv = 0;

    // Homography texture -> image of a camera with intrinsics K whose pose
    // maps world points to camera points as x_c = R x_w + t.
    Eigen::Matrix3d homography(const Eigen::Matrix3d &K, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) const {
        Eigen::Matrix3d plane;
        plane << scale, 0, -scale * cu, 0, scale, -scale * cv, 0, 0, depth;
        Eigen::Matrix3d e3 = Eigen::Matrix3d::Zero();
        e3.col(2) = t;
        return K * (R * plane + e3);
    }
};

} // namespace testing
} // namespace kelvaro

#endif
