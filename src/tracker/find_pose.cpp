/*
 * Estimates a world-to-camera pose from 2D-3D correspondences. Sample consensus gives a first pose
 * and its inliers; depending on two switches, that pose is then replaced by a DLS PnP solution or,
 * failing that, by a rigid alignment of the inliers' 3D point pairs. The sampler and the scratch
 * vectors live as long as the finder and are overwritten by solve, so one finder must not run on
 * two threads at once.
 */
#include "tracker/find_pose.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "util/geometry.hpp"
#include "util/sac/dls_pnp.hpp"

namespace kelvaro {
namespace util {

namespace {

// Inlier share accepted in the loose mode (matches of a loop closure are
// mostly wrong).
constexpr double LOOSE_MIN_INLIER_RATIO = 0.01;

// Uses the rigid inverse [Rᵀ, -Rᵀt], which holds only while the upper-left block is a pure
// rotation. With R the identity and t = (0, 0, 2), the result has translation (0, 0, -2), the
// camera centre in the world. The work is done in double and narrowed at the end.
Eigen::Matrix4f inverseAsFloat(const Eigen::Matrix4d &worldToCamera) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = worldToCamera.topLeftCorner<3, 3>();
    inverse.topLeftCorner<3, 3>() = R.transpose();
    inverse.topRightCorner<3, 1>() = -R.transpose() * worldToCamera.topRightCorner<3, 1>();
    return inverse.cast<float>();
}

const Eigen::Vector3d &at(const std::vector<Eigen::Vector3d> &list, int index) {
    if (index < 0 || std::size_t(index) >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[index];
}

class FindPoseImplementation : public FindPose {
public:
    // The tracker settings are read once here, so changing them later does not affect an existing
    // finder. The two refinement switches are instead read through the stored reference, so the
    // parameters must outlive the finder.
    FindPoseImplementation(const odometry::Parameters &parameters, int minInlierCount, bool looseRatio)
        : parameters_(parameters), minInlierCount_(minInlierCount) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        settings_.rng = std::make_shared<sac::RandomGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        settings_.errorThreshold = tracker.absolutePoseRansacThreshold;
        settings_.failureProbability = tracker.absolutePoseRansacFailureProbability;
        settings_.minIterations = tracker.absolutePoseRansacMinIterations;
        settings_.maxIterations = tracker.absolutePoseRansacMaxIterations;
        settings_.useMle = tracker.absolutePoseRansacUseMle;
        settings_.minInlierRatio = looseRatio ? LOOSE_MIN_INLIER_RATIO : tracker.ransacMinInlierRatio;
    }

    bool solve(const std::vector<sac::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &secondPoints, const Eigen::Matrix4d &priorPose, Result &result,
        bool prosac) override {
        const std::size_t n = correspondences.size();
        // This return comes before the reset, so the caller's result keeps its old contents.
        // Clamping at 0 matters because a negative minimum converted to std::size_t would become
        // huge and reject every input.
        if (n < std::size_t(std::max(minInlierCount_, 0))) return false;
        result.pose.setIdentity();
        result.inliers.clear();
        result.refinedByDls = false;
        result.refinedBy3d = false;
        result.ransacPoseInverse.setIdentity();
        result.alignedPoseInverse.setIdentity();
        // Reached with so few points only when the minimum inlier count is 2 or less; the result
        // is then already reset.
        if (n <= 2) return false;

        if (!ransac_) {
            // Built by the first call that gets this far, whose prosac flag fixes the sampling
            // kind for the finder's lifetime. PROSAC favours the front of the list, so it expects
            // correspondences ordered best first.
            ransac_ = std::make_unique<sac::AbsolutePoseRansac>(
                settings_, prosac ? sac::SamplingKind::PROSAC : sac::SamplingKind::RANDOM);
        }
        sac::CalibratedAbsolutePose estimate;
        if (!ransac_->estimate(correspondences, estimate, summary_)) return false;
        result.inliers = summary_.inliers;
        // On this failure the inliers stay filled in while the pose is still the identity.
        if (result.inliers.size() < std::size_t(std::max(minInlierCount_, 0))) return false;

        // [R, -R c]
        result.pose.topLeftCorner<3, 3>() = estimate.rotation;
        // With R the identity and c = (1, 0, 0) the translation is (-1, 0, 0), which sends the
        // camera centre to the origin.
        result.pose.topRightCorner<3, 1>() = -estimate.rotation * estimate.position;
        result.ransacPoseInverse = inverseAsFloat(result.pose);

        // The record names both switches after the finder's main user, the
        // EKF initialiser; they are read on every call.
        const bool refineDls = parameters_.odometry.ekfInitRefinePose;
        const bool refineAlignment = parameters_.odometry.ekfInitDistanceWeighting;
        // With fewer than 4 inliers, or when DLS finds no usable solution, control falls through
        // to the alignment if that is enabled.
        if (refineDls && result.inliers.size() >= 4 && refineByDls(correspondences, secondPoints, priorPose, result)) {
            return true;
        }
        if (refineAlignment) return refineByAlignment(correspondences, secondPoints, result);
        // The plain sample-consensus pose counts as success only when no refinement was requested.
        // With DLS enabled, alignment disabled and 3 inliers, this returns false although
        // result.pose holds that pose.
        return !refineDls;
    }

private:
    // Writes to the result only after a solution has been chosen, so a false return leaves the
    // sample-consensus pose in place for the next step.
    bool refineByDls(const std::vector<sac::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &secondPoints, const Eigen::Matrix4d &priorPose, Result &result) {
        inlierFeatures_.clear();
        inlierPoints_.clear();
        inlierSecondPoints_.clear();
        // The second points are gathered here too, so that a list too short
        // fails the same way whichever refinement runs.
        for (int index : result.inliers) {
            if (index < 0 || std::size_t(index) >= correspondences.size()) {
                throw std::out_of_range("invalid vector subscript");
            }
            inlierFeatures_.push_back(correspondences[index].feature);
            inlierPoints_.push_back(correspondences[index].worldPoint);
            inlierSecondPoints_.push_back(at(secondPoints, index));
        }
        // Solving around the sample-consensus rotation keeps the DLS
        // parameters well conditioned.
        const Eigen::Matrix3d base = result.pose.topLeftCorner<3, 3>();
        if (!sac::solveDlsPnp(inlierFeatures_, inlierPoints_, base, dlsRotations_, dlsTranslations_)) return false;

        // Keep solutions with every inlier on or in front of the image plane;
        // take the one whose translation is nearest the prior's.
        const Eigen::Vector3d priorTranslation = priorPose.topRightCorner<3, 1>();
        double bestDistance = std::numeric_limits<double>::infinity();
        bool found = false;
        Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
        for (std::size_t k = 0; k < dlsRotations_.size(); ++k) {
            // Entry k of both lists forms one candidate. The rotation is applied directly to world
            // points, so it is a complete world-to-camera rotation, not a correction to base.
            const Eigen::Matrix3d R = dlsRotations_[k].toRotationMatrix();
            const Eigen::Vector3d &t = dlsTranslations_[k];
            bool inFront = true;
            // A single inlier behind the camera rejects the candidate, as does a NaN depth, since
            // its comparison is false.
            for (const Eigen::Vector3d &X : inlierPoints_) inFront = inFront && (R * X + t).z() >= 0;
            if (!inFront) continue;
            // The prior must be world-to-camera too for this comparison to make sense. For a prior
            // translation (0, 0, 1), candidates (0, 0, 3) and (0, 1, 1) score 4 and 1, so the
            // second wins; a tie keeps the earlier one.
            const double distance = (t - priorTranslation).squaredNorm();
            if (distance < bestDistance) {
                bestDistance = distance;
                best.topLeftCorner<3, 3>() = R;
                best.topRightCorner<3, 1>() = t;
                found = true;
            }
        }
        if (!found) return false;
        result.pose = best;
        result.refinedByDls = true;
        return true;
    }

    // Fits the rigid transform that takes world points to their second points, using inliers that
    // survive a range limit. The removal works on a copy, so result.inliers still lists the whole
    // consensus set, and a false return leaves the pose unchanged.
    bool refineByAlignment(const std::vector<sac::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &secondPoints, Result &result) {
        // Range limit: twice the harmonic mean of the points' distances from
        // the origin, 2 n / Σ 1 / max(|X_i|, 0.001).
        worldPoints_.clear();
        double inverseSum = 0;
        for (const sac::FeatureCorrespondence2D3D &c : correspondences) {
            worldPoints_.push_back(c.worldPoint);
            // The floor keeps a point at the origin from dividing by zero and caps its share of
            // the sum at 1000.
            inverseSum += 1.0 / std::max(c.worldPoint.norm(), 0.001);
        }
        // All correspondences count here, not just inliers. Distances 1, 2 and 2 give an inverse
        // sum of 2 and a limit of 2 * 3 / 2 = 3. A few very distant points hardly raise it.
        const double limit = 2.0 * double(correspondences.size()) / inverseSum;
        kept_ = result.inliers;
        kept_.erase(removePairsOutOfRange(kept_, limit, worldPoints_, secondPoints), kept_.end());
        // The empty test matters when the minimum is 0 or less: the means below divide by the
        // number kept.
        if (kept_.size() < std::size_t(std::max(minInlierCount_, 0)) || kept_.empty()) return false;

        Eigen::Vector3d worldMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d cameraMean = Eigen::Vector3d::Zero();
        for (int index : kept_) {
            worldMean += worldPoints_[index];
            cameraMean += secondPoints[index];
        }
        worldMean /= double(kept_.size());
        cameraMean /= double(kept_.size());
        // M = Σ (X_i - X̄)(Y_i - Ȳ)ᵀ
        Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
        for (int index : kept_) {
            // World offsets form the rows and camera offsets the columns, matching the order of
            // the means passed to kabschTransform; swapping one without the other would break the
            // fit.
            M += (worldPoints_[index] - worldMean) * (secondPoints[index] - cameraMean).transpose();
        }
        result.pose = kabschTransform(M, worldMean, cameraMean);
        result.refinedBy3d = true;
        result.alignedPoseInverse = inverseAsFloat(result.pose);
        return true;
    }

    const odometry::Parameters &parameters_;
    const int minInlierCount_;
    sac::RansacSettings settings_;
    std::unique_ptr<sac::AbsolutePoseRansac> ransac_;
    sac::RansacSummary summary_;
    std::vector<Eigen::Vector2d> inlierFeatures_;
    std::vector<Eigen::Vector3d> inlierPoints_;
    std::vector<Eigen::Vector3d> inlierSecondPoints_;
    sac::QuaterniondList dlsRotations_;
    sac::Vector3dList dlsTranslations_;
    // Holds every correspondence's world point, so the indices in kept_ address it and the second
    // points alike; inlierPoints_ is instead packed in inlier order.
    std::vector<Eigen::Vector3d> worldPoints_;
    std::vector<int> kept_;
};

} // namespace

std::unique_ptr<FindPose> FindPose::create(const odometry::Parameters &parameters, int minInlierCount,
    bool looseRatio) {
    return std::make_unique<FindPoseImplementation>(parameters, minInlierCount, looseRatio);
}

} // namespace util
} // namespace kelvaro
