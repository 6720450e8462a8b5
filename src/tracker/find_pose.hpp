#ifndef KELVARO_TRACKER_FIND_POSE_HPP
#define KELVARO_TRACKER_FIND_POSE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/sac/absolute_pose_ransac.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace util {

// Camera pose from normalised image points matched to known 3D points: a P3P
// sample-consensus estimate, refined either by DLS PnP on its inliers (the
// solution nearest a prior pose) or by rigid alignment of the inliers' known
// points with the same points measured in the camera frame.
class FindPose {
public:
    // The caller's record; solve() overwrites every field below.
    struct Result {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity(); // world-to-camera
        std::vector<int> inliers; // indices into the correspondences
        bool refinedByDls = false;
        bool refinedBy3d = false;
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();  // camera-to-world
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity(); // camera-to-world
    };

    virtual ~FindPose() = default;

    // `secondPoints` holds the correspondences' points in the camera frame, in
    // the same order; only the alignment refinement reads them. With
    // `prosac` the correspondences must come best first; the sampling kind of
    // the first call is kept for the object's lifetime. False when there are
    // too few correspondences or inliers, the estimation fails, or the DLS
    // refinement is wanted and gives nothing usable; `result` is then reset
    // (untouched with fewer correspondences than the minimum) and may hold the
    // sample-consensus pose and inliers. An inlier without a second point
    // throws std::out_of_range.
    virtual bool solve(const std::vector<sac::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &secondPoints, const Eigen::Matrix4d &priorPose, Result &result,
        bool prosac) = 0;

    // `parameters` must outlive the object. `looseRatio` accepts models with
    // an inlier share down to 1 % instead of the tracker's minimum ratio.
    static std::unique_ptr<FindPose> create(const odometry::Parameters &parameters, int minInlierCount,
        bool looseRatio);
};

} // namespace util
} // namespace kelvaro

#endif
