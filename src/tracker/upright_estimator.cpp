/*
 * Turns two point and ray pairs into candidate upright poses with a two-point solver, and scores a
 * pose against a single pair.
 */
#include "tracker/upright_estimator.hpp"

#include "util/sac/upright_two_point.hpp"

namespace kelvaro {
namespace tracker {

bool UprightEstimator::estimateModel(const std::vector<UprightCorrespondence> &sample,
    std::vector<UprightPose> &models) const {
    // Clearing first means that a failed call leaves no stale candidates behind.
    models.clear();
    if (sample.size() < 2) return false;
    const Eigen::Vector3d points[2] = {sample[0].point, sample[1].point};
    const Eigen::Vector3d rays[2] = {sample[0].ray, sample[1].ray};
    util::sac::QuaterniondList rotations;
    util::sac::Vector3dList translations;
    if (!util::sac::solveUprightTwoPoint(axis, points, rays, rotations, translations)) return false;
    // The solver's lists are parallel; each index is a separate candidate pose.
    for (std::size_t k = 0; k < rotations.size(); ++k) {
        UprightPose pose;
        pose.rotation = rotations[k];
        pose.translation = translations[k];
        models.push_back(pose);
    }
    return true;
}

bool UprightEstimator::estimateModelNonminimal(const std::vector<UprightCorrespondence> &data,
    std::vector<UprightPose> &models) const {
    return estimateModel(data, models);
}

double UprightEstimator::error(const UprightCorrespondence &datum, const UprightPose &model) const {
    Eigen::Vector3d predicted = model.rotation.toRotationMatrix() * datum.point + model.translation;
    Eigen::Vector3d ray = datum.ray;
    // A zero vector stays zero and gives an error of 1. Otherwise the error runs from 0 for
    // parallel to 2 for opposite directions; 60 degrees gives 0.5.
    if (predicted.squaredNorm() > 0) predicted.normalize();
    if (ray.squaredNorm() > 0) ray.normalize();
    return 1.0 - predicted.dot(ray);
}

} // namespace tracker
} // namespace kelvaro
