#ifndef KELVARO_UTIL_SAC_RELATIVE_POSE_RANSAC_HPP
#define KELVARO_UTIL_SAC_RELATIVE_POSE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/sac/estimator.hpp"
#include "util/sac/ransac_settings.hpp"
#include "util/sac/sampler.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Normalised image points of one scene point in two views.
struct FeatureCorrespondence {
    Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();
    Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();
};

// Relative pose of the second camera: X2 = rotation (X1 - position), with
// x2ᵀ essentialMatrix x1 = 0 and |position| = 1.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Five-point minimal solver; each essential matrix becomes the decomposition
// that puts most of the sample in front of both cameras. The residual is the
// squared Sampson distance, or the largest double when the correspondence
// does not triangulate in front of both cameras.
class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    int sampleSize() const override { return 5; }
    bool estimateModel(const std::vector<FeatureCorrespondence> &sample,
        std::vector<RelativePose> &models) const override;
    double error(const FeatureCorrespondence &datum, const RelativePose &model) const override;
};

// Squared Sampson distance of a correspondence to the epipolar geometry E:
//   (x2ᵀ E x1)² / ((E x1)₀² + (E x1)₁² + (Eᵀ x2)₀² + (Eᵀ x2)₁²).
double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &feature1,
    const Eigen::Vector2d &feature2);

class RelativePoseRansac {
public:
    RelativePoseRansac(const RansacSettings &settings, SamplingKind sampling);

    // False when fewer than five correspondences are given, no model is found
    // or its inlier ratio is below the settings' minimum.
    bool estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose &pose,
        RansacSummary &summary);

private:
    RansacSettings settings_;
    std::unique_ptr<Sampler> sampler_;
    RelativePoseEstimator estimator_;
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
