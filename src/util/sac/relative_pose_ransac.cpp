/*
 * Fits the relative pose of two views to correspondences that may contain outliers. The consensus
 * loop turns samples of five into candidate poses through the five-point solver and scores them on
 * all the data by a depth test followed by the squared Sampson distance. Settings and sampler are
 * set up at construction and reused by every call to estimate.
 */
#include "util/sac/relative_pose_ransac.hpp"

#include <limits>

#include <Eigen/Geometry>

#include "util/error.hpp"
#include "util/sac/five_point.hpp"
#include "util/sac/sample_consensus.hpp"

namespace kelvaro {
namespace util {
namespace sac {

bool RelativePoseEstimator::estimateModel(const std::vector<FeatureCorrespondence> &sample,
    std::vector<RelativePose> &models) const {
    models.clear();
    if (sample.size() < 5) return false;
    Eigen::Vector2d features1[5];
    Eigen::Vector2d features2[5];
    for (int i = 0; i < 5; ++i) {
        features1[i] = sample[i].feature1;
        features2[i] = sample[i].feature2;
    }
    Matrix3dList essentials;
    if (!solveFivePoint(features1, features2, essentials)) return false;
    Matrix3dList rotations;
    Vector3dList translations;
    for (const Eigen::Matrix3d &E : essentials) {
        decomposeEssentialMatrix(E, rotations, translations);
        int bestCount = 0;
        RelativePose best;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            // With c = -Rᵀ t, R X1 + t becomes R (X1 - c), the form that the depth test and
            // RelativePose use.
            const Eigen::Vector3d position = -rotations[k].transpose() * translations[k];
            int count = 0;
            for (int i = 0; i < 5; ++i) {
                count += isInFrontOfBothCameras(features1[i], features2[i], rotations[k], position);
            }
            // The strict comparison keeps the first candidate on ties: counts 0, 3, 5, 2 select
            // the third. If all counts are 0, the matrix yields no model.
            if (count > bestCount) {
                bestCount = count;
                best.essentialMatrix = E;
                best.rotation = rotations[k];
                best.position = position;
            }
        }
        if (bestCount > 0) models.push_back(best);
    }
    return !models.empty();
}

double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &feature1,
    const Eigen::Vector2d &feature2) {
    const Eigen::Vector3d x1 = feature1.homogeneous();
    const Eigen::Vector3d x2 = feature2.homogeneous();
    const Eigen::Vector3d ex1 = essential * x1;
    const Eigen::Vector3d etx2 = essential.transpose() * x2;
    const double epipolar = x2.dot(ex1);
    const double denominator = ex1.head<2>().squaredNorm() + etx2.head<2>().squaredNorm();
    // Zero when both points lie on their epipoles; the negated test also catches NaN.
    if (!(denominator > 0)) return std::numeric_limits<double>::max();
    return epipolar * epipolar / denominator;
}

double RelativePoseEstimator::error(const FeatureCorrespondence &datum, const RelativePose &model) const {
    // All four decompositions share one E, so the Sampson distance cannot tell them apart; the
    // depth test does.
    if (!isInFrontOfBothCameras(datum.feature1, datum.feature2, model.rotation, model.position)) {
        return std::numeric_limits<double>::max();
    }
    return squaredSampsonDistance(model.essentialMatrix, datum.feature1, datum.feature2);
}

RelativePoseRansac::RelativePoseRansac(const RansacSettings &settings, SamplingKind sampling)
    : settings_(settings) {
    KELVARO_ASSERT(settings_.rng, 7305);
    // estimator_ is declared after sampler_, so its sampleSize() can be called only here in the
    // body, once both members are constructed.
    sampler_ = Sampler::build(sampling, estimator_.sampleSize(), settings_.rng);
}

bool RelativePoseRansac::estimate(const std::vector<FeatureCorrespondence> &correspondences,
    RelativePose &pose, RansacSummary &summary) {
    return estimateBySampleConsensus(estimator_, correspondences, settings_, *sampler_, pose, summary);
}

} // namespace sac
} // namespace util
} // namespace kelvaro
