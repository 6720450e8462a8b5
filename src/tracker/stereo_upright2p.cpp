/*
 * Finds which tracked candidates agree with one upright camera motion between two times.
 * estimate() triangulates each candidate from the reference pair, levels the resulting point and
 * the current first camera's ray, and hands these pairs to a sample consensus search. Candidates
 * that fail on the way are dropped, so a parallel index list leads from the search's inliers back
 * to the caller's numbering. Work lists and the random generator live in the object and change
 * with each call, so one instance must not run two estimates at once.
 */
#include "tracker/stereo_upright2p.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/triangulation.hpp"
#include "tracker/upright_estimator.hpp"
#include "util/error.hpp"
#include "util/sac/sample_consensus.hpp"

namespace kelvaro {
namespace tracker {

namespace {

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        settings_.rng = std::make_shared<util::sac::RandomGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        // The angle in degrees becomes one minus its cosine, so that errors can be compared
        // without an arccosine: 1 degree gives about 0.00015.
        settings_.errorThreshold = 1.0 - std::cos(tracker.stereoUpright2pRansacAngle * M_PI / 180.0);
        settings_.failureProbability = tracker.stereoUpright2pRansacFailureProbability;
        settings_.minInlierRatio = tracker.ransacMinInlierRatio;
        settings_.minIterations = tracker.stereoUpright2pRansacMinIterations;
        settings_.maxIterations = tracker.stereoUpright2pRansacMaxIterations;
        settings_.useMle = tracker.stereoUpright2pRansacUseMle;
    }

    bool estimate(const std::vector<const FrameImpl *> &referenceFrames,
        const std::vector<const FrameImpl *> &currentFrames, const std::vector<RansacPipeline::View> &views,
        const Eigen::Matrix4d *levellingRotations, RansacPipeline::Result &lastResult,
        std::vector<bool> &inlierBits) override {
        // Sizes that break the contract throw, whereas absent frames, cameras or levelling
        // matrices below are an ordinary false.
        if (referenceFrames.size() < 2 || currentFrames.size() < 1 || views.size() < 2) {
            throw std::out_of_range("invalid vector subscript");
        }
        const FrameImpl *reference0 = referenceFrames[0];
        const FrameImpl *reference1 = referenceFrames[1];
        const FrameImpl *current0 = currentFrames[0];
        if (!levellingRotations || !reference0 || !reference1 || !current0 || !reference0->camera
            || !reference1->camera || !current0->camera) {
            return false;
        }
        const RansacPipeline::View &first = views[0];
        const RansacPipeline::View &second = views[1];
        // The second view's current pixels are not required, as only the first camera contributes
        // rays at the current time.
        KELVARO_ASSERT(first.reference && first.current && second.reference, 7320);
        const std::size_t candidates = first.reference->size();
        if (first.current->size() != candidates || second.reference->size() != candidates
            || inlierBits.size() < candidates) {
            throw std::out_of_range("invalid vector subscript");
        }

        // Second reference camera into the first.
        const Eigen::Matrix4d secondToFirst = reference0->getImuToCamera() * reference1->getImuToCamera().inverse();
        // Only the rotation part of the levelling matrices is used.
        const Eigen::Matrix3d referenceLevel = levellingRotations[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d currentLevel = levellingRotations[1].topLeftCorner<3, 3>();

        data_.clear();
        indices_.clear();
        for (std::size_t i = 0; i < candidates; ++i) {
            Eigen::Vector2d n0, n1;
            const Feature::Point &p0 = (*first.reference)[i];
            const Feature::Point &p1 = (*second.reference)[i];
            if (!Camera::normalizePixel(*reference0->camera, Eigen::Vector2d(p0.x, p0.y), n0)) continue;
            if (!Camera::normalizePixel(*reference1->camera, Eigen::Vector2d(p1.x, p1.y), n1)) continue;
            Eigen::Vector3d inverseDepth;
            // The result is in inverse depth form (x/z, y/z, 1/z). For example (0.1, -0.05, 0.5)
            // becomes the point (0.2, -0.1, 2) below.
            if (!odometry::triangulateTwoViews(n0.data(), n1.data(), secondToFirst.data(), inverseDepth.data(),
                    nullptr, nullptr)) {
                continue;
            }
            // Drops points behind the first reference camera; written as a negated comparison so
            // that NaN is dropped too.
            if (!(1.0 / inverseDepth.z() > 0)) continue;
            const Eigen::Vector3d X(inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(),
                1.0 / inverseDepth.z());
            const Feature::Point &c0 = (*first.current)[i];
            Eigen::Vector3d ray;
            if (!current0->camera->pixelToRay(Eigen::Vector2d(c0.x, c0.y), ray)) continue;
            UprightCorrespondence datum;
            // Point and ray are each levelled with the matrix of their own time. That removes tilt
            // from the problem and leaves rotation about the vertical and translation to be
            // fitted.
            datum.point = referenceLevel * X;
            datum.ray = currentLevel * ray;
            data_.push_back(datum);
            // Must stay in step with data_. If candidates 1 and 3 of five are dropped, this holds
            // 0, 2, 4, and inlier 1 refers to candidate 2.
            indices_.push_back(i);
        }
        if (data_.size() < 2) return false;

        // A fresh sampler per call; the generator continues its sequence.
        UprightEstimator estimator;
        auto sampler = util::sac::Sampler::build(util::sac::SamplingKind::RANDOM, estimator.sampleSize(), settings_.rng);
        UprightPose pose;
        // The caller's result and bits are untouched up to here, so a failed search leaves them as
        // they were. The fitted pose is not passed on; only the inliers are.
        if (!util::sac::estimateBySampleConsensus(estimator, data_, settings_, *sampler, pose, summary_)) return false;
        lastResult.inlierCount = summary_.inliers.size();
        // Bits are set but never cleared, so the caller must pass them in as false for outliers to
        // be recognisable.
        for (int inlier : summary_.inliers) inlierBits[indices_[inlier]] = true;
        lastResult.model = RansacPipeline::Model::UPRIGHT_2P;
        return true;
    }

private:
    util::sac::RansacSettings settings_;
    // Kept between calls to reuse their memory; estimate() clears both lists before filling them.
    std::vector<UprightCorrespondence> data_;
    std::vector<std::size_t> indices_;
    util::sac::RansacSummary summary_;
};

} // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

} // namespace tracker
} // namespace kelvaro
