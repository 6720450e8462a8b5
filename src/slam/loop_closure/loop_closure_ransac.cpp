// Loop-closure RANSAC: absolute pose of the keyframe camera from matched map
// points, inliers kept one-to-one.

#include "slam/loop_closure/loop_closure_ransac.hpp"

#include <algorithm>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "tracker/find_pose.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Estimates where the older map points of a loop's matches put a keyframe's camera, and reduces
// the matches to a one-to-one inlier set. A run sorts the matches, turns the usable ones into
// 2D-3D correspondences, passes these to the pose solver, then filters the matches by the solver's
// inliers. Matches and correspondences are numbered differently, and correspondenceOfMatch joins
// the two through both the filter and the debug output. The working buffers are members
// overwritten by each run, so runs on one instance must not overlap.
class LoopClosureRansacImpl final : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : minInliers(static_cast<int>(parameters.slam.loopClosureRansacMinInliers)),
          poseSolver(util::FindPose::create(parameters, minInliers, true)), debugPublisher(debugPublisher) {}

    void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
        Result &result) override {
        // Closest descriptors come first, so the one-to-one pass below lets the better match claim
        // its points. This must precede the index table, which refers to positions in the sorted
        // list.
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.success = false;
        result.matchGeometry.clear();
        result.poseMatrix.setIdentity();
        result.ransacPoseInverse.setIdentity();
        result.alignedPoseInverse.setIdentity();
        result.solverFlags[0] = result.solverFlags[1] = false;
        correspondences.clear();
        cameraPoints.clear();
        // -1 marks a match that gave no correspondence: if the second of four is skipped, the
        // table reads 0, -1, 1, 2.
        correspondenceOfMatch.assign(matches.size(), -1);

        // Map to keyframe, then keyframe to camera: the pose as it stands before the loop.
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame.id);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const cv::DMatch &match = matches[i];
            if (!map.hasMapPoint(match.trainIdx) || !map.hasMapPoint(match.queryIdx)) continue;
            if (!map.hasObservation(keyFrameId, match.queryIdx)) continue;
            const KeyFrameObservation &observation = map.observation(keyFrameId, match.queryIdx);
            if (observation.pixels.empty()) continue;
            // Only the first pixel observation counts; a point whose first one belongs to another
            // camera is skipped.
            const PixelObservation &pixel = observation.pixels.front();
            if (pixel.cameraId != static_cast<std::int32_t>(camera.id) || !camera.model) continue;
            Eigen::Vector2d normalized;
            if (!camera.model->unproject(Eigen::Vector2f(pixel.x, pixel.y), normalized)) continue;
            util::sac::FeatureCorrespondence2D3D c;
            c.feature = normalized;
            // The pixel comes from the current side and the 3D point from the older side, so the
            // solved pose is relative to the older points.
            c.worldPoint = map.mapPoint(match.trainIdx).position;
            correspondenceOfMatch[i] = static_cast<int>(correspondences.size());
            correspondences.push_back(c);
            // Pushed in step with correspondences, so one index addresses both.
            cameraPoints.push_back(worldToCamera.transformPoint(map.mapPoint(match.queryIdx).position));
        }

        // The solver leaves its record untouched when it refuses at once.
        solution.refinedByDls = solution.refinedBy3d = false;
        solution.inliers.clear();
        const bool solved = poseSolver->solve(correspondences, cameraPoints, worldToCamera.matrix(), solution, false);
        // Reflects the refinement flags alone, not the inlier count; a refused solve shows as an
        // emptied match list.
        result.success = solution.refinedByDls || solution.refinedBy3d;
        if (!solved || solution.inliers.size() < static_cast<std::size_t>(minInliers)) {
            matches.clear();
            return;
        }

        isInlier.assign(correspondences.size(), false);
        for (int index : solution.inliers) isInlier[static_cast<std::size_t>(index)] = true;
        // Written only once the solve is accepted; an earlier return leaves the caller's pose
        // unchanged.
        result.pose = util::SE3::fromMatrix(solution.pose);
        // Must run before the filter, while matches still line up with correspondenceOfMatch.
        if (debugPublisher != nullptr) fillDebug(map, keyFrame, camera, matches, result);

        kept.clear();
        usedMapPoints.clear();
        // For inliers (query 5, train 9), (7, 9) and (9, 3) in that order, only the first
        // survives, since 9 is already used.
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const int c = correspondenceOfMatch[i];
            if (c < 0 || !isInlier[static_cast<std::size_t>(c)]) continue;
            const cv::DMatch &match = matches[i];
            // Ids of both sides share one set: a point is used once, whichever side.
            if (usedMapPoints.count(match.trainIdx) || usedMapPoints.count(match.queryIdx)) continue;
            usedMapPoints.insert(match.trainIdx);
            usedMapPoints.insert(match.queryIdx);
            kept.push_back(match);
        }
        // The minimum was checked before duplicates were dropped, so fewer than minInliers matches
        // can remain.
        matches.swap(kept);
    }

private:
    void fillDebug(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        const std::vector<cv::DMatch> &matches, Result &result) {
        result.solverFlags[0] = solution.refinedByDls;
        result.solverFlags[1] = solution.refinedBy3d;
        result.poseMatrix = solution.pose.cast<float>();
        result.ransacPoseInverse = solution.ransacPoseInverse;
        result.alignedPoseInverse = solution.alignedPoseInverse;
        // World to camera by the solved pose, then camera to keyframe to map
        // by the keyframe's own pose.
        const util::SE3 oldToKeyFrameMap = keyFrame.pose * camera.pose.inverse() * result.pose;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const int c = correspondenceOfMatch[i];
            // Outliers are recorded too, but matches without a correspondence are not, so
            // matchGeometry can be shorter than matches.
            if (c < 0) continue;
            MatchGeometry geometry;
            const Eigen::Vector3d oldPoint = map.mapPoint(matches[i].trainIdx).position;
            geometry.oldPoint = oldPoint.cast<float>();
            geometry.currentPoint = map.mapPoint(matches[i].queryIdx).position.cast<float>();
            geometry.oldPointInKeyFrame = oldToKeyFrameMap.transformPoint(oldPoint).cast<float>();
            geometry.inlier = isInlier[static_cast<std::size_t>(c)];
            result.matchGeometry.push_back(geometry);
        }
    }

    // Declared before poseSolver because members initialise in declaration order and the solver's
    // creation reads it.
    const int minInliers;
    std::unique_ptr<util::FindPose> poseSolver;
    DebugPublisher *debugPublisher;
    std::unordered_set<int> usedMapPoints;
    std::vector<util::sac::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<int> correspondenceOfMatch;
    std::vector<bool> isInlier;
    std::vector<cv::DMatch> kept;
    util::FindPose::Result solution;
};

} // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(
    const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

} // namespace slam
} // namespace kelvaro
