/*
 * Rejects tracked point pairs whose second point lies too far from the epipolar curve of the
 * first. Each pair still tracked on both sides gets its curve sampled and tested, and a failure is
 * written back into the status lists, which later steps can read. The caller's curve buffer is
 * reused for every pair, so it only holds the last one checked.
 */
#include "tracker/epipolar_check.hpp"

#include <algorithm>

#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

void checkEpipolarConsistency(const std::vector<Feature::Point> &firstPoints,
    const std::vector<Feature::Point> &secondPoints, const FrameImpl &first, const FrameImpl &second,
    std::vector<int> &firstStatus, std::vector<int> &secondStatus, std::vector<Feature::Point> &curve,
    const odometry::Parameters &parameters, bool keepFirstStatus,
    odometry::FrameVisualization *visualization) {
    const float threshold = parameters.tracker.stereoEpipolarThreshold;
    // A threshold of zero or less turns the check off, before the cameras are required and with
    // all statuses left alone.
    if (threshold <= 0) return;
    KELVARO_ASSERT(first.camera && second.camera, 98);
    // The bound is configured for a 720-pixel image side.
    const float bound = static_cast<float>(std::min(first.getImageWidth(), first.getImageHeight())) *
        threshold / 720.0f;
    // T maps first-camera coordinates into second-camera coordinates.
    const Eigen::Matrix4d firstToSecond = second.getImuToCamera() * first.getImuToCamera().inverse();
    const float minDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);
    const bool recordFailures = visualization && parameters.tracker.displayStereoEpipolarCurves == 3;
    const auto isTrackedStatus = [](int s) { return isTracked(static_cast<TrackStatus>(s)); };
    for (std::size_t i = 0; i < firstPoints.size(); ++i) {
        if (!isTrackedStatus(firstStatus.at(i)) || !isTrackedStatus(secondStatus.at(i))) continue;
        epipolarCurve(firstPoints[i], *first.camera, *second.camera, firstToSecond, curve, minDepth);
        // An empty curve counts as a failure: a pair whose first pixel gives no samples is
        // rejected, not skipped.
        if (!curve.empty() && isNearPolyline(secondPoints.at(i), curve, bound)) continue;
        if (recordFailures) {
            // Failures are appended without clearing the lists, so they add up over calls that
            // share a visualisation.
            visualization->epipolarFailureFirstPoints.push_back(firstPoints[i]);
            visualization->epipolarFailureSecondPoints.push_back(secondPoints[i]);
            visualization->epipolarFailureCurves.push_back(curve);
        }
        secondStatus[i] = static_cast<int>(TrackStatus::EPIPOLAR);
        // With keepFirstStatus the first point stays tracked and only its match in the second
        // image is dropped.
        if (!keepFirstStatus) firstStatus[i] = static_cast<int>(TrackStatus::EPIPOLAR);
    }
}

} // namespace tracker
} // namespace kelvaro
