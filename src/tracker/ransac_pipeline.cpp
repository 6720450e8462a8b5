/*
 * Rejects current tracks that do not fit one camera motion since the reference frame.
 * Correspondences are grouped first by stereo pair and then, for those left over, by single
 * camera. Each non-empty group is placed in member lists, goes through one estimation step and has
 * its outliers marked in the current tracks. These lists are parallel and get overwritten by the
 * next group, so one object cannot serve two calls at the same time.
 */
#include "tracker/ransac_pipeline.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/rot_ransac.hpp"
#include "tracker/stereo_upright2p.hpp"
#include "tracker/triangulation.hpp"
#include "util/sac/absolute_pose_ransac.hpp"
#include "util/sac/relative_pose_ransac.hpp"

namespace kelvaro {
namespace tracker {

namespace {

// Checked access for indices that come from the caller, such as the index map and the frame
// numbers of a pair. A bad index throws instead of reading past the end.
template <typename T>
const T &at(const std::vector<T> &list, std::size_t index) {
    if (index >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[index];
}

template <typename T>
T &at(std::vector<T> &list, std::size_t index) {
    if (index >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[index];
}

Eigen::Vector2d toVector(const Feature::Point &p) {
    return Eigen::Vector2d(p.x, p.y);
}

// Each call creates its own generator, so the relative and the absolute pose settings start from
// the same seed without advancing one another. A negative seed wraps: -1 becomes 4294967295.
util::sac::RansacSettings settingsFor(std::int32_t seed, double threshold, double failureProbability,
    double minInlierRatio, int minIterations, int maxIterations, bool useMle) {
    util::sac::RansacSettings settings;
    settings.rng = std::make_shared<util::sac::RandomGenerator>(static_cast<std::uint32_t>(seed));
    settings.errorThreshold = threshold;
    settings.failureProbability = failureProbability;
    settings.minInlierRatio = minInlierRatio;
    settings.minIterations = minIterations;
    settings.maxIterations = maxIterations;
    settings.useMle = useMle;
    return settings;
}

class RansacPipelineImplementation : public RansacPipeline {
public:
    // The parameters are kept by reference and must outlive this object. The initialisers after
    // tracker_ read from it, so it has to stay the first member. The upright estimator is built
    // just when enabled, and a null pointer switches its branch off later.
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : tracker_(parameters.tracker),
          rng_(static_cast<std::uint32_t>(parameters.tracker.ransacSeed)),
          rotRansac_(RotRansac::build(parameters)),
          relativePoseRansac_(settingsFor(tracker_.ransacSeed, tracker_.relativePoseRansacThreshold,
                                  tracker_.relativePoseRansacFailureProbability, tracker_.ransacMinInlierRatio,
                                  tracker_.relativePoseRansacMinIterations, tracker_.relativePoseRansacMaxIterations,
                                  tracker_.relativePoseRansacUseMle),
              util::sac::SamplingKind::RANDOM),
          pnpSettings_(settingsFor(tracker_.ransacSeed, tracker_.absolutePoseRansacThreshold,
              tracker_.absolutePoseRansacFailureProbability, tracker_.ransacMinInlierRatio,
              tracker_.absolutePoseRansacMinIterations, tracker_.absolutePoseRansacMaxIterations,
              tracker_.absolutePoseRansacUseMle)) {
        if (tracker_.useStereoUpright2pRansac) upright_ = StereoUpright2p::build(parameters);
    }

    // The entry i of indexMap is the position in currentTracks of reference track i, so the map
    // needs at least one entry per reference track. Just the statuses of current tracks are
    // changed.
    void rejectOutliers(const std::vector<Feature> &referenceTracks, std::vector<Feature> &currentTracks,
        const std::vector<std::uint64_t> &indexMap, const std::vector<FrameImpl *> &referenceFrames,
        const std::vector<FrameImpl *> &currentFrames, const std::vector<OverlapRect> &cameraPairs,
        const Eigen::Matrix4d *levellingRotations) override {
        const bool twoView = tracker_.useEssentialMatrixRansac;
        if (!tracker_.useAbsolutePoseRansac && !tracker_.useStereoUpright2pRansac && !twoView) return;
        // The other two methods need a stereo pair. Without this return a single camera would
        // reach the second pass with no estimator to run, and all its candidates would be
        // rejected.
        if (!twoView && referenceFrames.size() == 1) return;

        // Stereo pass: correspondences whose reference and current tracks are
        // both seen by the pair.
        takenByStereo_.assign(referenceTracks.size(), false);
        for (const OverlapRect &pair : cameraPairs) {
            const std::uint64_t first = pair.firstFrameIndex;
            const std::uint64_t second = pair.secondFrameIndex;
            // A pair listed as (1, 0) is skipped and handled as (0, 1), so first always means the
            // lower frame index.
            if (first >= second) continue;
            clearGroup();
            for (std::size_t i = 0; i < referenceTracks.size(); ++i) {
                const std::size_t j = at(indexMap, i);
                const Feature &c = at(currentTracks, j);
                const Feature &r = referenceTracks[i];
                // The frame indices are cast to signed so that a track without a second camera,
                // marked -1, compares as unequal instead of being converted to a huge unsigned
                // number.
                if (c.camera[0] != std::int64_t(first) || c.camera[1] != std::int64_t(second)) continue;
                // All four observations are needed. A track that lost its second view in either
                // frame is left to the single-camera pass.
                if (!isTracked(c.status[0]) || !isTracked(c.status[1])) continue;
                if (!isTracked(r.status[0]) || !isTracked(r.status[1])) continue;
                // Stores the index into the current tracks, since those get marked; takenByStereo_
                // below is indexed by the reference track instead.
                candidates_.push_back(j);
                referenceFirst_.push_back(r.point[0]);
                currentFirst_.push_back(c.point[0]);
                referenceSecond_.push_back(r.point[1]);
                currentSecond_.push_back(c.point[1]);
                // Set whatever the estimation decides, so that a track accepted with its pair is
                // not judged a second time from its first view alone.
                takenByStereo_[i] = true;
            }
            if (candidates_.empty()) continue;
            groupReferenceFrames_ = {at(referenceFrames, first), at(referenceFrames, second)};
            groupCurrentFrames_ = {at(currentFrames, first), at(currentFrames, second)};
            // The views point at the member lists rather than copying them, so they are valid
            // until the next clearGroup.
            views_ = {{&referenceFirst_, &currentFirst_}, {&referenceSecond_, &currentSecond_}};
            estimateAndMark(currentTracks, levellingRotations, true);
        }

        // Single-camera pass over the correspondences no pair has taken.
        for (std::size_t k = 0; k < referenceFrames.size(); ++k) {
            clearGroup();
            for (std::size_t i = 0; i < referenceTracks.size(); ++i) {
                const std::size_t j = at(indexMap, i);
                const Feature &c = at(currentTracks, j);
                // Looks at the first view alone. A track of a stereo camera whose second pixel was
                // lost also lands here, and then just its first status can be rejected.
                if (c.camera[0] != std::int64_t(k) || !isTracked(c.status[0]) || takenByStereo_[i]) continue;
                candidates_.push_back(j);
                referenceFirst_.push_back(referenceTracks[i].point[0]);
                currentFirst_.push_back(c.point[0]);
            }
            if (candidates_.empty()) continue;
            // One frame in the group is what tells estimateAndMark that the stereo estimators do
            // not apply.
            groupReferenceFrames_ = {referenceFrames[k]};
            groupCurrentFrames_ = {at(currentFrames, k)};
            views_ = {{&referenceFirst_, &currentFirst_}};
            estimateAndMark(currentTracks, levellingRotations, false);
        }
    }

    // Describes the last group that stored a result, not the whole call: with two cameras, the
    // outcome for camera 1 replaces that for camera 0.
    const Result &lastResult() const override { return lastResult_; }

private:
    // Has to run before a group is collected: the lists are filled by appending, and leftovers
    // would break their common indexing.
    void clearGroup() {
        candidates_.clear();
        referenceFirst_.clear();
        currentFirst_.clear();
        referenceSecond_.clear();
        currentSecond_.clear();
    }

    // Estimation for the current group, then marking: with a model, exactly
    // the candidates without an inlier bit are rejected; without one (failed
    // or not attempted), all are.
    void estimateAndMark(std::vector<Feature> &currentTracks, const Eigen::Matrix4d *levellingRotations,
        bool stereo) {
        // Starts with no inliers, so a candidate the estimator had to skip counts as an outlier.
        inlierBits_.assign(candidates_.size(), false);
        const bool pair = groupReferenceFrames_.size() == 2;
        bool success = false;
        // The first branch that applies is the only one to run. A pair whose absolute pose fails
        // is rejected and does not fall back on the essential matrix, even if that is enabled.
        if (tracker_.useAbsolutePoseRansac && pair) {
            success = stereoPnp();
        } else if (upright_ && tracker_.useStereoUpright2pRansac && pair && levellingRotations) {
            // Needs the levelling rotations; when they are null, the pair goes on to the two-view
            // check if that is enabled.
            success = upright_->estimate(groupReferenceFrames_, groupCurrentFrames_, views_, levellingRotations,
                lastResult_, inlierBits_);
        } else if (tracker_.useEssentialMatrixRansac) {
            // Judges by the first view even for a stereo group, yet the verdict below applies to
            // both views of the track.
            twoViewCheck();
            success = lastResult_.model != Model::NONE;
            if (success) {
                for (std::size_t i = 0; i < candidates_.size(); ++i) {
                    inlierBits_[i] = lastResult_.statuses[i] == TrackStatus::TRACKED;
                }
            }
        }
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            if (success && inlierBits_[i]) continue;
            // Plain indexing is enough, because the index passed the checked access when the group
            // was collected.
            Feature &track = currentTracks[candidates_[i]];
            track.status[0] = TrackStatus::RANSAC;
            if (stereo) track.status[1] = TrackStatus::RANSAC;
        }
    }

    // Gives null both for a missing frame and for a frame without a camera, so callers need one
    // test.
    static const Camera *cameraOf(const FrameImpl *frame) {
        return frame && frame->camera ? frame->camera.get() : nullptr;
    }

    // Absolute pose of the current first camera against the points
    // triangulated from the reference pair.
    bool stereoPnp() {
        // Uses three images: the reference pair gives the 3D points and the current first image
        // the pixels to match. The current second pixels take no part.
        const FrameImpl *reference0 = groupReferenceFrames_[0];
        const FrameImpl *reference1 = groupReferenceFrames_[1];
        const FrameImpl *current0 = groupCurrentFrames_[0];
        if (!cameraOf(reference0) || !cameraOf(reference1) || !cameraOf(current0)) return false;
        // Second reference camera into the first.
        const Eigen::Matrix4d secondToFirst = reference0->getImuToCamera() * reference1->getImuToCamera().inverse();
        pnpCorrespondences_.clear();
        pnpIndices_.clear();
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Eigen::Vector2d n0, n1, current;
            if (!Camera::normalizePixel(*reference0->camera, toVector(referenceFirst_[i]), n0)) continue;
            if (!Camera::normalizePixel(*reference1->camera, toVector(referenceSecond_[i]), n1)) continue;
            Eigen::Vector3d point;
            Eigen::Vector3d inverseDepth;
            if (odometry::triangulateTwoViews(n0.data(), n1.data(), secondToFirst.data(), inverseDepth.data(),
                    nullptr, nullptr)) {
                // Drops points behind the camera. Written as a negated comparison so that NaN is
                // dropped as well.
                if (!(1.0 / inverseDepth.z() > 0)) continue;
                // The triangulation gives x/z, y/z and 1/z. For (0.1, -0.2, 0.5) the depth is 2
                // and the point is (0.2, -0.4, 2).
                point = Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) / inverseDepth.z();
            } else {
                // A depth camera that is the image camera (depth registered
                // to the image) gives second views without baseline: the
                // distance it measured places the point.
                const float distance = reference1->isDepthMap && reference1->depthFrame
                    ? reference1->depthFrame->getDistance(referenceFirst_[i].x, referenceFirst_[i].y)
                    : -1.0f;
                // The value -1 stands for no measurement. NaN fails the comparison and infinity
                // the second test, so neither becomes a point.
                if (!(distance > 0.0f) || !std::isfinite(distance)) continue;
                // The distance runs along the viewing ray, not along the z axis, hence the unit
                // vector. With n0 = (0.75, 0) and distance 5 the ray is (0.6, 0, 0.8) and the
                // point (3, 0, 4).
                point = static_cast<double>(distance) * Eigen::Vector3d(n0.x(), n0.y(), 1.0).normalized();
            }
            if (!Camera::normalizePixel(*current0->camera, toVector(currentFirst_[i]), current)) continue;
            util::sac::FeatureCorrespondence2D3D c;
            c.feature = current;
            c.worldPoint = point;
            pnpCorrespondences_.push_back(c);
            // Skipped candidates make this list shorter than the group, so the original position
            // is recorded for the way back.
            pnpIndices_.push_back(i);
        }
        // Three correspondences are the minimum for a calibrated absolute pose.
        if (pnpCorrespondences_.size() < 3) return false;
        if (!absolutePoseRansac_) {
            absolutePoseRansac_ =
                std::make_unique<util::sac::AbsolutePoseRansac>(pnpSettings_, util::sac::SamplingKind::RANDOM);
        }
        util::sac::CalibratedAbsolutePose pose;
        if (!absolutePoseRansac_->estimate(pnpCorrespondences_, pose, summary_)) return false;
        lastResult_.model = Model::STEREO_PNP;
        lastResult_.inlierCount = summary_.inliers.size();
        // Inliers are numbered within the shortened list. If candidate 1 of three was skipped,
        // pnpIndices_ is {0, 2} and inlier 1 sets the bit of candidate 2.
        for (int inlier : summary_.inliers) inlierBits_[pnpIndices_[inlier]] = true;
        return true;
    }

