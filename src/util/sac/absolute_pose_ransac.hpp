#ifndef KELVARO_UTIL_SAC_ABSOLUTE_POSE_RANSAC_HPP
#define KELVARO_UTIL_SAC_ABSOLUTE_POSE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/sac/estimator.hpp"
#include "util/sac/ransac_settings.hpp"
#include "util/sac/sampler.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// A normalised image point (x/z, y/z of the camera ray) and the world point
// it sees.
struct FeatureCorrespondence2D3D {
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// Pose of a calibrated camera: point in camera = rotation (X - position).
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Three-point (P3P) minimal solver; the residual is the squared reprojection
// error in normalised image coordinates, the largest double for a point that
// is not in front of the camera.
class AbsolutePoseEstimator : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    int sampleSize() const override { return 3; }
    bool estimateModel(const std::vector<FeatureCorrespondence2D3D> &sample,
        std::vector<CalibratedAbsolutePose> &models) const override;
    double error(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &model) const override;
};

// The absolute-pose estimation kept by a user that estimates repeatedly: the
// settings, the sampling kind and the estimator are fixed at construction.
class AbsolutePoseRansac {
public:
    AbsolutePoseRansac(const RansacSettings &settings, SamplingKind sampling);

    // False when fewer than three correspondences are given, no model is found
    // or its inlier ratio is below the settings' minimum.
    bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
        CalibratedAbsolutePose &pose, RansacSummary &summary);

    const RansacSettings &settings() const { return settings_; }

private:
    RansacSettings settings_;
    std::unique_ptr<Sampler> sampler_;
    AbsolutePoseEstimator estimator_;
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
