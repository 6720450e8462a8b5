/*
 * Converts frames from a distorting camera to an ideal pinhole camera of the same image size.
 * Construction picks the pinhole's focal length from where the distorted image's borders land,
 * then builds a pixel map for that camera. undistort then resamples the image through the map and
 * moves features and markers with the same pair of cameras, so pixels and coordinates stay
 * consistent. For a camera without distortion none of this is built and frames pass through
 * unchanged.
 */
#include "api/mapping/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "api/camera.hpp"
#include "api/mapping/image_access.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace kelvaro {
namespace slam {

namespace {

// The 95th-percentile element of a border's coordinates, sorted ascending
// (towards the image inside) or descending.
float borderPercentile(std::vector<float> values, bool ascending) {
    // The list must not be empty, since size() - 1 would wrap around; computeScale checks this
    // before each call.
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // With 640 values the index is 639 * 0.95 = 607, which leaves 32 values lying further inside.
    // Those few outliers are thus kept from deciding the scale.
    const auto index = static_cast<std::size_t>(static_cast<float>(values.size() - 1) * 0.95f);
    return values[index];
}

} // namespace

Undistorter::Undistorter(std::shared_ptr<const kelvaro::Camera> distortedCamera, int width, int height, bool oneByte)
    : distortedCamera(std::move(distortedCamera)), width(width), height(height), oneByte(oneByte) {
    KELVARO_ASSERT(this->distortedCamera && width >= 1 && height >= 1, 171031);
    // Only the engine's own cameras tell their lens; another camera is taken
    // as it reports itself, a pinhole.
    const auto *engineCamera = dynamic_cast<const api::CameraImpl *>(this->distortedCamera.get());
    if (engineCamera == nullptr) return;
    const tracker::CameraModelParameters parameters = engineCamera->model()->getParameters();
    // A pinhole model that carries distortion coefficients counts as distorted too.
    distorted = parameters.model != static_cast<int>(tracker::CameraModel::PINHOLE) ||
        !parameters.distortionCoefficients.empty();
    if (!distorted) return;

    // The order matters: computeScale measures against the pinhole of scale 1, and the map must be
    // built from the final, rescaled one.
    pinhole = buildPinhole(1.0);
    scale = computeScale();
    pinhole = buildPinhole(scale);
    initUndistortionMap();
}

Undistorter::~Undistorter() = default;

std::shared_ptr<const kelvaro::Camera> Undistorter::buildPinhole(double focalScale) const {
    const Matrix3x3 k = distortedCamera->getIntrinsicMatrix();
    tracker::CameraModelParameters parameters;
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    // One focal length serves both axes: with 500 and 504 in the matrix and scale 1, both become
    // 502.
    parameters.focalLengthX = (k[0][0] + k[1][1]) * focalScale * 0.5;
    parameters.focalLengthY = parameters.focalLengthX;
    // Integer halves: a 639-pixel-wide image has its centre at 319.
    parameters.principalPointX = width / 2;
    parameters.principalPointY = height / 2;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(parameters, width, height);
    return std::make_shared<api::CameraImpl>(std::move(model));
}

double Undistorter::computeScale() const {
    // A border pixel without a ray or reprojection adds nothing: its
    // coordinates would be whatever the failed call left behind.
    std::vector<float> top, bottom, left, right;
    // Sends a border pixel of the distorted image through its ray into the unscaled pinhole image
    // and keeps only the coordinate across that border: y for top and bottom, x for left and
    // right.
    const auto reproject = [&](float x, float y, std::vector<float> &out, bool takeY) {
        Vector3d ray;
        PixelCoordinates pixel;
        if (!distortedCamera->pixelToRay({x, y}, ray) || !pinhole->rayToPixel(ray, pixel)) return;
        if (!std::isfinite(pixel.x) || !std::isfinite(pixel.y)) return;
        out.push_back(takeY ? pixel.y : pixel.x);
    };
    for (int x = 0; x < width; ++x) {
        reproject(static_cast<float>(x), 0.0f, top, true);
        reproject(static_cast<float>(x), static_cast<float>(height - 1), bottom, true);
    }
    for (int y = 0; y < height; ++y) {
        reproject(0.0f, static_cast<float>(y), left, false);
        reproject(static_cast<float>(width - 1), static_cast<float>(y), right, false);
    }
    const float cx = static_cast<float>(width) * 0.5f;
    const float cy = static_cast<float>(height) * 0.5f;
    // Fraction of the half size at which each border's percentile point lies
    // (1 on the border, above 1 outside); a border without any point does
    // not limit the scale.
    float m = INFINITY;
    // Distance from the centre grows in proportion to the focal length, so a scale of 1 / m moves
    // a point at fraction m onto the border. For width 640 and a left percentile of -34, m is (320
    // + 32) / 320 = 1.1 and the scale about 0.91; a percentile of 30 gives 0.9 and about 1.11. The
    // smallest m wins, so the border reaching furthest inwards decides.
    if (!left.empty()) m = std::min(m, (cx - (borderPercentile(left, true) + 2)) / cx);
    if (!right.empty()) m = std::min(m, (borderPercentile(right, false) - 2 - width - 1 + cx) / cx);
    if (!bottom.empty()) m = std::min(m, (borderPercentile(bottom, false) - 2 - height - 1 + cy) / cy);
    if (!top.empty()) m = std::min(m, (cy - (borderPercentile(top, true) + 2)) / cy);
    // With no usable border m is still infinite, and 1 / m would be 0 and fail the assertion; the
    // scale stays 1 instead. A zero or negative m is rejected below.
    const double result = std::isinf(m) ? 1.0 : 1.0 / static_cast<double>(m);
    KELVARO_ASSERT(result > 0 && std::isfinite(result), 171032);
    return result;
}

// The map runs backwards, from each output pixel to its source position, so every output pixel
// gets an entry. Rays not pointing forward and failed projections get (-1, -1), a position outside
// the source image.
void Undistorter::initUndistortionMap() {
    const auto map = [this](int x, int y) -> util::ImageRemap::Point {
        Vector3d ray;
        PixelCoordinates source;
        if (pinhole->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) && ray.z > 0 &&
            distortedCamera->rayToPixel(ray, source)) {
            return {source.x, source.y};
        }
        return {-1.0f, -1.0f};
    };
    remap = util::ImageRemap::create(width, height, width, height, map, oneByte, false);
}