    // The better of a pure rotation and an essential matrix on view 0 of the
    // group; the choice (or NONE) is copied into the last result.
    void twoViewCheck() {
        const std::size_t n = candidates_.size();
        const Camera *referenceCamera = cameraOf(at(groupReferenceFrames_, 0));
        const Camera *currentCamera = cameraOf(at(groupCurrentFrames_, 0));

        rotationResult_.statuses.assign(n, TrackStatus::TRACKED);
        rotationResult_.inlierCount = 0;
        rotationResult_.model = Model::NONE;
        // Two directions are the minimum that fixes a rotation. When this is false, the inlier
        // count stays 0 and the essential matrix is still tried below.
        const bool rotationRan = n >= 2 && referenceCamera && currentCamera;
        if (rotationRan) {
            rotRansac_->estimate(referenceFirst_, currentFirst_, *referenceCamera, *currentCamera,
                rotationResult_.statuses, rotationResult_.inlierCount, rng_);
            // Set even if few inliers were found; whether the rotation counts is decided by the
            // inlier ratio further down.
            rotationResult_.model = Model::ROTATION;
        }

        bool essentialOk = false;
        // Skips the essential matrix when a rotation already explains enough, because without
        // translation that matrix is poorly determined. With a ratio of 0.5 and 100 candidates, 50
        // rotation inliers still run it and 51 do not.
        if (double(rotationResult_.inlierCount) <= tracker_.rotationOnlyInlierRatio * double(n)) {
            essentialOk = referenceCamera && currentCamera && estimateEssential(*referenceCamera, *currentCamera);
        }
        const double minRatio = tracker_.ransacMinInlierRatio;
        const bool rotationAcceptable = rotationRan && double(rotationResult_.inlierCount) / double(n) >= minRatio;
        // The flag is tested first because essentialResult_ may still hold an earlier group when
        // the estimation was skipped. The division is by at least 1, as empty groups never get
        // here.
        const bool essentialAcceptable = essentialOk && double(essentialResult_.inlierCount) / double(n) >= minRatio;
        if (rotationAcceptable && essentialAcceptable) {
            // An essential matrix tests just the distance to a line, so it tends to collect more
            // inliers than a rotation. A ratio below 1 makes up for that: at 0.75, a rotation with
            // 70 inliers beats an essential matrix with 80, since 70 > 60.
            const bool preferRotation = double(rotationResult_.inlierCount)
                > tracker_.rotationPreferenceRatio * double(essentialResult_.inlierCount);
            lastResult_ = preferRotation ? rotationResult_ : essentialResult_;
        } else if (rotationAcceptable) {
            lastResult_ = rotationResult_;
        } else if (essentialAcceptable) {
            lastResult_ = essentialResult_;
        } else {
            // The caller takes NONE as failure and rejects the whole group. It must not read the
            // statuses then, as they are emptied here.
            lastResult_.model = Model::NONE;
            lastResult_.inlierCount = 0;
            lastResult_.statuses.clear();
        }
    }

