/*
 * Warps a depth image forward into another camera's pixel grid. The constructor reduces each depth
 * pixel to a ray scaled to z = 1 and picks how far one sample spreads; align scales these rays by
 * the measured depth, transforms the points, projects them through the target camera and keeps the
 * smallest depth per cell. The ray table and the depth image share one row-by-row index, so an
 * aligner accepts only the depth size it was built for.
 */
#include "api/mapping/aligner.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "api/mapping/image_access.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

int splatRadius(int target, int depth) {
    const int radius = static_cast<int>(static_cast<double>(target) / depth - 0.01);
    return radius < 1 ? 0 : radius;
}

} // namespace

Aligner::Aligner(std::shared_ptr<const kelvaro::Camera> depthCamera, const Matrix4x4 &depthToTarget, int targetWidth,
    int targetHeight, int depthWidth, int depthHeight)
    : depthToTarget(depthToTarget), targetWidth(targetWidth), targetHeight(targetHeight), depthWidth(depthWidth),
      depthHeight(depthHeight) {
    KELVARO_ASSERT(depthCamera && targetWidth > 0 && targetHeight > 0 && depthWidth > 0 && depthHeight > 0, 171041);
    rays.assign(static_cast<std::size_t>(depthWidth) * static_cast<std::size_t>(depthHeight), {-1.0, -1.0});
    for (int y = 0; y < depthHeight; ++y) {
        for (int x = 0; x < depthWidth; ++x) {
            Vector3d ray;
            // Written as !(z > 0) so that a NaN z is refused too; the division below needs a
            // positive z.
            if (!depthCamera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) || !(ray.z > 0)) {
                continue;
            }
            rays[static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * depthWidth] = {
                ray.x / ray.z, ray.y / ray.z};
        }
    }
    rx = splatRadius(targetWidth, depthWidth);
    ry = splatRadius(targetHeight, depthHeight);
}

std::shared_ptr<mapping::Frame> Aligner::align(
    std::shared_ptr<const mapping::Frame> target, std::shared_ptr<const mapping::Frame> depth) const {
    KELVARO_ASSERT(target && depth && depth->image, 171042);
    const Bitmap &depthImage = *depth->image;
    // The frame set refuses other inputs before it asks for an aligner.
    KELVARO_ASSERT(depthImage.getColorFormat() == ColorFormat::GRAY16, 171042);
    KELVARO_ASSERT(depthImage.getWidth() == depthWidth && depthImage.getHeight() == depthHeight, 171042);
    KELVARO_ASSERT(target->cameraPose.camera != nullptr && depth->depthScale > 0, 171042);

    std::shared_ptr<util::Bitmap> aligned =
        util::Bitmap::createForColorFormat(targetWidth, targetHeight, ColorFormat::GRAY16);
    std::vector<std::uint8_t> scratch;
    const auto *depthPixels = packedPixels(depthImage, scratch);
    // Rows are addressed in steps of targetWidth and 0 is read as an empty cell, so the loop
    // relies on a new bitmap that is packed and zeroed.
    auto *cells = reinterpret_cast<std::uint16_t *>(aligned->getData());
    const double depthScale = depth->depthScale;
    const Matrix4x4 &m = depthToTarget;

    for (int y = 0; y < depthHeight; ++y) {
        for (int x = 0; x < depthWidth; ++x) {
            const std::size_t index = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * depthWidth;
            std::uint16_t d = 0;
            std::memcpy(&d, depthPixels + 2 * index, sizeof(d));
            if (d == 0) continue;
            const double z = static_cast<float>(d * depthScale);
            const std::array<double, 2> &ray = rays[index];
            if (ray[0] == -1.0) continue;
            // The ray has z = 1, so scaling it by z puts the point at the measured depth along the
            // optical axis.
            const double p[4] = {z * ray[0], z * ray[1], z, 1.0};
            double q[4];
            for (int r = 0; r < 4; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3] * p[3];
            const Vector3d point{q[0] / q[3], q[1] / q[3], q[2] / q[3]};
            PixelCoordinates pixel;
            if (!target->cameraPose.camera->rayToPixel(point, pixel)) continue;
            // Integer parts towards zero; NaN pixels fail the range checks.
            if (!(pixel.x > -1.0f && pixel.y > -1.0f && pixel.x < targetWidth && pixel.y < targetHeight)) continue;
            const int u = static_cast<int>(pixel.x);
            const int v = static_cast<int>(pixel.y);
            if (u < 0 || v < 0 || u >= targetWidth || v >= targetHeight) continue;
            // Back to image units, cut to an integer below: 1.6 at a scale of 0.25 is 6.4 and is
            // stored as 6.
            const double units = point.z / depthScale;
            // Keeps the cast to int64 in range and drops NaN and infinity.
            if (!(std::fabs(units) < 9.0e18)) continue;
            // The low 16 bits of the integer part, as a 16-bit image keeps it.
            const auto value = static_cast<std::uint16_t>(static_cast<std::int64_t>(units));
            // Fills up to (2 * rx + 1) by (2 * ry + 1) cells, clipped at the borders: with u = 0
            // and rx = 1 only columns 0 and 1 are written.
            for (int k = v - ry; k <= v + ry && k < targetHeight; ++k) {
                if (k < 0) continue;
                std::uint16_t *row = cells + static_cast<std::size_t>(k) * targetWidth;
                for (int l = u - rx; l <= u + rx && l < targetWidth; ++l) {
                    if (l < 0) continue;
                    // The nearest surface wins.
                    if (row[l] == 0 || row[l] > value) row[l] = value;
                }
            }
        }
    }

    auto result = std::make_shared<mapping::Frame>();
    result->cameraPose = target->cameraPose;
    result->image = std::move(aligned);
    result->depthScale = depth->depthScale;
    return result;
}

} // namespace slam
} // namespace kelvaro
