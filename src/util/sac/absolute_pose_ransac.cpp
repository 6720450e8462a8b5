/*
 * Supplies a three-point solver and a residual for camera poses and runs them through the shared
 * sample-consensus routine. estimateModel turns a sample into candidate poses and error scores one
 * pose against one correspondence; AbsolutePoseRansac hands the estimator, with its stored
 * settings and sampler, to estimateBySampleConsensus.
 */
#include "util/sac/absolute_pose_ransac.hpp"

#include <limits>

#include <Eigen/Geometry>

#include "util/error.hpp"
#include "util/sac/p3p.hpp"
#include "util/sac/sample_consensus.hpp"

namespace kelvaro {
namespace util {
namespace sac {

bool AbsolutePoseEstimator::estimateModel(const std::vector<FeatureCorrespondence2D3D> &sample,
    std::vector<CalibratedAbsolutePose> &models) const {
    models.clear();
    // Only the first three correspondences are used; a larger sample is accepted.
    if (sample.size() < 3) return false;
    Eigen::Vector3d rays[3];
    Eigen::Vector3d points[3];
    for (int i = 0; i < 3; ++i) {
        rays[i] = sample[i].feature.homogeneous();
        points[i] = sample[i].worldPoint;
    }
    Matrix3dList rotations;
    Vector3dList positions;
    if (!solveP3p(rays, points, rotations, positions)) return false;
    // One sample can yield several poses; rotations[i] and positions[i] belong together.
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        CalibratedAbsolutePose pose;
        pose.rotation = rotations[i];
        pose.position = positions[i];
        models.push_back(pose);
    }
    return true;
}

double AbsolutePoseEstimator::error(const FeatureCorrespondence2D3D &datum,
    const CalibratedAbsolutePose &model) const {
    const Eigen::Vector3d p = model.rotation * (datum.worldPoint - model.position);
    // The negated test also catches a NaN depth, and it keeps the division by z below away from
    // zero.
    if (!(p.z() > 0)) return std::numeric_limits<double>::max();
    return (p.hnormalized() - datum.feature).squaredNorm();
}

AbsolutePoseRansac::AbsolutePoseRansac(const RansacSettings &settings, SamplingKind sampling)
    : settings_(settings) {
    // The sampler is built from this generator, so it must be set first.
    KELVARO_ASSERT(settings_.rng, 7304);
    sampler_ = Sampler::build(sampling, estimator_.sampleSize(), settings_.rng);
}

bool AbsolutePoseRansac::estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
    CalibratedAbsolutePose &pose, RansacSummary &summary) {
    return estimateBySampleConsensus(estimator_, correspondences, settings_, *sampler_, pose, summary);
}

} // namespace sac
} // namespace util
} // namespace kelvaro