    // Fills essentialResult_ with one status per candidate. True means that the estimation ran,
    // not that it found a good model; the caller judges that by the inlier count.
    bool estimateEssential(const Camera &referenceCamera, const Camera &currentCamera) {
        const std::size_t n = candidates_.size();
        essentialResult_.statuses.assign(n, TrackStatus::TRACKED);
        essentialResult_.inlierCount = 0;
        essentialResult_.model = Model::NONE;
        relativeCorrespondences_.clear();
        relativeIndices_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            util::sac::FeatureCorrespondence c;
            if (!Camera::normalizePixel(referenceCamera, toVector(referenceFirst_[i]), c.feature1)
                || !Camera::normalizePixel(currentCamera, toVector(currentFirst_[i]), c.feature2)) {
                // A pixel without a viewing direction cannot support the model. It is an outlier
                // but still counts in the group size that the ratio is taken from.
                essentialResult_.statuses[i] = TrackStatus::RANSAC;
                continue;
            }
            relativeCorrespondences_.push_back(c);
            relativeIndices_.push_back(i);
        }
        // Five correspondences are the minimum for a calibrated essential matrix.
        if (relativeCorrespondences_.size() < 5) return false;

        inlierFlags_.assign(relativeCorrespondences_.size(), false);
        if (tracker_.useOwnRelativePoseRansac) {
            // Success or not, the inlier list decides.
            util::sac::RelativePose pose;
            relativePoseRansac_.estimate(relativeCorrespondences_, pose, summary_);
            // These indices, like the mask in the other branch, refer to the shortened list;
            // relativeIndices_ leads back to the candidates below.
            for (int inlier : summary_.inliers) inlierFlags_[inlier] = true;
        } else {
            cv::Mat points1(int(relativeCorrespondences_.size()), 1, CV_64FC2);
            cv::Mat points2(int(relativeCorrespondences_.size()), 1, CV_64FC2);
            for (std::size_t k = 0; k < relativeCorrespondences_.size(); ++k) {
                const auto &c = relativeCorrespondences_[k];
                points1.at<cv::Vec2d>(int(k)) = cv::Vec2d(c.feature1.x(), c.feature1.y());
                points2.at<cv::Vec2d>(int(k)) = cv::Vec2d(c.feature2.x(), c.feature2.y());
            }
            std::vector<std::uint8_t> mask(relativeCorrespondences_.size(), 1);
            // The points are already normalised, hence focal length 1 and centre (0, 0). The
            // threshold is therefore in normalised units: one pixel at a focal length of 500 would
            // be 0.002.
            cv::findEssentialMat(points1, points2, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                tracker_.essentialMatrixConfidence, tracker_.essentialMatrixThreshold,
                tracker_.essentialMatrixMaxIterations, mask);
            for (std::size_t k = 0; k < mask.size(); ++k) inlierFlags_[k] = mask[k] != 0;
        }
        for (std::size_t k = 0; k < relativeIndices_.size(); ++k) {
            if (!inlierFlags_[k]) essentialResult_.statuses[relativeIndices_[k]] = TrackStatus::RANSAC;
        }
        // Counted from the final statuses, so both estimators are measured in the same way. No
        // inliers at all gives 0, which the caller's ratio test turns down for any positive
        // minimum.
        for (TrackStatus status : essentialResult_.statuses) essentialResult_.inlierCount += isTracked(status);
        essentialResult_.model = Model::ESSENTIAL;
        return true;
    }

