#ifndef KELVARO_SLAM_TRIANGULATOR_HPP
#define KELVARO_SLAM_TRIANGULATOR_HPP

// New map points from SLAM's own key points: from the image pair of a stereo
// rig or a depth image of the same instant (triangulateStereo), and from one
// camera seen at two keyframes whose relative motion is known
// (triangulateWithKeyFrame, with correspondences from an epipolar search).
// Both end in triangulateBearings, the weighted mid-point of two unit
// bearings, which the map-point creator from tracks uses as well.
//
// One thread per instance: the scratch map, lists and sets are members
// reused from call to call.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DescriptorSet;
class Map;
struct Camera;
struct KeyFrame;
struct KeyFrameObservation;

// The point, in frame A, seen along unit bearing f0 from A's origin and unit
// bearing f1 from B's origin, with bToA carrying frame B into frame A (its
// translation is B's centre in A). Weighted mid-point:
//   g = R f1, λ0 = |g × t| / |g × f0|, λ1 = |f0 × t| / |g × f0|,
//   w = |g × t| / (|f0 × t| + |g × t|), p = (1 − w) λ0 f0 + w (t + λ1 g).
// Accepted when the point lies in front of both views (with
// d(s0, s1) = |t + s1 λ1 g − s0 λ0 f0|², d(+1, +1) not above the three other
// sign choices; ties pass) and minDistance² < |p|² <= maxDistance². Bearings
// closer to parallel than 1e-9 rad, a baseline along both bearings and any
// non-finite value are refused: they have no point.
bool triangulateBearings(const Eigen::Vector3d &f0, const Eigen::Vector3d &f1, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &point);

// Creates a map point (id drawn from the counter) at `pointInCamera` of the
// camera whose pose (keyframe reference to camera) is cameraPose, in the
// keyframe with map pose keyFramePose; every descriptor row of key point
// `keyPoint` of `source` is stored with the viewing direction and the
// distance ratio ln(orbScaleFactor^level |point| / focalLength). Returns the
// keyframe's new observation of it, for the caller to fill.
KeyFrameObservation &createMapPointFromCamera(Map &map, std::uint32_t &nextMapPointId,
    const odometry::Parameters &parameters, std::int32_t keyFrameId, const util::SE3 &keyFramePose,
    const util::SE3 &cameraPose, const Eigen::Vector3d &pointInCamera, const DescriptorSet &source,
    std::size_t keyPoint, float focalLength);

// Correspondences between the key points of a sampled frame and of a target
// keyframe seen by the same camera: each sampled key point's ray is sampled
// at five depths evenly spaced in inverse depth between the triangulation
// limits, and those candidates are matched into the target keyframe by
// reprojection within 10 degrees.
class MonoEpiploarReprojectionErrorSearch {
public:
    // The parameters must outlive the search.
    static std::unique_ptr<MonoEpiploarReprojectionErrorSearch> create(const odometry::Parameters &parameters);
    virtual ~MonoEpiploarReprojectionErrorSearch() = default;

    // Matches with query index = key point of `target`, train index = key
    // point of `sampled`, distance = descriptor distance, sorted by distance,
    // each (train, query) pair once. relativePose: the sampled frame's body in
    // the target keyframe's body frame. The list is reused by the next call.
    virtual const std::vector<cv::DMatch> &computeMatches(Map &map, std::int32_t targetKeyFrameId,
        const DescriptorSet &sampled, const DescriptorSet &target, const Camera &camera, float focalLength,
        const util::SE3 &relativePose) = 0;
};

class Triangulator {
public:
    // The frame set fixes the stereo region (camera pair (1, 0) of its
    // camera-pair list). Counter and parameters must outlive the triangulator.
    static std::unique_ptr<Triangulator> create(
        const tracker::FrameSet &frameSet, std::uint32_t *nextMapPointId, const odometry::Parameters &parameters);
    virtual ~Triangulator() = default;

    // Map points of matched key points of the target keyframe and the sampled
    // frame (a keyframe of the map when sampledKeyFrameId >= 0, which then
    // observes them too), whose triangulation reprojects within
    // `stereoTriangulationMaxRayError` into both. Nothing when the camera
    // barely moved (translation² < 1e-12). Returns the number created.
    virtual int triangulateWithKeyFrame(Map &map, const Camera &camera, float focalLength,
        std::int32_t sampledKeyFrameId, std::int32_t targetKeyFrameId, const DescriptorSet &sampled,
        const DescriptorSet &target, const util::SE3 &relativePose) = 0;

    // Map points of the first camera's key points from the depth image or,
    // without one, by following each key point into the second camera with
    // optical flow. Created ids go to createdIds and the key point each came
    // from to createdKeyPoints, in parallel; key points set aside for the
    // extra map-point options go to leftOver. Returns the number created.
    virtual int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &first,
        const Camera &second, float focalLength, const DescriptorSet &keyPoints, DescriptorSet &leftOver,
        std::vector<std::int32_t> &createdIds, std::vector<std::int32_t> &createdKeyPoints,
        const KeyFrame &keyFrame) = 0;

    // A copy of the first image.
    virtual cv::Mat debugImage(const cv::Mat &image, const cv::Mat *secondImage) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
