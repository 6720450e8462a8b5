/*
 * Turns a camera model into unit viewing rays, one for the centre of each pixel and a small grid
 * inside it. The builder checks sizes, then walks the image row by row and asks the helper for a
 * ray at each position. A point that cannot be unprojected comes back as the zero vector, so both
 * arrays keep their full length and plain index arithmetic.
 */
#include "support/camera_rays.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace test {
namespace {

Eigen::Vector3f rayOf(const tracker::Camera &camera, double x, double y) {
    Eigen::Vector3d ray;
    if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray) || !ray.allFinite()) return Eigen::Vector3f::Zero();
    const double norm = ray.norm();
    if (!(norm > 0)) return Eigen::Vector3f::Zero();
    return (ray / norm).cast<float>();
}

} // namespace

CameraRays CameraRays::fromCamera(const tracker::Camera &camera, int samples) {
    CameraRays rays;
    camera.getImageSize(rays.width, rays.height);
    KELVARO_ASSERT(rays.width > 0 && rays.height > 0 && samples >= 1 && samples <= 8, 95101);
    // The product is formed in double, so large image sizes cannot overflow int before the limit
    // is tested.
    KELVARO_ASSERT(static_cast<double>(rays.width) * rays.height * samples * samples < 1e8, 95102);
    rays.samples = samples;
    const std::size_t pixels = static_cast<std::size_t>(rays.width) * static_cast<std::size_t>(rays.height);
    rays.sampleRays.resize(pixels * static_cast<std::size_t>(samples * samples));
    rays.centreRays.resize(pixels);
    std::size_t i = 0;
    for (int y = 0; y < rays.height; ++y) {
        for (int x = 0; x < rays.width; ++x) {
            rays.centreRays[static_cast<std::size_t>(y) * rays.width + x] = rayOf(camera, x, y);
            for (int sy = 0; sy < samples; ++sy) {
                // With samples = 2, pixel row 10 is sampled at 9.75 and 10.25; with samples = 1
                // the offset cancels to the centre itself.
                const double py = y + (sy + 0.5) / samples - 0.5;
                for (int sx = 0; sx < samples; ++sx) {
                    const double px = x + (sx + 0.5) / samples - 0.5;
                    rays.sampleRays[i++] = rayOf(camera, px, py);
                }
            }
        }
    }
    return rays;
}

} // namespace test
} // namespace kelvaro
