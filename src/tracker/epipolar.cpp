/*
 * Turns a pixel of one camera into the polyline where it may appear in another camera, and tests
 * whether a point lies near such a polyline. The curve comes from pushing the pixel's ray to
 * growing depths, moving each point into the second camera and projecting it. The list versions do
 * this for tracked pixel pairs, and the frame version only takes cameras and matrices from the
 * frames before handing over. No state is kept between calls.
 */
#include "tracker/epipolar.hpp"

#include <algorithm>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

constexpr float NEAREST_DEPTH = 0.1f;

bool isTrackedStatus(int status) {
    return status == static_cast<int>(TrackStatus::TRACKED) || status == static_cast<int>(TrackStatus::TRACKED_PROMOTED);
}

} // namespace

void epipolarCurve(const Feature::Point &pixel, const Camera &firstCamera, const Camera &secondCamera,
    const Eigen::Matrix4d &firstToSecond, std::vector<Feature::Point> &curve, float minDepth) {
    curve.clear();
    curve.reserve(EPIPOLAR_CURVE_MAX_POINTS);
    Eigen::Vector3d ray;
    // The curve was cleared above, so a pixel without a ray leaves it empty, not holding the
    // previous pixel's samples.
    if (!firstCamera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
    // Depths double from the start, so far points crowd towards the epipole
    // and the sampling stops once a doubling moves less than a pixel.
    float depth = std::max(NEAREST_DEPTH, minDepth);
    // With minDepth at or below 0.1 the twelve depths run 0.1, 0.2, 0.4 and so on up to 204.8.
    for (int i = 0; i < EPIPOLAR_CURVE_MAX_POINTS; ++i, depth *= 2.0f) {
        const Eigen::Vector3d point = (firstToSecond * (static_cast<double>(depth) * ray).homogeneous()).head<3>();
        Eigen::Vector2d projected;
        // A depth that does not project is skipped but still uses up an iteration, so the curve
        // can hold fewer points than the maximum, and neighbouring points can be more than one
        // doubling apart.
        if (!secondCamera.rayToPixel(point, projected)) continue;
        curve.push_back({static_cast<float>(projected.x()), static_cast<float>(projected.y())});
        if (curve.size() >= 2) {
            const Feature::Point &previous = curve[curve.size() - 2];
            const double dx = static_cast<double>(curve.back().x) - previous.x;
            const double dy = static_cast<double>(curve.back().y) - previous.y;
            // The sample that moved less than a pixel is already stored, so it stays as the far
            // end of the curve.
            if (dx * dx + dy * dy < 1.0) break;
        }
    }
}

void epipolarCurves(const std::vector<Feature::Point> &firstPixels, const std::vector<Feature::Point> &secondPixels,
    const Camera &firstCamera, const Eigen::Matrix4d &firstImuToCamera, const Camera &secondCamera,
    const Eigen::Matrix4d &secondImuToCamera, const std::vector<int> &statuses,
    std::vector<Feature::Point> &outFirstPixels, std::vector<Feature::Point> &outSecondPixels,
    std::vector<std::vector<Feature::Point>> &outCurves, float minDepth) {
    outFirstPixels.clear();
    outSecondPixels.clear();
    outCurves.clear();
    // Goes from first-camera coordinates back to the IMU, then on to the second camera. It is the
    // same for all pixels, so it is computed once before the loop.
    const Eigen::Matrix4d firstToSecond = secondImuToCamera * firstImuToCamera.inverse();
    for (std::size_t i = 0; i < firstPixels.size(); ++i) {
        if (!statuses.empty() && !isTrackedStatus(statuses.at(i))) continue;
        const Feature::Point &second = secondPixels.at(i);
        std::vector<Feature::Point> curve;
        epipolarCurve(firstPixels[i], firstCamera, secondCamera, firstToSecond, curve, minDepth);
        outFirstPixels.push_back(firstPixels[i]);
        outSecondPixels.push_back(second);
        // The three lists grow together, even when the curve is empty, so one index refers to the
        // same pair in each. That index differs from the input's once an untracked pair has been
        // skipped.
        outCurves.push_back(std::move(curve));
    }
}

void epipolarCurves(const std::vector<Feature::Point> &firstPixels, const std::vector<Feature::Point> &secondPixels,
    const FrameImpl &firstFrame, const FrameImpl &secondFrame, const std::vector<int> &statuses,
    odometry::FrameVisualization &visualization, float minDepth) {
    visualization.epipolarFirstPoints.clear();
    visualization.epipolarSecondPoints.clear();
    visualization.epipolarCurves.clear();
    if (!firstFrame.camera || !secondFrame.camera) util::throwError("Epipolar curves need the cameras of both frames");
    epipolarCurves(firstPixels, secondPixels, *firstFrame.camera, firstFrame.getImuToCamera(), *secondFrame.camera,
        secondFrame.getImuToCamera(), statuses, visualization.epipolarFirstPoints, visualization.epipolarSecondPoints,
        visualization.epipolarCurves, minDepth);
}

bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve, float radius) {
    // Squared distances are compared with the squared radius, which avoids square roots. The
    // comparisons are strict, so a radius of zero matches nothing.
    const float r2 = static_cast<float>(static_cast<double>(radius) * static_cast<double>(radius));
    const int m = static_cast<int>(curve.size());
    // Walk from the far end, where tracked points of distant scenes cluster.
    for (int k = m - 1; k >= 0; --k) {
        const float px = point.x - curve[k].x;
        const float py = point.y - curve[k].y;
        if (r2 > px * px + py * py) return true;
        if (k < m - 1) {
            // Distance to the segment's interior: t = ((p - v_k) . s) / |s|^2
            // in (0, 1); a zero-length segment gives NaN and never matches.
            const float sx = curve[k + 1].x - curve[k].x;
            const float sy = curve[k + 1].y - curve[k].y;
            // For point (5, 1), vertices (0, 0) and (10, 0) and radius 2, both vertices are too
            // far (26 against 4), but t = 50 / 100 = 0.5 leaves the offset (0, 1), and 1 < 4
            // matches. For t outside (0, 1) the nearest spot is an end vertex, which has its own
            // test.
            const float t = (px * sx + py * sy) / (sx * sx + sy * sy);
            if (t > 0 && t < 1) {
                const float dx = px - t * sx;
                const float dy = py - t * sy;
                if (r2 > dx * dx + dy * dy) return true;
            }
        }
    }
    return false;
}

} // namespace tracker
} // namespace kelvaro
