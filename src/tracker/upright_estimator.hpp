#ifndef KELVARO_TRACKER_UPRIGHT_ESTIMATOR_HPP
#define KELVARO_TRACKER_UPRIGHT_ESTIMATOR_HPP

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/sac/estimator.hpp"

namespace kelvaro {
namespace tracker {

// A triangulated reference point and the current camera's ray towards it,
// both in levelled frames.
struct UprightCorrespondence {
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    Eigen::Vector3d ray = Eigen::Vector3d::UnitZ();
};

// Motion with a known vertical axis: point -> rotation point + translation,
// which should be parallel to the ray.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Two-point model of an upright motion; the error of a datum is
// 1 - cos(angle between the predicted direction and its ray).
class UprightEstimator : public util::sac::Estimator<UprightCorrespondence, UprightPose> {
public:
    int sampleSize() const override { return 2; }
    bool estimateModel(const std::vector<UprightCorrespondence> &sample,
        std::vector<UprightPose> &models) const override;
    // No more than the minimal solver on the first two data.
    bool estimateModelNonminimal(const std::vector<UprightCorrespondence> &data,
        std::vector<UprightPose> &models) const override;
    double error(const UprightCorrespondence &datum, const UprightPose &model) const override;

    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
};

} // namespace tracker
} // namespace kelvaro

#endif