    const odometry::ParametersTracker &tracker_;
    // Only the rotation RANSAC draws from this one.
    std::mt19937 rng_;
    std::unique_ptr<RotRansac> rotRansac_;
    std::unique_ptr<StereoUpright2p> upright_;
    util::sac::RelativePoseRansac relativePoseRansac_;
    util::sac::RansacSettings pnpSettings_;
    std::unique_ptr<util::sac::AbsolutePoseRansac> absolutePoseRansac_;
    // Scratch output of both pose estimators, so it must be read before the next estimation.
    util::sac::RansacSummary summary_;

    // The two competitors of the two-view check are kept apart, so that the winner can be copied
    // into lastResult_ once both are known.
    Result rotationResult_;
    Result essentialResult_;
    Result lastResult_;

    // Working lists of one group, kept between calls.
    std::vector<bool> takenByStereo_;
    // Positions in the current tracks. The first-view point lists run parallel to it, and so do
    // the second-view lists in a stereo group, where they are filled.
    std::vector<std::size_t> candidates_;
    std::vector<Feature::Point> referenceFirst_;
    std::vector<Feature::Point> currentFirst_;
    std::vector<Feature::Point> referenceSecond_;
    std::vector<Feature::Point> currentSecond_;
    std::vector<const FrameImpl *> groupReferenceFrames_;
    std::vector<const FrameImpl *> groupCurrentFrames_;
    std::vector<View> views_;
    std::vector<bool> inlierBits_;
    std::vector<util::sac::FeatureCorrespondence2D3D> pnpCorrespondences_;
    std::vector<std::size_t> pnpIndices_;
    std::vector<util::sac::FeatureCorrespondence> relativeCorrespondences_;
    std::vector<std::size_t> relativeIndices_;
    std::vector<bool> inlierFlags_;
};

} // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
} // namespace kelvaro
