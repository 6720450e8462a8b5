#ifndef KELVARO_SLAM_LOOP_CLOSURE_RANSAC_HPP
#define KELVARO_SLAM_LOOP_CLOSURE_RANSAC_HPP

// The geometric check of map-point matches between a keyframe and an older
// part of the map: the keyframe camera's absolute pose from the matches'
// 2D-3D correspondences by a robust estimator, then only the inlier matches,
// made one-to-one. Most matches of a loop candidate are wrong, so the
// estimator accepts models with a small inlier share.
//
// One thread per instance (scratch lists are members).

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;
class DebugPublisher;
struct Camera;
struct KeyFrame;

class LoopClosureRansac {
public:
    // One match as an inspection tool draws it (filled only with a debug
    // publisher).
    struct MatchGeometry {
        Eigen::Vector3f oldPoint = Eigen::Vector3f::Zero();     // map frame
        Eigen::Vector3f currentPoint = Eigen::Vector3f::Zero(); // map frame
        // The old point carried through the solved pose into the keyframe's
        // map frame.
        Eigen::Vector3f oldPointInKeyFrame = Eigen::Vector3f::Zero();
        bool inlier = false;
    };

    struct Result {
        util::SE3 pose;       // solved world-to-camera pose; written only on success
        bool success = false; // a refinement of the solver succeeded
        // Debug only:
        std::vector<MatchGeometry> matchGeometry;
        Eigen::Matrix4f poseMatrix = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();  // camera to world
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity(); // camera to world
        bool solverFlags[2] = {false, false};
    };

    // Needs `loopClosureRansacMinInliers` inliers. The parameters and the
    // publisher (may be null) must outlive the object.
    static std::unique_ptr<LoopClosureRansac> create(
        const odometry::Parameters &parameters, DebugPublisher *debugPublisher);
    virtual ~LoopClosureRansac() = default;

    // Matches: query = the keyframe's map point, train = the old map point.
    // Sorts them by distance, solves the pose of `camera` of `keyFrame`
    // (pending included) from the old points and the keyframe's sightings of
    // the current points in that camera, and keeps the inlier matches, best
    // first, at most one per old and per current point. A failed solve or
    // too few inliers empties the matches.
    virtual void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        std::vector<cv::DMatch> &matches, Result &result) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
