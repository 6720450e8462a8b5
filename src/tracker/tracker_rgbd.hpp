#ifndef KELVARO_TRACKER_TRACKER_RGBD_HPP
#define KELVARO_TRACKER_TRACKER_RGBD_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/tracker_variant.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class Camera;
class DepthFrame;

// Tracking of an (image, depth) pair: features are followed by optical flow
// in the image frame; the second view of every track is not tracked but
// computed, by reading the feature's 3D point from the depth frame, moving
// it into the second frame's camera and projecting it there.
class TrackerRgbd : public TrackerVariant {
public:
    // useSecondPair: take the frame set's second (image, depth) pair when it
    // is valid, otherwise the first.
    static std::unique_ptr<TrackerRgbd> build(const odometry::Parameters &parameters, bool useSecondPair);

    // Each source pixel's depth point moved by T and projected with the
    // camera: status 1 with the projection, else 3 with the pixel unchanged.
    static void projectThroughDepth(const std::vector<Feature::Point> &source, std::vector<Feature::Point> &target,
        std::vector<int> &statuses, DepthFrame &depthFrame, const Camera &camera, const Eigen::Matrix4d &T);
};

} // namespace tracker
} // namespace kelvaro

#endif