// The forward direction, used for single points. It needs the pinhole, which is built only for a
// distorted camera.
bool Undistorter::toUndistorted(const PixelCoordinates &pixel, PixelCoordinates &out) const {
    Vector3d ray;
    return distortedCamera->pixelToRay(pixel, ray) && pinhole->rayToPixel(ray, out);
}

std::shared_ptr<const mapping::Frame> Undistorter::undistort(std::shared_ptr<const mapping::Frame> frame) const {
    if (!distorted) return frame;
    KELVARO_ASSERT(frame && frame->image, 171033);
    const Bitmap &source = *frame->image;
    // The map was built for exactly this size, and for one-byte channels if oneByte is set, so
    // other images are refused.
    KELVARO_ASSERT(source.getWidth() == width && source.getHeight() == height, 171033);
    const PixelLayout layout = pixelLayout(source.getColorFormat());
    KELVARO_ASSERT(!oneByte || layout.bytesPerChannel == 1, 171033);

    std::shared_ptr<Bitmap> image = Bitmap::create(width, height, source.getColorFormat());
    std::vector<std::uint8_t> scratch;
    remap->remap(packedPixels(source, scratch), layout.channels, layout.bytesPerChannel, image->getData());

    // The input frame is left alone and a new one filled field by field; a field added to Frame
    // has to be carried over here. Pose and velocity stay valid because only the projection
    // changes, while the camera must be the pinhole to match the new pixels.
    auto result = std::make_shared<mapping::Frame>();
    result->cameraPose.pose = frame->cameraPose.pose;
    result->cameraPose.velocity = frame->cameraPose.velocity;
    result->cameraPose.camera = pinhole;
    result->image = std::move(image);
    result->depthScale = frame->depthScale;
    for (const FeaturePoint &feature : frame->sparseFeatures) {
        PixelCoordinates pixel;
        // A feature without a position in the pinhole image is dropped, so the result may hold
        // fewer than the input.
        if (!toUndistorted(feature.pixelCoordinates, pixel)) continue;
        result->sparseFeatures.push_back(feature);
        result->sparseFeatures.back().pixelCoordinates = pixel;
    }
    for (const mapping::VisualMarker &marker : frame->visualMarkers) {
        mapping::VisualMarker moved = marker;
        bool ok = toUndistorted(marker.center, moved.center);
        // Stops at the first corner that fails, and the whole marker is then left out: one with 3
        // of 4 corners moved would mix coordinates of both images.
        for (std::size_t i = 0; ok && i < marker.corners.size(); ++i) ok = toUndistorted(marker.corners[i], moved.corners[i]);
        if (ok) result->visualMarkers.push_back(moved);
    }
    return result;
}

} // namespace slam
} // namespace kelvaro
