#ifndef KELVARO_SLAM_POSE_OPTIMIZER_HPP
#define KELVARO_SLAM_POSE_OPTIMIZER_HPP

// Places a new (pending) keyframe against the map before it is committed:
// alone, against its previous keyframe and the map points it observes (held
// fixed), removing its outlier observations from the map and requiring
// enough inliers; or, when the keyframe carries an absolute pose prior, by
// optimising every keyframe of the map. Works on a scratch copy of the map
// and writes back only an accepted result.
//
// Threads: the thread of the owning SLAM step.

#include <cstdint>
#include <memory>

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;
struct KeyFrame;

class PoseOptimizer {
public:
    virtual ~PoseOptimizer() = default;
    // True when the keyframe's map pose was updated. With poseOnly no map
    // point takes part and no inlier minimum applies (`vioMapPoints` off
    // likewise drops both). False with the map as it was on a failed solve;
    // with too few map points (`bundleAdjustmentMinMapPoints`) or inliers
    // (`keyframePoseMinInliers`), the outlier observations already found stay
    // removed.
    virtual bool optimize(Map &map, KeyFrame &keyFrame, bool poseOnly) = 0;
    // Returns the image unchanged.
    virtual cv::Mat debugImage(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;
    virtual bool isDebugMarked(std::int32_t mapPointId) const = 0;
    // A map point of which the last run removed an observation.
    virtual bool isOutlierMapPoint(std::int32_t mapPointId) const = 0;
};

std::unique_ptr<PoseOptimizer> makePoseOptimizer(const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
