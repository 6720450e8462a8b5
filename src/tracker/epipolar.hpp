#ifndef KELVARO_TRACKER_EPIPOLAR_HPP
#define KELVARO_TRACKER_EPIPOLAR_HPP

#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
}
namespace tracker {

class Camera;
class FrameImpl;

// At most this many samples per curve.
constexpr int EPIPOLAR_CURVE_MAX_POINTS = 12;

// Samples of the curve on which a pixel of the first camera can appear in the
// second camera: the pixel's ray pushed to depths max(0.1, minDepth) x 2^k,
// projected into the second camera, nearest first. Sampling stops once one
// doubling moves the projection by less than a pixel. firstToSecond takes
// first-camera coordinates into second-camera coordinates. The curve is empty
// when the first camera has no ray for the pixel.
void epipolarCurve(const Feature::Point &pixel, const Camera &firstCamera,
    const Camera &secondCamera, const Eigen::Matrix4d &firstToSecond,
    std::vector<Feature::Point> &curve, float minDepth);

// One curve per first pixel whose status is tracked (all of them when the
// status list is empty), from the first frame's camera into the second's,
// appended with the pixel pair to the visualisation's epipolar lists, which
// are cleared first. The transform between the cameras comes from the
// frames' IMU-to-camera matrices. Indexes beyond secondPixels or statuses
// throw std::out_of_range; a frame without a camera is an error.
void epipolarCurves(const std::vector<Feature::Point> &firstPixels,
    const std::vector<Feature::Point> &secondPixels, const FrameImpl &firstFrame, const FrameImpl &secondFrame,
    const std::vector<int> &statuses, odometry::FrameVisualization &visualization, float minDepth);
// The same with the cameras and IMU-to-camera matrices given directly and
// the three lists named.
void epipolarCurves(const std::vector<Feature::Point> &firstPixels,
    const std::vector<Feature::Point> &secondPixels, const Camera &firstCamera,
    const Eigen::Matrix4d &firstImuToCamera, const Camera &secondCamera,
    const Eigen::Matrix4d &secondImuToCamera, const std::vector<int> &statuses,
    std::vector<Feature::Point> &outFirstPixels, std::vector<Feature::Point> &outSecondPixels,
    std::vector<std::vector<Feature::Point>> &outCurves, float minDepth);

// Whether the point lies strictly closer than radius to a vertex or to a
// segment of the curve (walked from its far end). An empty curve is never near.
bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve, float radius);

} // namespace tracker
} // namespace kelvaro

#endif
