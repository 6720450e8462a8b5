#ifndef KELVARO_TESTS_SUPPORT_CAMERA_RAYS_HPP
#define KELVARO_TESTS_SUPPORT_CAMERA_RAYS_HPP

// The sub-pixel rays of a camera of any lens model, computed once through the
// model's own unprojection so that renderings agree with the model the
// estimator is given; the renderer then only rotates them per frame.

#include <vector>

#include <Eigen/Core>

#include "tracker/camera.hpp"

namespace kelvaro {
namespace test {

struct CameraRays {
    int width = 0;
    int height = 0;
    int samples = 1; // sub-pixel samples along each axis
    // Unit rays in the camera frame (x right, y down, z forward), row-major
    // per pixel, samples² consecutive entries per pixel, sample rows first.
    // The zero vector marks a sample without a ray (outside the lens's
    // domain); it renders black.
    std::vector<Eigen::Vector3f> sampleRays;
    // The ray through each pixel's centre (zero when none), for per-pixel
    // depth and surface lookups.
    std::vector<Eigen::Vector3f> centreRays;

    // Sample (sx, sy) of pixel (x, y) sits at x + (sx + 0.5) / samples - 0.5
    // (likewise for y), the pixel centre at integer coordinates.
    static CameraRays fromCamera(const tracker::Camera &camera, int samples);
};

} // namespace test
} // namespace kelvaro

#endif
